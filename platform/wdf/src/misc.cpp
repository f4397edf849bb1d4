// Memory objects, strings, spin locks and work items.
#include <algorithm>
#include <vector>

#include "nt/block_pool.h"
#include "wdf_impl.h"

namespace wdf {

namespace {
// A driver may make one for every request it sends (a buffer of its own wrapped for the send).
std::shared_ptr<Memory> NewMemory() { return std::allocate_shared<Memory>(nt::PoolAllocator<Memory>()); }
}  // namespace

// Reached from Object::release once the last reference is gone and after the destroy callback, so
// that callback can still read the buffer. Only a buffer marked by WdfMemoryCreate is freed here,
// with the tag it was allocated under.
void Memory::finalRelease() {
  if (ownsBuffer && buffer) ExFreePoolWithTag(buffer, tag);
  buffer = nullptr;
}

// Called by deleteTreeNow after the children are deleted and before the item's own cleanup
// callback, so the wait keeps a running routine from overlapping that cleanup.
void WorkItem::disposing() {
  // Deleting a work item waits for a running callback, as the framework does.
  std::unique_lock lock(mutex);
  // Waiting blocks the thread, so it happens only at PASSIVE_LEVEL. A run that is queued but not
  // started is not waited for: its lambda skips the routine if it finds the state Deleted.
  if (running && KeGetCurrentIrql() == PASSIVE_LEVEL) idle.wait(lock, [&] { return !running; });
}

}  // namespace wdf

using namespace wdf;

NTSTATUS WdfMemoryCreate(PWDF_OBJECT_ATTRIBUTES Attributes, POOL_TYPE PoolType, ULONG PoolTag, size_t BufferSize,
                         WDFMEMORY* MemoryHandle, PVOID* Buffer) {
  if (NTSTATUS status = CheckAttributes(Attributes, "WdfMemoryCreate"); !NT_SUCCESS(status)) return status;
  if (!MemoryHandle || BufferSize == 0) return STATUS_INVALID_PARAMETER;
  if (auto status = nt::Kernel::current().faults.hit("WdfMemoryCreate")) return *status;
  ULONG tag = PoolTag ? PoolTag : POOL_TAG('F', 'x', 'D', 'r');
  void* buffer = ExAllocatePoolWithTag(PoolType, BufferSize, tag);
  if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
  auto memory = NewMemory();
  memory->buffer = buffer;
  memory->size = BufferSize;
  memory->ownsBuffer = true;
  memory->tag = tag;
  Register(memory, Attributes, CurrentDriver());
  *MemoryHandle = (WDFMEMORY)memory->handle();
  if (Buffer) *Buffer = buffer;
  return STATUS_SUCCESS;
}

NTSTATUS WdfMemoryCreatePreallocated(PWDF_OBJECT_ATTRIBUTES Attributes, PVOID Buffer, size_t BufferSize,
                                     WDFMEMORY* MemoryHandle) {
  if (NTSTATUS status = CheckAttributes(Attributes, "WdfMemoryCreatePreallocated"); !NT_SUCCESS(status)) return status;
  if (!MemoryHandle || !Buffer || BufferSize == 0) return STATUS_INVALID_PARAMETER;
  if (auto status = nt::Kernel::current().faults.hit("WdfMemoryCreatePreallocated")) return *status;
  auto memory = NewMemory();
  memory->buffer = Buffer;
  memory->size = BufferSize;
  Register(memory, Attributes, CurrentDriver());
  *MemoryHandle = (WDFMEMORY)memory->handle();
  return STATUS_SUCCESS;
}

// The borrow ends on return, so the pointer is good only while the memory object itself lives. On
// a bad handle BufferSize is left untouched.
PVOID WdfMemoryGetBuffer(WDFMEMORY MemoryHandle, size_t* BufferSize) {
  auto memory = BorrowAs<Memory>(MemoryHandle, Kind::Memory, "WdfMemoryGetBuffer");
  if (!memory) return NULL;
  if (BufferSize) *BufferSize = memory->size;
  return memory->buffer;
}

NTSTATUS WdfMemoryCopyToBuffer(WDFMEMORY SourceMemory, size_t SourceOffset, PVOID Buffer, size_t NumBytesToCopyTo) {
  auto memory = BorrowAs<Memory>(SourceMemory, Kind::Memory, "WdfMemoryCopyToBuffer");
  if (!memory || !Buffer) return STATUS_INVALID_PARAMETER;
  // Testing the offset first keeps the subtraction from wrapping, and offset plus count is never
  // formed because it could overflow. With size 16 and offset 12, 4 bytes pass and 5 fail; offset
  // 16 passes only with 0 bytes.
  if (SourceOffset > memory->size || NumBytesToCopyTo > memory->size - SourceOffset) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(Buffer, static_cast<UCHAR*>(memory->buffer) + SourceOffset, NumBytesToCopyTo);
  return STATUS_SUCCESS;
}

