// Requests: buffers, completion, cancellation, the stop handshake, creation and reuse.
#include "wdf_impl.h"

namespace wdf {

namespace {
// The result pins the handle for as long as it lives, and is empty when the handle names another
// kind of object, which is also reported.
Borrowed<Request> Get(WDFREQUEST handle, const char* api) {
  return BorrowAs<Request>(handle, Kind::Request, api);
}

// The transfer method is the low two bits of the control code: a code ending in binary 01 or 10 is
// direct, 00 is buffered and 11 is neither. The last two give false.
bool IsDirectOutput(ULONG code) {
  ULONG method = METHOD_FROM_CTL_CODE(code);
  return method == METHOD_OUT_DIRECT || method == METHOD_IN_DIRECT;
}
}  // namespace

void Request::dropFormat() {
  for (Object*& object : formatReferences)
    if (object) std::exchange(object, nullptr)->release();
  formatted = false;
}

// A request whose last reference goes while the driver still owns it (deleted with its queue, or
// dereferenced once too often) stays in the queue's list, which from now on holds it.
void Request::finalRelease() {
  dropFormat();
  if (queue && !leftQueue.load(std::memory_order_relaxed)) {
    std::lock_guard lock(queue->mutex);
    if (listed()) listHold = std::static_pointer_cast<Request>(shared_from_this());
  }
}

// Clears the mark before calling the driver, or a completion from inside the routine would be
// reported as still cancelable. cancelStarted stays set so that a later unmark can tell the caller
// it came too late.
void Request::runCancel() {
  PFN_WDF_REQUEST_CANCEL routine;
  {
    std::lock_guard lock(mutex);
    markedCancelable = false;
    cancelStarted = true;
    routine = cancelRoutine;
  }
  // The driver's routine runs at DISPATCH_LEVEL and with the request's mutex released, because
  // completing the request locks it.
  nt::IrqlScope dispatch(DISPATCH_LEVEL);
  if (routine) routine((WDFREQUEST)handle());
}

void Request::completeReceived(NTSTATUS completionStatus, ULONG_PTR info) {
  nt::Irp& irp = *received;
  if (irp.major == nt::IrpMajor::DeviceControl && info > irp.outputLength &&
      METHOD_FROM_CTL_CODE(irp.ioControlCode) == METHOD_BUFFERED) {
    Report("completion information exceeds the output buffer", describe(),
           std::to_string(info) + " > " + std::to_string(irp.outputLength));
    info = irp.outputLength;
  }
  status = completionStatus;
  information = info;
  // The caller keeps the request (a pin or a reference) while its completion runs. A received
  // request is the framework's: it goes when it is completed, unless its queue's deletion has
  // taken it first.
  bool deleting = queue ? queue->requestCompleted(*this, true) : beginDeletion();
  irp.complete(completionStatus, info);
  if (deleting) deleteTree();
}

void Request::recycle() {
  // Object: as Register finds a new one, with its contexts (and its slot, set by the lookaside).
  id = 0;
  slot = nullptr;
  parent = nullptr;
  parentHold.reset();
  firstChild = lastChild = prevSibling = nextSibling = nullptr;
  childCount.store(0, std::memory_order_relaxed);
  linked.store(false, std::memory_order_relaxed);
  cleanup = nullptr;
  destroy = nullptr;
  level = WdfExecutionLevelInheritFromParent;
  passive = false;
  state.store(State::Live, std::memory_order_relaxed);
  references.store(1, std::memory_order_relaxed);
  // Request
  driverCreated = false;
  received = nullptr;
  lower.reset();
  queue = nullptr;
  listPrev = listNext = nullptr;
  listHold.reset();
  leftQueue.store(false, std::memory_order_relaxed);
  cancelRoutine = nullptr;
  markedCancelable = cancelStarted = completed = false;
  information = 0;
  status = STATUS_SUCCESS;
  stopInProgress = stopCalled = acknowledged = false;
  dropFormat();
  inFlight.store(false, std::memory_order_relaxed);
  target = nullptr;
  completionRoutine = nullptr;
  completionContext = nullptr;
  completionParams = {};
  sentPin = nullptr;
  sentTo = nullptr;
  sentWait = nullptr;
}

namespace {
// A thread's lookaside of received requests, as the real framework keeps one per device: what the
// thread's last completions let go of, for the next requests it receives. Each gets a new handle,
// in the slot it had; only the memory, and the context when it is of the same type and size, are
// reused. Under AddressSanitizer, as with the block pool, every request goes, so that a use after
// it is caught.
struct Lookaside {
  static constexpr size_t kKept = 16;
  using Kept = std::shared_ptr<Request>;
  // Raw storage, so that the lookaside is trivially destructible and reached without a
  // thread-local wrapper call; it is emptied at the thread's exit by `EmptyLookasideAtExit`,
  // registered when the thread first keeps a request.
  alignas(Kept) std::byte storage[kKept][sizeof(Kept)]{};
  size_t count = 0;
  size_t limit = 0;  // what it may keep: none until the emptying at exit is registered, none after it ran
  bool registered = false;
  Kept* at(size_t i) { return std::launder(reinterpret_cast<Kept*>(storage[i])); }
  Kept take() {
    Kept* kept = at(--count);
    Kept request = std::move(*kept);
    std::destroy_at(kept);
    return request;
  }
};
constinit thread_local Lookaside tLookaside;

void EmptyLookasideAtExit() {
  Lookaside& lookaside = tLookaside;
  lookaside.limit = 0;
  while (lookaside.count) {
    std::shared_ptr<Request> request = lookaside.take();
    if (request->slot) ReturnSlot(std::exchange(request->slot, nullptr));
  }
}

// The thread's first request kept: its emptying at exit is registered.
[[gnu::noinline]] void KeepFirst(Lookaside& lookaside) {
  nt::RunAtThreadExit<&EmptyLookasideAtExit>();
  lookaside.registered = true;
  lookaside.limit = Lookaside::kKept;
}
}  // namespace

// Only the table's reference is left, so no one can reach the request any more.
bool OfferForReuse(std::shared_ptr<Object>& last, HandleSlot* slot) {
#ifndef NT_BLOCK_POOL_OFF
  auto& request = static_cast<Request&>(*last);
  if (!request.recyclable || last.use_count() != 1) return false;
  Lookaside& lookaside = tLookaside;
  if (lookaside.count >= lookaside.limit) {
    if (lookaside.registered) return false;  // full, or the thread is exiting
    KeepFirst(lookaside);
  }
  // The count is read relaxed: what the other holders did before they let go must happen before
  // the reuse writes over it. A fence does that; a race detector sees no fences, so there a copy
  // of the reference does it through the count itself.
#if defined(__SANITIZE_THREAD__)
  if (std::shared_ptr<Object> probe = last; probe.use_count() != 2) return false;
#else
  std::atomic_thread_fence(std::memory_order_acquire);
#endif
  request.recycle();
  request.slot = slot;
  std::construct_at(reinterpret_cast<Lookaside::Kept*>(lookaside.storage[lookaside.count++]),
                    std::static_pointer_cast<Request>(std::move(last)));
  return true;
#else
  (void)last;
  (void)slot;
  return false;
#endif
}

std::shared_ptr<Request> TakeReusedRequest() {
  Lookaside& lookaside = tLookaside;
  if (lookaside.count) return lookaside.take();
  auto request = std::allocate_shared<Request>(nt::PoolAllocator<Request>());
  request->recyclable = true;
  return request;
}

}  // namespace wdf

