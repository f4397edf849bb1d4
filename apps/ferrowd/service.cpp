// Connections of the daemon: frames in, requests to the machine, replies out.
#include "service.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "ferrow/client.h"

namespace ferrowd {

namespace {

// Gives nullopt both for an unknown group and for a failed lookup. Member names are copied into
// strings because the entry points into the local buffer.
std::optional<gid_t> GroupId(const std::string& name, std::vector<std::string>* members = nullptr) {
  std::vector<char> buffer(16384);
  group g{};
  group* found = nullptr;
  if (getgrnam_r(name.c_str(), &g, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
  if (members)
    for (char** m = found->gr_mem; m && *m; ++m) members->push_back(*m);
  return found->gr_gid;
}

// Gives an empty string for a uid without an account, so callers must test for that before
// comparing names.
std::string UserName(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd p{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &p, buffer.data(), buffer.size(), &found) != 0 || !found) return {};
  return found->pw_name;
}

// The output buffer starts zeroed on both sides, so its trailing zeros need not travel.
frames::Bytes Trimmed(const std::vector<uint8_t>& output) {
  // base() of the reverse iterator is one past the last non-zero byte: {7, 0, 3, 0, 0} becomes {7,
  // 0, 3}. An all-zero buffer gives an empty result.
  auto end = std::find_if(output.rbegin(), output.rend(), [](uint8_t b) { return b != 0; }).base();
  return frames::Bytes(output.begin(), end);
}

}  // namespace

// Root passes outright. Otherwise a group counts if it is the peer's own gid or if its entry lists
// the user; both tests are needed because member lists commonly leave out users who have the group
// as their primary one. Names that match no group are skipped.
bool HasLoadDriverPrivilege(const Peer& peer, const std::vector<std::string>& groups) {
  if (peer.uid == 0) return true;
  const std::string user = UserName(peer.uid);
  for (const auto& name : groups) {
    std::vector<std::string> members;
    auto gid = GroupId(name, &members);
    if (!gid) continue;
    if (*gid == peer.gid) return true;
    if (!user.empty() && std::find(members.begin(), members.end(), user) != members.end()) return true;
  }
  return false;
}

// Replies waiting to be sent. Completions post here from platform threads; the writer sends.
struct Server::Outbox {
  void post(frames::Frame frame) {
    {
      std::lock_guard lock(mutex);
      // A completion or management job may finish after the session has ended; its reply is
      // dropped here.
      if (closed) return;
      queue.push_back(frames::Encode(frame));
    }
    changed.notify_one();
  }
  // Sends until closed and empty; a peer that stopped reading only loses its own replies.
  void drain(int fd) {
    std::unique_lock lock(mutex);
    bool broken = false;
    for (;;) {
      changed.wait(lock, [&] { return closed || !queue.empty(); });
      // The wait ended with nothing queued, so the outbox must be closed. Replies queued before
      // close() are still sent first.
      if (queue.empty()) return;
      auto bytes = std::move(queue.front());
      queue.pop_front();
      // Sending can block on a slow peer, so the lock is released to let post() go on.
      lock.unlock();
      // After a failed send the loop keeps taking frames without sending them, so the queue still
      // empties and the thread can end.
      if (!broken) broken = !frames::SendAll(fd, bytes);
      lock.lock();
    }
  }
  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    changed.notify_one();
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<frames::Bytes> queue;
  bool closed = false;
};

// One connected client, with a reader thread that dispatches frames and a writer thread that
// empties the outbox. The reader also does the teardown in end(), so joining the reader is enough
// to know that both are finished.
class Server::Session {
 public:
  Session(Server& server, int fd, Peer peer, unsigned number)
      : server_(server), fd_(fd), peer_(peer), outbox_(std::make_shared<Outbox>()) {
    // Decided once, when the client connects; later changes to the group database do not affect
    // this session.
    privileged_ = HasLoadDriverPrivilege(peer, server.options_.managerGroups);
    app_ = server.machine_.application("client " + std::to_string(number) + " (pid " + std::to_string(peer.pid) + ")");
    // The writer must start before the reader, because end() runs on the reader thread and joins
    // writer_. Both start after the members they use are set.
    writer_ = std::thread([this] { outbox_->drain(fd_); });
    reader_ = std::thread([this] { serve(); });
  }
  ~Session() {
    // The descriptor is closed only after the reader has ended, so its number cannot be reused
    // while either thread or hangUp() may still use it.
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
  }

