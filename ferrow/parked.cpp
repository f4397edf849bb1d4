// Parked requests: DriverExit requests, the three single-request slots, and the stop handshake.
//
// A parked request is listed (or stored in its slot) and marked cancelable in one step under
// the lock its cancel routine takes, with the mark that never calls the cancel routine itself;
// whoever takes it out of its list or slot, under that lock, is the one who completes it.
#include "ferrow.h"

#define DRIVER_EXIT_COMPLETED_AT_STOP 3

typedef struct _DRV_EXIT_ENTRY {
  LIST_ENTRY Links;
  WDFREQUEST Request;
} DRV_EXIT_ENTRY, *PDRV_EXIT_ENTRY;

// ---------------------------------------------------------------------------------------------
// DriverExit

NTSTATUS ParkDriverExitF(WDFREQUEST Request) {
  PGLOBAL_INFO pGlobal = _gGlobalInfo;
  PDRV_EXIT_ENTRY pDrvExitRequest;
  NTSTATUS status;

  pDrvExitRequest = (PDRV_EXIT_ENTRY)ExAllocatePoolWithTag(NonPagedPool, sizeof(DRV_EXIT_ENTRY), TAG_PARKED);
  if (pDrvExitRequest == NULL) {
    TarqPrint("ExAllocatePoolWithTagF for pDrvExitRequest failed");
    WdfRequestCompleteWithInformation(Request, STATUS_INSUFFICIENT_RESOURCES, 0);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  pDrvExitRequest->Request = Request;
  WdfSpinLockAcquire(pGlobal->DrvExitListLock);
  if (pGlobal->bDrvExitListStopped) {
    status = STATUS_CANCELLED;
  } else {
    InsertTailList(&pGlobal->DrvExitRequestList, &pDrvExitRequest->Links);
    status = WdfRequestMarkCancelableEx(Request, DriverExitCancelF);
    if (!NT_SUCCESS(status)) RemoveEntryList(&pDrvExitRequest->Links);
  }
  WdfSpinLockRelease(pGlobal->DrvExitListLock);
  if (!NT_SUCCESS(status)) {
    ExFreePoolWithTag(pDrvExitRequest, TAG_PARKED);
    WdfRequestCompleteWithInformation(Request, STATUS_CANCELLED, 0);
    return STATUS_CANCELLED;
  }
  return STATUS_PENDING;
}

// A parked request is looked up by its handle, else by its file object, else any one goes.
// The caller holds the lock of the list or slot that holds it, so the request is still live.
BOOLEAN ParkedMatchesF(PPARKED_MATCH pMatch, WDFREQUEST Request) {
  if (pMatch->Request != NULL) return Request == pMatch->Request;
  return pMatch->FileObject == NULL || WdfRequestGetFileObject(Request) == pMatch->FileObject;
}

// Unmarks a request just taken out of its list or slot, under that list's lock.
PARKED_TAKE ParkedTakenF(WDFREQUEST Request, BOOLEAN bUnmark) {
  return (!bUnmark || NT_SUCCESS(WdfRequestUnmarkCancelable(Request))) ? PARKED_TAKEN : PARKED_CANCEL_UNDER_WAY;
}

// The caller holds DrvExitListLock.
static PDRV_EXIT_ENTRY FindDriverExitF(PPARKED_MATCH pMatch) {
  PGLOBAL_INFO pGlobal = _gGlobalInfo;
  PLIST_ENTRY entry;
  for (entry = pGlobal->DrvExitRequestList.Flink; entry != &pGlobal->DrvExitRequestList; entry = entry->Flink) {
    PDRV_EXIT_ENTRY pDrvExitRequest = CONTAINING_RECORD(entry, DRV_EXIT_ENTRY, Links);
    if (ParkedMatchesF(pMatch, pDrvExitRequest->Request)) return pDrvExitRequest;
  }
  return NULL;
}

static PARKED_TAKE TakeDriverExitF(PPARKED_MATCH pMatch, BOOLEAN bUnmark) {
  PGLOBAL_INFO pGlobal = _gGlobalInfo;
  PDRV_EXIT_ENTRY pDrvExitRequest;
  PARKED_TAKE found = PARKED_NOT_FOUND;
  WdfSpinLockAcquire(pGlobal->DrvExitListLock);
  pDrvExitRequest = FindDriverExitF(pMatch);
  if (pDrvExitRequest != NULL) {
    pMatch->Request = pDrvExitRequest->Request;
    RemoveEntryList(&pDrvExitRequest->Links);
    ExFreePoolWithTag(pDrvExitRequest, TAG_PARKED);
    found = ParkedTakenF(pMatch->Request, bUnmark);
  }
  WdfSpinLockRelease(pGlobal->DrvExitListLock);
  return found;
}

VOID DriverExitCancelF(WDFREQUEST Request) {
  PARKED_MATCH match = {Request, NULL};
  TakeDriverExitF(&match, FALSE);
  WdfRequestCompleteWithInformation(Request, STATUS_CANCELLED, 0);
}

// ---------------------------------------------------------------------------------------------
// Slots

typedef struct _SLOT_KIND {
  WDFREQUEST* pSlot;
  PFN_WDF_REQUEST_CANCEL CancelRoutine;
  PCSTR pOccupied;
  PCSTR pAlreadyNull;
  PCSTR pNotSame;
} SLOT_KIND;

static SLOT_KIND SlotKindF(ULONG IoControlCode) {
  PGLOBAL_INFO pGlobal = _gGlobalInfo;
  switch (IoControlCode) {
    case IOCTL_GET_REMOTE_INFO:
      return {&pGlobal->GetRemInfoRequest, GetRemInfoCancelF, "Failed for GetRemInfoRequest being NOT null",
              "Error, GetRemInfoRequest has already been NULL", "Error, GetRemInfoRequest has been NOT the same as Request"};
    case IOCTL_GET_DELETED_DEVICE:
      return {&pGlobal->GetDeletedDevReq, GetDeletedDevCancelF, "Failed for GetDeletedDevReq being NOT null",
              "Error, GetDeletedDevReq has already been NULL", "Error, GetDeletedDevReq has been NOT the same as Request"};
    default:
      return {&pGlobal->ObtainDeledServReq, ObtainDeledServCancelF, "Failed for ObtainDeledServReq being NOT null",
              "Error, ObtainDeledServReq has already been NULL",
              "Error, ObtainDeledServReq has been NOT the same as Request"};
  }
}

NTSTATUS CheckSlotFreeF(ULONG IoControlCode) {
  SLOT_KIND kind = SlotKindF(IoControlCode);
  BOOLEAN occupied;
  WdfSpinLockAcquire(_gGlobalInfo->ParkedRequestLock);
  occupied = *kind.pSlot != NULL;
  WdfSpinLockRelease(_gGlobalInfo->ParkedRequestLock);
  if (occupied) {
    TarqPrint("%s", kind.pOccupied);
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

// Checks and fills the slot in one step, so two requests of one kind can never both park.
NTSTATUS ParkSlotRequestF(WDFREQUEST Request, ULONG IoControlCode) {
  SLOT_KIND kind = SlotKindF(IoControlCode);
  NTSTATUS status;
  WdfSpinLockAcquire(_gGlobalInfo->ParkedRequestLock);
  if (_gGlobalInfo->bSlotsStopped) {
    WdfSpinLockRelease(_gGlobalInfo->ParkedRequestLock);
    WdfRequestCompleteWithInformation(Request, STATUS_CANCELLED, 0);
    return STATUS_CANCELLED;
  }
  if (*kind.pSlot != NULL) {
    WdfSpinLockRelease(_gGlobalInfo->ParkedRequestLock);
    TarqPrint("%s", kind.pOccupied);
    WdfRequestCompleteWithInformation(Request, STATUS_UNSUCCESSFUL, 0);
    return STATUS_UNSUCCESSFUL;
  }
  *kind.pSlot = Request;
  status = WdfRequestMarkCancelableEx(Request, kind.CancelRoutine);
  if (!NT_SUCCESS(status)) *kind.pSlot = NULL;
  WdfSpinLockRelease(_gGlobalInfo->ParkedRequestLock);
  if (!NT_SUCCESS(status)) {
    WdfRequestCompleteWithInformation(Request, STATUS_CANCELLED, 0);
    return STATUS_CANCELLED;
  }
  // A device already due for report goes out at once.
  if (IoControlCode == IOCTL_GET_REMOTE_INFO) KeSetEvent(&_gGlobalInfo->WriteThreadEvent, 0, FALSE);
  return STATUS_PENDING;
}

static VOID SlotCancelF(WDFREQUEST Request, ULONG IoControlCode) {
  SLOT_KIND kind = SlotKindF(IoControlCode);
  PCSTR pTrace = NULL;
  WdfSpinLockAcquire(_gGlobalInfo->ParkedRequestLock);
  if (*kind.pSlot == Request) *kind.pSlot = NULL;
  else pTrace = *kind.pSlot == NULL ? kind.pAlreadyNull : kind.pNotSame;
  WdfSpinLockRelease(_gGlobalInfo->ParkedRequestLock);
  if (pTrace != NULL) TarqPrint("%s", pTrace);
  WdfRequestCompleteWithInformation(Request, STATUS_CANCELLED, 0);
}

VOID GetRemInfoCancelF(WDFREQUEST Request) { SlotCancelF(Request, IOCTL_GET_REMOTE_INFO); }
VOID GetDeletedDevCancelF(WDFREQUEST Request) { SlotCancelF(Request, IOCTL_GET_DELETED_DEVICE); }
VOID ObtainDeledServCancelF(WDFREQUEST Request) { SlotCancelF(Request, IOCTL_OBTAIN_DELETED_SERVICE); }

// The reporters' protocol: the slot is emptied and the request unmarked in one step; NULL when
// the slot was empty or the request's cancellation already has it.
WDFREQUEST TakeSlotRequestF(WDFREQUEST* pSlot) {
  WDFREQUEST request;
  WdfSpinLockAcquire(_gGlobalInfo->ParkedRequestLock);
  request = *pSlot;
  if (request != NULL) {
    *pSlot = NULL;
    if (!NT_SUCCESS(WdfRequestUnmarkCancelable(request))) request = NULL;
  }
  WdfSpinLockRelease(_gGlobalInfo->ParkedRequestLock);
  return request;
}

// Completes a taken slot request with its record; TRUE when the record went out. A buffer that
// cannot be had fails the request with the retrieval's status and nothing written.
BOOLEAN CompleteSlotRequestF(WDFREQUEST Request, PVOID pRecord, ULONG ulRecordLength) {
  PVOID pOut = NULL;
  NTSTATUS status = WdfRequestRetrieveOutputBuffer(Request, ulRecordLength, &pOut, NULL);
  if (NT_SUCCESS(status) && pOut == NULL) status = STATUS_BUFFER_TOO_SMALL;
  if (!NT_SUCCESS(status)) {
    TarqPrint("WdfRequestRetrieveOutputBufferF failed");
    WdfRequestCompleteWithInformation(Request, status, 0);
    return FALSE;
  }
  RtlCopyMemory(pOut, pRecord, ulRecordLength);
  WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, ulRecordLength);
  return TRUE;
}

// The first slot whose request matches, or NULL; the caller holds ParkedRequestLock.
static WDFREQUEST* FindSlotF(PPARKED_MATCH pMatch) {
  PGLOBAL_INFO pGlobal = _gGlobalInfo;
  WDFREQUEST* slots[] = {&pGlobal->GetRemInfoRequest, &pGlobal->GetDeletedDevReq, &pGlobal->ObtainDeledServReq};
  for (ULONG i = 0; i < ARRAYSIZE(slots); i++) {
    if (*slots[i] != NULL && ParkedMatchesF(pMatch, *slots[i])) return slots[i];
  }
  return NULL;
}

static PARKED_TAKE ReleaseSlotF(PPARKED_MATCH pMatch, BOOLEAN bUnmark) {
  PGLOBAL_INFO pGlobal = _gGlobalInfo;
  PARKED_TAKE found = PARKED_NOT_FOUND;
  WDFREQUEST* pSlot;
  WdfSpinLockAcquire(pGlobal->ParkedRequestLock);
  pSlot = FindSlotF(pMatch);
  if (pSlot != NULL) {
    pMatch->Request = *pSlot;
    *pSlot = NULL;
    found = ParkedTakenF(pMatch->Request, bUnmark);
  }
  WdfSpinLockRelease(pGlobal->ParkedRequestLock);
  return found;
}

// Takes a matching parked request of any kind out of the list or slot that holds it; with
// bUnmark it is unmarked in the same step. Only PARKED_TAKEN leaves the caller to complete it.
static PARKED_TAKE TakeParkedMatchF(PPARKED_MATCH pMatch, BOOLEAN bUnmark) {
  PARKED_TAKE found = ReleaseSlotF(pMatch, bUnmark);
  if (found == PARKED_NOT_FOUND) found = TakeDriverExitF(pMatch, bUnmark);
  if (found == PARKED_NOT_FOUND) found = TakeContinuedReadF(pMatch, bUnmark);
  return found;
}

PARKED_TAKE TakeParkedRequestF(WDFREQUEST Request, BOOLEAN bUnmark) {
  PARKED_MATCH match = {Request, NULL};
  return TakeParkedMatchF(&match, bUnmark);
}

typedef PARKED_TAKE PARKED_TAKE_ROUTINE(PPARKED_MATCH pMatch, BOOLEAN bUnmark);

// Completes as cancelled every request the take finds parked for the file object (NULL: every
// one); a request whose cancellation is under way is left to its cancel routine.
static VOID CancelEveryParkedF(PARKED_TAKE_ROUTINE* Take, WDFFILEOBJECT FileObject) {
  for (;;) {
    PARKED_MATCH match = {NULL, FileObject};
    PARKED_TAKE found = Take(&match, TRUE);
    if (found == PARKED_NOT_FOUND) return;
    if (found == PARKED_TAKEN) WdfRequestCompleteWithInformation(match.Request, STATUS_CANCELLED, 0);
  }
}

// At a handle's cleanup, what it left parked goes, as the framework cancels the handle's
// requests still in its queue. Left parked, a dead handle's DriverExit would take the live
// application's turn at the next stop, and its reads and its close would be waited for for ever.
VOID CompleteParkedForFileF(WDFFILEOBJECT FileObject) { CancelEveryParkedF(TakeParkedMatchF, FileObject); }

// A queue stop raises the marks before it looks for its request; the start lowers them.
VOID SetParkingStoppedF(BOOLEAN bStopped) {
  PGLOBAL_INFO pGlobal = _gGlobalInfo;
  WdfSpinLockAcquire(pGlobal->DrvExitListLock);
  pGlobal->bDrvExitListStopped = bStopped;
  WdfSpinLockRelease(pGlobal->DrvExitListLock);
  WdfSpinLockAcquire(pGlobal->ParkedRequestLock);
  pGlobal->bSlotsStopped = bStopped;
  WdfSpinLockRelease(pGlobal->ParkedRequestLock);
  WdfSpinLockAcquire(pGlobal->ContiReadListLock);
  pGlobal->bContiReadListStopped = bStopped;
  WdfSpinLockRelease(pGlobal->ContiReadListLock);
}

// At a power-down: a DriverExit or slot request still parked is acknowledged where it is, under
// the lock its list or slot is guarded by, so nobody can be completing it at that moment. FALSE
// when it is not parked there.
BOOLEAN AcknowledgeParkedRequestF(WDFREQUEST Request) {
  PGLOBAL_INFO pGlobal = _gGlobalInfo;
  BOOLEAN found;
  PARKED_MATCH match = {Request, NULL};
  WdfSpinLockAcquire(pGlobal->ParkedRequestLock);
  found = FindSlotF(&match) != NULL;
  if (found) WdfRequestStopAcknowledge(Request, FALSE);
  WdfSpinLockRelease(pGlobal->ParkedRequestLock);
  if (found) return TRUE;
  WdfSpinLockAcquire(pGlobal->DrvExitListLock);
  found = FindDriverExitF(&match) != NULL;
  if (found) WdfRequestStopAcknowledge(Request, FALSE);
  WdfSpinLockRelease(pGlobal->DrvExitListLock);
  return found;
}

// ---------------------------------------------------------------------------------------------
// The stop handshake

VOID DriverStopCleanupF(PGLOBAL_INFO pGlobal) {
  WDFREQUEST taken[DRIVER_EXIT_COMPLETED_AT_STOP];
  ULONG count = 0;
  BOOLEAN bDriverExitParked;

  // The interval timer's DPC signals this once it sees bStopping; a signal from an earlier stop
  // must not count.
  KeResetEvent(&pGlobal->TimerDpcDoneEvent);
  WriteBooleanRelease(&pGlobal->bStopping, TRUE);
  pGlobal->bWaitHandlesClosed = FALSE;
  pGlobal->bWaitContiReadEmpty = FALSE;

  // Only an application that parked a DriverExit asked to be waited for.
  WdfSpinLockAcquire(pGlobal->DrvExitListLock);
  bDriverExitParked = !IsListEmpty(&pGlobal->DrvExitRequestList);
  WdfSpinLockRelease(pGlobal->DrvExitListLock);

  if (ReadNoFence(&pGlobal->lOpenHandleCnt) > 0) {
    KeResetEvent(&pGlobal->AllHandlesClosedEvent);
    // A handle closed meanwhile has set the event already; only a remaining one is waited for.
    if (bDriverExitParked && ReadNoFence(&pGlobal->lOpenHandleCnt) > 0) pGlobal->bWaitHandlesClosed = TRUE;
  }

  if (bDriverExitParked) {
    WdfSpinLockAcquire(pGlobal->ContiReadListLock);
    if (!IsListEmpty(&pGlobal->ContiReadList)) {
      KeResetEvent(&pGlobal->ContiReadEmptyEvent);
      pGlobal->bWaitContiReadEmpty = TRUE;
    }
    WdfSpinLockRelease(pGlobal->ContiReadListLock);
  } else {
    // Nobody will be told to cancel them: they end here rather than hold the stop for ever.
    CancelEveryParkedF(TakeContinuedReadF, NULL);
  }

  CancelIntervalTimerF(pGlobal);

  // Unmarked while the list lock is held: a cancel routine that finds its entry gone must not
  // be racing a completion here.
  WdfSpinLockAcquire(pGlobal->DrvExitListLock);
  while (count < DRIVER_EXIT_COMPLETED_AT_STOP && !IsListEmpty(&pGlobal->DrvExitRequestList)) {
    PDRV_EXIT_ENTRY pDrvExitRequest = CONTAINING_RECORD(RemoveHeadList(&pGlobal->DrvExitRequestList), DRV_EXIT_ENTRY, Links);
    WDFREQUEST request = pDrvExitRequest->Request;
    ExFreePoolWithTag(pDrvExitRequest, TAG_PARKED);
    if (NT_SUCCESS(WdfRequestUnmarkCancelable(request))) taken[count] = request;
    else taken[count] = NULL;  // its cancel routine completes it
    count++;
  }
  WdfSpinLockRelease(pGlobal->DrvExitListLock);
  for (ULONG i = 0; i < count; i++) {
    if (taken[i] != NULL) WdfRequestCompleteWithInformation(taken[i], STATUS_CANCELLED, 0);
  }

  if (pGlobal->bWaitContiReadEmpty) KeWaitForSingleObject(&pGlobal->ContiReadEmptyEvent, Executive, KernelMode, FALSE, NULL);
  if (pGlobal->bWaitHandlesClosed) KeWaitForSingleObject(&pGlobal->AllHandlesClosedEvent, Executive, KernelMode, FALSE, NULL);
  MoreDataListFlushF();
}
