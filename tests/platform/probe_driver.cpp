/*
 * Implements a kernel driver whose behaviour for each request is picked by its control code, and
 * logs what its callbacks see as strings that tests read back. DriverEntry registers
 * ProbeDeviceAdd, which builds the device, its lock and normally one parallel queue; requests then
 * reach ProbeIoDeviceControl, which completes them or leaves them pending in the parked list, the
 * held slot, a DPC or the I/O target. Pending ones end in the cancel, stop, resume, DPC,
 * file-cleanup or completion callbacks. The device's spin lock guards the parked list and the held
 * slot, while gMutex guards the event log and the blocking switches. Log and switches are
 * process-wide and outlive a device, so ClearEvents has to separate one test from the next.
 */
#include "probe_driver.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

namespace probe {

// The hardware ID PROBE\Node selects Probe_Install, whose .Services section adds the service
// described in Probe_Service. Provider and Desc are looked up in [Strings], so renaming one means
// changing both places.
const char* const kInf = R"(; the platform tests' probe driver
[Version]
Signature="$WINDOWS NT$"
Class=Sample
Provider=%Provider%

[Manufacturer]
%Provider%=Models,NTamd64

[Models.NTamd64]
%Desc%=Probe_Install, PROBE\Node

[Probe_Install.NT.Services]
AddService = Probe, 0x00000002, Probe_Service

[Probe_Service]
ServiceType = 1
StartType = 3
ServiceBinary = %12%\probe.sys

[Strings]
Provider = "Platform tests"
Desc = "Probe device"
)";

