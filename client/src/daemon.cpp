// The daemon's side of the transport: requests become frames on the socket, replies come back
// on a reader thread in any order and complete the request with their id.
#include "ferrow/daemon.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace ferrow {

namespace {

// What a request whose connection is gone reports.
constexpr NTSTATUS kLost = STATUS_CONNECTION_DISCONNECTED;

}  // namespace

std::string DefaultSocketPath() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
    return std::string(runtime) + "/ferrow/ferrowd.sock";
  if (geteuid() == 0) return "/run/ferrow/ferrowd.sock";
  return "/tmp/ferrow-" + std::to_string(geteuid()) + "/ferrowd.sock";
}

// The link is held weakly because Link's waiting map holds the request strongly. Two strong
// pointers would keep each other alive, and a request the caller still keeps would hold the socket
// open.
class RemoteRequest final : public PendingRequest {
 public:
  RemoteRequest(std::weak_ptr<DaemonConnection::Link> link, uint32_t id, size_t outputLength)
      : link_(std::move(link)), id_(id), outputLength_(outputLength) {}

  // Nullopt means only that the time ran out: the request stays pending and can be waited on
  // again. The result is returned as a copy, so later calls give it again, and a zero timeout just
  // polls.
  std::optional<io::IoResult> wait(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return done_; })) return std::nullopt;
    return result_;
  }
  bool done() const override {
    std::lock_guard lock(mutex_);
    return done_;
  }
  void cancel() override;

  // The reply: the output buffer is rebuilt at its full length, zeros where the daemon sent none.
  void finish(const frames::Reply& reply) {
    {
      std::lock_guard lock(mutex_);
      // The first completion wins. When the connection drops during a send, start() and the end of
      // read() can both try to fail the same request.
      if (done_) return;
      result_.status = reply.status;
      result_.information = reply.information;
      // With an output length of 8 and 5 bytes of data, the caller gets those 5 bytes and 3 zeros.
      // Data longer than the output length is cut.
      result_.output.assign(outputLength_, 0);
      std::copy_n(reply.data.begin(), std::min(reply.data.size(), outputLength_), result_.output.begin());
      // Kept at the length the daemon sent, since manage() starts its request with output length 0
      // and would find nothing in result_.output.
      data_ = reply.data;
      done_ = true;
    }
    changed_.notify_all();
  }
  // Waits without a limit, so it relies on every started request being finished: by its reply, by
  // a failed send or by the end of read().
  frames::Reply reply() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return done_; });
    return {result_.status, result_.information, data_};
  }
  uint32_t id() const { return id_; }

 private:
  std::weak_ptr<DaemonConnection::Link> link_;
  const uint32_t id_;
  const size_t outputLength_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  io::IoResult result_;
  frames::Bytes data_;
};

// Shared by the connection and its reader thread. The descriptor is closed when the last owner
// lets go, so its number cannot be reused while read() is still receiving on it.
struct DaemonConnection::Link {
  explicit Link(int fd) : fd(fd) {}
  ~Link() { ::close(fd); }

  // Holds its own mutex for the whole frame, so frames from different threads never mix. The
  // reader needs only the other mutex and can go on delivering replies while a send blocks.
  bool send(std::span<const uint8_t> bytes) {
    std::lock_guard lock(writeMutex);
    return frames::SendAll(fd, bytes);
  }

  // Registers the request before its frame goes out: the reply may beat the send's return.
  std::shared_ptr<RemoteRequest> start(const std::shared_ptr<Link>& self, frames::Body body, size_t outputLength) {
    std::shared_ptr<RemoteRequest> request;
    {
      std::lock_guard lock(mutex);
      request = std::make_shared<RemoteRequest>(self, nextId++, outputLength);
      // After 0xFFFFFFFF the counter wraps to 0, which is skipped: cancel() sends its frames under
      // id 0, and the decoder refuses a Cancel that targets 0.
      if (nextId == 0) nextId = 1;
      // Once lost is set, read() has already emptied the map and nothing would finish a new entry,
      // so the request is failed below instead.
      if (!lost) waiting[request->id()] = request;
    }
    if (!connectedNow() || !send(frames::Encode({request->id(), std::move(body)}))) {
      forget(request->id());
      request->finish({kLost, 0, {}});
    }
    return request;
  }

  // Lookup and removal happen under one lock, so a request is handed out once. A second reply with
  // the same id, or one with an unknown id, finds nothing and is dropped.
  std::shared_ptr<RemoteRequest> forget(uint32_t id) {
    std::lock_guard lock(mutex);
    auto it = waiting.find(id);
    if (it == waiting.end()) return nullptr;
    auto request = it->second;
    waiting.erase(it);
    return request;
  }

  bool connectedNow() const {
    std::lock_guard lock(mutex);
    return !lost;
  }

