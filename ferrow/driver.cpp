// Driver entry, the global information block, unload and the filter-driver notification.
#include "ferrow.h"

// Sets up and tears down the one block that the driver's timer, DPC, write thread and request
// lists share through _gGlobalInfo. DriverEntry allocates it, creates the framework driver object
// and then fills the block, freeing it again if either step fails. Unload ends the thread, quiets
// the timer and DPC, empties lists and frees the block last. The stop notification to the filter
// driver goes out separately, from the driver object's cleanup, and does not use the block.
PGLOBAL_INFO _gGlobalInfo = NULL;

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
  WDF_DRIVER_CONFIG config;
  WDF_OBJECT_ATTRIBUTES attributes;
  NTSTATUS status;

  // Nonpaged, because the timer, DPC and events inside it must stay resident at DISPATCH_LEVEL.
  _gGlobalInfo = (PGLOBAL_INFO)ExAllocatePoolWithTag(NonPagedPool, sizeof(GLOBAL_INFO), TAG_GLOBAL);
  if (_gGlobalInfo == NULL) {
    TarqPrint("Failed, for Allocating _gGlobalInfo failed");
    return STATUS_INSUFFICIENT_RESOURCES;
  }

  WDF_DRIVER_CONFIG_INIT(&config, TarqEvtDriverDeviceAddF);
  config.EvtDriverUnload = TarqEvtDriverUnloadF;
  WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
  attributes.EvtCleanupCallback = TarqEvtDriverContextCleanupF;
  status = WdfDriverCreate(DriverObject, RegistryPath, &attributes, &config, WDF_NO_HANDLE);
  if (!NT_SUCCESS(status)) {
    TarqPrint("WdfDriverCreateF fails");
    ExFreePoolWithTag(_gGlobalInfo, TAG_GLOBAL);
    _gGlobalInfo = NULL;
    return status;
  }

  // Must follow WdfDriverCreate, which creates the parent of the locks. On failure the block is
  // freed here, since unload is not called for a DriverEntry that fails.
  status = InitializeGlobalStruVarF(_gGlobalInfo);
  if (!NT_SUCCESS(status)) {
    TarqPrint("InitializeGlobalStruVarF fails");
    ExFreePoolWithTag(_gGlobalInfo, TAG_GLOBAL);
    _gGlobalInfo = NULL;
    return status;
  }
  return STATUS_SUCCESS;
}

NTSTATUS InitializeGlobalStruVarF(PGLOBAL_INFO pGlobalInfo) {
  NTSTATUS status;
  HANDLE threadHandle;
  ULONG seconds = REMDEV_TIMEOUT_DEFAULT;

  RtlZeroMemory(pGlobalInfo, sizeof(GLOBAL_INFO));

  // The framework driver object is the parent of all five locks.
  status = WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &pGlobalInfo->RemInfoListLock);
  if (!NT_SUCCESS(status)) return status;
  status = WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &pGlobalInfo->ParkedRequestLock);
  if (!NT_SUCCESS(status)) return status;
  status = WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &pGlobalInfo->DrvExitListLock);
  if (!NT_SUCCESS(status)) return status;
  status = WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &pGlobalInfo->ContiReadListLock);
  if (!NT_SUCCESS(status)) return status;
  status = WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &pGlobalInfo->MoreDataListLock);
  if (!NT_SUCCESS(status)) return status;

  InitializeListHead(&pGlobalInfo->ContiReadList);
  InitializeListHead(&pGlobalInfo->MoreDataList);
  pGlobalInfo->usMoreDataItemCnt = 0;
  InitializeListHead(&pGlobalInfo->DrvExitRequestList);
  InitializeListHead(&pGlobalInfo->RemInfoList);
  pGlobalInfo->usRemInfoCnt = 0;

  KeInitializeTimer(&pGlobalInfo->IntervalTimer);
  KeInitializeDpc(&pGlobalInfo->IntervalTimerDpc, IntervalTimerDpcF, pGlobalInfo);

  if (!ReadRemDevTimeoutF(&seconds)) seconds = REMDEV_TIMEOUT_DEFAULT;
  // A negative due time is relative, in 100 ns units: 20 seconds becomes -200000000. Widening
  // through ULONGLONG keeps seconds above 0x7FFFFFFF positive before the multiplication.
  pGlobalInfo->IntervalDueTime.QuadPart = (LONGLONG)(ULONGLONG)seconds * -10000000LL;

  InitServiceClassTableF(pGlobalInfo);

  KeInitializeEvent(&pGlobalInfo->WriteThreadEvent, SynchronizationEvent, FALSE);
  pGlobalInfo->bWriteThreadExit = FALSE;

  // The thread can run before this call returns, so the locks, lists and its wake event are
  // prepared first.
  status = PsCreateSystemThread(&threadHandle, 0, NULL, NULL, NULL, WriteThreadRoutineF, pGlobalInfo);
  if (!NT_SUCCESS(status)) {
    TarqPrint("Failed for creating write thread");
    return status;
  }
  // This reference keeps the thread object valid after the handle is closed, so that unload can
  // wait on it.
  ObReferenceObjectByHandle(threadHandle, THREAD_ALL_ACCESS, NULL, KernelMode, (PVOID*)&pGlobalInfo->WriteThread,
                            NULL);
  ZwClose(threadHandle);

  pGlobalInfo->lOpenHandleCnt = 0;
  KeInitializeEvent(&pGlobalInfo->AllHandlesClosedEvent, NotificationEvent, FALSE);
  KeInitializeEvent(&pGlobalInfo->TimerDpcDoneEvent, NotificationEvent, FALSE);
  KeInitializeEvent(&pGlobalInfo->ContiReadEmptyEvent, NotificationEvent, FALSE);

  pGlobalInfo->bStopping = FALSE;
  pGlobalInfo->bIntervalTimerSet = FALSE;
  return status;
}