  // Makes the reader see the end of the connection.
  void hangUp() { ::shutdown(fd_, SHUT_RDWR); }
  bool finished() const { return finished_; }
  void join() {
    if (reader_.joinable()) reader_.join();
  }
  size_t openHandles() const {
    std::lock_guard lock(mutex_);
    return handles_.size();
  }
  size_t outstanding() const {
    std::lock_guard lock(mutex_);
    return inFlight_.size();
  }

 private:
  void serve() {
    auto error = frames::ReadFrames(fd_, [this](frames::Frame& frame) { return dispatch(frame); });
    // An error in the stream itself belongs to no request, so it is answered with id 0.
    if (!error.empty()) refuse(0, error);
    end();
  }

  // The process exits: its requests are cancelled and waited for, then its handles closed.
  void end() {
    ::shutdown(fd_, SHUT_RD);
    // Done while the outbox is still open, so that the replies of cancelled requests can be
    // queued. Their completions also use this session's map and mutex, which must still exist.
    app_.reset();
    {
      std::lock_guard lock(mutex_);
      handles_.clear();
    }
    outbox_->close();
    // Waits until the writer has dealt with every queued reply; only then is the sending side shut
    // down.
    writer_.join();
    ::shutdown(fd_, SHUT_RDWR);
    // Set last, because the acceptor takes it as leave to join and destroy the session.
    finished_ = true;
  }

  // A bad frame: one Error answer, and the connection is closed.
  void refuse(uint32_t id, const std::string& why) {
    // Only queues the answer. The connection closes because the caller then returns false or goes
    // on to end().
    outbox_->post({id, frames::Error{STATUS_INVALID_PARAMETER, why}});
  }

  void reply(uint32_t id, NTSTATUS status, uint64_t information = 0, frames::Bytes data = {}) {
    outbox_->post({id, frames::Reply{status, information, std::move(data)}});
  }

  // False when the connection must close.
  bool dispatch(const frames::Frame& frame) {
    return std::visit(
        [&](const auto& body) -> bool {
          using T = std::decay_t<decltype(body)>;
          if constexpr (std::is_same_v<T, frames::Open>) {
            io::Handle handle = 0;
            NTSTATUS status = app_->openInterface(GUID_FERROW_DEVICE_INTERFACE, handle);
            if (NT_SUCCESS(status)) {
              std::lock_guard lock(mutex_);
              handles_.insert(handle);
            }
            reply(frame.id, status, NT_SUCCESS(status) ? uint64_t(handle) : 0);
            return true;
          } else if constexpr (std::is_same_v<T, frames::Ioctl>) {
            return ioctl(frame.id, body);
          } else if constexpr (std::is_same_v<T, frames::Cancel>) {
            // The shared pointer keeps the request alive even if its completion erases the map
            // entry meanwhile. cancel() is called without the lock, since the completion takes the
            // same mutex and would deadlock if it ran on this thread.
            std::shared_ptr<io::PendingIo> target;
            {
              std::lock_guard lock(mutex_);
              if (auto it = inFlight_.find(body.target); it != inFlight_.end()) target = it->second;
            }
            // A request that completed meanwhile is simply not found.
            if (target) target->cancel();
            return true;
          } else if constexpr (std::is_same_v<T, frames::Close>) {
            NTSTATUS status = app_->close(body.handle);
            {
              std::lock_guard lock(mutex_);
              // Erasing a handle that is not in the set does nothing; the client learns the
              // outcome from the status of close().
              handles_.erase(body.handle);
            }
            reply(frame.id, status);
            return true;
          } else if constexpr (std::is_same_v<T, frames::Manage>) {
            manage(frame.id, body);
            return true;
          } else {
            refuse(frame.id, "a client sends no Reply or Error frames");
            return false;
          }
        },
        frame.body);
  }

