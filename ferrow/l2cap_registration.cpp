// The L2CAP server registration and the server-side indications.
#include "ferrow.h"

// Registers the driver as an L2CAP server, turns the stack's indications into records for the
// application, registers and withdraws PSMs, and sends echo requests. Requests go out
// synchronously on the device's one SyncRequest, and registrations share RegistrationBrb as well,
// so that BRB is filled, sent and read between SyncSubmitAcquireF and SyncSubmitReleaseF.
// L2capServerHandle is set from a successful registration until a successful withdrawal.
// Registered PSMs stay in PsmList for a later withdrawal, and its spin lock is not held across a
// send.
NTSTATUS L2capRegisterServerF(PTARQ_DEVICE_CNTXT pDevCtx) {
  struct _BRB_L2CA_REGISTER_SERVER* pBrb = &pDevCtx->RegistrationBrb.BrbL2caRegisterServer;
  NTSTATUS status;

  // A server the last suspend could not withdraw is still registered: kept, since a second
  // registration would replace its handle and leave it, with its device reference, at the stack.
  if (pDevCtx->L2capServerHandle != NULL) return STATUS_SUCCESS;
  SyncSubmitAcquireF(pDevCtx);
  // The reset comes first within the acquire: done later it would wipe the members, done earlier
  // it could hit a request another thread has under way.
  pDevCtx->ProfileDrvInterface.BthReuseBrb(&pDevCtx->RegistrationBrb, BRB_L2CA_REGISTER_SERVER);
  // A null address and PSM 0 name no single device and no single PSM, so connects are not narrowed
  // to one.
  pBrb->BtAddress = BTH_ADDR_NULL;
  pBrb->PSM = 0;
  pBrb->IndicationFlags = 0;
  pBrb->IndicationCallback = L2capIndicationCallbackF;
  pBrb->IndicationCallbackContext = pDevCtx;
  pBrb->ReferenceObject = WdfDeviceWdmGetDeviceObject(pDevCtx->Device);
  status = BthSendBrbSynchronouslyF(pDevCtx->IoTarget, pDevCtx->SyncRequest, &pBrb->Hdr,
                                    sizeof(struct _BRB_L2CA_REGISTER_SERVER));
  // The handle is read before the release, after which another request may reuse the BRB.
  if (NT_SUCCESS(status)) pDevCtx->L2capServerHandle = pBrb->ServerHandle;
  SyncSubmitReleaseF(pDevCtx);
  if (!NT_SUCCESS(status)) TarqPrint("L2capRegisterServerF Failed, for BthSendBrbSynchronouslyF failed");
  return status;
}

// Without a registered server this sends nothing and returns STATUS_UNSUCCESSFUL. If the stack
// refuses, the handle is kept, and the next L2capRegisterServerF takes the server as still
// registered.
NTSTATUS L2capUnregisterServerF(PTARQ_DEVICE_CNTXT pDevCtx) {
  struct _BRB_L2CA_UNREGISTER_SERVER* pBrb = &pDevCtx->RegistrationBrb.BrbL2caUnregisterServer;
  NTSTATUS status;

  if (pDevCtx->L2capServerHandle == NULL) return STATUS_UNSUCCESSFUL;
  SyncSubmitAcquireF(pDevCtx);
  pDevCtx->ProfileDrvInterface.BthReuseBrb(&pDevCtx->RegistrationBrb, BRB_L2CA_UNREGISTER_SERVER);
  pBrb->BtAddress = BTH_ADDR_NULL;
  pBrb->Psm = 0;
  pBrb->ServerHandle = pDevCtx->L2capServerHandle;
  status = BthSendBrbSynchronouslyF(pDevCtx->IoTarget, pDevCtx->SyncRequest, &pBrb->Hdr,
                                    sizeof(struct _BRB_L2CA_UNREGISTER_SERVER));
  if (NT_SUCCESS(status)) pDevCtx->L2capServerHandle = NULL;
  SyncSubmitReleaseF(pDevCtx);
  if (!NT_SUCCESS(status)) TarqPrint("L2capUnregisterServerF Failed, for BthSendBrbSynchronouslyF failed");
  return status;
}

