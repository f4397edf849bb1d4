// I/O targets: formatting, asynchronous and synchronous sends, cancellation of sent requests.
#include <chrono>

#include "nt/block_pool.h"
#include "wdf_impl.h"

namespace wdf {

namespace {
// Formats driver requests into lower packets, sends them to a target's lower device and carries
// the outcome back. An asynchronous request is formatted first, then WdfRequestSend hands its
// packet to Dispatch, and CompleteSent records the result and runs the completion routine. The
// synchronous ioctl calls build their own packet and wait in SendAndWait, with the driver's
// request optional. Both paths claim a request through its inFlight flag, which bars a second send
// or a new format until the packet has completed.
Borrowed<Memory> MemoryArg(WDFMEMORY handle, const char* api) {
  if (!handle) return {};
  return BorrowAs<Memory>(handle, Kind::Memory, api);
}

// No memory gives a null pointer, and no offset means the start of the buffer.
void* Offset(const Borrowed<Memory>& memory, PWDFMEMORY_OFFSET offset) {
  if (!memory) return nullptr;
  size_t at = offset ? offset->BufferOffset : 0;
  return static_cast<UCHAR*>(memory->buffer) + at;
}

// What every format checks before it changes the request.
NTSTATUS CheckFormat(const Borrowed<IoTarget>& target, const Borrowed<Request>& request, const char* api) {
  if (!target || !request) return STATUS_INVALID_PARAMETER;
  if (auto status = nt::Kernel::current().faults.hit(api)) return *status;
  // Formatting replaces the packet, which the target may still be working on while the request is
  // in flight.
  if (request->inFlight.load()) {
    Report("request formatted while in flight", request->describe(), api);
    return STATUS_INVALID_DEVICE_STATE;
  }
  return STATUS_SUCCESS;
}

std::shared_ptr<nt::Irp> NewPacket() { return std::allocate_shared<nt::Irp>(nt::PoolAllocator<nt::Irp>()); }

// Under the request's lock: the previous format is dropped and a new packet made, and the request
// keeps the memory objects it was formatted with until it is reused, formatted again or deleted.
nt::Irp& Format(Request& request, IoTarget& target, ULONG code, std::initializer_list<const Borrowed<Memory>*> memory) {
  request.dropFormat();
  request.lower = NewPacket();
  request.lower->major = nt::IrpMajor::InternalDeviceControl;
  request.lower->ioControlCode = code;
  // Absent arguments take no slot: with the first and third memory given, slots 0 and 1 are
  // filled.
  size_t kept = 0;
  for (const Borrowed<Memory>* m : memory) {
    if (!*m) continue;
    (*m)->addReference();
    request.formatReferences[kept++] = m->get();
  }
  request.target = &target;
  // WdfRequestSend refuses a request without this mark.
  request.formatted = true;
  return *request.lower;
}

struct DescriptorView {
  void* buffer = nullptr;
  ULONG length = 0;
  Borrowed<Memory> memory;  // kept for the call
};

// Resolves a descriptor to an address and a length. A null descriptor is valid and leaves the view
// empty; false means a problem with the descriptor, and the caller must not send.
bool View(PWDF_MEMORY_DESCRIPTOR d, const char* api, DescriptorView& view) {
  if (!d) return true;
  switch (d->Type) {
    case WdfMemoryDescriptorTypeBuffer:
      view.buffer = d->u.BufferType.Buffer;
      view.length = d->u.BufferType.Length;
      return true;
    case WdfMemoryDescriptorTypeMdl:
      view.buffer = d->u.MdlType.Mdl ? d->u.MdlType.Mdl->MappedSystemVa : nullptr;
      view.length = d->u.MdlType.BufferLength;
      return true;
    case WdfMemoryDescriptorTypeHandle: {
      view.memory = MemoryArg(d->u.HandleType.Memory, api);
      if (!view.memory) return false;
      size_t offset = d->u.HandleType.Offsets ? d->u.HandleType.Offsets->BufferOffset : 0;
      // A zero BufferLength means the rest of the buffer: size 64 and offset 16 give 48. Offset 80
      // gives length 0 here instead of wrapping, and the check below then rejects it because 80 is
      // past 64.
      size_t length = d->u.HandleType.Offsets && d->u.HandleType.Offsets->BufferLength
                          ? d->u.HandleType.Offsets->BufferLength
                          : view.memory->size - std::min(offset, view.memory->size);
      if (offset + length > view.memory->size) {
        Report("memory offsets past the end of the buffer", view.memory->describe(), api);
        return false;
      }
      view.buffer = static_cast<UCHAR*>(view.memory->buffer) + offset;
      view.length = (ULONG)length;
      return true;
    }
    default:
      Report("memory descriptor not initialised", "WDF_MEMORY_DESCRIPTOR", api);
      return false;
  }
}

// What a synchronous sender waits on, on its own frame: the completion signals it under the lock
// and then never touches it again.
class SyncWait {
 public:
  void signal() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    // Notifies while the lock is held: otherwise the waiter could see the flag, return and destroy
    // this object before the notify had run.
    done_.notify_all();
  }
  // False when the time ran out first.
  bool waitFor(std::chrono::nanoseconds limit) {
    std::unique_lock lock(mutex_);
    // The flag is the condition, so a signal that came before the wait is not lost and a spurious
    // wake-up does not end it.
    return done_.wait_for(lock, limit, [&] { return finished_; });
  }
  void wait() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return finished_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
};

// A sent request's packet has completed: its outcome is recorded and the driver's completion
// routine runs, or a forwarded request without one is completed with the lower status, or a
// synchronous sender is woken.
void CompleteSent(Request& request, nt::Irp& irp, SyncWait* sync) {
  // The send's pin keeps the request until the completion has run; the driver's calls on its
  // request in its completion routine need no pin of their own.
  PresentScope presented(request, std::exchange(request.sentPin, nullptr), nullptr, nullptr);
  // The lower packet is finished, so a cancel of the application's request must no longer be
  // passed to it.
  if (request.received) request.received->setCancelRoutine(nullptr);
  WDF_REQUEST_COMPLETION_PARAMS params{};
  params.Size = sizeof params;
  params.Type = WdfRequestTypeDeviceControlInternal;
  params.IoStatus = irp.ioStatus;
  params.Parameters.Others.Argument1.Ptr = irp.argument1;
  params.Parameters.Others.Argument2.Ptr = irp.argument2;
  params.Parameters.Others.Argument4.Ptr = irp.argument4;
  PFN_WDF_REQUEST_COMPLETION_ROUTINE routine;
  WDFCONTEXT context;
  {
    // The outcome is stored under the lock, but the routine is copied out and called after it is
    // released, since the driver may format or send the request again from there, and formatting
    // takes this lock.
    std::lock_guard lock(request.mutex);
    request.completionParams = params;
    request.status = irp.ioStatus.Status;
    routine = request.completionRoutine;
    context = request.completionContext;
  }
  // Read before inFlight is cleared, because the next send overwrites sentTo.
  WDFIOTARGET target = request.sentTo;
  // Cleared only after the status and parameters are recorded, and before the routine runs so that
  // the driver can reuse the request there.
  request.inFlight = false;
  if (sync) {
    // The waiting sender reads the status from the request itself, so no completion routine runs
    // on this path. The signal is the last use of sync, which lives on the sender's frame.
    sync->signal();
    return;
  }
  // From here the driver may send the request again.
  auto handle = (WDFREQUEST)request.handle();
  if (routine) routine(handle, target, &request.completionParams, context);
  else if (request.received) WdfRequestCompleteWithInformation(handle, irp.ioStatus.Status, irp.ioStatus.Information);
}

// Cancel routine of a forwarded request; the context is the raw lower packet, which Dispatch keeps
// alive by also passing its shared pointer.
void CancelLower(nt::Irp&, void* lower) { static_cast<nt::Irp*>(lower)->cancel(); }

// Hands the request's packet to the target. The request's handle stays pinned until its
// completion has run, so the completion needs only the request.
void Dispatch(Request& request, IoTarget& target, SyncWait* sync) {
  // Everything the completion reads is stored before the dispatch, because the packet may complete
  // inside the dispatch call or on another thread before it returns.
  request.sentPin = PinAgain(request);
  request.sentTo = (WDFIOTARGET)target.handle();
  request.sentWait = sync;
  request.lower->setCompletion(
      [](nt::Irp& irp, void* sent) {
        auto& request = *static_cast<Request*>(sent);
        // The wait pointer is taken out of the request as it is used, so none is left behind to a
        // frame that is about to end.
        CompleteSent(request, irp, static_cast<SyncWait*>(std::exchange(request.sentWait, nullptr)));
      },
      &request);
  if (!request.received) {
    target.lower->dispatch(request.lower);
    return;
  }
  // An application's request forwarded down is cancelled through the lower packet, which its
  // routine holds: the request may be sent again or go once its completion has run, while a
  // cancel that has taken the routine still runs it.
  std::shared_ptr<nt::Irp> lower = request.lower;
  // Installed before the dispatch, so that a cancel arriving while the packet is being handed down
  // already finds a routine.
  request.received->setCancelRoutine(&CancelLower, lower.get(), lower);
  target.lower->dispatch(lower);
  // Covers a cancel that came before the routine was installed and so did not run it. Taking the
  // routine back succeeds only if no one else has taken it, which keeps the lower packet from
  // being cancelled twice.
  if (request.received->cancelled() && request.received->setCancelRoutine(nullptr)) lower->cancel();
}

// Only reports; the send goes ahead. Above PASSIVE_LEVEL the level itself is reported and the
// blocking check is skipped.
void CheckSynchronousSend(const char* api) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) Report("synchronous send above PASSIVE_LEVEL", "WDFIOTARGET", api);
  else nt::CheckMayBlock(api);
}