using namespace wdf;

// Length receives the whole input length, not the minimum asked for: with 8 bytes of input, a
// minimum of 4 succeeds and gives 8, while 12 fails. Empty input fails even for a minimum of 0.
NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST Handle, size_t MinimumRequiredLength, PVOID* Buffer, size_t* Length) {
  auto r = Get(Handle, "WdfRequestRetrieveInputBuffer");
  if (!r || !Buffer) return STATUS_INVALID_PARAMETER;
  *Buffer = NULL;
  if (Length) *Length = 0;
  if (!r->received) return STATUS_INVALID_DEVICE_REQUEST;
  if (auto status = nt::Kernel::current().faults.hit("WdfRequestRetrieveInputBuffer")) return *status;
  const nt::Irp& irp = *r->received;
  if (irp.inputLength == 0 || !irp.systemBuffer || irp.inputLength < MinimumRequiredLength) return STATUS_BUFFER_TOO_SMALL;
  *Buffer = irp.systemBuffer;
  if (Length) *Length = irp.inputLength;
  return STATUS_SUCCESS;
}

NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST Handle, size_t MinimumRequiredSize, PVOID* Buffer, size_t* Length) {
  auto r = Get(Handle, "WdfRequestRetrieveOutputBuffer");
  if (!r || !Buffer) return STATUS_INVALID_PARAMETER;
  *Buffer = NULL;
  if (Length) *Length = 0;
  if (!r->received) return STATUS_INVALID_DEVICE_REQUEST;
  if (auto status = nt::Kernel::current().faults.hit("WdfRequestRetrieveOutputBuffer")) return *status;
  const nt::Irp& irp = *r->received;
  // For codes that are not direct this is the same system buffer the input is read from, so a
  // driver has to finish with its input before it writes output. Direct codes use the mapped MDL
  // and fail when there is none.
  void* buffer = IsDirectOutput(irp.ioControlCode) ? (irp.hasOutputMdl ? irp.outputMdl.MappedSystemVa : nullptr)
                                                   : irp.systemBuffer;
  if (irp.outputLength == 0 || !buffer || irp.outputLength < MinimumRequiredSize) return STATUS_BUFFER_TOO_SMALL;
  *Buffer = buffer;
  if (Length) *Length = irp.outputLength;
  return STATUS_SUCCESS;
}

