/*
 * Plays a small WDF driver that pairs continuous reads with items sent by a test. StandinDeviceAdd
 * publishes the device interface and a parallel queue, whose control codes all reach
 * StandinIoDeviceControl. There a read takes a saved item at once or is parked in gReads, and a
 * delivery fills the oldest parked read or is saved in gSaved. A parked request ends either
 * through a control code or through its cancel routine; gMutex and WDF's cancel marking decide
 * which of the two completes it.
 */
#include "standin_driver.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>

#include "ferrow/ioctl.h"

namespace standin {

// The hardware ID and the binary name in this text must stay equal to kHardwareId and kBinary in
// the header. It is a raw string, so its backslashes are single.
const char* const kInf = R"(; the client tests' stand-in for the driver's upstream side
[Version]
Signature="$WINDOWS NT$"
Class=Sample
Provider=%Provider%

[Manufacturer]
%Provider%=Models,NTamd64

[Models.NTamd64]
%Desc%=Standin_Install, STANDIN\Upstream

[Standin_Install.NT.Services]
AddService = Standin, 0x00000002, Standin_Service

[Standin_Service]
ServiceType = 1
StartType = 3
ServiceBinary = %12%\standin.sys

[Strings]
Provider = "Client tests"
Desc = "Upstream stand-in"
)";

namespace {

struct ParkedRead {
  WDFREQUEST Request;
  ULONG BufferLength;
};

// One device at a time; test code, so plain standard containers under one mutex.
std::mutex gMutex;
// Both queues are first in, first out: new entries go to the back and the front is served first.
std::deque<ParkedRead> gReads;
std::deque<std::vector<UCHAR>> gSaved;
WDFREQUEST gExit = NULL;
// Changed with interlocked calls by the file callbacks, which do not take gMutex.
LONG gOpenHandles = 0;

// Completes Request on both paths, so the caller must own it, unmarked, and must not touch it
// afterwards.
VOID Fill(WDFREQUEST Request, ULONG BufferLength, const std::vector<UCHAR>& Item) {
  PVOID Out = NULL;
  NTSTATUS Status = WdfRequestRetrieveOutputBuffer(Request, BufferLength, &Out, NULL);
  if (!NT_SUCCESS(Status)) {
    WdfRequestComplete(Request, Status);
    return;
  }
  // A longer item is cut and its rest dropped: 10 bytes into a BufferLength of 4 copy 4 and report
  // 4.
  size_t Length = std::min<size_t>(Item.size(), BufferLength);
  RtlCopyMemory(Out, Item.data(), Length);
  WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, Length);
}

// The oldest parked read that is ours to complete; a read whose cancellation is under way is
// left to its cancel routine. Taken and unmarked under one hold of the lock: unmarked after it,
// the read could be completed and gone by its cancel routine in between.
WDFREQUEST TakeOldestRead(ULONG* BufferLength) {
  std::lock_guard lock(gMutex);
  while (!gReads.empty()) {
    ParkedRead Read = gReads.front();
    gReads.pop_front();
    // On failure the cancel routine owns the read and completes it; its entry is already off the
    // list, so the loop just tries the next one.
    if (NT_SUCCESS(WdfRequestUnmarkCancelable(Read.Request))) {
      *BufferLength = Read.BufferLength;
      return Read.Request;
    }
  }
  return NULL;
}

VOID ReadCancel(WDFREQUEST Request) {
  {
    std::lock_guard lock(gMutex);
    // Finds nothing if TakeOldestRead has already popped the entry, which is fine: the request
    // still has to be completed here.
    std::erase_if(gReads, [&](const ParkedRead& r) { return r.Request == Request; });
  }
  WdfRequestComplete(Request, STATUS_CANCELLED);
}

VOID ExitCancel(WDFREQUEST Request) {
  {
    std::lock_guard lock(gMutex);
    // The comparison keeps a newer request that was stored after kSignalExit had cleared this one.
    if (gExit == Request) gExit = NULL;
  }
  WdfRequestComplete(Request, STATUS_CANCELLED);
}

