// The transport to a machine in this process: the application API as it is.
#include "ferrow/client.h"
#include "nt/block_pool.h"

namespace ferrow {

namespace {

class InProcessRequest final : public PendingRequest {
 public:
  explicit InProcessRequest(std::shared_ptr<io::PendingIo> io) : io_(std::move(io)) {}
  std::optional<io::IoResult> wait(std::chrono::milliseconds timeout) override { return io_->wait(timeout); }
  std::optional<io::IoResult> take(std::chrono::milliseconds timeout) override { return io_->take(timeout); }
  bool done() const override { return io_->done(); }
  void cancel() override { io_->cancel(); }

 private:
  // Shared ownership: the pending I/O object lives at least as long as this request, even if the
  // other holders let go first.
  std::shared_ptr<io::PendingIo> io_;
};

}  // namespace

NTSTATUS InProcessTransport::open(io::Handle& handle) {
  return app_.openInterface(GUID_FERROW_DEVICE_INTERFACE, handle);
}

io::IoResult InProcessTransport::ioctl(io::Handle handle, ULONG code, std::span<const uint8_t> input,
                                       size_t outputLength) {
  return app_.ioctl(handle, code, input, outputLength);
}

std::shared_ptr<PendingRequest> InProcessTransport::ioctlAsync(io::Handle handle, ULONG code,
                                                               std::span<const uint8_t> input, size_t outputLength) {
  return std::allocate_shared<InProcessRequest>(nt::PoolAllocator<InProcessRequest>(),
                                                app_.ioctlAsync(handle, code, input, outputLength));
}

NTSTATUS InProcessTransport::close(io::Handle handle) { return app_.close(handle); }

}  // namespace ferrow
