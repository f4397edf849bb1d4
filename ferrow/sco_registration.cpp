// SCO servers, one per remote device address, and the SCO indication callback. ScoServerList
// holds every registration the stack accepted, so that all of them can be withdrawn when the
// application or the device goes. ScoServerListLock guards the list and is never held across a
// call to the stack or a pool allocation.
#include "ferrow.h"

typedef struct _SCO_SERVER_ENTRY {
  LIST_ENTRY Links;  // in ScoServerList, under ScoServerListLock
  BTH_ADDR ullBtAddr;
  SCO_SERVER_HANDLE ScoServerHandle;
} SCO_SERVER_ENTRY, *PSCO_SERVER_ENTRY;

// At PASSIVE_LEVEL (a synchronous submission).
NTSTATUS ScoRegisterServerF(PTARQ_DEVICE_CNTXT pDevCtx, PSCO_SERVER_REGISTRATION pRecord) {
  struct _BRB_SCO_REGISTER_SERVER* pBrb = &pDevCtx->RegistrationBrb.BrbScoRegisterServer;
  PSCO_SERVER_ENTRY pScoSrvList;
  SCO_SERVER_HANDLE serverHandle;
  NTSTATUS status;

  if (pRecord->ullBtAddr == BTH_ADDR_NULL) {
    TarqPrint("ScoRegisterServerF Failed, for ullBtAddr is BTH_ADDR_NULL");
    return STATUS_UNSUCCESSFUL;
  }
  SyncSubmitAcquireF(pDevCtx);
  pDevCtx->ProfileDrvInterface.BthReuseBrb(&pDevCtx->RegistrationBrb, BRB_SCO_REGISTER_SERVER);
  pBrb->BtAddress = pRecord->ullBtAddr;
  pBrb->IndicationFilter = SCO_INDICATION_SCO_REQUEST | SCO_INDICATION_ESCO_REQUEST;
  pBrb->IndicationCallback = ScoIndicationCallbackF;
  pBrb->IndicationCallbackContext = pDevCtx;
  pBrb->ReferenceObject = WdfDeviceWdmGetDeviceObject(pDevCtx->Device);
  status = BthSendBrbSynchronouslyF(pDevCtx->IoTarget, pDevCtx->SyncRequest, &pBrb->Hdr,
                                    sizeof(struct _BRB_SCO_REGISTER_SERVER));
  serverHandle = pBrb->ServerHandle;
  SyncSubmitReleaseF(pDevCtx);
  if (!NT_SUCCESS(status)) {
    TarqPrint("ScoRegisterServerF Failed, for BthSendBrbSynchronouslyF failed");
    return status;
  }
  pRecord->ScoServerHandle = (ULONGLONG)(ULONG_PTR)serverHandle;

  pScoSrvList = (PSCO_SERVER_ENTRY)ExAllocatePoolWithTag(NonPagedPool, sizeof(SCO_SERVER_ENTRY), TAG_SCOSERVER);
  if (pScoSrvList == NULL) {
    TarqPrint("Failed, for Allocating pScoSrvList failed");
    // Nothing stays registered that the driver could not withdraw later.
    ScoUnregisterServerF(pDevCtx, pRecord->ullBtAddr, serverHandle);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlZeroMemory(pScoSrvList, sizeof(SCO_SERVER_ENTRY));
  pScoSrvList->ullBtAddr = pRecord->ullBtAddr;
  pScoSrvList->ScoServerHandle = serverHandle;
  WdfSpinLockAcquire(pDevCtx->ScoServerListLock);
  InsertTailList(&pDevCtx->ScoServerList, &pScoSrvList->Links);
  WdfSpinLockRelease(pDevCtx->ScoServerListLock);
  return status;
}

// At PASSIVE_LEVEL. Leaves the list alone.
NTSTATUS ScoUnregisterServerF(PTARQ_DEVICE_CNTXT pDevCtx, BTH_ADDR ullBtAddr, SCO_SERVER_HANDLE ScoServerHandle) {
  struct _BRB_SCO_UNREGISTER_SERVER* pBrb = &pDevCtx->RegistrationBrb.BrbScoUnregisterServer;
  NTSTATUS status;

  if (ScoServerHandle == NULL) {
    TarqPrint("ScoUnregisterServerF Failed, for ScoServerHandle being NULL");
    return STATUS_UNSUCCESSFUL;
  }
  SyncSubmitAcquireF(pDevCtx);
  pDevCtx->ProfileDrvInterface.BthReuseBrb(&pDevCtx->RegistrationBrb, BRB_SCO_UNREGISTER_SERVER);
  pBrb->BtAddress = ullBtAddr;
  pBrb->ServerHandle = ScoServerHandle;
  status = BthSendBrbSynchronouslyF(pDevCtx->IoTarget, pDevCtx->SyncRequest, &pBrb->Hdr,
                                    sizeof(struct _BRB_SCO_UNREGISTER_SERVER));
  SyncSubmitReleaseF(pDevCtx);
  if (!NT_SUCCESS(status)) TarqPrint("ScoUnregisterServerF Failed, for BthSendBrbSynchronouslyF failed");
  return status;
}

// Every entry with both the address and the handle goes; none matching is no error.
VOID ScoServerListRemoveF(PTARQ_DEVICE_CNTXT pDevCtx, PSCO_SERVER_REGISTRATION pRecord) {
  PLIST_ENTRY entry;
  WdfSpinLockAcquire(pDevCtx->ScoServerListLock);
  for (entry = pDevCtx->ScoServerList.Flink; entry != &pDevCtx->ScoServerList;) {
    PSCO_SERVER_ENTRY pScoSrvList = CONTAINING_RECORD(entry, SCO_SERVER_ENTRY, Links);
    entry = entry->Flink;
    if (pScoSrvList->ullBtAddr == pRecord->ullBtAddr &&
        (ULONGLONG)(ULONG_PTR)pScoSrvList->ScoServerHandle == pRecord->ScoServerHandle) {
      RemoveEntryList(&pScoSrvList->Links);
      ExFreePoolWithTag(pScoSrvList, TAG_SCOSERVER);
    }
  }
  WdfSpinLockRelease(pDevCtx->ScoServerListLock);
}

// At PASSIVE_LEVEL. An entry is dropped even when the stack refuses its withdrawal.
VOID ScoUnregisterAllServersF(PTARQ_DEVICE_CNTXT pDevCtx) {
  for (;;) {
    PSCO_SERVER_ENTRY pScoSrvList;
    WdfSpinLockAcquire(pDevCtx->ScoServerListLock);
    if (IsListEmpty(&pDevCtx->ScoServerList)) {
      WdfSpinLockRelease(pDevCtx->ScoServerListLock);
      return;
    }
    pScoSrvList = CONTAINING_RECORD(RemoveHeadList(&pDevCtx->ScoServerList), SCO_SERVER_ENTRY, Links);
    WdfSpinLockRelease(pDevCtx->ScoServerListLock);
    ScoUnregisterServerF(pDevCtx, pScoSrvList->ullBtAddr, pScoSrvList->ScoServerHandle);
    ExFreePoolWithTag(pScoSrvList, TAG_SCOSERVER);
  }
}

// The dispatch of the three registration codes; the record is the request's buffer.
NTSTATUS ScoRegisterServerIoctlF(PTARQ_DEVICE_CNTXT pDevCtx, PSCO_SERVER_REGISTRATION pRecord,
                                 PULONG_PTR pInformation) {
  NTSTATUS status = ScoRegisterServerF(pDevCtx, pRecord);
  if (!NT_SUCCESS(status)) {
    TarqPrint("ScoRegisterServerF failed ");
    return status;
  }
  *pInformation = sizeof(SCO_SERVER_REGISTRATION);
  return status;
}

NTSTATUS ScoUnregisterServerIoctlF(PTARQ_DEVICE_CNTXT pDevCtx, PSCO_SERVER_REGISTRATION pRecord,
                                   PULONG_PTR pInformation) {
  NTSTATUS status =
      ScoUnregisterServerF(pDevCtx, pRecord->ullBtAddr, (SCO_SERVER_HANDLE)(ULONG_PTR)pRecord->ScoServerHandle);
  if (!NT_SUCCESS(status)) {
    TarqPrint("ScoUnregisterServerF failed");
    return status;
  }
  ScoServerListRemoveF(pDevCtx, pRecord);
  *pInformation = sizeof(SCO_SERVER_REGISTRATION);
  return status;
}

// ---------------------------------------------------------------------------------------------
// Indications, at up to DISPATCH_LEVEL.

static VOID ScoIndicateSrvRemoteConnect2AppF(PTARQ_DEVICE_CNTXT pDevCtx, PSCO_INDICATION_PARAMETERS Parameters) {
  PSCO_CONNECT_INDICATION pRc =
      (PSCO_CONNECT_INDICATION)ExAllocatePoolWithTag(NonPagedPool, sizeof(SCO_CONNECT_INDICATION), TAG_PARKED);
  if (pRc == NULL) {
    TarqPrint("ScoIndicateSrvRemoteConnect2AppF failed, for Allocating pRc failed");
    return;
  }
  RtlZeroMemory(pRc, sizeof(SCO_CONNECT_INDICATION));
  pRc->RemoteAddress = Parameters->BtAddress;
  pRc->LinkType = Parameters->Parameters.Connect.Request.LinkType;
  pRc->ChannelHandle = (ULONGLONG)(ULONG_PTR)Parameters->ConnectionHandle;
  Deliver2AppF(pDevCtx, UPSTREAM_SCO_CONNECT_INDICATION, pRc, sizeof(SCO_CONNECT_INDICATION), NULL, 0);
  ExFreePoolWithTag(pRc, TAG_PARKED);
}

// The context is the device context for a server's indications and the connection object for a
// link's.
VOID ScoIndicationCallbackF(PVOID Context, SCO_INDICATION_CODE Indication, PSCO_INDICATION_PARAMETERS Parameters) {
  switch (Indication) {
    case ScoIndicationRemoteConnect:
      ScoIndicateSrvRemoteConnect2AppF((PTARQ_DEVICE_CNTXT)Context, Parameters);
      break;
    case ScoIndicationRemoteDisconnect:
      ScoRemoteDisconnectIndicatedF(GetScoConnection((WDFOBJECT)Context));
      break;
    default:
      break;
  }
}