VOID PutULong(WDFREQUEST Request, ULONG Value) {
  PVOID Out = NULL;
  NTSTATUS Status = WdfRequestRetrieveOutputBuffer(Request, sizeof(ULONG), &Out, NULL);
  if (NT_SUCCESS(Status)) *(PULONG)Out = Value;
  // A buffer too small for a ULONG completes with the retrieval's error and a length of 0.
  WdfRequestCompleteWithInformation(Request, Status, NT_SUCCESS(Status) ? sizeof(ULONG) : 0);
}

VOID StandinIoDeviceControl(WDFQUEUE, WDFREQUEST Request, size_t, size_t InputBufferLength, ULONG IoControlCode) {
  PVOID In = NULL;
  NTSTATUS Status;
  ULONG BufferLength = 0;

  // A case that breaks has its Status completed at the end; a case that returns has parked or
  // completed Request itself, and completing it again would be an error.
  switch (IoControlCode) {
    case IOCTL_CONTINUED_READ: {
      Status = WdfRequestRetrieveInputBuffer(Request, sizeof(CONTI_READ_REQUEST), &In, NULL);
      if (!NT_SUCCESS(Status)) break;
      BufferLength = ((PCONTI_READ_REQUEST)In)->BufferLength;
      std::vector<UCHAR> Item;
      {
        // Listed and marked under one hold of the lock: marked after it, a delivery could take
        // the read and unmark it before it was ever marked, and then leave it parked nowhere.
        std::lock_guard lock(gMutex);
        if (gSaved.empty()) {
          // The Ex form reports an already cancelled request as a failure instead of calling
          // ReadCancel, which would lock gMutex again on this thread.
          Status = WdfRequestMarkCancelableEx(Request, ReadCancel);
          if (NT_SUCCESS(Status)) {
            gReads.push_back({Request, BufferLength});
            return;
          }
        } else {
          Item = std::move(gSaved.front());
          gSaved.pop_front();
        }
      }
      // Saved items hold at least one byte, because kDeliver demands that much input, so an empty
      // Item means marking failed and Status says why.
      if (Item.empty()) break;  // cancelled before it could be parked
      Fill(Request, BufferLength, Item);
      return;
    }
    case IOCTL_WAIT_DRIVER_EXIT: {
      std::lock_guard lock(gMutex);  // stored and marked in one step, as the reads are
      // One exit request is held at a time; a second is refused and the first stays parked.
      if (gExit != NULL) {
        Status = STATUS_UNSUCCESSFUL;
      } else {
        Status = WdfRequestMarkCancelableEx(Request, ExitCancel);
        if (NT_SUCCESS(Status)) {
          gExit = Request;
          return;
        }
      }
      break;
    }
    case kDeliver: {
      Status = WdfRequestRetrieveInputBuffer(Request, 1, &In, NULL);
      if (!NT_SUCCESS(Status)) break;
      // Copied because a saved item outlives this request and its input buffer.
      std::vector<UCHAR> Item((PUCHAR)In, (PUCHAR)In + InputBufferLength);
      WDFREQUEST Read = TakeOldestRead(&BufferLength);
      if (Read) {
        Fill(Read, BufferLength, Item);
      } else {
        std::lock_guard lock(gMutex);
        gSaved.push_back(std::move(Item));
      }
      break;
    }
    case kFailOldestRead: {
      Status = WdfRequestRetrieveInputBuffer(Request, sizeof(ULONG), &In, NULL);
      if (!NT_SUCCESS(Status)) break;
      WDFREQUEST Read = TakeOldestRead(&BufferLength);
      // The status is read from the input buffer of Request, which stays valid because Request is
      // completed only after the switch.
      if (Read) WdfRequestComplete(Read, (NTSTATUS) * (PULONG)In);
      else Status = STATUS_NOT_FOUND;
      break;
    }
    case kSignalExit: {
      WDFREQUEST Exit;
      BOOLEAN Ours;
      {
        std::lock_guard lock(gMutex);  // taken and unmarked in one step, as the reads are
        Exit = gExit;
        // Cleared even if the unmarking fails; ExitCancel then completes the request without
        // needing the entry.
        gExit = NULL;
        Ours = Exit && NT_SUCCESS(WdfRequestUnmarkCancelable(Exit));
      }
      Status = STATUS_NOT_FOUND;
      if (Ours) {
        WdfRequestComplete(Exit, STATUS_CANCELLED);
        Status = STATUS_SUCCESS;
      }
      break;
    }
    case kParkedReads: {
      ULONG Count;
      {
        std::lock_guard lock(gMutex);
        Count = (ULONG)gReads.size();
      }
      PutULong(Request, Count);
      return;
    }
    case kOpenHandles:
      // Exchanging 0 for 0 leaves the count as it is, so this is just an atomic read.
      PutULong(Request, (ULONG)InterlockedCompareExchange(&gOpenHandles, 0, 0));
      return;
    default:
      Status = STATUS_INVALID_DEVICE_REQUEST;
      break;
  }
  WdfRequestComplete(Request, Status);
}