// Sends the packet down and waits for its completion; a time-out cancels it and still waits.
NTSTATUS SendAndWait(IoTarget& target, const std::shared_ptr<nt::Irp>& irp, PWDF_REQUEST_SEND_OPTIONS options) {
  // The packet points at this frame's waiter, so the function must not return before the
  // completion has signalled it, not even after a time-out.
  SyncWait sync;
  irp->setCompletion([](nt::Irp&, void* waiter) { static_cast<SyncWait*>(waiter)->signal(); }, &sync);
  target.lower->dispatch(irp);
  bool timedOut = false;
  if (options && (options->Flags & WDF_REQUEST_SEND_OPTION_TIMEOUT) && options->Timeout != 0) {
    // Timeouts count units of 100 ns, and a relative one is negative: -10000000 becomes 1000000000
    // ns, one second.
    auto limit = std::chrono::nanoseconds((options->Timeout < 0 ? -options->Timeout : options->Timeout) * 100);
    if (!sync.waitFor(limit)) {
      timedOut = true;
      irp->cancel();
    }
  }
  // Returns at once if the timed wait already saw the signal; after a time-out it waits for the
  // cancelled packet to complete.
  sync.wait();
  // A packet that finished with another status despite the cancel keeps that status, so a late
  // success is not reported as a time-out.
  if (timedOut && irp->ioStatus.Status == STATUS_CANCELLED) return STATUS_IO_TIMEOUT;
  return irp->ioStatus.Status;
}