namespace {
// Guards gEvents and the three plain flags below; the atomic switches are read without it.
std::mutex gMutex;
// Shared by waiters with different conditions (an event, a released cancel, a released dispatch),
// so it is signalled with notify_all: waking a single waiter might pick one whose condition still
// fails.
std::condition_variable gChanged;
std::vector<std::string> gEvents;
bool gBlockCancel = false;
bool gCancelReleased = false;
bool gDispatchReleased = false;
std::atomic<bool> gSkipQueue{false};
std::atomic<bool> gCompleteHeldAtCleanup{false};
std::atomic<bool> gCompleteFromDpcAtPurge{false};

// Takes gMutex, which is not recursive, so it must not be called by code that already holds it.
void Record(std::string event) {
  std::lock_guard lock(gMutex);
  gEvents.push_back(std::move(event));
  gChanged.notify_all();
}

struct PROBE_REQUEST_CONTEXT {
  // Linked into the device's parked list only while InList is TRUE; both change together under the
  // device's lock.
  LIST_ENTRY Link;
  BOOLEAN InList;
  // Leads from a list entry back to the request handle; set when the request is parked.
  WDFREQUEST Self;
  // Lives in the request's context, so it stays valid as long as the request is not completed.
  KDPC Dpc;
  BOOLEAN InDispatch;  // completed by its own dispatch: a stop only acknowledges it
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(PROBE_REQUEST_CONTEXT, ProbeRequestContext)

struct PROBE_DEVICE_CONTEXT {
  LIST_ENTRY Parked;
  WDFSPINLOCK Lock;
  // The request left pending by kHold, or NULL. Whoever completes it also empties the slot, under
  // Lock.
  WDFREQUEST Held;
  WDFIOTARGET Target;
  WDFREQUEST Own;  // the driver's own request, for kSendOwn
  WDFREQUEST Kept;  // completed, for kUseKeptHandle
  // Backs the memory object sent with the own request; ProbeOwnDone compares its address with what
  // comes back.
  UCHAR OwnBuffer[16];
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(PROBE_DEVICE_CONTEXT, ProbeDeviceContext)

struct PROBE_OBJECT_CONTEXT {
  ULONG Unused;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(PROBE_OBJECT_CONTEXT, ProbeObjectContext)

PROBE_DEVICE_CONTEXT* DeviceOf(WDFREQUEST Request) {
  // Works only for a request delivered through a queue; one the driver created itself has no queue
  // to ask.
  return ProbeDeviceContext(WdfIoQueueGetDevice(WdfRequestGetIoQueue(Request)));
}

// Takes the request out of the parked list if it is still there.
BOOLEAN Unlink(PROBE_DEVICE_CONTEXT* Device, WDFREQUEST Request) {
  PROBE_REQUEST_CONTEXT* Context = ProbeRequestContext(Request);
  BOOLEAN Was;
  // Test and removal share one hold of the lock, so of two racing callers only one gets TRUE and
  // the entry is never removed twice. For a request that was never parked this does nothing.
  WdfSpinLockAcquire(Device->Lock);
  Was = Context->InList;
  if (Was) {
    RemoveEntryList(&Context->Link);
    Context->InList = FALSE;
  }
  WdfSpinLockRelease(Device->Lock);
  return Was;
}

// Cancel routine for parked and held requests alike. It drops every reference the device keeps
// before completing, because the handle must not be found by another request once it is completed.
VOID ProbeCancel(WDFREQUEST Request) {
  Record("cancel");
  {
    std::unique_lock lock(gMutex);
    if (gBlockCancel) {
      // Pushed directly because gMutex is already held here and Record would lock it again.
      gEvents.push_back("cancel-blocked");
      gChanged.notify_all();
      // The wait gives up gMutex, so the test can still read events and call ReleaseCancel;
      // without that call the routine stays here.
      gChanged.wait(lock, [] { return gCancelReleased; });
    }
  }
  PROBE_DEVICE_CONTEXT* Device = DeviceOf(Request);
  Unlink(Device, Request);
  WdfSpinLockAcquire(Device->Lock);
  // The slot may hold a different request when a parked one is cancelled, so it is emptied only on
  // a match.
  if (Device->Held == Request) Device->Held = NULL;
  WdfSpinLockRelease(Device->Lock);
  WdfRequestComplete(Request, STATUS_CANCELLED);
}

// Completes the request given as context to KeInitializeDpc, for kCompleteFromDpc and for a purge
// finished by DPC.
VOID ProbeDpc(PKDPC, PVOID Context, PVOID, PVOID) {
  WDFREQUEST Request = (WDFREQUEST)Context;
  WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, 0);
}

// Logs the level the cleanup runs at: PASSIVE_LEVEL shows as "cleanup-irql:0".
VOID ProbePassiveCleanup(WDFOBJECT) { Record("cleanup-irql:" + std::to_string(KeGetCurrentIrql())); }

// Passes the target's status on to the application's request. Touch is a flag carried in a
// pointer: 1 for kForwardThenTouch, NULL for kForward.
VOID ProbeForwardDone(WDFREQUEST Request, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS Params, WDFCONTEXT Touch) {
  Record("forward-done:" + std::string(NtStatusName(Params->IoStatus.Status)));
  WdfRequestCompleteWithInformation(Request, Params->IoStatus.Status, 0);
  if (!Touch) return;
  WdfRequestGetStatus(Request);
  WdfRequestCompleteWithInformation(Request, Params->IoStatus.Status, 0);
  Record("forward-touched");
}

// Only logs, and does not complete the request: it is the driver's own, kept for reuse. The suffix
// tells whether the buffer address given at formatting came back.
VOID ProbeOwnDone(WDFREQUEST, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS Params, WDFCONTEXT Context) {
  auto* Device = (PROBE_DEVICE_CONTEXT*)Context;
  Record("own-done:" + std::string(NtStatusName(Params->IoStatus.Status)) +
         (Params->Parameters.Others.Argument1.Ptr == Device->OwnBuffer ? ":buffer" : ":other"));
}

// Reuses the own request (making it on first use) and formats it over a memory object that the
// caller may delete once it is sent.
NTSTATUS ProbeFormatOwn(PROBE_DEVICE_CONTEXT* Device, WDFMEMORY* Memory) {
  WDF_REQUEST_REUSE_PARAMS Reuse;
  NTSTATUS Status;
  // Created once and kept in the device context; later calls only reuse it.
  if (!Device->Own) {
    Status = WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, Device->Target, &Device->Own);
    if (!NT_SUCCESS(Status)) return Status;
  }
  WDF_REQUEST_REUSE_PARAMS_INIT(&Reuse, WDF_REQUEST_REUSE_NO_FLAGS, STATUS_SUCCESS);
  // A request that has been sent must be reset before it is formatted again; a new one goes the
  // same way.
  Status = WdfRequestReuse(Device->Own, &Reuse);
  if (!NT_SUCCESS(Status)) return Status;
  // Wraps OwnBuffer without copying it, so deleting the memory object leaves the buffer itself in
  // place.
  Status = WdfMemoryCreatePreallocated(WDF_NO_OBJECT_ATTRIBUTES, Device->OwnBuffer, sizeof Device->OwnBuffer, Memory);
  if (!NT_SUCCESS(Status)) return Status;
  Status = WdfIoTargetFormatRequestForInternalIoctlOthers(Device->Target, Device->Own, 0x410003, *Memory, NULL, NULL,
                                                          NULL, NULL, NULL);
  // The caller deletes the memory object only after success, so a failed format has to delete it
  // here.
  if (!NT_SUCCESS(Status)) WdfObjectDelete(*Memory);
  return Status;
}

// Each case either completes the request or leaves it with something that will: a list, a slot, a
// DPC or the target. The queue is parallel, so several calls can run at once and shared device
// state needs the lock.
VOID ProbeIoDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength, size_t InputBufferLength,
                          ULONG IoControlCode) {
  PROBE_DEVICE_CONTEXT* Device = ProbeDeviceContext(WdfIoQueueGetDevice(Queue));
  PROBE_REQUEST_CONTEXT* Context = ProbeRequestContext(Request);
  PVOID In = NULL;
  PVOID Out = NULL;
  size_t Length = 0;
  NTSTATUS Status;

  switch (IoControlCode) {
    case kFill:
    case kFillDirect: {
      Status = WdfRequestRetrieveInputBuffer(Request, sizeof(ULONG), &In, NULL);
      if (NT_SUCCESS(Status)) Status = WdfRequestRetrieveOutputBuffer(Request, 1, &Out, &Length);
      if (!NT_SUCCESS(Status)) {
        WdfRequestComplete(Request, Status);
        return;
      }
      // Read before the fill: in a buffered request input and output share one system buffer, and
      // the fill would turn this value into 0xABABABAB.
      ULONG Information = *(ULONG*)In;
      RtlFillMemory(Out, Length, 0xAB);
      // The caller chooses the reported count independently of the fill: with a 16-byte output
      // buffer and an input of 4, all 16 bytes are set but 4 are reported.
      WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, Information);
      return;
    }
    case kEcho:
      // Asking for an input buffer of an empty request would fail, so an empty echo skips the copy
      // and succeeds with 0 bytes.
      if (InputBufferLength) {
        WdfRequestRetrieveInputBuffer(Request, 1, &In, NULL);
        // The output must hold the whole input: 8 bytes in with room for 4 fails here and nothing
        // is copied.
        Status = WdfRequestRetrieveOutputBuffer(Request, InputBufferLength, &Out, NULL);
        if (!NT_SUCCESS(Status)) {
          WdfRequestComplete(Request, Status);
          return;
        }
        // Input and output may be the same system buffer, so the copy must allow overlap.
        RtlMoveMemory(Out, In, InputBufferLength);
      }
      WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, InputBufferLength);
      return;
    case kPeek:
      // Reports the output length the queue handed over, without touching the buffer.
      WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, OutputBufferLength);
      return;
    case kKeepHandle:
      Device->Kept = Request;
      WdfRequestComplete(Request, STATUS_SUCCESS);
      return;
    case kTouchDeletedMemory: {
      WDFMEMORY Memory;
      Status = WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPoolNx, 'mbrP', 8, &Memory, &Out);
      if (NT_SUCCESS(Status) && WdfMemoryGetBuffer(Memory, NULL) != Out) Status = STATUS_UNSUCCESSFUL;
      if (NT_SUCCESS(Status)) {
        WdfObjectDelete(Memory);
        Record(WdfMemoryGetBuffer(Memory, NULL) ? "deleted-buffer:found" : "deleted-buffer:null");
      }
      WdfRequestComplete(Request, Status);
      return;
    }
    case kUseKeptHandle:
      WdfRequestComplete(Device->Kept, STATUS_UNSUCCESSFUL);
      WdfRequestRetrieveInputBuffer(Device->Kept, 1, &In, NULL);
      WdfRequestComplete(Request, STATUS_SUCCESS);
      return;
    case kPark:
      // Listed before it is marked cancelable, so the cancel routine always finds it.
      WdfSpinLockAcquire(Device->Lock);
      InsertTailList(&Device->Parked, &Context->Link);
      Context->InList = TRUE;
      Context->Self = Request;
      // Released before marking: an already cancelled request can have ProbeCancel called from
      // within the marking call, and that routine takes this lock.
      WdfSpinLockRelease(Device->Lock);
      WdfRequestMarkCancelable(Request, ProbeCancel);
      return;
    case kCompleteOne: {
      WDFREQUEST Parked = NULL;
      BOOLEAN Ours = FALSE;
      // Taken and unmarked in one step under the lock: unmarked after it, the request could be
      // completed and gone by its cancel routine in between.
      WdfSpinLockAcquire(Device->Lock);
      if (!IsListEmpty(&Device->Parked)) {
        // Entries are added at the tail and taken from the head, so the longest parked request
        // goes first.
        PLIST_ENTRY Entry = RemoveHeadList(&Device->Parked);
        PROBE_REQUEST_CONTEXT* ParkedContext = CONTAINING_RECORD(Entry, PROBE_REQUEST_CONTEXT, Link);
        ParkedContext->InList = FALSE;
        Parked = ParkedContext->Self;
        // Only an unmarked request is ours to complete; otherwise its cancel routine has it.
        Ours = NT_SUCCESS(WdfRequestUnmarkCancelable(Parked));
      }
      WdfSpinLockRelease(Device->Lock);
      if (Ours) WdfRequestComplete(Parked, STATUS_SUCCESS);
      // STATUS_NOT_FOUND means the list was empty. If a parked request was found but its cancel
      // routine owns it, this still reports success.
      WdfRequestComplete(Request, Parked ? STATUS_SUCCESS : STATUS_NOT_FOUND);
      return;
    }
    case kHold:
      WdfSpinLockAcquire(Device->Lock);
      // Not cancelable yet: kMarkHeld does that later, so a test can cancel the request in
      // between.
      Device->Held = Request;
      WdfSpinLockRelease(Device->Lock);
      Record("held");
      return;
    case kMarkHeld: {
      WDFREQUEST Held;
      WdfSpinLockAcquire(Device->Lock);
      Held = Device->Held;
      WdfSpinLockRelease(Device->Lock);
      // The two events bracket the marking call, so the log shows whether "cancel" came during it.
      Record("mark-begin");
      if (Held) WdfRequestMarkCancelable(Held, ProbeCancel);
      Record("mark-end");
      WdfRequestComplete(Request, Held ? STATUS_SUCCESS : STATUS_NOT_FOUND);
      return;
    }
    case kUnmarkHeld: {
      WDFREQUEST Held;
      WdfSpinLockAcquire(Device->Lock);
      Held = Device->Held;
      WdfSpinLockRelease(Device->Lock);
      // The result of unmarking travels in the output buffer; the control request itself succeeds
      // either way.
      Status = Held ? WdfRequestUnmarkCancelable(Held) : STATUS_NOT_FOUND;
      if (NT_SUCCESS(WdfRequestRetrieveOutputBuffer(Request, sizeof(NTSTATUS), &Out, NULL))) *(NTSTATUS*)Out = Status;
      // Only a successful unmark gives the request back. With STATUS_CANCELLED, ProbeCancel owns
      // it, empties the slot and completes it.
      if (Status == STATUS_SUCCESS) {
        WdfSpinLockAcquire(Device->Lock);
        Device->Held = NULL;
        WdfSpinLockRelease(Device->Lock);
        WdfRequestComplete(Held, STATUS_SUCCESS);
      }
      WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, sizeof(NTSTATUS));
      return;
    }
    case kCompleteTwice:
      WdfRequestComplete(Request, STATUS_SUCCESS);
      WdfRequestComplete(Request, STATUS_SUCCESS);
      return;
    case kCompleteCancelable:
      WdfRequestMarkCancelable(Request, ProbeCancel);
      WdfRequestComplete(Request, STATUS_SUCCESS);
      return;
    case kCompleteWhenReleased: {
      // Set before the event is logged, so a stop triggered by a test that saw "dispatch-waiting"
      // is only acknowledged, and the completion below stays the only one.
      Context->InDispatch = TRUE;
      Record("dispatch-waiting");
      {
        std::unique_lock lock(gMutex);
        // The release stays set until ClearEvents, so later requests of this kind pass straight
        // through.
        gChanged.wait(lock, [] { return gDispatchReleased; });
      }
      WdfRequestComplete(Request, STATUS_SUCCESS);
      Record("dispatch-returns");
      return;
    }
    case kLeakPool:
      ExAllocatePoolWithTag(NonPagedPool, 24, POOL_TAG('l', 'e', 'a', 'k'));
      WdfRequestComplete(Request, STATUS_SUCCESS);
      return;
    case kWaitAtDispatch: {
      KEVENT Event;
      LARGE_INTEGER Timeout;
      KIRQL Old;
      KeInitializeEvent(&Event, NotificationEvent, FALSE);
      // Negative means relative to now, in units of 100 ns: 10000 × 100 ns = 1 ms.
      Timeout.QuadPart = -10000;  // 1 ms
      KeRaiseIrql(DISPATCH_LEVEL, &Old);
      KeWaitForSingleObject(&Event, Executive, KernelMode, FALSE, &Timeout);
      KeLowerIrql(Old);
      WdfRequestComplete(Request, STATUS_SUCCESS);
      return;
    }
    case kDeletePassiveObjectAtDispatch: {
      WDF_OBJECT_ATTRIBUTES Attributes;
      WDFOBJECT Object;
      KIRQL Old;
      WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&Attributes, PROBE_OBJECT_CONTEXT);
      Attributes.ExecutionLevel = WdfExecutionLevelPassive;
      Attributes.EvtCleanupCallback = ProbePassiveCleanup;
      Status = WdfObjectCreate(&Attributes, &Object);
      if (NT_SUCCESS(Status)) {
        // The object's cleanup is declared passive-level, so it cannot run inside a delete made at
        // DISPATCH_LEVEL. The event is logged before the level drops, and ProbePassiveCleanup logs
        // the level it finally got.
        KeRaiseIrql(DISPATCH_LEVEL, &Old);
        WdfObjectDelete(Object);
        Record("deleted-at-dispatch");
        KeLowerIrql(Old);
      }
      WdfRequestComplete(Request, Status);
      return;
    }
    case kCompleteFromDpc:
      KeInitializeDpc(&Context->Dpc, ProbeDpc, Request);
      // The DPC may complete the request before this call returns, so nothing after it may use the
      // request or its context.
      KeInsertQueueDpc(&Context->Dpc, NULL, NULL);
      return;
    case kForward:
    case kForwardThenTouch:
      Status = WdfIoTargetFormatRequestForInternalIoctlOthers(Device->Target, Request, 0x410003, NULL, NULL, NULL,
                                                              NULL, NULL, NULL);
      if (NT_SUCCESS(Status)) {
        WdfRequestSetCompletionRoutine(Request, ProbeForwardDone, (WDFCONTEXT)(ULONG_PTR)(IoControlCode == kForwardThenTouch));
        // Once sent, the request belongs to the target and ProbeForwardDone completes it. A failed
        // send never calls that routine, so the status is fetched and the request completed below.
        if (WdfRequestSend(Request, Device->Target, WDF_NO_SEND_OPTIONS)) return;
        Status = WdfRequestGetStatus(Request);
      }
      WdfRequestComplete(Request, Status);
      return;
    case kSendOwn: {
      WDFMEMORY Memory;
      Status = ProbeFormatOwn(Device, &Memory);
      // Memory is set only when formatting succeeded. Status tells the application whether the
      // send worked; the target's answer arrives separately in ProbeOwnDone.
      if (NT_SUCCESS(Status)) {
        WdfRequestSetCompletionRoutine(Device->Own, ProbeOwnDone, Device);
        if (!WdfRequestSend(Device->Own, Device->Target, WDF_NO_SEND_OPTIONS)) Status = WdfRequestGetStatus(Device->Own);
        WdfObjectDelete(Memory);  // the request keeps what it was formatted with
      }
      WdfRequestComplete(Request, Status);
      return;
    }
    case kMisuseOwn: {
      WDF_REQUEST_REUSE_PARAMS Reuse;
      WDF_REQUEST_REUSE_PARAMS_INIT(&Reuse, WDF_REQUEST_REUSE_NO_FLAGS, STATUS_SUCCESS);
      WdfRequestReuse(Device->Own, &Reuse);
      WdfIoTargetFormatRequestForInternalIoctlOthers(Device->Target, Device->Own, 0x410003, NULL, NULL, NULL, NULL,
                                                     NULL, NULL);
      WdfRequestSend(Device->Own, Device->Target, WDF_NO_SEND_OPTIONS);
      WdfObjectDelete(Device->Own);
      WdfRequestComplete(Request, STATUS_SUCCESS);
      return;
    }
    case kSendSync:
    case kSendSyncAtDispatch: {
      KIRQL Old = PASSIVE_LEVEL;
      if (IoControlCode == kSendSyncAtDispatch) KeRaiseIrql(DISPATCH_LEVEL, &Old);
      // With no request given, the framework supplies one for the call. The target's status is
      // returned in the output buffer, apart from the control request's own success.
      Status = WdfIoTargetSendInternalIoctlOthersSynchronously(Device->Target, NULL, 0x410003, NULL, NULL, NULL, NULL,
                                                               NULL);
      if (IoControlCode == kSendSyncAtDispatch) KeLowerIrql(Old);
      if (NT_SUCCESS(WdfRequestRetrieveOutputBuffer(Request, sizeof(NTSTATUS), &Out, NULL))) *(NTSTATUS*)Out = Status;
      WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, sizeof(NTSTATUS));
      return;
    }
    default:
      WdfRequestComplete(Request, STATUS_INVALID_DEVICE_REQUEST);
      return;
  }
}

