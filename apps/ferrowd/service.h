// The application interface and the management operations of one machine, served over a Unix
// socket. Each connection is one application process of the machine: its requests go to the
// machine's I/O manager as they come, their completions go back in any order, and when the
// connection ends the process exits (its requests cancelled, then its handles closed).
//
// Threads: one accepting; per connection a reader (decodes and dispatches frames) and a writer
// (sends replies queued by completions, which run on platform threads and must not block); one
// management thread, so that a sleep waiting for applications blocks no connection's reader.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ferrow/frames.h"
#include "machine/machine.h"

namespace ferrowd {

namespace frames = ferrow::frames;

// What management requests act on. Called on the management thread, one at a time.
class Management {
 public:
  virtual ~Management() = default;
  virtual frames::Reply manage(const frames::Manage& request) = 0;
  virtual frames::MachineStatus status() = 0;
};

struct Peer {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The load-driver privilege: root, or a member (primary or listed) of one of the groups.
bool HasLoadDriverPrivilege(const Peer& peer, const std::vector<std::string>& groups);

struct ServerOptions {
  std::string socketPath;
  std::vector<std::string> managerGroups;
  std::string socketGroup;  // the socket's group, when not the daemon's own
};

class Server {
 public:
  // `management` may be null: management requests are then refused as not supported.
  Server(machine::Machine& machine, Management* management, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Creates the socket (0660) and starts accepting; false, with the reason, when it cannot.
  bool start(std::string& error);
  // Stops accepting and ends every connection as its process's exit; removes the socket.
  void stop();

  size_t clients() const;
  size_t openHandles() const;
  size_t outstanding() const;  // requests of every client not yet completed

 private:
  class Session;
  struct Outbox;
  void accept();
  void reap(bool all);
  void runManagement();
  void post(std::function<void()> job);

  machine::Machine& machine_;
  Management* management_;
  ServerOptions options_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};  // a pipe that interrupts the accepting thread's poll
  std::thread acceptor_;

  mutable std::mutex mutex_;  // sessions_
  std::list<std::shared_ptr<Session>> sessions_;
  unsigned nextClient_ = 1;

  std::mutex jobsMutex_;
  std::condition_variable jobsChanged_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread manager_;
};

}  // namespace ferrowd