  // The reader's loop: frames in, replies delivered; at the end every waiting request fails.
  void read() {
    auto error = frames::ReadFrames(fd, [this](frames::Frame& frame) {
      if (auto* reply = std::get_if<frames::Reply>(&frame.body)) {
        if (auto request = forget(frame.id)) request->finish(*reply);
      } else if (auto* refused = std::get_if<frames::Error>(&frame.body)) {
        // An Error frame completes no request. Its text is kept for lastError(), and reading goes
        // on.
        std::lock_guard lock(mutex);
        lastError = refused->message + " (" + NtStatusName(refused->status) + ")";
      }
      return true;
    });
    if (!error.empty()) {
      std::lock_guard lock(mutex);
      lastError = "the daemon sent a bad frame: " + error;
    }
    std::map<uint32_t, std::shared_ptr<RemoteRequest>> left;
    {
      std::lock_guard lock(mutex);
      // Set under the same lock as the swap: a concurrent start() either registered in time to be
      // failed below or sees lost and does not register.
      lost = true;
      left.swap(waiting);
    }
    for (auto& [id, request] : left) request->finish({kLost, 0, {}});
  }

  const int fd;
  std::mutex writeMutex;
  mutable std::mutex mutex;  // the fields below
  std::map<uint32_t, std::shared_ptr<RemoteRequest>> waiting;
  uint32_t nextId = 1;
  bool lost = false;
  std::string lastError;
};

// This only asks. The request stays in the waiting map and completes when its reply arrives or the
// connection ends.
void RemoteRequest::cancel() {
  if (done()) return;
  if (auto link = link_.lock()) link->send(frames::Encode({0, frames::Cancel{id_}}));
}

std::unique_ptr<DaemonConnection> DaemonConnection::connect(const std::string& socketPath, std::string& error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for its terminating zero, so a length equal to the array is refused too;
  // with Linux's 108 bytes the longest path is 107.
  if (socketPath.size() >= sizeof address.sun_path) {
    error = "socket path too long: " + socketPath;
    return nullptr;
  }
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return nullptr;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // Saved first, because close() may overwrite errno.
    int e = errno;
    ::close(fd);
    error = (e == ENOENT || e == ECONNREFUSED) ? "the daemon is not running (no socket at " + socketPath + ")"
            : e == EACCES ? "access denied to the socket " + socketPath
                          : "cannot connect to " + socketPath + ": " + std::strerror(e);
    return nullptr;
  }
  return std::unique_ptr<DaemonConnection>(new DaemonConnection(std::make_shared<Link>(fd)));
}

DaemonConnection::DaemonConnection(std::shared_ptr<Link> link) : link_(std::move(link)) {
  reader_ = std::thread([link = link_] { link->read(); });
}

// The shutdown makes the reader's blocked recv return, after which read() fails whatever is still
// waiting. Without it the join would last until the daemon closed its end.
DaemonConnection::~DaemonConnection() {
  ::shutdown(link_->fd, SHUT_RDWR);
  reader_.join();
}

NTSTATUS DaemonConnection::open(io::Handle& handle) {
  auto reply = link_->start(link_, frames::Open{}, 0)->reply();
  // The new handle travels in the reply's information field. On failure the caller's handle is
  // left untouched.
  if (NT_SUCCESS(reply.status)) handle = io::Handle(reply.information);
  return reply.status;
}

std::shared_ptr<PendingRequest> DaemonConnection::ioctlAsync(io::Handle handle, ULONG code,
                                                             std::span<const uint8_t> input, size_t outputLength) {
  // A length the frame cannot say is refused here, as the I/O manager refuses a buffer it cannot map.
  if (outputLength > frames::kMaxBody || input.size() > frames::kMaxBody - 12) {
    auto request = std::make_shared<RemoteRequest>(link_, 0, outputLength);
    request->finish({STATUS_INVALID_BUFFER_SIZE, 0, {}});
    return request;
  }
  frames::Ioctl ioctl{handle, code, uint32_t(outputLength), frames::Bytes(input.begin(), input.end())};
  return link_->start(link_, std::move(ioctl), outputLength);
}

io::IoResult DaemonConnection::ioctl(io::Handle handle, ULONG code, std::span<const uint8_t> input,
                                     size_t outputLength) {
  auto request = ioctlAsync(handle, code, input, outputLength);
  // As DeviceIoControl on a synchronous handle: no time-out (a lost connection completes it).
  for (;;)
    if (auto result = request->wait(std::chrono::hours(1))) return *result;
}

NTSTATUS DaemonConnection::close(io::Handle handle) {
  return link_->start(link_, frames::Close{handle}, 0)->reply().status;
}

frames::Reply DaemonConnection::manage(const frames::Manage& request) {
  return link_->start(link_, request, 0)->reply();
}

// The bytes go out as given, with no frame built and no request registered, so a reply to them
// completes nothing here.
bool DaemonConnection::sendRaw(std::span<const uint8_t> bytes) { return link_->send(bytes); }

// Turns false only when the reader has seen the stream end, so a send can fail a little earlier.
bool DaemonConnection::connected() const { return link_->connectedNow(); }

std::string DaemonConnection::lastError() const {
  std::lock_guard lock(link_->mutex);
  return link_->lastError;
}

}  // namespace ferrow