// Binds a driver's request to a packet for a synchronous send.
NTSTATUS SendSynchronously(WDFIOTARGET targetHandle, WDFREQUEST requestHandle, const std::shared_ptr<nt::Irp>& irp,
                           PWDF_REQUEST_SEND_OPTIONS options, const char* api) {
  CheckSynchronousSend(api);
  auto target = BorrowAs<IoTarget>(targetHandle, Kind::IoTarget, api);
  if (!target) return STATUS_INVALID_PARAMETER;
  if (auto status = nt::Kernel::current().faults.hit(api)) return *status;
  if (!target->lower) return STATUS_INVALID_DEVICE_STATE;
  std::shared_ptr<Request> request;
  if (requestHandle) {
    request = FindAs<Request>(requestHandle, Kind::Request, api);
    if (!request) return STATUS_INVALID_PARAMETER;
    // The exchange tests and claims in one step, so of two threads sending the same request only
    // one goes on.
    if (request->inFlight.exchange(true)) {
      Report("request sent while already in flight", request->describe(), api);
      return STATUS_WDF_REQUEST_ALREADY_PENDING;
    }
    // Lets WdfRequestCancelSentRequest find the packet from another thread while this one waits.
    request->lower = irp;
  }
  NTSTATUS status = SendAndWait(*target, irp, options);
  if (request) {
    // The status is stored before the claim is released, since a new sender may take the request
    // right after.
    request->status = status;
    request->inFlight = false;
  }
  return status;
}
}  // namespace

}  // namespace wdf

