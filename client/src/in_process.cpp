// The transport to a machine in this process: the application API as it is.
#include "ferrow/client.h"
#include "nt/spin_mutex.h"

namespace ferrow {

namespace {

class InProcessRequest final : public PendingRequest {
 public:
  explicit InProcessRequest(std::shared_ptr<io::PendingIo> io) : io_(std::move(io)) {}
  std::optional<io::IoResult> wait(std::chrono::milliseconds timeout) override { return io_->wait(timeout); }
  bool done() const override { return io_->done(); }
  void cancel() override { io_->cancel(); }

 private:
  std::shared_ptr<io::PendingIo> io_;
};

// Single blocks of T kept when let go, for the next ones: an application streaming data issues a
// request for every message, and each would otherwise cost an allocation. The list is never
// destroyed, so a request let go during the program's exit still finds it.
template <class T>
class Recycling {
 public:
  using value_type = T;
  Recycling() = default;
  template <class U>
  Recycling(const Recycling<U>&) {}

  T* allocate(size_t n) {
    if (n == 1)
      if (void* block = Spare().take()) return static_cast<T*>(block);
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* block, size_t n) {
    if (n == 1 && Spare().keep(block)) return;
    std::allocator<T>().deallocate(block, n);
  }
  friend bool operator==(const Recycling&, const Recycling&) { return true; }

 private:
  struct List {
    static constexpr size_t kKept = 64;
    nt::SpinMutex mutex;
    std::vector<void*> blocks;
    List() { blocks.reserve(kKept); }
    void* take() {
      std::lock_guard lock(mutex);
      if (blocks.empty()) return nullptr;
      void* block = blocks.back();
      blocks.pop_back();
      return block;
    }
    bool keep(void* block) {
      std::lock_guard lock(mutex);
      if (blocks.size() == kKept) return false;
      blocks.push_back(block);
      return true;
    }
  };
  static List& Spare() {
    static List* list = new List;
    return *list;
  }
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
  return std::allocate_shared<InProcessRequest>(Recycling<InProcessRequest>(),
                                                app_.ioctlAsync(handle, code, input, outputLength));
}

NTSTATUS InProcessTransport::close(io::Handle handle) { return app_.close(handle); }

}  // namespace ferrow
