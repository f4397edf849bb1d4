// Remote-device presence: the service class table, tracking of remote-service nodes, the
// interval timer's DPC, the write thread that reports settled devices, and the service removal
// at a remote-service node's cleanup.
//
// Reports go out through the parked slot requests, taken with the reporters' protocol
// (TakeSlotRequestF), never while RemInfoListLock is held: a device is marked reported first and
// put back to ready if its request turns out to be under cancellation. While the write thread
// hands a device's arrival out, the device's deletion waits for it: the application sees the
// reports in the order the list changed, never a device that arrives after it was deleted.
#include <cstdio>

#include "ferrow.h"

#define REM_INFO_WAITING 0xC0
#define REM_INFO_READY 0xC1
#define REM_INFO_REPORTED 0xC2

typedef struct _REM_INFO_ENTRY {
  LIST_ENTRY Links;
  REM_DEVICE_INFO Record;
  ULONG State;
  // Under RemInfoListLock. bReporting: the write thread is handing the arrival out. An entry
  // dropped meanwhile is unlinked and marked bDropped; the write thread then reports the
  // deletion and frees it.
  BOOLEAN bReporting;
  BOOLEAN bDropped;
} REM_INFO_ENTRY, *PREM_INFO_ENTRY;

VOID InitServiceClassTableF(PGLOBAL_INFO pGlobalInfo) {
  for (USHORT i = 0; i < SERVICE_CLASS_COUNT; i++) {
    PSERVICE_CLASS_ENTRY pEntry = &pGlobalInfo->ServiceClassTable[i];
    CHAR prefix[SERVICE_PREFIX_LENGTH + 1];
    RtlZeroMemory(pEntry, sizeof(SERVICE_CLASS_ENTRY));
    pEntry->Index = i;
    pEntry->PrefixLength = SERVICE_PREFIX_LENGTH;
    snprintf(prefix, sizeof prefix, "\\??\\BTHENUM#{0000%04x-0000-1000-8000-00805f9b34fb}",
             RemoteServiceClasses[i].ServiceClass);
    RtlCopyMemory(pEntry->Prefix, prefix, SERVICE_PREFIX_LENGTH);
    pEntry->NameLength = (ULONG)strlen(RemoteServiceClasses[i].Name);
    RtlCopyMemory(pEntry->Name, RemoteServiceClasses[i].Name, pEntry->NameLength);
  }
}

static PREM_INFO_ENTRY FindRemInfoF(PGLOBAL_INFO pGlobalInfo, BTH_ADDR Address) {
  for (PLIST_ENTRY entry = pGlobalInfo->RemInfoList.Flink; entry != &pGlobalInfo->RemInfoList; entry = entry->Flink) {
    PREM_INFO_ENTRY pInfoList = CONTAINING_RECORD(entry, REM_INFO_ENTRY, Links);
    if (pInfoList->Record.Address == Address) return pInfoList;
  }
  return NULL;
}

// Reads the node's interface path and finds its row of the table; -1 when none matches.
static LONG MatchServiceClassF(PGLOBAL_INFO pGlobalInfo, WDFDEVICE Device, NTSTATUS* pStatus) {
  WDFSTRING string;
  UNICODE_STRING path;
  ANSI_STRING ansi;
  PCHAR tmpBuf;
  LONG row = -1;
  NTSTATUS status;

  status = WdfStringCreate(NULL, WDF_NO_OBJECT_ATTRIBUTES, &string);
  if (!NT_SUCCESS(status)) {
    TarqPrint("Error at WdfStringCreate");
    *pStatus = status;
    return -1;
  }
  status = WdfDeviceRetrieveDeviceInterfaceString(Device, &GUID_REMOTE_SERVICE_INTERFACE, NULL, string);
  if (!NT_SUCCESS(status)) {
    TarqPrint("Error at WdfDeviceRetrieveDeviceInterfaceString");
    WdfObjectDelete(string);
    *pStatus = status;
    return -1;
  }
  WdfStringGetUnicodeString(string, &path);
  status = RtlUnicodeStringToAnsiString(&ansi, &path, TRUE);
  // The string object is only needed for this conversion; it goes now rather than with the driver.
  WdfObjectDelete(string);
  if (!NT_SUCCESS(status)) {
    TarqPrint("Error at RtlUnicodeStringToAnsiStringF");
    *pStatus = status;
    return -1;
  }
  if (ansi.Length < SERVICE_PREFIX_LENGTH) {
    TarqPrint("Error at pAnsiString->Length --- %d , NOT enough", ansi.Length);
    RtlFreeAnsiString(&ansi);
    *pStatus = STATUS_UNSUCCESSFUL;
    return -1;
  }
  tmpBuf = (PCHAR)ExAllocatePoolWithTag(NonPagedPool, SERVICE_PREFIX_LENGTH + 1, TAG_PATH);
  if (tmpBuf == NULL) {
    TarqPrint("Failed, for Allocating tmpBuf failed");
    RtlFreeAnsiString(&ansi);
    *pStatus = STATUS_INSUFFICIENT_RESOURCES;
    return -1;
  }
  RtlCopyMemory(tmpBuf, ansi.Buffer, SERVICE_PREFIX_LENGTH);
  tmpBuf[SERVICE_PREFIX_LENGTH] = 0;
  RtlFreeAnsiString(&ansi);
  for (LONG i = 0; i < SERVICE_CLASS_COUNT && row < 0; i++) {
    if (RtlEqualMemory(tmpBuf, pGlobalInfo->ServiceClassTable[i].Prefix, pGlobalInfo->ServiceClassTable[i].PrefixLength)) row = i;
  }
  ExFreePoolWithTag(tmpBuf, TAG_PATH);
  *pStatus = STATUS_SUCCESS;
  return row;
}