// Called for requests the driver still owns when the queue stops or is purged. The order of the
// checks matters: a request busy in its dispatch is left to it, then cancelability is withdrawn,
// and only then may the request be kept or completed.
VOID ProbeIoStop(WDFQUEUE Queue, WDFREQUEST Request, ULONG ActionFlags) {
  char Text[32];
  // The longest text is 7 characters plus 8 hex digits and the terminator, 16 bytes in all. A
  // suspend of a cancelable request shows as "stop:0x10000001".
  std::snprintf(Text, sizeof Text, "stop:0x%X", ActionFlags);
  Record(Text);
  if (ProbeRequestContext(Request)->InDispatch) {
    WdfRequestStopAcknowledge(Request, FALSE);
    return;
  }
  if (ActionFlags & WdfRequestStopRequestCancelable) {
    // STATUS_CANCELLED means ProbeCancel has the request and will complete it; completing it here
    // too would be a second completion.
    if (WdfRequestUnmarkCancelable(Request) == STATUS_CANCELLED) return;
  }
  if ((ActionFlags & WdfRequestStopActionPurge) && gCompleteFromDpcAtPurge) {
    PROBE_REQUEST_CONTEXT* Context = ProbeRequestContext(Request);
    // Unlinked first, so kCompleteOne cannot pick a request that the DPC is about to complete.
    Unlink(ProbeDeviceContext(WdfIoQueueGetDevice(Queue)), Request);
    WdfRequestStopAcknowledge(Request, FALSE);
    KeInitializeDpc(&Context->Dpc, ProbeDpc, Request);
    KeInsertQueueDpc(&Context->Dpc, NULL, NULL);
    return;
  }
  if (ActionFlags & WdfRequestStopActionSuspend) {
    // FALSE keeps the request with the driver instead of putting it back in the queue. It stays
    // parked or held, no longer cancelable, until ProbeIoResume.
    WdfRequestStopAcknowledge(Request, FALSE);
    return;
  }
  Unlink(ProbeDeviceContext(WdfIoQueueGetDevice(Queue)), Request);
  WdfRequestComplete(Request, STATUS_CANCELLED);
}