using namespace wdf;

NTSTATUS WdfIoTargetFormatRequestForInternalIoctlOthers(WDFIOTARGET IoTarget_, WDFREQUEST RequestHandle, ULONG IoctlCode,
                                                        WDFMEMORY OtherArg1, PWDFMEMORY_OFFSET OtherArg1Offset,
                                                        WDFMEMORY OtherArg2, PWDFMEMORY_OFFSET OtherArg2Offset,
                                                        WDFMEMORY OtherArg4, PWDFMEMORY_OFFSET OtherArg4Offset) {
  const char* api = "WdfIoTargetFormatRequestForInternalIoctlOthers";
  auto target = BorrowAs<IoTarget>(IoTarget_, Kind::IoTarget, api);
  auto request = BorrowAs<Request>(RequestHandle, Kind::Request, api);
  if (NTSTATUS status = CheckFormat(target, request, api); !NT_SUCCESS(status)) return status;
  auto arg1 = MemoryArg(OtherArg1, api), arg2 = MemoryArg(OtherArg2, api), arg4 = MemoryArg(OtherArg4, api);
  // MemoryArg returns nothing both for a null handle and for a bad one; only the bad one is an
  // error. This is checked before Format, so a failure leaves the previous format in place.
  if ((OtherArg1 && !arg1) || (OtherArg2 && !arg2) || (OtherArg4 && !arg4)) return STATUS_INVALID_PARAMETER;
  std::lock_guard lock(request->mutex);
  nt::Irp& irp = Format(*request, *target, IoctlCode, {&arg1, &arg2, &arg4});
  irp.argument1 = Offset(arg1, OtherArg1Offset);
  irp.argument2 = Offset(arg2, OtherArg2Offset);
  irp.argument4 = Offset(arg4, OtherArg4Offset);
  return STATUS_SUCCESS;
}

NTSTATUS WdfIoTargetFormatRequestForInternalIoctl(WDFIOTARGET IoTarget_, WDFREQUEST RequestHandle, ULONG IoctlCode,
                                                  WDFMEMORY InputBuffer, PWDFMEMORY_OFFSET InputBufferOffset,
                                                  WDFMEMORY OutputBuffer, PWDFMEMORY_OFFSET OutputBufferOffset) {
  const char* api = "WdfIoTargetFormatRequestForInternalIoctl";
  auto target = BorrowAs<IoTarget>(IoTarget_, Kind::IoTarget, api);
  auto request = BorrowAs<Request>(RequestHandle, Kind::Request, api);
  if (NTSTATUS status = CheckFormat(target, request, api); !NT_SUCCESS(status)) return status;
  auto input = MemoryArg(InputBuffer, api), output = MemoryArg(OutputBuffer, api);
  // The lower device reads and writes the buffer in place; input and output share it when both
  // are given, as for a buffered internal request.
  std::lock_guard lock(request->mutex);
  nt::Irp& irp = Format(*request, *target, IoctlCode, {&input, &output});
  // The output buffer is preferred when there is one, and the input is then copied into it below.
  irp.systemBuffer = output ? Offset(output, OutputBufferOffset) : Offset(input, InputBufferOffset);
  // The lengths are what remains after the offset: a 100-byte memory at offset 20 gives 80.
  irp.inputLength = input ? (ULONG)(input->size - (InputBufferOffset ? InputBufferOffset->BufferOffset : 0)) : 0;
  irp.outputLength = output ? (ULONG)(output->size - (OutputBufferOffset ? OutputBufferOffset->BufferOffset : 0)) : 0;
  // Two memories over the same buffer need no copy. Otherwise the shorter length limits it: 16
  // bytes of input and 8 of output copy 8.
  if (input && output && input->buffer != output->buffer)
    std::memmove(irp.systemBuffer, Offset(input, InputBufferOffset), std::min(irp.inputLength, irp.outputLength));
  return STATUS_SUCCESS;
}