NTSTATUS TrackRemoteDeviceF(PGLOBAL_INFO pGlobalInfo, PTARQ_DEVICE_CNTXT pDevCtx, WDFDEVICE Device) {
  PREM_INFO_ENTRY pInfoList;
  NTSTATUS status;
  LONG row;
  ULONG bit;

  status = WdfDeviceCreateDeviceInterface(Device, &GUID_REMOTE_SERVICE_INTERFACE, NULL);
  if (!NT_SUCCESS(status)) return status;
  row = MatchServiceClassF(pGlobalInfo, Device, &status);
  if (row < 0) return status;  // not a tracked service: the node takes part in nothing else

  pDevCtx->ServiceEntry = pGlobalInfo->ServiceClassTable[row];
  bit = 1u << (pDevCtx->ServiceEntry.Index % 32);

  WdfSpinLockAcquire(pGlobalInfo->RemInfoListLock);
  pInfoList = NULL;
  for (PLIST_ENTRY entry = pGlobalInfo->RemInfoList.Flink; entry != &pGlobalInfo->RemInfoList; entry = entry->Flink) {
    PREM_INFO_ENTRY pOther = CONTAINING_RECORD(entry, REM_INFO_ENTRY, Links);
    if (pOther->Record.Address == pDevCtx->DeviceInfo.address) {
      pInfoList = pOther;
    } else if (pOther->State == REM_INFO_WAITING) {
      // Another device's service arrived: this one has settled.
      pOther->State = REM_INFO_READY;
      KeSetEvent(&pGlobalInfo->WriteThreadEvent, 0, FALSE);
    }
  }
  if (pInfoList != NULL) {
    pInfoList->Record.ServiceCount++;
    pInfoList->Record.ServiceCountCopy++;
    pInfoList->Record.ServiceMask |= bit;
    if (pInfoList->State == REM_INFO_REPORTED) pInfoList->State = REM_INFO_WAITING;
    pDevCtx->bServiceCounted = TRUE;
  }
  WdfSpinLockRelease(pGlobalInfo->RemInfoListLock);

  KeCancelTimer(&pGlobalInfo->IntervalTimer);
  WriteBooleanRelease(&pGlobalInfo->bIntervalTimerSet, FALSE);

  if (pInfoList == NULL) {
    pInfoList = (PREM_INFO_ENTRY)ExAllocatePoolWithTag(NonPagedPool, sizeof(REM_INFO_ENTRY), TAG_REMINFO);
    if (pInfoList == NULL) {
      TarqPrint("Failed, for Allocating pInfoList failed");
    } else {
      ULONG nameLength = 0;
      RtlZeroMemory(pInfoList, sizeof(REM_INFO_ENTRY));
      pInfoList->Record.Address = pDevCtx->DeviceInfo.address;
      pInfoList->Record.ClassOfDevice = pDevCtx->DeviceInfo.classOfDevice;
      while (nameLength < REM_DEVICE_NAME_MAX_LENGTH && nameLength < BTH_MAX_NAME_SIZE &&
             pDevCtx->DeviceInfo.name[nameLength] != 0) {
        nameLength++;
      }
      pInfoList->Record.NameLength = nameLength;
      RtlCopyMemory(pInfoList->Record.Name, pDevCtx->DeviceInfo.name, nameLength);
      pInfoList->Record.Name[nameLength] = 0;
      pInfoList->Record.ServiceCount = 1;
      pInfoList->Record.ServiceCountCopy = 1;
      pInfoList->Record.ServiceMask = bit;
      pInfoList->State = REM_INFO_WAITING;
      WdfSpinLockAcquire(pGlobalInfo->RemInfoListLock);
      InsertTailList(&pGlobalInfo->RemInfoList, &pInfoList->Links);
      pGlobalInfo->usRemInfoCnt++;
      WdfSpinLockRelease(pGlobalInfo->RemInfoListLock);
      pDevCtx->bServiceCounted = TRUE;
    }
  }

  // The flag goes up before the timer is set: a timer that expires at once (RemDevTimeout 0)
  // runs its DPC, which lowers the flag, before KeSetTimer returns. Raised afterwards it would
  // stay up with no timer queued, and the stop handshake would wait for a DPC that never comes.
  WriteBooleanRelease(&pGlobalInfo->bIntervalTimerSet, TRUE);
  KeSetTimer(&pGlobalInfo->IntervalTimer, pGlobalInfo->IntervalDueTime, &pGlobalInfo->IntervalTimerDpc);
  return STATUS_SUCCESS;
}