NTSTATUS WdfMemoryCopyFromBuffer(WDFMEMORY DestinationMemory, size_t DestinationOffset, PVOID Buffer,
                                 size_t NumBytesToCopyFrom) {
  auto memory = BorrowAs<Memory>(DestinationMemory, Kind::Memory, "WdfMemoryCopyFromBuffer");
  if (!memory || !Buffer) return STATUS_INVALID_PARAMETER;
  // Same bounds rule as WdfMemoryCopyToBuffer, applied to the destination; a range that does not
  // fit writes nothing rather than a part.
  if (DestinationOffset > memory->size || NumBytesToCopyFrom > memory->size - DestinationOffset)
    return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(static_cast<UCHAR*>(memory->buffer) + DestinationOffset, Buffer, NumBytesToCopyFrom);
  return STATUS_SUCCESS;
}

NTSTATUS WdfStringCreate(PCUNICODE_STRING UnicodeString, PWDF_OBJECT_ATTRIBUTES StringAttributes, WDFSTRING* String) {
  if (NTSTATUS status = CheckAttributes(StringAttributes, "WdfStringCreate"); !NT_SUCCESS(status)) return status;
  if (!String) return STATUS_INVALID_PARAMETER;
  if (auto status = nt::Kernel::current().faults.hit("WdfStringCreate")) return *status;
  auto string = std::make_shared<StringObject>();
  // Length counts bytes, so a Length of 10 gives 5 two-byte characters and no terminator is
  // needed. A missing source leaves the string empty and still succeeds.
  if (UnicodeString && UnicodeString->Buffer)
    string->text.assign(UnicodeString->Buffer, UnicodeString->Length / sizeof(WCHAR));
  Register(string, StringAttributes, CurrentDriver());
  *String = (WDFSTRING)string->handle();
  return STATUS_SUCCESS;
}

VOID WdfStringGetUnicodeString(WDFSTRING String, PUNICODE_STRING UnicodeString) {
  auto string = BorrowAs<StringObject>(String, Kind::String, "WdfStringGetUnicodeString");
  if (!string || !UnicodeString) return;
  // The buffer belongs to the string object and lives as long as it does.
  UnicodeString->Length = (USHORT)(string->text.size() * sizeof(WCHAR));
  // No room beyond the text is advertised, so callers must not append in place or count on a
  // terminator being included in the lengths.
  UnicodeString->MaximumLength = UnicodeString->Length;
  UnicodeString->Buffer = string->text.data();
}

NTSTATUS WdfSpinLockCreate(PWDF_OBJECT_ATTRIBUTES SpinLockAttributes, WDFSPINLOCK* SpinLockHandle) {
  if (NTSTATUS status = CheckAttributes(SpinLockAttributes, "WdfSpinLockCreate"); !NT_SUCCESS(status)) return status;
  if (!SpinLockHandle) return STATUS_INVALID_PARAMETER;
  if (auto status = nt::Kernel::current().faults.hit("WdfSpinLockCreate")) return *status;
  auto lock = std::make_shared<SpinLock>();
  Register(lock, SpinLockAttributes, CurrentDriver());
  // Must follow Register, which sets the parent. The class is the parent's first context type
  // name, or its handle type name if it has no context, so locks under similar parents share one
  // class for lock ordering.
  lock->lockClassName = lock->parent ? lock->parent->lockClass() : "WDFSPINLOCK";
  *SpinLockHandle = (WDFSPINLOCK)lock->handle();
  return STATUS_SUCCESS;
}

namespace {
constexpr const char* kAcquire = "WdfSpinLockAcquire";
constexpr const char* kRelease = "WdfSpinLockRelease";
}  // namespace

// A hold is in the kernel's record of this thread's locks under the handle, so that the release
// finds the lock there and needs no second lookup; the hold keeps the handle pinned, so that a
// lock deleted while held lives until its release.
VOID WdfSpinLockAcquire(WDFSPINLOCK SpinLockHandle) {
  KIRQL old;
  if (SpinLock* lock = AcquireSpinLock(SpinLockHandle, kAcquire, old)) lock->oldIrql = old;
}

namespace {
// Not taken by this thread: an invalid handle is reported by the lookup, a free lock here.
[[gnu::noinline]] void ReleaseUnheld(WDFSPINLOCK handle) {
  if (auto lock = BorrowAs<SpinLock>(handle, Kind::SpinLock, kRelease)) nt::ReportUnheldLockRelease(lock.get(), kRelease);
}

// The inner release of a reported second acquire leaves the lock to the outer; a lock deleted
// while held is reported and its level left raised, and is let go (a thread waiting for it, which
// kept it by a reference, finds it deleted), its pin with it.
[[gnu::noinline]] void ReleaseMisused(SpinLock& lock, bool outerHold) {
  if (lock.state.load() == Object::State::Deleted)
    Report("object used after deletion", lock.describe(), std::string(kRelease));
  if (outerHold) return;
  ReleaseSpinLock(lock);  // last: the lock may go with it
}

// Any other release than of a live lock that is this thread's only hold.
[[gnu::noinline]] void ReleaseRecorded(WDFSPINLOCK SpinLockHandle) {
  nt::LockRelease release = nt::NoteLockRelease(SpinLockHandle);
  if (!release.lock) [[unlikely]] {
    ReleaseUnheld(SpinLockHandle);
    return;
  }
  auto& lock = *static_cast<SpinLock*>(const_cast<void*>(release.lock));
  if (release.outerHold || lock.state.load() == Object::State::Deleted) [[unlikely]] {
    ReleaseMisused(lock, release.outerHold);
    return;
  }
  ReleaseSpinLockAndLower(lock);
}
}  // namespace