// A parked request lost its cancel routine at the suspend, so it is completed here rather than
// left pending with no way to cancel it.
VOID ProbeIoResume(WDFQUEUE Queue, WDFREQUEST Request) {
  Record("resume");
  Unlink(ProbeDeviceContext(WdfIoQueueGetDevice(Queue)), Request);
  WdfRequestComplete(Request, STATUS_CANCELLED);
}

// Makes a callback that logs its event and succeeds, so it never vetoes the transition it is
// called for.
#define PROBE_CALLBACK(name, event)          \
  NTSTATUS name(WDFDEVICE) {                 \
    Record(event);                           \
    return STATUS_SUCCESS;                   \
  }
PROBE_CALLBACK(ProbeSelfManagedIoInit, "SelfManagedIoInit")
PROBE_CALLBACK(ProbeSelfManagedIoSuspend, "SelfManagedIoSuspend")
PROBE_CALLBACK(ProbeSelfManagedIoRestart, "SelfManagedIoRestart")
PROBE_CALLBACK(ProbeQueryRemove, "QueryRemove")

NTSTATUS ProbeD0Entry(WDFDEVICE, WDF_POWER_DEVICE_STATE Previous) {
  Record("D0Entry:" + std::to_string(Previous));
  return STATUS_SUCCESS;
}
NTSTATUS ProbeD0Exit(WDFDEVICE, WDF_POWER_DEVICE_STATE Target) {
  // The number is the enum's value: WdfPowerDeviceD3Final shows as "D0Exit:5".
  Record("D0Exit:" + std::to_string(Target));
  return STATUS_SUCCESS;
}
VOID ProbeFlush(WDFDEVICE) { Record("SelfManagedIoFlush"); }
VOID ProbeCleanup(WDFDEVICE) { Record("SelfManagedIoCleanup"); }
VOID ProbeSurpriseRemoval(WDFDEVICE) { Record("SurpriseRemoval"); }
VOID ProbeFileCreate(WDFDEVICE, WDFREQUEST Request, WDFFILEOBJECT) {
  Record("file-create");
  // The open does not finish until this request is completed.
  WdfRequestComplete(Request, STATUS_SUCCESS);
}
VOID ProbeFileCleanup(WDFFILEOBJECT FileObject) {
  Record("file-cleanup");
  if (!gCompleteHeldAtCleanup) return;
  PROBE_DEVICE_CONTEXT* Device = ProbeDeviceContext(WdfFileObjectGetDevice(FileObject));
  WDFREQUEST Held;
  WdfSpinLockAcquire(Device->Lock);
  // Taken and emptied in one hold of the lock, so a later kUnmarkHeld finds nothing; completed
  // only after the lock is released.
  Held = Device->Held;
  Device->Held = NULL;
  WdfSpinLockRelease(Device->Lock);
  if (Held) WdfRequestComplete(Held, STATUS_CANCELLED);
  Record("file-cleanup-end");
}
VOID ProbeFileClose(WDFFILEOBJECT) {
  Record("file-close");
  Record("close-irql:" + std::to_string(KeGetCurrentIrql()));
}