VOID StandinFileCreate(WDFDEVICE, WDFREQUEST Request, WDFFILEOBJECT) {
  InterlockedIncrement(&gOpenHandles);
  WdfRequestComplete(Request, STATUS_SUCCESS);
}
VOID StandinFileClose(WDFFILEOBJECT) { InterlockedDecrement(&gOpenHandles); }

NTSTATUS StandinDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT DeviceInit) {
  WDF_FILEOBJECT_CONFIG FileConfig;
  WDF_IO_QUEUE_CONFIG QueueConfig;
  WDFDEVICE Device;
  WDFQUEUE Queue;
  NTSTATUS Status;

  WDF_FILEOBJECT_CONFIG_INIT(&FileConfig, StandinFileCreate, StandinFileClose, NULL);
  // The file callbacks and the I/O type have to be set before WdfDeviceCreate, which consumes
  // DeviceInit.
  WdfDeviceInitSetFileObjectConfig(DeviceInit, &FileConfig, WDF_NO_OBJECT_ATTRIBUTES);
  WdfDeviceInitSetIoType(DeviceInit, WdfDeviceIoBuffered);
  Status = WdfDeviceCreate(&DeviceInit, WDF_NO_OBJECT_ATTRIBUTES, &Device);
  if (!NT_SUCCESS(Status)) return Status;
  Status = WdfDeviceCreateDeviceInterface(Device, &GUID_FERROW_DEVICE_INTERFACE, NULL);
  if (!NT_SUCCESS(Status)) return Status;
  // Parallel, since a sequential queue would hold back the delivery until the parked read it is
  // meant for had completed.
  WDF_IO_QUEUE_CONFIG_INIT(&QueueConfig, WdfIoQueueDispatchParallel);
  QueueConfig.EvtIoDeviceControl = StandinIoDeviceControl;
  Status = WdfIoQueueCreate(Device, &QueueConfig, WDF_NO_OBJECT_ATTRIBUTES, &Queue);
  if (!NT_SUCCESS(Status)) return Status;
  return WdfDeviceConfigureRequestDispatching(Device, Queue, WdfRequestTypeDeviceControl);
}

}  // namespace

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
  WDF_DRIVER_CONFIG Config;
  {
    // These are globals, so what an earlier start in the same process left behind is dropped
    // before any device exists.
    std::lock_guard lock(gMutex);
    gReads.clear();
    gSaved.clear();
    gExit = NULL;
    gOpenHandles = 0;
  }
  WDF_DRIVER_CONFIG_INIT(&Config, StandinDeviceAdd);
  return WdfDriverCreate(DriverObject, RegistryPath, WDF_NO_OBJECT_ATTRIBUTES, &Config, WDF_NO_HANDLE);
}

}  // namespace standin