  // Starts the request and returns without waiting, so the reader can take a Cancel for it. The
  // reply comes from the completion callback.
  bool ioctl(uint32_t id, const frames::Ioctl& request) {
    {
      std::lock_guard lock(mutex_);
      // A client picks its own ids and may reuse one after its reply. If id 7 is sent again while
      // the first 7 is pending, the second is refused and the connection closes. Id 0 is kept for
      // errors that concern the whole connection.
      if (id == 0 || inFlight_.count(id)) {
        refuse(id, "request id " + std::to_string(id) + (id ? " is already in flight" : " is reserved"));
        return false;
      }
    }
    auto pending = app_->ioctlAsync(request.handle, request.code, request.input, request.outputLength);
    {
      std::lock_guard lock(mutex_);
      // Entered before the callback is attached. The other way round, a request that completed
      // quickly would erase nothing and then be entered for good, blocking its id.
      inFlight_[id] = pending;
    }
    // Runs on a platform thread, maybe at DISPATCH: only bookkeeping and a queued reply.
    pending->onCompletion([this, id, outbox = outbox_](const io::IoResult& result) {
      {
        std::lock_guard lock(mutex_);
        // Erased before the reply is queued, because the client may reuse the id as soon as it has
        // read the reply.
        inFlight_.erase(id);
      }
      outbox->post({id, frames::Reply{result.status, uint64_t(result.information), Trimmed(result.output)}});
    });
    return true;
  }

  // Refusals and the privilege question are answered on the reader thread. The rest is queued for
  // the management thread, so a slow operation does not hold up this client's other frames.
  void manage(uint32_t id, const frames::Manage& request) {
    if (frames::Privileged(request.op) && !privileged_) {
      reply(id, STATUS_ACCESS_DENIED);
      return;
    }
    // Judged here, where the peer's credentials are known; the machine is not involved.
    if (request.op == frames::Op::Privilege) {
      reply(id, STATUS_SUCCESS, privileged_ ? 1 : 0);
      return;
    }
    if (!server_.management_) {
      reply(id, STATUS_NOT_SUPPORTED);
      return;
    }
    Server& server = server_;
    // The job captures the outbox and copies of the request and id, but not the session, which may
    // be gone when the job runs. The server reference stays valid because stop() joins the
    // management thread.
    server.post([&server, id, request, outbox = outbox_] {
      frames::Reply reply;
      if (request.op == frames::Op::Status) {
        auto status = server.management_->status();
        // The machine's status knows nothing of connections, so these two counts are added here.
        status.clients = uint32_t(server.clients());
        status.openHandles = uint32_t(server.openHandles());
        reply.data = frames::EncodeStatus(status);
      } else {
        reply = server.management_->manage(request);
      }
      outbox->post({id, std::move(reply)});
    });
  }

  Server& server_;
  const int fd_;
  const Peer peer_;
  bool privileged_ = false;
  // Shared with completions and queued jobs, which may outlive the session.
  std::shared_ptr<Outbox> outbox_;
  std::unique_ptr<io::Application> app_;
  mutable std::mutex mutex_;  // inFlight_, handles_
  std::map<uint32_t, std::shared_ptr<io::PendingIo>> inFlight_;
  std::set<io::Handle> handles_;
  std::thread writer_, reader_;
  // Atomic because the acceptor and the management thread read it without the session's mutex.
  std::atomic<bool> finished_{false};
};

// ---------------------------------------------------------------------------------------------

Server::Server(machine::Machine& machine, Management* management, ServerOptions options)
    : machine_(machine), management_(management), options_(std::move(options)) {}

Server::~Server() { stop(); }

// Threads start only after every step that can fail, so an error return leaves none running. A
// listener already opened is left for stop() to close.
bool Server::start(std::string& error) {
  const std::string& path = options_.socketPath;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for its terminating zero, so one that exactly fills sun_path is refused
  // too.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    error = "socket path empty or too long: " + path;
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  // The runtime directory: created when missing (its parents must exist).
  if (auto slash = path.find_last_of('/'); slash != std::string::npos && slash > 0) {
    // Only the last directory is made: "/run/a/b.sock" creates "/run/a". A socket directly under
    // the root, or a path without a slash, needs none.
    std::string directory = path.substr(0, slash);
    if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
      error = "cannot create " + directory + ": " + std::strerror(errno);
      return false;
    }
  }
  // A socket left by a daemon that died is replaced; one that answers belongs to a live daemon.
  if (int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); probe >= 0) {
    bool alive = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    if (alive) {
      error = "another daemon is serving " + path;
      return false;
    }
    ::unlink(path.c_str());
  }

  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The mode is set before listen(), so no client can connect while the socket still has its
  // default permissions.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path.c_str(), 0660) != 0 || ::listen(listener_, 64) != 0) {
    error = "cannot serve " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!options_.socketGroup.empty()) {
    auto gid = GroupId(options_.socketGroup);
    // An owner of -1 leaves the owner unchanged; only the group is set.
    if (!gid || ::chown(path.c_str(), uid_t(-1), *gid) != 0) {
      error = "cannot give " + path + " to group " + options_.socketGroup;
      return false;
    }
  }
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  manager_ = std::thread([this] { runManagement(); });
  acceptor_ = std::thread([this] { accept(); });
  return true;
}