// All settings on DeviceInit must come before WdfDeviceCreate, which consumes it. Any failure is
// returned as is, and the framework then tears down what was created.
NTSTATUS ProbeDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT DeviceInit) {
  WDF_PNPPOWER_EVENT_CALLBACKS Pnp;
  WDF_FILEOBJECT_CONFIG FileConfig;
  WDF_OBJECT_ATTRIBUTES Attributes;
  WDF_IO_QUEUE_CONFIG QueueConfig;
  WDFDEVICE Device;
  WDFQUEUE Queue;
  NTSTATUS Status;

  WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&Pnp);
  Pnp.EvtDeviceD0Entry = ProbeD0Entry;
  Pnp.EvtDeviceD0Exit = ProbeD0Exit;
  Pnp.EvtDeviceSelfManagedIoInit = ProbeSelfManagedIoInit;
  Pnp.EvtDeviceSelfManagedIoSuspend = ProbeSelfManagedIoSuspend;
  Pnp.EvtDeviceSelfManagedIoRestart = ProbeSelfManagedIoRestart;
  Pnp.EvtDeviceSelfManagedIoFlush = ProbeFlush;
  Pnp.EvtDeviceSelfManagedIoCleanup = ProbeCleanup;
  Pnp.EvtDeviceQueryRemove = ProbeQueryRemove;
  Pnp.EvtDeviceSurpriseRemoval = ProbeSurpriseRemoval;
  WdfDeviceInitSetPnpPowerEventCallbacks(DeviceInit, &Pnp);

  WDF_FILEOBJECT_CONFIG_INIT(&FileConfig, ProbeFileCreate, ProbeFileClose, ProbeFileCleanup);
  WdfDeviceInitSetFileObjectConfig(DeviceInit, &FileConfig, WDF_NO_OBJECT_ATTRIBUTES);

  // Gives every request of this device a zeroed PROBE_REQUEST_CONTEXT, so InList and InDispatch
  // start out FALSE.
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&Attributes, PROBE_REQUEST_CONTEXT);
  WdfDeviceInitSetRequestAttributes(DeviceInit, &Attributes);
  // Concerns reads and writes only; a control request's buffering follows from its control code.
  WdfDeviceInitSetIoType(DeviceInit, WdfDeviceIoBuffered);

  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&Attributes, PROBE_DEVICE_CONTEXT);
  Status = WdfDeviceCreate(&DeviceInit, &Attributes, &Device);
  if (!NT_SUCCESS(Status)) return Status;
  PROBE_DEVICE_CONTEXT* Context = ProbeDeviceContext(Device);
  // The context starts zeroed, which suits the handles but not the list: an empty list head must
  // point to itself.
  InitializeListHead(&Context->Parked);
  Context->Target = WdfDeviceGetIoTarget(Device);
  WDF_OBJECT_ATTRIBUTES_INIT(&Attributes);
  // Parented to the device, so the lock is deleted along with it.
  Attributes.ParentObject = Device;
  Status = WdfSpinLockCreate(&Attributes, &Context->Lock);
  if (!NT_SUCCESS(Status)) return Status;

  Status = WdfDeviceCreateDeviceInterface(Device, &kInterface, NULL);
  if (!NT_SUCCESS(Status)) return Status;

  // The device still starts and has its interface, but no handler for control requests.
  if (gSkipQueue) return STATUS_SUCCESS;
  // Parallel, because parked and held requests stay pending while others, such as kCompleteOne,
  // must still get through; a sequential queue would hold those back.
  WDF_IO_QUEUE_CONFIG_INIT(&QueueConfig, WdfIoQueueDispatchParallel);
  QueueConfig.EvtIoDeviceControl = ProbeIoDeviceControl;
  QueueConfig.EvtIoStop = ProbeIoStop;
  QueueConfig.EvtIoResume = ProbeIoResume;
  Status = WdfIoQueueCreate(Device, &QueueConfig, WDF_NO_OBJECT_ATTRIBUTES, &Queue);
  if (!NT_SUCCESS(Status)) return Status;
  return WdfDeviceConfigureRequestDispatching(Device, Queue, WdfRequestTypeDeviceControl);
}

