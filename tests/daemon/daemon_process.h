// Processes for the daemon's tests: a temporary directory, child processes with their output
// read line by line under a time-out, and ferrowd started on a socket in that directory. Every
// child is killed (if still running) and reaped by its owner's destructor.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace ferrow {
class DaemonConnection;
}

namespace daemontest {

using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& text) const;
  std::string read(const std::string& name) const;

 private:
  std::string path_;
};

// Who a child runs as; the default is this process's user.
struct Identity {
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
};

class Process {
 public:
  // Starts `argv` with its standard output (and error, when `mergeErrors`) on a pipe.
  explicit Process(std::vector<std::string> argv, bool mergeErrors = true, Identity identity = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // The next line of output; nothing when none comes in time or the output ended.
  std::optional<std::string> line(std::chrono::milliseconds timeout = 30s);
  // Lines until one contains `fragment` (returned), or nothing.
  std::optional<std::string> lineWith(const std::string& fragment, std::chrono::milliseconds timeout = 30s);
  // Everything it writes until it exits; then its exit status (128 + signal when killed).
  std::optional<int> wait(std::chrono::milliseconds timeout = 60s);
  const std::string& output() const { return output_; }
  void signal(int number);

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_, output_;
  std::optional<int> status_;
};

// A command run to its end: exit status and output.
struct Ran {
  int status = -1;
  std::string output;
};
Ran RunToEnd(std::vector<std::string> argv, Identity identity = {});

// ferrowd on a socket in `dir`, with the description `config`; started and serving once the
// constructor returns (it fails the test otherwise).
class Daemon {
 public:
  Daemon(const TempDir& dir, const std::string& config, std::vector<std::string> extra = {});
  ~Daemon();
  const std::string& socket() const { return socket_; }
  std::unique_ptr<ferrow::DaemonConnection> connect();
  // SIGTERM and its exit status; its output is then in process().output().
  std::optional<int> stop(std::chrono::milliseconds timeout = 60s);
  Process& process() { return *process_; }

 private:
  std::string socket_;
  std::unique_ptr<Process> process_;
};

std::vector<std::string> Ctl(const Daemon& daemon, std::vector<std::string> args);

// The value of a field in one of ferrowctl's JSON lines (numbers and strings without escapes).
std::string Field(const std::string& json, const std::string& name);

}  // namespace daemontest