// The memory object only points at the request's buffer: ownsBuffer stays false. As a child of the
// request it is deleted along with it. Each call makes a new object.
static NTSTATUS MemoryOver(Request* r, void* buffer, size_t size, WDFMEMORY* Memory) {
  auto memory = std::make_shared<wdf::Memory>();
  memory->buffer = buffer;
  memory->size = size;
  Register(memory, nullptr, r);
  *Memory = (WDFMEMORY)memory->handle();
  return STATUS_SUCCESS;
}

NTSTATUS WdfRequestRetrieveInputMemory(WDFREQUEST Handle, WDFMEMORY* Memory) {
  PVOID buffer;
  size_t length;
  // A minimum of 1 asks for any non-empty buffer. A fault set for WdfRequestRetrieveInputBuffer
  // makes this call fail as well.
  NTSTATUS status = WdfRequestRetrieveInputBuffer(Handle, 1, &buffer, &length);
  if (!NT_SUCCESS(status)) return status;
  return MemoryOver(Get(Handle, "WdfRequestRetrieveInputMemory").get(), buffer, length, Memory);
}

NTSTATUS WdfRequestRetrieveOutputMemory(WDFREQUEST Handle, WDFMEMORY* Memory) {
  PVOID buffer;
  size_t length;
  NTSTATUS status = WdfRequestRetrieveOutputBuffer(Handle, 1, &buffer, &length);
  if (!NT_SUCCESS(status)) return status;
  return MemoryOver(Get(Handle, "WdfRequestRetrieveOutputMemory").get(), buffer, length, Memory);
}

// A request the driver created has no received packet, so it gets the initialised structure and
// nothing more. Other major codes than the three named are given as device control, and the
// lengths and code are filled in for every type.
VOID WdfRequestGetParameters(WDFREQUEST Handle, PWDF_REQUEST_PARAMETERS Parameters) {
  auto r = Get(Handle, "WdfRequestGetParameters");
  if (!r || !Parameters) return;
  WDF_REQUEST_PARAMETERS_INIT(Parameters);
  if (!r->received) return;
  const nt::Irp& irp = *r->received;
  switch (irp.major) {
    case nt::IrpMajor::Create: Parameters->Type = WdfRequestTypeCreate; break;
    case nt::IrpMajor::Close: Parameters->Type = WdfRequestTypeClose; break;
    case nt::IrpMajor::InternalDeviceControl: Parameters->Type = WdfRequestTypeDeviceControlInternal; break;
    default: Parameters->Type = WdfRequestTypeDeviceControl; break;
  }
  Parameters->Parameters.DeviceIoControl.OutputBufferLength = irp.outputLength;
  Parameters->Parameters.DeviceIoControl.InputBufferLength = irp.inputLength;
  Parameters->Parameters.DeviceIoControl.IoControlCode = irp.ioControlCode;
}

namespace {
// The driver's completion, after its lookup: one call on behalf of another needs no second one.
void CompleteByDriver(Request& r, NTSTATUS Status, ULONG_PTR Information) {
  if (r.driverCreated) {
    Report("completion of a request the driver created", r.describe(), "WdfRequestComplete");
    return;
  }
  {
    std::lock_guard lock(r.mutex);
    if (r.completed) {
      Report("request completed twice", r.describe(), "WdfRequestComplete");
      return;
    }
    if (r.markedCancelable) {
      Report("request completed while still marked cancelable", r.describe(), "WdfRequestComplete");
      r.markedCancelable = false;
      r.received->setCancelRoutine(nullptr);
    }
    if (r.inFlight.load()) {
      Report("request completed while it is sent to a target", r.describe(), "WdfRequestComplete");
      return;
    }
    r.completed = true;
  }
  r.completeReceived(Status, Information);
}
}  // namespace