VOID ProbeUnload(WDFDRIVER) { Record("unload"); }
VOID ProbeDriverCleanup(WDFOBJECT) { Record("driver-cleanup"); }
}  // namespace

// Unload and driver-object cleanup are logged separately, so a test can check that both happen and
// in which order.
NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
  WDF_DRIVER_CONFIG Config;
  WDF_OBJECT_ATTRIBUTES Attributes;
  WDF_DRIVER_CONFIG_INIT(&Config, ProbeDeviceAdd);
  Config.EvtDriverUnload = ProbeUnload;
  WDF_OBJECT_ATTRIBUTES_INIT(&Attributes);
  Attributes.EvtCleanupCallback = ProbeDriverCleanup;
  return WdfDriverCreate(DriverObject, RegistryPath, &Attributes, &Config, WDF_NO_HANDLE);
}

// Returns a copy made under the lock, which callbacks may outdate at once but cannot change.
std::vector<std::string> Events() {
  std::lock_guard lock(gMutex);
  return gEvents;
}

// Resets the switches along with the log, so a test sets its switches after this call, not before.
void ClearEvents() {
  std::lock_guard lock(gMutex);
  gEvents.clear();
  gBlockCancel = false;
  gCancelReleased = false;
  gDispatchReleased = false;
  gSkipQueue = false;
  gCompleteHeldAtCleanup = false;
  gCompleteFromDpcAtPurge = false;
}

