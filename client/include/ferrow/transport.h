// How an application reaches the driver: open the device interface, send control requests, cancel
// them, close the handle. FerrowDevice speaks only through this interface; one implementation
// talks to a machine in this process, the other to a daemon's machine over its socket
// (ferrow/daemon.h).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>

#include "io/io.h"

namespace ferrow {

// A request sent and maybe not yet completed.
class PendingRequest {
 public:
  virtual ~PendingRequest() = default;
  // Nothing while it is still pending when the time runs out.
  virtual std::optional<io::IoResult> wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) = 0;
  // As wait, for the one consumer of the result: a transport may move it out rather than copy
  // it, and nothing may ask for it again.
  virtual std::optional<io::IoResult> take(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return wait(timeout);
  }
  virtual bool done() const = 0;
  // Cancels this request, as CancelIoEx does; its completion still follows.
  virtual void cancel() = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Opens the driver's device interface; STATUS_OBJECT_NAME_NOT_FOUND when no device offers it.
  virtual NTSTATUS open(io::Handle& handle) = 0;
  // Returns when the request is completed (or the transport is lost).
  virtual io::IoResult ioctl(io::Handle handle, ULONG code, std::span<const uint8_t> input, size_t outputLength) = 0;
  virtual std::shared_ptr<PendingRequest> ioctlAsync(io::Handle handle, ULONG code, std::span<const uint8_t> input,
                                                     size_t outputLength) = 0;
  // Runs cleanup now; the close follows once the handle's requests are all completed.
  virtual NTSTATUS close(io::Handle handle) = 0;
};

// An application of a machine in this process.
class InProcessTransport final : public Transport {
 public:
  explicit InProcessTransport(io::Application& app) : app_(app) {}
  NTSTATUS open(io::Handle& handle) override;
  io::IoResult ioctl(io::Handle handle, ULONG code, std::span<const uint8_t> input, size_t outputLength) override;
  std::shared_ptr<PendingRequest> ioctlAsync(io::Handle handle, ULONG code, std::span<const uint8_t> input,
                                             size_t outputLength) override;
  NTSTATUS close(io::Handle handle) override;

 private:
  io::Application& app_;
};

}  // namespace ferrow
