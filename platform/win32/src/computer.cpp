// This process's connection to ferrowd, made by AttachProcess and kept until DetachProcess or
// the process's end.
#include "computer.h"

#include <memory>
#include <mutex>

#include "ferrow/daemon.h"
#include "win32/process.h"

namespace win32 {

namespace {

namespace frames = ferrow::frames;

std::mutex attachMutex;
std::shared_ptr<ferrow::DaemonConnection> attached;  // guarded by attachMutex

// Hands out a shared reference, so a request runs without holding the mutex and its connection
// stays alive even if DetachProcess drops it meanwhile.
std::shared_ptr<ferrow::DaemonConnection> Connection() {
  std::lock_guard lock(attachMutex);
  return attached;
}

}  // namespace

std::string DefaultComputer() { return ferrow::DefaultSocketPath(); }

bool AttachProcess(const std::string& socketPath, std::string& error) {
  auto connection = ferrow::DaemonConnection::connect(socketPath, error);
  if (!connection) return false;
  // The lock is taken only once connecting has succeeded: a failed attach leaves an earlier
  // connection in place, and a slow one does not hold up Ask.
  std::lock_guard lock(attachMutex);
  attached = std::move(connection);
  return true;
}

void DetachProcess() {
  std::shared_ptr<ferrow::DaemonConnection> leaving;
  {
    // The swap empties `attached` under the lock; `leaving` gives up its reference after the lock
    // is released, and a request still in flight holds its own.
    std::lock_guard lock(attachMutex);
    leaving.swap(attached);
  }
}

namespace computer {

// Without a connection the status says disconnected and nothing is sent; otherwise the reply's
// status and information are passed on unchanged.
Answer Ask(Request request, const std::string& name) {
  auto connection = Connection();
  if (!connection) return {STATUS_CONNECTION_DISCONNECTED, 0};
  frames::Manage manage;
  switch (request) {
    case Request::Privilege: manage.op = frames::Op::Privilege; break;
    case Request::ServiceOn: manage.op = frames::Op::ServiceOn; break;
    case Request::ServiceOff: manage.op = frames::Op::ServiceOff; break;
    case Request::Install: manage.op = frames::Op::Install; break;
    case Request::Uninstall: manage.op = frames::Op::Uninstall; break;
  }
  manage.name = name;
  auto reply = connection->manage(manage);
  return {reply.status, reply.information};
}

}  // namespace computer

}  // namespace win32