VOID WdfRequestCompleteWithInformation(WDFREQUEST Handle, NTSTATUS Status, ULONG_PTR Information) {
  if (auto r = Get(Handle, "WdfRequestComplete")) CompleteByDriver(*r, Status, Information);
}

VOID WdfRequestComplete(WDFREQUEST Handle, NTSTATUS Status) {
  if (auto r = Get(Handle, "WdfRequestComplete")) CompleteByDriver(*r, Status, r->information);
}

VOID WdfRequestSetInformation(WDFREQUEST Handle, ULONG_PTR Information) {
  if (auto r = Get(Handle, "WdfRequestSetInformation")) r->information = Information;
}

ULONG_PTR WdfRequestGetInformation(WDFREQUEST Handle) {
  auto r = Get(Handle, "WdfRequestGetInformation");
  return r ? r->information : 0;
}

// Holds STATUS_SUCCESS until a completion or a reuse stores something else, so success alone does
// not show that the request has completed.
NTSTATUS WdfRequestGetStatus(WDFREQUEST Handle) {
  auto r = Get(Handle, "WdfRequestGetStatus");
  return r ? r->status : STATUS_INVALID_HANDLE;
}

// The cancel routine of a request marked cancelable.
static void CancelMarked(nt::Irp&, void* handle) {
  if (auto request = Borrow((WDFOBJECT)handle, nullptr)) static_cast<Request*>(request.get())->runCancel();
}