// FALSE from an asynchronous send means the packet was not handed down and no completion routine
// will run; once the request handle is valid, the reason is in the request's status if the target
// was valid too.
BOOLEAN WdfRequestSend(WDFREQUEST RequestHandle, WDFIOTARGET TargetHandle, PWDF_REQUEST_SEND_OPTIONS Options) {
  const char* api = "WdfRequestSend";
  auto request = BorrowAs<Request>(RequestHandle, Kind::Request, api);
  auto target = BorrowAs<IoTarget>(TargetHandle, Kind::IoTarget, api);
  if (!request || !target) return FALSE;
  if (!request->formatted) {
    Report("request sent without being formatted", request->describe(), api);
    request->status = STATUS_INVALID_DEVICE_REQUEST;
    return FALSE;
  }
  if (auto status = nt::Kernel::current().faults.hit(api)) {
    request->status = *status;
    return FALSE;
  }
  // The target's device may already be marked deleted while a driver still holds the target's
  // handle.
  if (!target->lower || target->device->deleted.load()) {
    request->status = STATUS_INVALID_DEVICE_STATE;
    return FALSE;
  }
  // The last check that can refuse the send, so a refusal above never leaves the flag set.
  if (request->inFlight.exchange(true)) {
    Report("request sent while already in flight", request->describe(), api);
    request->status = STATUS_WDF_REQUEST_ALREADY_PENDING;
    return FALSE;
  }
  bool synchronous = Options && (Options->Flags & WDF_REQUEST_SEND_OPTION_SYNCHRONOUS);
  if (synchronous) CheckSynchronousSend(api);

  if (!synchronous) {
    // TRUE says only that the packet was handed down; the result reaches the completion routine,
    // perhaps before this returns.
    Dispatch(*request, *target, nullptr);
    return TRUE;
  }
  SyncWait sync;
  Dispatch(*request, *target, &sync);
  sync.wait();
  // CompleteSent stored the status before it signalled, so it is final here; a lower failure gives
  // FALSE although the packet was sent.
  return NT_SUCCESS(request->status);
}

// TRUE means that a cancel was passed to the packet, not that it ended cancelled: it may still
// complete with another status, and its completion runs either way.
BOOLEAN WdfRequestCancelSentRequest(WDFREQUEST RequestHandle) {
  auto request = BorrowAs<Request>(RequestHandle, Kind::Request, "WdfRequestCancelSentRequest");
  if (!request || !request->inFlight.load()) return FALSE;
  std::shared_ptr<nt::Irp> lower;
  {
    // Formatting replaces the packet under this lock, so a reference is taken here. The cancel
    // comes after the lock is released, because it may complete the packet on this thread and
    // CompleteSent takes the same lock.
    std::lock_guard lock(request->mutex);
    lower = request->lower;
  }
  if (!lower || lower->completed()) return FALSE;
  lower->cancel();
  return TRUE;
}

NTSTATUS WdfIoTargetSendInternalIoctlOthersSynchronously(WDFIOTARGET IoTarget_, WDFREQUEST Request_, ULONG IoctlCode,
                                                         PWDF_MEMORY_DESCRIPTOR OtherArg1,
                                                         PWDF_MEMORY_DESCRIPTOR OtherArg2,
                                                         PWDF_MEMORY_DESCRIPTOR OtherArg4,
                                                         PWDF_REQUEST_SEND_OPTIONS RequestOptions,
                                                         PULONG_PTR BytesReturned) {
  const char* api = "WdfIoTargetSendInternalIoctlOthersSynchronously";
  // The views hold any memory objects they name until this function returns, which is after the
  // packet has completed.
  DescriptorView a1, a2, a4;
  if (!View(OtherArg1, api, a1) || !View(OtherArg2, api, a2) || !View(OtherArg4, api, a4)) return STATUS_INVALID_PARAMETER;
  auto irp = NewPacket();
  irp->major = nt::IrpMajor::InternalDeviceControl;
  irp->ioControlCode = IoctlCode;
  irp->argument1 = a1.buffer;
  irp->argument2 = a2.buffer;
  irp->argument4 = a4.buffer;
  NTSTATUS status = SendSynchronously(IoTarget_, Request_, irp, RequestOptions, api);
  // A send refused before the dispatch leaves the packet uncompleted, and the count is then 0.
  if (BytesReturned) *BytesReturned = irp->completed() ? irp->ioStatus.Information : 0;
  return status;
}