// Searches the whole log for an exact match, so an event already logged returns true at once.
// Returns false if the time runs out first.
bool WaitForEvent(const std::string& event, int timeoutMs) {
  std::unique_lock lock(gMutex);
  return gChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return std::find(gEvents.begin(), gEvents.end(), event) != gEvents.end(); });
}

// Read only while a device is being added, so it must be set before that.
void SkipQueue(bool skip) { gSkipQueue = skip; }

void CompleteHeldAtCleanup(bool complete) { gCompleteHeldAtCleanup = complete; }

// Affects only purges that start afterwards; parked requests are then completed by ProbeDpc
// instead of inside the stop callback.
void CompleteFromDpcAtPurge(bool complete) { gCompleteFromDpcAtPurge = complete; }

// Also withdraws an earlier release, so the next cancel blocks again. Passing false does not free
// a routine already waiting; ReleaseCancel does.
void BlockCancelRoutine(bool block) {
  std::lock_guard lock(gMutex);
  gBlockCancel = block;
  gCancelReleased = false;
}

// Frees the dispatches waiting now and, until ClearEvents, those that come later.
void ReleaseDispatch() {
  std::lock_guard lock(gMutex);
  gDispatchReleased = true;
  gChanged.notify_all();
}

// Stays in effect until BlockCancelRoutine or ClearEvents resets it, so it may come before the
// cancel routine starts waiting.
void ReleaseCancel() {
  std::lock_guard lock(gMutex);
  gCancelReleased = true;
  gChanged.notify_all();
}

}  // namespace probe