// Mark: an already-cancelled request has its cancel routine run before the call returns.
// MarkEx: an already-cancelled request is left unmarked and STATUS_CANCELLED returned, so the
// caller may hold the lock its cancel routine takes.
static NTSTATUS MarkCancelable(WDFREQUEST Handle, PFN_WDF_REQUEST_CANCEL EvtRequestCancel, bool callAtOnce) {
  auto r = Get(Handle, "WdfRequestMarkCancelable");
  if (!r || !EvtRequestCancel) return STATUS_INVALID_PARAMETER;
  if (!r->received) {
    Report("mark cancelable on a request the driver created", r->describe(), "WdfRequestMarkCancelable");
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  {
    std::lock_guard lock(r->mutex);
    if (r->completed) return STATUS_INVALID_DEVICE_STATE;
    if (r->markedCancelable) {
      Report("request marked cancelable twice", r->describe(), "WdfRequestMarkCancelable");
      return STATUS_INVALID_DEVICE_STATE;
    }
    r->markedCancelable = true;
    r->cancelRoutine = EvtRequestCancel;
  }
  // The routine names the request by its handle, which needs no reference: it finds the request while it is there, and, once the request's
  // completion has let it go, nothing.
  r->received->setCancelRoutine(&CancelMarked, Handle);
  if (r->received->cancelled() && r->received->setCancelRoutine(nullptr)) {
    if (callAtOnce) {
      r->runCancel();
      return STATUS_SUCCESS;
    }
    std::lock_guard lock(r->mutex);
    r->markedCancelable = false;
    return STATUS_CANCELLED;
  }
  return STATUS_SUCCESS;
}

NTSTATUS WdfRequestMarkCancelableEx(WDFREQUEST Handle, PFN_WDF_REQUEST_CANCEL EvtRequestCancel) {
  return MarkCancelable(Handle, EvtRequestCancel, false);
}

VOID WdfRequestMarkCancelable(WDFREQUEST Handle, PFN_WDF_REQUEST_CANCEL EvtRequestCancel) {
  MarkCancelable(Handle, EvtRequestCancel, true);
}

// STATUS_CANCELLED tells the caller that the cancel routine has the request, so the caller must
// not complete it. STATUS_SUCCESS means the routine was removed and the request is the caller's
// again.
NTSTATUS WdfRequestUnmarkCancelable(WDFREQUEST Handle) {
  auto r = Get(Handle, "WdfRequestUnmarkCancelable");
  if (!r || !r->received) return STATUS_INVALID_PARAMETER;
  std::lock_guard lock(r->mutex);
  if (!r->markedCancelable) {
    // runCancel has already cleared the mark, so this is a lost race and not a driver mistake.
    if (r->cancelStarted) return STATUS_CANCELLED;
    Report("unmark of a request that is not marked cancelable", r->describe(), "WdfRequestUnmarkCancelable");
    return STATUS_INVALID_DEVICE_STATE;
  }
  // Here the cancellation has taken the routine but runCancel has not yet got the mutex; the mark
  // is left for it to clear.
  if (!r->received->setCancelRoutine(nullptr)) return STATUS_CANCELLED;  // the cancel routine has it
  r->markedCancelable = false;
  return STATUS_SUCCESS;
}

BOOLEAN WdfRequestIsCanceled(WDFREQUEST Handle) {
  auto r = Get(Handle, "WdfRequestIsCanceled");
  return r && r->received && r->received->cancelled();
}

VOID WdfRequestStopAcknowledge(WDFREQUEST Handle, BOOLEAN Requeue) {
  auto r = Get(Handle, "WdfRequestStopAcknowledge");
  if (!r) return;
  Queue* queue = r->queue;
  if (!queue) return;
  std::lock_guard ql(queue->mutex);
  std::lock_guard lock(r->mutex);
  if (!r->stopInProgress) {
    Report("stop acknowledged outside the queue's stop", r->describe(), "WdfRequestStopAcknowledge");
    return;
  }
  r->stopInProgress = false;
  if (Requeue) {
    if (r->markedCancelable) Report("request requeued while marked cancelable", r->describe(), "WdfRequestStopAcknowledge");
    queue->disownLocked(*r);
    queue->waiting.push_front(r.share());
  } else {
    r->acknowledged = true;
  }
  queue->noteChangeLocked();
}

WDFFILEOBJECT WdfRequestGetFileObject(WDFREQUEST Handle) {
  auto r = Get(Handle, "WdfRequestGetFileObject");
  // The packet names the handle's file object, which stays until the handle's requests are done.
  return r && r->received ? static_cast<WDFFILEOBJECT>(r->received->fileObject) : NULL;
}

WDFQUEUE WdfRequestGetIoQueue(WDFREQUEST Handle) {
  auto r = Get(Handle, "WdfRequestGetIoQueue");
  return r && r->queue ? (WDFQUEUE)r->queue->handle() : NULL;
}

NTSTATUS WdfRequestCreate(PWDF_OBJECT_ATTRIBUTES RequestAttributes, WDFIOTARGET IoTarget, WDFREQUEST* Handle) {
  if (NTSTATUS status = CheckAttributes(RequestAttributes, "WdfRequestCreate"); !NT_SUCCESS(status)) return status;
  if (!Handle) return STATUS_INVALID_PARAMETER;
  if (auto status = nt::Kernel::current().faults.hit("WdfRequestCreate")) return *status;
  Object* parent = CurrentDriver();
  std::shared_ptr<wdf::IoTarget> target;
  if (IoTarget) {
    target = FindAs<wdf::IoTarget>(IoTarget, Kind::IoTarget, "WdfRequestCreate");
    if (!target) return STATUS_INVALID_PARAMETER;
    parent = target->device;
  }
  auto request = std::make_shared<Request>();
  request->driverCreated = true;
  Register(request, RequestAttributes, parent);
  *Handle = (WDFREQUEST)request->handle();
  return STATUS_SUCCESS;
}

NTSTATUS WdfRequestReuse(WDFREQUEST Handle, PWDF_REQUEST_REUSE_PARAMS ReuseParams) {
  auto r = Get(Handle, "WdfRequestReuse");
  if (!r || !ReuseParams) return STATUS_INVALID_PARAMETER;
  if (!r->driverCreated) {
    Report("reuse of a request the driver did not create", r->describe(), "WdfRequestReuse");
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  if (r->inFlight.load()) {
    Report("request reused while in flight", r->describe(), "WdfRequestReuse");
    return STATUS_INVALID_DEVICE_STATE;
  }
  if (auto status = nt::Kernel::current().faults.hit("WdfRequestReuse")) return *status;
  std::lock_guard lock(r->mutex);
  r->dropFormat();
  r->lower.reset();  // the next format makes its packet
  r->status = ReuseParams->Status;
  r->information = 0;
  r->completionRoutine = nullptr;
  r->completionContext = nullptr;
  r->completionParams = {};
  return STATUS_SUCCESS;
}

// Replaces any earlier routine and context as a pair under the mutex.
VOID WdfRequestSetCompletionRoutine(WDFREQUEST Handle, PFN_WDF_REQUEST_COMPLETION_ROUTINE CompletionRoutine,
                                    WDFCONTEXT CompletionContext) {
  auto r = Get(Handle, "WdfRequestSetCompletionRoutine");
  if (!r) return;
  std::lock_guard lock(r->mutex);
  r->completionRoutine = CompletionRoutine;
  r->completionContext = CompletionContext;
}

VOID WdfRequestGetCompletionParams(WDFREQUEST Handle, PWDF_REQUEST_COMPLETION_PARAMS Params) {
  auto r = Get(Handle, "WdfRequestGetCompletionParams");
  // Copies what is stored now, which after a reuse is an empty structure.
  if (r && Params) *Params = r->completionParams;
}
