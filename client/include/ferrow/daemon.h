// A connection to ferrowd: this process as an application of the daemon's computer. It is a
// Transport, so FerrowDevice works over it unchanged, and it carries the management requests.
// Closing the connection (or this process ending) is the application's exit: the daemon cancels
// its requests and closes its handles.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ferrow/frames.h"
#include "ferrow/transport.h"

namespace ferrow {

// Where ferrowd puts its socket unless told otherwise: $XDG_RUNTIME_DIR/ferrow/ferrowd.sock,
// /run/ferrow/ferrowd.sock for root, or /tmp/ferrow-UID/ferrowd.sock.
std::string DefaultSocketPath();

class DaemonConnection final : public Transport {
 public:
  // Nothing, with the reason, when the daemon cannot be reached.
  static std::unique_ptr<DaemonConnection> connect(const std::string& socketPath, std::string& error);
  ~DaemonConnection() override;

  NTSTATUS open(io::Handle& handle) override;
  io::IoResult ioctl(io::Handle handle, ULONG code, std::span<const uint8_t> input, size_t outputLength) override;
  std::shared_ptr<PendingRequest> ioctlAsync(io::Handle handle, ULONG code, std::span<const uint8_t> input,
                                             size_t outputLength) override;
  NTSTATUS close(io::Handle handle) override;

  // A management request; STATUS_ACCESS_DENIED without the load-driver privilege.
  frames::Reply manage(const frames::Manage& request);

  // Sends bytes as they are (tests send bad frames with it).
  bool sendRaw(std::span<const uint8_t> bytes);
  // False once the daemon has closed the connection or gone.
  bool connected() const;
  // The daemon's last Error frame, if it sent one.
  std::string lastError() const;

  struct Link;  // the socket and the requests waiting on it; shared with their handles

 private:
  explicit DaemonConnection(std::shared_ptr<Link> link);
  std::shared_ptr<Link> link_;
  std::thread reader_;
};

}  // namespace ferrow