// The three server-side indications differ only in their type code and message.
static VOID L2capIndicateServerEvent2AppF(PTARQ_DEVICE_CNTXT pDevCtx, USHORT usType, PINDICATION_PARAMETERS Parameters,
                                          PCSTR pFailure) {
  PL2CAP_SERVER_INDICATION pRc =
      (PL2CAP_SERVER_INDICATION)ExAllocatePoolWithTag(NonPagedPool, sizeof(L2CAP_SERVER_INDICATION), TAG_PARKED);
  if (pRc == NULL) {
    TarqPrint("%s", pFailure);
    return;
  }
  RtlZeroMemory(pRc, sizeof(L2CAP_SERVER_INDICATION));
  pRc->RemoteAddress = Parameters->BtAddress;
  pRc->Psm = Parameters->Parameters.Connect.Request.PSM;
  // For a connect, this is the handle the application has to send back, as
  // L2capSrvSendConnectResponseF answers with it.
  pRc->ChannelHandle = (ULONGLONG)(ULONG_PTR)Parameters->ConnectionHandle;
  Deliver2AppF(pDevCtx, usType, pRc, sizeof(L2CAP_SERVER_INDICATION), NULL, 0);
  ExFreePoolWithTag(pRc, TAG_PARKED);
}

// One callback serves two kinds of context: the device context given by L2capRegisterServerF and
// the connection object given by L2capSendOpenF. The code alone tells them apart, so a new case
// must use the cast of its group. The stack may call at DISPATCH_LEVEL, so nothing here may wait;
// a remote connect is only reported, and its answer is sent later.
VOID L2capIndicationCallbackF(PVOID Context, INDICATION_CODE Indication, PINDICATION_PARAMETERS Parameters) {
  switch (Indication) {
    case IndicationRemoteConnect:
      L2capIndicateServerEvent2AppF((PTARQ_DEVICE_CNTXT)Context, UPSTREAM_L2CAP_CONNECT_INDICATION, Parameters,
                                    "L2capIndicateSrvRemoteConnect2AppF failed, for Allocating pRc failed");
      break;
    case IndicationPairDevice:
      L2capIndicateServerEvent2AppF((PTARQ_DEVICE_CNTXT)Context, UPSTREAM_PAIR_DEVICE, Parameters,
                                    "L2capIndicatePairDevice2AppF failed, for Allocating pRc failed");
      break;
    case IndicationUnpairDevice:
      L2capIndicateServerEvent2AppF((PTARQ_DEVICE_CNTXT)Context, UPSTREAM_UNPAIR_DEVICE, Parameters,
                                    "L2capIndicateUnpairDevice2AppF failed, for Allocating pRc failed");
      break;
    // Channel indications: the context is the connection object.
    case IndicationRemoteDisconnect:
      L2capRemoteDisconnectIndicatedF(GetL2capConnection((WDFOBJECT)Context));
      break;
    case IndicationRemoteConfigRequest:
      L2capIndicateRemoteConfigRequest2AppF(GetL2capConnection((WDFOBJECT)Context), Parameters);
      break;
    case IndicationRemoteConfigResponse:
      L2capIndicateRemoteConfigResponse2AppF(GetL2capConnection((WDFOBJECT)Context), Parameters);
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------------------------
// PSMs

typedef struct _PSM_LIST_ENTRY {
  // Whoever unlinks an entry frees it, with TAG_PSM.
  LIST_ENTRY Links;
  USHORT PSM;
} PSM_LIST_ENTRY, *PPSM_LIST_ENTRY;

// pPsm goes in and out. A value of 0, or a NULL pointer, lets the stack choose a free PSM, and the
// number is read back from the BRB. With NULL the caller is not told the number, but the list
// still records it.
NTSTATUS L2capRegisterPSMF(PTARQ_DEVICE_CNTXT pDevCtx, PUSHORT pPsm) {
  struct _BRB_PSM* pBrb = &pDevCtx->RegistrationBrb.BrbPsm;
  PPSM_LIST_ENTRY pPsmList;
  USHORT psm;
  NTSTATUS status;

  SyncSubmitAcquireF(pDevCtx);
  pDevCtx->ProfileDrvInterface.BthReuseBrb(&pDevCtx->RegistrationBrb, BRB_REGISTER_PSM);
  pBrb->Psm = pPsm != NULL ? *pPsm : 0;
  status = BthSendBrbSynchronouslyF(pDevCtx->IoTarget, pDevCtx->SyncRequest, &pBrb->Hdr, sizeof(struct _BRB_PSM));
  psm = pBrb->Psm;
  SyncSubmitReleaseF(pDevCtx);
  if (!NT_SUCCESS(status)) {
    TarqPrint("L2capRegisterPSMF Failed, for BthSendBrbSynchronouslyF failed");
    return status;
  }
  // Written before the list entry exists, so a caller that gets STATUS_INSUFFICIENT_RESOURCES
  // finds a number here that was given up again. Only the status tells whether it may be used.
  if (pPsm != NULL) *pPsm = psm;

  pPsmList = (PPSM_LIST_ENTRY)ExAllocatePoolWithTag(NonPagedPool, sizeof(PSM_LIST_ENTRY), TAG_PSM);
  if (pPsmList == NULL) {
    TarqPrint("Failed, for Allocating pPsmList failed");
    // Nothing stays registered that the driver could not release later.
    L2capUnregisterPSMF(pDevCtx, psm);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlZeroMemory(pPsmList, sizeof(PSM_LIST_ENTRY));
  pPsmList->PSM = psm;
  WdfSpinLockAcquire(pDevCtx->psmListLock);
  InsertTailList(&pDevCtx->PsmList, &pPsmList->Links);
  WdfSpinLockRelease(pDevCtx->psmListLock);
  return status;
}

// Speaks to the stack only and leaves PsmList alone: the entry has to be removed separately, with
// L2capPsmListRemoveF or as L2capUnregisterAllPSMsF does. PSM 0 is refused because it names no
// registration; it is only a request for a free number.
NTSTATUS L2capUnregisterPSMF(PTARQ_DEVICE_CNTXT pDevCtx, USHORT Psm) {
  struct _BRB_PSM* pBrb = &pDevCtx->RegistrationBrb.BrbPsm;
  NTSTATUS status;

  if (Psm == 0) {
    TarqPrint("L2capUnregisterPSMF --- Unregister PSM ---- 0x%x  Failed, for being 0", Psm);
    return STATUS_UNSUCCESSFUL;
  }
  SyncSubmitAcquireF(pDevCtx);
  pDevCtx->ProfileDrvInterface.BthReuseBrb(&pDevCtx->RegistrationBrb, BRB_UNREGISTER_PSM);
  pBrb->Psm = Psm;
  status = BthSendBrbSynchronouslyF(pDevCtx->IoTarget, pDevCtx->SyncRequest, &pBrb->Hdr, sizeof(struct _BRB_PSM));
  SyncSubmitReleaseF(pDevCtx);
  if (!NT_SUCCESS(status)) TarqPrint("L2capUnregisterPSMF Failed, for BthSendBrbSynchronouslyF failed");
  return status;
}

// Forgets a PSM without telling the stack. The walk goes on after a hit, so duplicates go too:
// from 3, 5, 3 the call for 3 leaves 5.
VOID L2capPsmListRemoveF(PTARQ_DEVICE_CNTXT pDevCtx, USHORT Psm) {
  PLIST_ENTRY entry;
  WdfSpinLockAcquire(pDevCtx->psmListLock);
  for (entry = pDevCtx->PsmList.Flink; entry != &pDevCtx->PsmList;) {
    PPSM_LIST_ENTRY pPsmList = CONTAINING_RECORD(entry, PSM_LIST_ENTRY, Links);
    // The next link is fetched before the entry may be freed.
    entry = entry->Flink;
    if (pPsmList->PSM == Psm) {
      RemoveEntryList(&pPsmList->Links);
      ExFreePoolWithTag(pPsmList, TAG_PSM);
    }
  }
  WdfSpinLockRelease(pDevCtx->psmListLock);
}

VOID L2capUnregisterAllPSMsF(PTARQ_DEVICE_CNTXT pDevCtx) {
  for (;;) {
    PPSM_LIST_ENTRY pPsmList;
    WdfSpinLockAcquire(pDevCtx->psmListLock);
    if (IsListEmpty(&pDevCtx->PsmList)) {
      WdfSpinLockRelease(pDevCtx->psmListLock);
      return;
    }
    // The entry is unlinked under the lock and used outside it, because the synchronous send may
    // wait and a spin lock holds the thread at DISPATCH_LEVEL. Once unlinked it belongs to this
    // loop alone. It is freed whatever the stack answers, so a refusal cannot keep the loop going.
    pPsmList = CONTAINING_RECORD(RemoveHeadList(&pDevCtx->PsmList), PSM_LIST_ENTRY, Links);
    WdfSpinLockRelease(pDevCtx->psmListLock);
    L2capUnregisterPSMF(pDevCtx, pPsmList->PSM);
    ExFreePoolWithTag(pPsmList, TAG_PSM);
  }
}

// ---------------------------------------------------------------------------------------------
// Echo

NTSTATUS L2capPingF(PTARQ_DEVICE_CNTXT pDevCtx, PL2CAP_PING_RECORD pRecord) {
  struct _BRB_L2CA_PING* pBrb;
  ULONG ulLength;
  NTSTATUS status;

  // The echo has a BRB of its own, so it can be filled before the acquire; only SyncRequest is
  // shared.
  pBrb = (struct _BRB_L2CA_PING*)pDevCtx->ProfileDrvInterface.BthAllocateBrb(BRB_L2CA_PING, TAG_WHAT);
  if (pBrb == NULL) {
    TarqPrint("Failed to allocate brb BRB_L2CA_PING");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  pBrb->BtAddress = pRecord->RemoteAddress;
  // Longer data is cut to the BRB's array: with L2CAP_PING_DATA_SIZE + 6 bytes asked for, the last
  // 6 are not sent.
  ulLength = pRecord->EchoDataLength > L2CAP_PING_DATA_SIZE ? L2CAP_PING_DATA_SIZE : pRecord->EchoDataLength;
  pBrb->DataLength = (UCHAR)ulLength;
  RtlCopyMemory(pBrb->Data, pRecord->EchoData, ulLength);

  SyncSubmitAcquireF(pDevCtx);
  status = BthSendBrbSynchronouslyF(pDevCtx->IoTarget, pDevCtx->SyncRequest, &pBrb->Hdr, sizeof(struct _BRB_L2CA_PING));
  SyncSubmitReleaseF(pDevCtx);
  if (!NT_SUCCESS(status)) {
    TarqPrint("L2capPingF Failed, for BthSendBrbSynchronouslyF failed");
  } else {
    // The answer's length comes from outside, so it is limited again before the copy into the
    // record. After a failure the record's response members stay as they were.
    ulLength = pBrb->ResponseLength > L2CAP_PING_DATA_SIZE ? L2CAP_PING_DATA_SIZE : pBrb->ResponseLength;
    RtlCopyMemory(pRecord->ResponseData, pBrb->Response, ulLength);
    pRecord->ResponseLength = ulLength;
  }
  pDevCtx->ProfileDrvInterface.BthFreeBrb((PBRB)pBrb);
  return status;
}