// Reports a device dropped from the list to GetDeletedDevReq, then frees its entry.
static VOID ReportDeviceDeletedF(PGLOBAL_INFO pGlobalInfo, PREM_INFO_ENTRY pDropped) {
  WDFREQUEST request = TakeSlotRequestF(&pGlobalInfo->GetDeletedDevReq);
  if (request != NULL) CompleteSlotRequestF(request, &pDropped->Record, sizeof(REM_DEVICE_INFO));
  ExFreePoolWithTag(pDropped, TAG_REMINFO);
}

// At the cleanup of a remote-service node whose arrival was counted: report the service's
// removal and, when it was the device's last, the device's.
VOID RemoteServiceRemovedF(PGLOBAL_INFO pGlobalInfo, PTARQ_DEVICE_CNTXT pDevCtx) {
  ULONG bit = 1u << (pDevCtx->ServiceEntry.Index % 32);
  PREM_INFO_ENTRY pInfoList;
  PREM_INFO_ENTRY pDropped = NULL;
  WDFREQUEST request;

  if (!pDevCtx->bServiceCounted) return;  // an untracked node reports nothing and lowers nothing
  pDevCtx->bServiceCounted = FALSE;

  request = TakeSlotRequestF(&pGlobalInfo->ObtainDeledServReq);
  if (request != NULL) {
    DELETED_SERVICE_INFO info;
    info.Address = pDevCtx->DeviceInfo.address;
    info.ServiceMask = bit;
    info.ServiceCount = 1;
    CompleteSlotRequestF(request, &info, sizeof info);
  }

  WdfSpinLockAcquire(pGlobalInfo->RemInfoListLock);
  pInfoList = FindRemInfoF(pGlobalInfo, pDevCtx->DeviceInfo.address);
  if (pInfoList != NULL && pInfoList->Record.ServiceCount > 0) {
    pInfoList->Record.ServiceCount--;
    pInfoList->Record.ServiceCountCopy--;
    pInfoList->Record.ServiceMask &= ~bit;
    if (pInfoList->Record.ServiceCount == 0) {
      RemoveEntryList(&pInfoList->Links);
      pGlobalInfo->usRemInfoCnt--;
      // An arrival being handed out goes first; the write thread reports the deletion after it.
      if (pInfoList->bReporting) pInfoList->bDropped = TRUE;
      else pDropped = pInfoList;
    }
  }
  WdfSpinLockRelease(pGlobalInfo->RemInfoListLock);

  if (pDropped != NULL) ReportDeviceDeletedF(pGlobalInfo, pDropped);
}

NTSTATUS GetRemoteDeviceStateF(PREM_DEVICE_STATE pState) {
  PGLOBAL_INFO pGlobalInfo = _gGlobalInfo;
  PREM_INFO_ENTRY pInfoList;
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  if (pState->Address == 0) return STATUS_UNSUCCESSFUL;
  WdfSpinLockAcquire(pGlobalInfo->RemInfoListLock);
  pInfoList = FindRemInfoF(pGlobalInfo, pState->Address);
  if (pInfoList != NULL) {
    pState->ServiceMask = pInfoList->Record.ServiceMask;
    pState->ServiceCount = pInfoList->Record.ServiceCount;
    status = STATUS_SUCCESS;
  }
  WdfSpinLockRelease(pGlobalInfo->RemInfoListLock);
  return status;
}

VOID IntervalTimerDpcF(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2) {
  PGLOBAL_INFO pGlobalInfo = (PGLOBAL_INFO)DeferredContext;
  UNREFERENCED_PARAMETER(Dpc);
  UNREFERENCED_PARAMETER(SystemArgument1);
  UNREFERENCED_PARAMETER(SystemArgument2);
  WriteBooleanRelease(&pGlobalInfo->bIntervalTimerSet, FALSE);
  WdfSpinLockAcquire(pGlobalInfo->RemInfoListLock);
  for (PLIST_ENTRY entry = pGlobalInfo->RemInfoList.Flink; entry != &pGlobalInfo->RemInfoList; entry = entry->Flink) {
    PREM_INFO_ENTRY pInfoList = CONTAINING_RECORD(entry, REM_INFO_ENTRY, Links);
    if (pInfoList->State == REM_INFO_WAITING) pInfoList->State = REM_INFO_READY;
  }
  WdfSpinLockRelease(pGlobalInfo->RemInfoListLock);
  KeSetEvent(&pGlobalInfo->WriteThreadEvent, 0, FALSE);
  if (ReadBooleanAcquire(&pGlobalInfo->bStopping)) KeSetEvent(&pGlobalInfo->TimerDpcDoneEvent, 0, FALSE);
}