// Nearly every release is of a live lock that is the thread's only hold: that needs no scan of
// the record. (The hold's pin keeps the lock while its state is read.)
VOID WdfSpinLockRelease(WDFSPINLOCK SpinLockHandle) {
  nt::detail::HeldLockStack& held = nt::detail::tHeldLocks;
  if (held.count == 1 && held.locks[0].key == SpinLockHandle) [[likely]] {
    auto& lock = *static_cast<SpinLock*>(const_cast<void*>(held.locks[0].lock));
    if (lock.state.load(std::memory_order_relaxed) != Object::State::Deleted) [[likely]] {
      held.count = 0;
      ReleaseSpinLockAndLower(lock);
      return;
    }
  }
  ReleaseRecorded(SpinLockHandle);
}

// The names are matched to lock classes, as WdfSpinLockCreate derives them, not to single locks.
VOID VfDeclareLockOrder(PCSTR OuterClass, PCSTR InnerClass) {
  nt::Kernel::current().verifier.declareLockOrder(OuterClass, InnerClass);
}

NTSTATUS WdfWorkItemCreate(PWDF_WORKITEM_CONFIG Config, PWDF_OBJECT_ATTRIBUTES Attributes, WDFWORKITEM* WorkItemHandle) {
  if (NTSTATUS status = CheckAttributes(Attributes, "WdfWorkItemCreate"); !NT_SUCCESS(status)) return status;
  if (!Config || !Config->EvtWorkItemFunc || !WorkItemHandle) return STATUS_INVALID_PARAMETER;
  // Register would fall back to the driver as parent, so the explicit parent has to be demanded
  // here.
  if (!Attributes || !Attributes->ParentObject) {
    Report("work item created without a parent", "WDFWORKITEM", "WdfWorkItemCreate");
    return STATUS_WDF_OBJECT_ATTRIBUTES_INVALID;
  }
  if (auto status = nt::Kernel::current().faults.hit("WdfWorkItemCreate")) return *status;
  auto item = std::make_shared<WorkItem>();
  item->routine = Config->EvtWorkItemFunc;
  Register(item, Attributes, CurrentDriver());
  *WorkItemHandle = (WDFWORKITEM)item->handle();
  return STATUS_SUCCESS;
}

VOID WdfWorkItemEnqueue(WDFWORKITEM WorkItemHandle) {
  auto item = BorrowAs<WorkItem>(WorkItemHandle, Kind::WorkItem, "WdfWorkItemEnqueue");
  if (!item) return;
  {
    std::lock_guard lock(item->mutex);
    if (item->queued) return;  // already waiting to run: enqueueing again does nothing
    item->queued = true;
  }
  // The lambda captures its own share of the item, because the borrow ends when this function
  // returns.
  nt::Kernel::current().queueWorkItem([item = item.share()] {
    {
      // Both flags change under one lock, so WdfWorkItemFlush cannot see the item idle between
      // them. Clearing queued before the routine runs lets the routine enqueue its own item again.
      std::lock_guard lock(item->mutex);
      item->queued = false;
      item->running = true;
    }
    // A deleted item skips its routine but still clears running and notifies, so waiters wake.
    if (item->state.load() != Object::State::Deleted) item->routine((WDFWORKITEM)item->handle());
    std::lock_guard lock(item->mutex);
    item->running = false;
    item->idle.notify_all();
  });
}

WDFOBJECT WdfWorkItemGetParentObject(WDFWORKITEM WorkItemHandle) {
  auto item = BorrowAs<WorkItem>(WorkItemHandle, Kind::WorkItem, "WdfWorkItemGetParentObject", true);
  return item && item->parent ? item->parent->handle() : NULL;
}

VOID WdfWorkItemFlush(WDFWORKITEM WorkItemHandle) {
  nt::CheckMayBlock("WdfWorkItemFlush");
  auto item = BorrowAs<WorkItem>(WorkItemHandle, Kind::WorkItem, "WdfWorkItemFlush");
  if (!item) return;
  std::unique_lock lock(item->mutex);
  // Waits for queued runs as well as a running one, unlike disposing; a routine that keeps
  // enqueueing itself prolongs the wait.
  item->idle.wait(lock, [&] { return !item->queued && !item->running; });
}
