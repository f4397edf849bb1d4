// Remote-device presence: the service class table, the remote-service nodes' interface, the
// interval timer's DPC and the write thread.
//
// The tracking and reporting of remote devices build on the parked requests; until they do,
// a remote-service node only gets its presence interface, and the write thread only waits for
// its wake-ups and ends when told.
#include <cstdio>

#include "ferrow.h"

static const struct {
  USHORT usServiceClass;
  const char* pName;
} g_ServiceClasses[SERVICE_CLASS_COUNT] = {
    {0x1104, "SYNC"},         {0x1105, "OPP"},        {0x1106, "FTP"},           {0x1108, "HEADSET"},
    {0x110b, "AUDIO_SINK"},   {0x110c, "AVRCP_TG"},   {0x1112, "HEADSET_AG"},    {0x111b, "IMAG_RESPONDER"},
    {0x111e, "HANDSFREE"},    {0x111f, "HANDSFREE_AG"}, {0x1122, "BASIC_PRINT"}, {0x112f, "PBAP_PSE"},
    {0x1132, "MAP_MAS"},      {0x110a, "AUDIO_SOURCE"}, {0x1800, "LE_DEVICE"},   {0x1118, "BPP_DIRECT"},
    {0x1120, "BPP_REFERENCE"}, {0x1123, "BPP_STATUS"},
};

VOID InitServiceClassTableF(PGLOBAL_INFO pGlobalInfo) {
  for (USHORT i = 0; i < SERVICE_CLASS_COUNT; i++) {
    PSERVICE_CLASS_ENTRY pEntry = &pGlobalInfo->ServiceClassTable[i];
    CHAR prefix[SERVICE_PREFIX_LENGTH + 1];
    RtlZeroMemory(pEntry, sizeof(SERVICE_CLASS_ENTRY));
    pEntry->Index = i;
    pEntry->PrefixLength = SERVICE_PREFIX_LENGTH;
    snprintf(prefix, sizeof prefix, "\\??\\BTHENUM#{0000%04x-0000-1000-8000-00805f9b34fb}",
             g_ServiceClasses[i].usServiceClass);
    RtlCopyMemory(pEntry->Prefix, prefix, SERVICE_PREFIX_LENGTH);
    pEntry->NameLength = (ULONG)strlen(g_ServiceClasses[i].pName);
    RtlCopyMemory(pEntry->Name, g_ServiceClasses[i].pName, pEntry->NameLength);
  }
}

NTSTATUS TrackRemoteDeviceF(PGLOBAL_INFO pGlobalInfo, PTARQ_DEVICE_CNTXT pDevCtx, WDFDEVICE Device) {
  UNREFERENCED_PARAMETER(pGlobalInfo);
  UNREFERENCED_PARAMETER(pDevCtx);
  return WdfDeviceCreateDeviceInterface(Device, &GUID_REMOTE_SERVICE_INTERFACE, NULL);
}

VOID IntervalTimerDpcF(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2) {
  PGLOBAL_INFO pGlobalInfo = (PGLOBAL_INFO)DeferredContext;
  UNREFERENCED_PARAMETER(Dpc);
  UNREFERENCED_PARAMETER(SystemArgument1);
  UNREFERENCED_PARAMETER(SystemArgument2);
  pGlobalInfo->bIntervalTimerSet = FALSE;
  KeSetEvent(&pGlobalInfo->WriteThreadEvent, 0, FALSE);
  if (ReadBooleanAcquire(&pGlobalInfo->bStopping)) KeSetEvent(&pGlobalInfo->TimerDpcDoneEvent, 0, FALSE);
}

VOID WriteThreadRoutineF(PVOID StartContext) {
  PGLOBAL_INFO pGlobalInfo = (PGLOBAL_INFO)StartContext;
  KeSetPriorityThread(KeGetCurrentThread(), LOW_REALTIME_PRIORITY);
  KeWaitForSingleObject(&pGlobalInfo->WriteThreadEvent, Executive, KernelMode, FALSE, NULL);
  while (!ReadBooleanAcquire(&pGlobalInfo->bWriteThreadExit)) {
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
  if (!pGlobalInfo->bIntervalTimerSet) return;
  if (!KeCancelTimer(&pGlobalInfo->IntervalTimer)) {
    TarqPrint("Cancelling IntervalTimer failed, and DPC routine is running, waiting it over");
    if (KeReadStateTimer(&pGlobalInfo->IntervalTimer)) {
      KeWaitForSingleObject(&pGlobalInfo->TimerDpcDoneEvent, Executive, KernelMode, FALSE, NULL);
    }
  }
}