// FALSE means the key, the buffer or the query failed, including data too large for the 280-byte
// buffer. TRUE can still leave *pulSeconds untouched, so the caller presets it.
BOOLEAN ReadRemDevTimeoutF(PULONG pulSeconds) {
  UNICODE_STRING keyName = RTL_CONSTANT_STRING(REMDEV_TIMEOUT_KEY);
  UNICODE_STRING valueName = RTL_CONSTANT_STRING(REMDEV_TIMEOUT_VALUE);
  OBJECT_ATTRIBUTES attributes;
  HANDLE key;
  PKEY_VALUE_FULL_INFORMATION info;
  ULONG resultLength = 0;
  BOOLEAN result = FALSE;

  InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
  if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) return FALSE;

  info = (PKEY_VALUE_FULL_INFORMATION)ExAllocatePoolWithTag(PagedPool, REGISTRY_QUERY_BUFFER_SIZE, TAG_GLOBAL);
  if (info == NULL) {
    ZwClose(key);
    return FALSE;
  }
  RtlZeroMemory(info, REGISTRY_QUERY_BUFFER_SIZE);
  if (NT_SUCCESS(ZwQueryValueKey(key, &valueName, KeyValueFullInformation, info, REGISTRY_QUERY_BUFFER_SIZE,
                                 &resultLength))) {
    // Meant to be a REG_DWORD; whatever it is, its first four bytes are the seconds. A value
    // shorter than four bytes reads zeros from the zeroed buffer, never beyond it.
    if (pulSeconds != NULL && info->DataOffset <= REGISTRY_QUERY_BUFFER_SIZE - sizeof(ULONG)) {
      // The largest offset let through is 280 - 4 = 276, so the copy ends within the buffer.
      RtlCopyMemory(pulSeconds, (PUCHAR)info + info->DataOffset, sizeof(ULONG));
    }
    result = TRUE;
  }
  ExFreePoolWithTag(info, TAG_GLOBAL);
  ZwClose(key);
  return result;
}

VOID TarqEvtDriverUnloadF(WDFDRIVER Driver) {
  UNREFERENCED_PARAMETER(Driver);
  if (_gGlobalInfo == NULL) return;

  // The flag is published before the event is set; a thread that woke and still read FALSE could
  // wait again, and the wait below would never end.
  WriteBooleanRelease(&_gGlobalInfo->bWriteThreadExit, TRUE);
  KeSetEvent(&_gGlobalInfo->WriteThreadEvent, 0, FALSE);
  // The thread object is signaled when the thread terminates; until then the thread may still use
  // the block.
  KeWaitForSingleObject(_gGlobalInfo->WriteThread, Executive, KernelMode, FALSE, NULL);
  ObDereferenceObject(_gGlobalInfo->WriteThread);

  // Nothing of the block may stay queued once it is freed: a remote node added after the last
  // stop handshake can have armed the interval timer again.
  KeCancelTimer(&_gGlobalInfo->IntervalTimer);
  // With the timer cancelled first, nothing requeues the DPC from an expiry. This removes a queued
  // one, and the flush waits for one already running.
  KeRemoveQueueDpc(&_gGlobalInfo->IntervalTimerDpc);
  KeFlushQueuedDpcs();
  FreeRemInfoListF(_gGlobalInfo);
  MoreDataListFlushF();

  ExFreePoolWithTag(_gGlobalInfo, 0);
  _gGlobalInfo = NULL;
}

// Also runs when DriverEntry fails after creating the driver object, when the block may already be
// gone.
VOID TarqEvtDriverContextCleanupF(WDFOBJECT DriverObject) {
  UNREFERENCED_PARAMETER(DriverObject);
  Notify2FltDrvF(FALSE);
}

// Best effort: failures are only printed, and the caller gets no status.
VOID Notify2FltDrvF(BOOLEAN bStart) {
  UNICODE_STRING name = RTL_CONSTANT_STRING(FLT_DEVICE_NAME);
  OBJECT_ATTRIBUTES attributes;
  IO_STATUS_BLOCK ioStatus;
  HANDLE file;
  NTSTATUS status;

  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, NULL, NULL);
  // The handle is opened for synchronous I/O, so the control call below returns only when finished
  // and the handle can be closed straight after it.
  status = ZwCreateFile(&file, GENERIC_READ | GENERIC_WRITE, &attributes, &ioStatus, NULL, FILE_ATTRIBUTE_NORMAL,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, NULL, 0);
  if (!NT_SUCCESS(status)) {
    TarqPrint("Notify2FltDrvF failed, for ZwOpenFileF failed");
    return;
  }
  status = ZwDeviceIoControlFile(file, NULL, NULL, NULL, &ioStatus, bStart ? IOCTL_FLT_NOTIFY_START : IOCTL_FLT_NOTIFY_STOP,
                                 NULL, 0, NULL, 0);
  ZwClose(file);
  if (!NT_SUCCESS(status)) TarqPrint("Notify2FltDrvF------ ZwDeviceIoControlFileF failed");
}