namespace {
// Buffered semantics: the lower device sees one system buffer holding the input, and exactly the
// information bytes it reports are copied back to the output.
NTSTATUS SendBufferedSynchronously(WDFIOTARGET IoTarget_, WDFREQUEST Request_, nt::IrpMajor major, ULONG IoctlCode,
                                   PWDF_MEMORY_DESCRIPTOR InputBuffer, PWDF_MEMORY_DESCRIPTOR OutputBuffer,
                                   PWDF_REQUEST_SEND_OPTIONS RequestOptions, PULONG_PTR BytesReturned, const char* api) {
  DescriptorView in, out;
  if (!View(InputBuffer, api, in) || !View(OutputBuffer, api, out)) return STATUS_INVALID_PARAMETER;
  // One buffer serves both directions, so it takes the larger length: 12 bytes in and 40 out give
  // 40, with the bytes after the input zero. It can be a local because the send returns only when
  // the packet has completed or was never dispatched.
  std::vector<UCHAR> system(std::max(in.length, out.length));
  if (in.length) std::memcpy(system.data(), in.buffer, in.length);
  auto irp = NewPacket();
  irp->major = major;
  irp->ioControlCode = IoctlCode;
  irp->systemBuffer = system.empty() ? nullptr : system.data();
  irp->inputLength = in.length;
  irp->outputLength = out.length;
  NTSTATUS status = SendSynchronously(IoTarget_, Request_, irp, RequestOptions, api);
  ULONG_PTR information = irp->completed() ? irp->ioStatus.Information : 0;
  // The count is cut to the caller's buffer before the copy: 48 reported for a 40-byte output is
  // reported to the verifier and becomes 40.
  if (information > out.length) {
    Report("lower device returned more bytes than the output buffer holds", irp->describe(), api);
    information = out.length;
  }
  // STATUS_BUFFER_OVERFLOW fails NT_SUCCESS but comes with partial data, so it is copied too;
  // other failures leave the output untouched.
  if (information && (NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW)) std::memcpy(out.buffer, system.data(), information);
  if (BytesReturned) *BytesReturned = information;
  return status;
}
}  // namespace

// Differs from WdfIoTargetSendIoctlSynchronously only in the packet's major function and the name
// used in reports.
NTSTATUS WdfIoTargetSendInternalIoctlSynchronously(WDFIOTARGET IoTarget_, WDFREQUEST Request_, ULONG IoctlCode,
                                                   PWDF_MEMORY_DESCRIPTOR InputBuffer,
                                                   PWDF_MEMORY_DESCRIPTOR OutputBuffer,
                                                   PWDF_REQUEST_SEND_OPTIONS RequestOptions, PULONG_PTR BytesReturned) {
  return SendBufferedSynchronously(IoTarget_, Request_, nt::IrpMajor::InternalDeviceControl, IoctlCode, InputBuffer,
                                   OutputBuffer, RequestOptions, BytesReturned,
                                   "WdfIoTargetSendInternalIoctlSynchronously");
}

// Sends the packet as an ordinary device control, the kind an application's request arrives as,
// rather than an internal one.
NTSTATUS WdfIoTargetSendIoctlSynchronously(WDFIOTARGET IoTarget_, WDFREQUEST Request_, ULONG IoctlCode,
                                           PWDF_MEMORY_DESCRIPTOR InputBuffer, PWDF_MEMORY_DESCRIPTOR OutputBuffer,
                                           PWDF_REQUEST_SEND_OPTIONS RequestOptions, PULONG_PTR BytesReturned) {
  return SendBufferedSynchronously(IoTarget_, Request_, nt::IrpMajor::DeviceControl, IoctlCode, InputBuffer,
                                   OutputBuffer, RequestOptions, BytesReturned, "WdfIoTargetSendIoctlSynchronously");
}
