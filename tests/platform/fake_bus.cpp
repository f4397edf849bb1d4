#include "fake_bus.h"

#include <algorithm>
#include <chrono>

#include "nt/host.h"

namespace probe {

// Whoever takes a packet out of the held list completes it: the cancel routine when it finds it
// there, completeNext otherwise.
void FakeBus::dispatch(std::shared_ptr<nt::Irp> irp) {
  {
    std::lock_guard lock(mutex_);
    held_.push_back(irp);
    // The routine finds the bus, if it is still there, through a weak reference it holds.
    auto weak = std::make_shared<std::weak_ptr<FakeBus>>(weak_from_this());
    irp->setCancelRoutine(&FakeBus::cancelHeld, weak.get(), weak);
    arrived_.notify_all();
  }
  // Cancelled before the routine was in place: the routine was not called, so take it back.
  if (irp->cancelled() && irp->setCancelRoutine(nullptr)) {
    std::lock_guard lock(mutex_);
    auto it = std::find(held_.begin(), held_.end(), irp);
    if (it == held_.end()) return;  // completeNext has it
    held_.erase(it);
    ++cancelled_;
    nt::Kernel::current().queueAtDispatch([irp] { irp->complete(STATUS_CANCELLED, 0); });
  }
}

void FakeBus::cancelHeld(nt::Irp& cancelled, void* context) {
  auto self = static_cast<std::weak_ptr<FakeBus>*>(context)->lock();
  if (!self) return;
  std::shared_ptr<nt::Irp> mine;
  {
    std::lock_guard lock(self->mutex_);
    auto it = std::find_if(self->held_.begin(), self->held_.end(), [&](auto& p) { return p.get() == &cancelled; });
    if (it == self->held_.end()) return;
    mine = *it;
    self->held_.erase(it);
    ++self->cancelled_;
  }
  nt::Kernel::current().queueAtDispatch([mine] { mine->complete(STATUS_CANCELLED, 0); });
}

NTSTATUS FakeBus::queryInterface(const GUID&, USHORT size, USHORT version, INTERFACE* out, PVOID) {
  if (size < sizeof(INTERFACE)) return STATUS_INVALID_PARAMETER;
  out->Size = size;
  out->Version = version;
  out->Context = this;
  out->InterfaceReference = nullptr;
  out->InterfaceDereference = nullptr;
  return STATUS_SUCCESS;
}

bool FakeBus::completeNext(NTSTATUS status, int timeoutMs) {
  std::shared_ptr<nt::Irp> irp;
  {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !held_.empty(); })) return false;
    irp = held_.front();
    held_.pop_front();
  }
  irp->setCancelRoutine(nullptr);  // a cancel racing us will not find it in the list
  nt::Kernel::current().queueAtDispatch([irp, status] { irp->complete(status, 0); });
  return true;
}

bool FakeBus::waitForPackets(size_t count, int timeoutMs) {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return held_.size() >= count; });
}

size_t FakeBus::held() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

int FakeBus::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

}  // namespace probe