// One wake-up reports at most one device, the first ready one in list order.
static VOID ReportOneDeviceF(PGLOBAL_INFO pGlobalInfo) {
  REM_DEVICE_INFO record;
  PREM_INFO_ENTRY pReported = NULL;
  WDFREQUEST request;
  BOOLEAN parked;
  BOOLEAN bDelivered = FALSE;
  BOOLEAN bDropped;

  WdfSpinLockAcquire(pGlobalInfo->ParkedRequestLock);
  parked = pGlobalInfo->GetRemInfoRequest != NULL;
  WdfSpinLockRelease(pGlobalInfo->ParkedRequestLock);
  if (!parked) return;

  WdfSpinLockAcquire(pGlobalInfo->RemInfoListLock);
  for (PLIST_ENTRY entry = pGlobalInfo->RemInfoList.Flink; entry != &pGlobalInfo->RemInfoList; entry = entry->Flink) {
    PREM_INFO_ENTRY pInfoList = CONTAINING_RECORD(entry, REM_INFO_ENTRY, Links);
    if (pInfoList->State == REM_INFO_READY) {
      pReported = pInfoList;
      record = pInfoList->Record;
      pInfoList->State = REM_INFO_REPORTED;
      pInfoList->bReporting = TRUE;
      break;
    }
  }
  WdfSpinLockRelease(pGlobalInfo->RemInfoListLock);
  if (pReported == NULL) return;

  request = TakeSlotRequestF(&pGlobalInfo->GetRemInfoRequest);
  if (request != NULL) bDelivered = CompleteSlotRequestF(request, &record, sizeof(REM_DEVICE_INFO));

  WdfSpinLockAcquire(pGlobalInfo->RemInfoListLock);
  pReported->bReporting = FALSE;
  bDropped = pReported->bDropped;
  // Nobody took the report: the device stays due, if it is still listed and unchanged.
  if (!bDelivered && !bDropped && pReported->State == REM_INFO_REPORTED) pReported->State = REM_INFO_READY;
  WdfSpinLockRelease(pGlobalInfo->RemInfoListLock);
  if (bDropped) ReportDeviceDeletedF(pGlobalInfo, pReported);
}

VOID WriteThreadRoutineF(PVOID StartContext) {
  PGLOBAL_INFO pGlobalInfo = (PGLOBAL_INFO)StartContext;
  KeSetPriorityThread(KeGetCurrentThread(), LOW_REALTIME_PRIORITY);
  KeWaitForSingleObject(&pGlobalInfo->WriteThreadEvent, Executive, KernelMode, FALSE, NULL);
  while (!ReadBooleanAcquire(&pGlobalInfo->bWriteThreadExit)) {
    ReportOneDeviceF(pGlobalInfo);
    KeWaitForSingleObject(&pGlobalInfo->WriteThreadEvent, Executive, KernelMode, FALSE, NULL);
  }
  PsTerminateSystemThread(STATUS_SUCCESS);
}

// Entries still listed when the driver unloads are freed with the block.
VOID FreeRemInfoListF(PGLOBAL_INFO pGlobalInfo) {
  WdfSpinLockAcquire(pGlobalInfo->RemInfoListLock);
  while (!IsListEmpty(&pGlobalInfo->RemInfoList)) {
    ExFreePoolWithTag(RemoveHeadList(&pGlobalInfo->RemInfoList), TAG_REMINFO);
  }
  pGlobalInfo->usRemInfoCnt = 0;
  WdfSpinLockRelease(pGlobalInfo->RemInfoListLock);
}

// The handshake's step for the interval timer: a DPC already running is waited for; it sets
// TimerDpcDoneEvent because bStopping is set by then.
VOID CancelIntervalTimerF(PGLOBAL_INFO pGlobalInfo) {
  if (!ReadBooleanAcquire(&pGlobalInfo->bIntervalTimerSet)) return;
  if (!KeCancelTimer(&pGlobalInfo->IntervalTimer)) {
    TarqPrint("Cancelling IntervalTimer failed, and DPC routine is running, waiting it over");
    if (KeReadStateTimer(&pGlobalInfo->IntervalTimer)) {
      KeWaitForSingleObject(&pGlobalInfo->TimerDpcDoneEvent, Executive, KernelMode, FALSE, NULL);
    }
  }
}