void Server::accept() {
  for (;;) {
    // The second entry is the wake pipe, through which stop() ends the wait. revents starts at
    // zero, so an interrupted poll reads as no event.
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // The time-out only bounds how long a finished connection waits to be reaped.
    int n = ::poll(fds, 2, 200);
    if (n < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    reap(false);
    if (n <= 0 || !(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The kernel supplies these credentials, so the client cannot choose them. A connection
    // without them is dropped before a session exists.
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
      ::close(fd);
      continue;
    }
    std::lock_guard lock(mutex_);
    sessions_.push_back(
        std::make_shared<Session>(*this, fd, Peer{credentials.pid, credentials.uid, credentials.gid}, nextClient_++));
  }
}

// With `all`, the sessions must have been hung up first, or the join would last until each client
// left by itself.
void Server::reap(bool all) {
  std::list<std::shared_ptr<Session>> done;
  {
    std::lock_guard lock(mutex_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (all || (*it)->finished()) {
        done.push_back(*it);
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined, and then destroyed, outside the lock: teardown can take a while, and the management
  // thread needs the same mutex to count clients.
  for (auto& session : done) session->join();
}

void Server::stop() {
  // Not started or already stopped. This makes the destructor's call harmless after an explicit
  // one.
  if (listener_ < 0) return;
  if (acceptor_.joinable()) {
    [[maybe_unused]] auto written = ::write(wake_[1], "x", 1);
    // The acceptor goes first, so no new session can appear while the existing ones are hung up.
    acceptor_.join();
  }
  ::close(listener_);
  listener_ = -1;
  ::unlink(options_.socketPath.c_str());
  {
    std::lock_guard lock(mutex_);
    for (auto& session : sessions_) session->hangUp();
  }
  // Every client exits; a sleep waiting for their handles can then finish.
  reap(true);
  {
    std::lock_guard lock(jobsMutex_);
    // Set only after all sessions are gone, so every job they posted is already queued and still
    // gets run.
    stopping_ = true;
  }
  jobsChanged_.notify_all();
  if (manager_.joinable()) manager_.join();
  for (int& fd : wake_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void Server::post(std::function<void()> job) {
  {
    std::lock_guard lock(jobsMutex_);
    jobs_.push_back(std::move(job));
  }
  jobsChanged_.notify_all();
}

// Runs what is queued, also after stop was asked: a queued request is answered, if to nobody.
void Server::runManagement() {
  std::unique_lock lock(jobsMutex_);
  for (;;) {
    jobsChanged_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    // Woken with nothing queued means that stop was asked.
    if (jobs_.empty()) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    // Jobs run one at a time in order of arrival, but without the lock, so sessions can keep
    // posting while a long one such as a sleep is waiting.
    lock.unlock();
    job();
    lock.lock();
  }
}

size_t Server::clients() const {
  std::lock_guard lock(mutex_);
  // A session that has ended but has not been reaped yet is not counted.
  return std::count_if(sessions_.begin(), sessions_.end(), [](const auto& s) { return !s->finished(); });
}

size_t Server::openHandles() const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  // Takes each session's mutex while holding the server's. Sessions must therefore never take the
  // server's mutex while holding their own.
  for (const auto& s : sessions_) n += s->openHandles();
  return n;
}

size_t Server::outstanding() const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const auto& s : sessions_) n += s->outstanding();
  return n;
}

}  // namespace ferrowd
