// L2CAP channels: connection objects, opening and accepting, the state records, the channel's
// indications and closing.
#include "ferrow.h"

#define L2CAP_INCOMING_QUEUE_DEPTH 50
#define L2CAP_RESPONSE_SELECTOR_MAX 4

static PL2CAP_CONNECTION L2capConnectionFromHeaderF(PCONNECTION_HEADER pHdr) {
  return CONTAINING_RECORD(pHdr, L2CAP_CONNECTION, Hdr);
}

NTSTATUS L2capConnectionObjectCreateF(PTARQ_DEVICE_CNTXT pDevCtx, WDFOBJECT Parent, WDFOBJECT* pConnectionObject) {
  WDF_OBJECT_ATTRIBUTES attributes;
  WDFOBJECT connectionObject;
  NTSTATUS status;

  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, L2CAP_CONNECTION);
  attributes.ParentObject = Parent;
  attributes.EvtCleanupCallback = L2capConnectionObjectCleanupF;
  attributes.ExecutionLevel = WdfExecutionLevelPassive;
  attributes.SynchronizationScope = WdfSynchronizationScopeInheritFromParent;
  status = WdfObjectCreate(&attributes, &connectionObject);
  if (!NT_SUCCESS(status)) {
    TarqPrint("L2capConnectionObjectCreateF Failed, for WdfObjectCreateF failed");
    return status;
  }
  status = ConnectionHeaderInitializeF(&GetL2capConnection(connectionObject)->Hdr, connectionObject, pDevCtx,
                                       "L2capConnectionObjectCreateF");
  if (!NT_SUCCESS(status)) {
    WdfObjectDelete(connectionObject);
    return status;
  }
  ConnectionCountF(&GetL2capConnection(connectionObject)->Hdr, pDevCtx->L2capConnectionListLock,
                   &pDevCtx->lL2capConnectionCnt, &pDevCtx->L2capConnectionsGoneEvent);
  *pConnectionObject = connectionObject;
  return STATUS_SUCCESS;
}

// The application's configuration goes to the open BRB's members of the same names.
static VOID L2capFillConfigF(struct _BRB_L2CA_OPEN_CHANNEL* pBrb, PL2CAP_OUT_CONFIG_RECORD pOut,
                             PL2CAP_IN_CONFIG_RECORD pIn) {
  pBrb->ConfigOut.Mtu.Min = pOut->Mtu.Min;
  pBrb->ConfigOut.Mtu.Preferred = pOut->Mtu.Preferred;
  pBrb->ConfigOut.Mtu.Max = pOut->Mtu.Max;
  pBrb->ConfigOut.FlushTO.Min = pOut->FlushTO.Min;
  pBrb->ConfigOut.FlushTO.Preferred = pOut->FlushTO.Preferred;
  pBrb->ConfigOut.FlushTO.Max = pOut->FlushTO.Max;
  pBrb->ConfigOut.Flags = pOut->Flags;
  pBrb->ConfigOut.NumExtraOptions = pOut->NumExtraOptions;
  pBrb->ConfigOut.LinkTO = pOut->LinkTO;
  pBrb->ConfigIn.Mtu.Min = pIn->Mtu.Min;
  pBrb->ConfigIn.Mtu.Preferred = pIn->Mtu.Preferred;
  pBrb->ConfigIn.Mtu.Max = pIn->Mtu.Max;
  pBrb->ConfigIn.FlushTO.Min = pIn->FlushTO.Min;
  pBrb->ConfigIn.FlushTO.Max = pIn->FlushTO.Max;
  pBrb->ConfigIn.Flags = pIn->Flags;
}

// What an open and a response share once their connection exists: list it, fill the common
// members and send. On a send failure the connection is taken back and deleted.
static NTSTATUS L2capSendOpenF(PTARQ_DEVICE_CNTXT pDevCtx, PL2CAP_CONNECTION pConn, BRB_TYPE brbType,
                               PL2CAP_OUT_CONFIG_RECORD pOut, PL2CAP_IN_CONFIG_RECORD pIn, ULONG ulChannelFlags,
                               BTH_ADDR btAddress, PCSTR pCaller) {
  struct _BRB_L2CA_OPEN_CHANNEL* pBrb = &pConn->Hdr.ConnectBrb.BrbL2caOpenChannel;
  WDF_REQUEST_REUSE_PARAMS reuseParams;
  NTSTATUS status;

  ConnectionListAppendF(pDevCtx->L2capConnectionListLock, &pDevCtx->L2capConnectionList, &pConn->Hdr);
  WDF_REQUEST_REUSE_PARAMS_INIT(&reuseParams, WDF_REQUEST_REUSE_NO_FLAGS, STATUS_NOT_SUPPORTED);
  WdfRequestReuse(pConn->Hdr.ConnectRequest, &reuseParams);

  pBrb->Hdr.ClientContext[0] = pConn->Hdr.ConnectionObject;
  pBrb->BtAddress = btAddress;
  pBrb->ChannelFlags = ulChannelFlags;
  L2capFillConfigF(pBrb, pOut, pIn);
  pBrb->CallbackFlags = CALLBACK_DISCONNECT;
  pBrb->Callback = L2capIndicationCallbackF;
  pBrb->CallbackContext = pConn->Hdr.ConnectionObject;
  pBrb->ReferenceObject = WdfDeviceWdmGetDeviceObject(pDevCtx->Device);
  if (brbType == BRB_L2CA_OPEN_CHANNEL) pBrb->IncomingQueueDepth = L2CAP_INCOMING_QUEUE_DEPTH;

  status = BthSendBrbAsyncF(pDevCtx->IoTarget, pConn->Hdr.ConnectRequest, &pBrb->Hdr,
                            sizeof(struct _BRB_L2CA_OPEN_CHANNEL), L2capRemoteConnectionCompletionF, pBrb);
  if (NT_SUCCESS(status)) return status;

  TarqPrint("%s failed, for BthSendBrbAsyncF failed", pCaller);
  // A close-all may have taken it meanwhile; its close waits on this open, which is now over.
  ConnectionOpenFailedF(&pConn->Hdr);
  if (L2capConnectionListRemoveF(pDevCtx, pConn)) ConnectionActivityReleaseF(&pConn->Hdr);
  ConnectionFinishF(&pConn->Hdr);
  return status;
}

NTSTATUS L2capCliOpenRemoteConnectionF(PTARQ_DEVICE_CNTXT pDevCtx, PL2CAP_OPEN_REQUEST pRecord) {
  WDFOBJECT connectionObject;
  PL2CAP_CONNECTION pConn;
  NTSTATUS status;

  // No option array can come with the record, so a count of options would make the stack read
  // through a null pointer.
  if (pRecord->ConfigOut.NumExtraOptions != 0) {
    TarqPrint("L2capCliOpenRemoteConnectionF failed, for NumExtraOptions %d without ExtraOptions",
              (int)pRecord->ConfigOut.NumExtraOptions);
    return STATUS_INVALID_PARAMETER;
  }
  status = L2capConnectionObjectCreateF(pDevCtx, pDevCtx->Device, &connectionObject);
  if (!NT_SUCCESS(status)) {
    TarqPrint("L2capCliOpenRemoteConnectionF failed, for L2capConnectionObjectCreateF failed");
    return status;
  }
  pConn = GetL2capConnection(connectionObject);
  ConnectionStateSetF(&pConn->Hdr, ConnectionStateConnecting);
  pConn->Hdr.Role = CONNECTION_ROLE_CLIENT;
  pConn->Hdr.ReadBufferSize = pRecord->ReadBufferSize;
  pConn->PSM = pRecord->Psm;

  pDevCtx->ProfileDrvInterface.BthReuseBrb(&pConn->Hdr.ConnectBrb, BRB_L2CA_OPEN_CHANNEL);
  pConn->Hdr.ConnectBrb.BrbL2caOpenChannel.Psm = (USHORT)pRecord->Psm;
  return L2capSendOpenF(pDevCtx, pConn, BRB_L2CA_OPEN_CHANNEL, &pRecord->ConfigOut, &pRecord->ConfigIn,
                        pRecord->ChannelFlags, pRecord->RemoteAddress, "L2capCliOpenRemoteConnectionF");
}

NTSTATUS L2capSrvSendConnectResponseF(PTARQ_DEVICE_CNTXT pDevCtx, PL2CAP_CONNECT_RESPONSE pRecord) {
  static const USHORT responses[L2CAP_RESPONSE_SELECTOR_MAX + 1] = {
      CONNECT_RSP_RESULT_SUCCESS, CONNECT_RSP_RESULT_NO_RESOURCES, CONNECT_RSP_RESULT_PENDING,
      CONNECT_RSP_RESULT_PSM_NEG, CONNECT_RSP_RESULT_SECURITY_BLOCK};
  struct _BRB_L2CA_OPEN_CHANNEL* pBrb;
  WDFOBJECT connectionObject;
  PL2CAP_CONNECTION pConn;
  NTSTATUS status;

  // An unmapped selector would leave whatever shares the Response member as the answer.
  if (pRecord->ResponseSelector > L2CAP_RESPONSE_SELECTOR_MAX) {
    TarqPrint("L2capSrvSendConnectResponseF failed, for ResponseSelector %d > 4", (int)pRecord->ResponseSelector);
    return STATUS_INVALID_PARAMETER;
  }
  if (pRecord->ConfigOut.NumExtraOptions != 0) {
    TarqPrint("L2capSrvSendConnectResponseF failed, for NumExtraOptions %d without ExtraOptions",
              (int)pRecord->ConfigOut.NumExtraOptions);
    return STATUS_INVALID_PARAMETER;
  }
  status = L2capConnectionObjectCreateF(pDevCtx, pDevCtx->Device, &connectionObject);
  if (!NT_SUCCESS(status)) {
    TarqPrint("L2capSrvSendConnectResponseF failed, for L2capConnectionObjectCreateF failed");
    return status;
  }
  pConn = GetL2capConnection(connectionObject);
  ConnectionStateSetF(&pConn->Hdr, ConnectionStateConnecting);
  pConn->Hdr.Role = CONNECTION_ROLE_SERVER;
  pConn->Hdr.ReadBufferSize = pRecord->ReadBufferSize;
  pConn->PSM = pRecord->Psm;

  pDevCtx->ProfileDrvInterface.BthReuseBrb(&pConn->Hdr.ConnectBrb, BRB_L2CA_OPEN_CHANNEL_RESPONSE);
  pBrb = &pConn->Hdr.ConnectBrb.BrbL2caOpenChannel;
  pBrb->ChannelHandle = (L2CAP_CHANNEL_HANDLE)(ULONG_PTR)pRecord->ChannelHandle;
  pBrb->Response = responses[pRecord->ResponseSelector];
  if (pRecord->ResponseSelector == L2CAP_RESPONSE_PENDING) pBrb->ResponseStatus = pRecord->ResponseStatus;
  return L2capSendOpenF(pDevCtx, pConn, BRB_L2CA_OPEN_CHANNEL_RESPONSE, &pRecord->ConfigOut, &pRecord->ConfigIn,
                        pRecord->ChannelFlags, pRecord->RemoteAddress, "L2capSrvSendConnectResponseF");
}

// Sends the close on the connection's BRB and request, which nothing else uses by now. A close
// that cannot be sent still ends the connection.
static VOID L2capConnectionObjectCloseSendF(PL2CAP_CONNECTION pConn) {
  PTARQ_DEVICE_CNTXT pDevCtx = pConn->Hdr.pDevCtx;
  struct _BRB_L2CA_CLOSE_CHANNEL* pBrb = &pConn->Hdr.ConnectBrb.BrbL2caCloseChannel;
  WDF_REQUEST_REUSE_PARAMS reuseParams;
  NTSTATUS status;

  WDF_REQUEST_REUSE_PARAMS_INIT(&reuseParams, WDF_REQUEST_REUSE_NO_FLAGS, STATUS_NOT_SUPPORTED);
  WdfRequestReuse(pConn->Hdr.ConnectRequest, &reuseParams);
  pDevCtx->ProfileDrvInterface.BthReuseBrb(&pConn->Hdr.ConnectBrb, BRB_L2CA_CLOSE_CHANNEL);
  pBrb->BtAddress = pConn->Hdr.RemoteAddress;
  pBrb->ChannelHandle = pConn->ChannelHandle;
  status = BthSendBrbAsyncF(pDevCtx->IoTarget, pConn->Hdr.ConnectRequest, &pBrb->Hdr,
                            sizeof(struct _BRB_L2CA_CLOSE_CHANNEL), L2capConnectionObjectRemoteDisconnectCompletionF,
                            pConn);
  if (!NT_SUCCESS(status)) {
    TarqPrint("L2capConnectionObjectRemoteDisconnectF -------BthSendBrbAsyncF failed");
    ConnectionCloseDoneF(&pConn->Hdr);
    L2capIndicateConnectionState2AppF(pConn, FALSE);
    KeSetEvent(&pConn->Hdr.CloseDoneEvent, 0, FALSE);
    ConnectionFinishF(&pConn->Hdr);
  }
}

VOID L2capRemoteConnectionCompletionF(WDFREQUEST Request, WDFIOTARGET Target, PWDF_REQUEST_COMPLETION_PARAMS Params,
                                      WDFCONTEXT Context) {
  struct _BRB_L2CA_OPEN_CHANNEL* pBrb = (struct _BRB_L2CA_OPEN_CHANNEL*)Context;
  PL2CAP_CONNECTION pConn = GetL2capConnection((WDFOBJECT)pBrb->Hdr.ClientContext[0]);
  PTARQ_DEVICE_CNTXT pDevCtx = pConn->Hdr.pDevCtx;
  NTSTATUS status = Params->IoStatus.Status;
  UNREFERENCED_PARAMETER(Request);
  UNREFERENCED_PARAMETER(Target);

  // Under the list's lock: a key lookup may be comparing this listed connection right now.
  WdfSpinLockAcquire(pDevCtx->L2capConnectionListLock);
  pConn->Hdr.RemoteAddress = pBrb->BtAddress;
  pConn->ChannelHandle = pBrb->ChannelHandle;
  WdfSpinLockRelease(pDevCtx->L2capConnectionListLock);

  if (NT_SUCCESS(status)) {
    // Out of the BRB before the state says Connected: from then on a close may reuse it.
    pConn->OutResults = pBrb->OutResults;
    pConn->InResults = pBrb->InResults;
    if (ConnectionOpenSucceededF(&pConn->Hdr)) {
      // A close was asked while the open was in flight; the channel now exists.
      L2capConnectionObjectCloseSendF(pConn);
      return;
    }
    status = L2capStartContinuousReadF(pConn);
    if (!NT_SUCCESS(status)) {
      if (L2capConnectionListRemoveF(pDevCtx, pConn)) {
        L2capConnectionObjectRemoteDisconnectF(pConn);
        ConnectionActivityReleaseF(&pConn->Hdr);
      }
    } else {
      L2capIndicateConnectionState2AppF(pConn, TRUE);
      // Only now may the readers' data go up: the application knows the channel.
      ConnectionReadersDeliverF(&pConn->Hdr);
    }
    if (ConnectionOpenDoneF(&pConn->Hdr)) L2capConnectionObjectCloseSendF(pConn);
    return;
  }

  TarqPrint("L2capRemoteConnectionCompletionF ---Unsuccessful XXXX, status --- 0x%x", (unsigned)status);
  ConnectionOpenFailedF(&pConn->Hdr);
  // Off the list before the application hears of it: a disconnect it sends on the record must
  // find the channel forgotten.
  BOOLEAN bListed = L2capConnectionListRemoveF(pDevCtx, pConn);
  L2capIndicateConnectionState2AppF(pConn, FALSE);
  if (bListed) ConnectionActivityReleaseF(&pConn->Hdr);
  ConnectionFinishF(&pConn->Hdr);
}

VOID L2capConnectionKeyWriteF(PL2CAP_CHANNEL_KEY pKey, PL2CAP_CONNECTION pConn) {
  pKey->Role = pConn->Hdr.Role;
  pKey->ChannelHandle = (ULONGLONG)(ULONG_PTR)pConn->ChannelHandle;
  pKey->RemoteAddress = pConn->Hdr.RemoteAddress;
}

// One CHANNEL_CONFIG_PARAMETERS without its option pointer. Flow goes byte for byte with the 2
// bytes that follow it in the stack's structure.
static VOID L2capWriteParamsF(PL2CAP_CONFIG_PARAMS_BLOCK pBlock, const CHANNEL_CONFIG_PARAMETERS* pParams) {
  pBlock->Flags = pParams->Flags;
  pBlock->Mtu = pParams->Mtu;
  pBlock->FlushTO = pParams->FlushTO;
  pBlock->NumExtraOptions = pParams->NumExtraOptions;
  RtlCopyMemory(&pBlock->Flow, &pParams->Flow, sizeof(pBlock->Flow));
}

NTSTATUS L2capIndicateConnectionState2AppF(PL2CAP_CONNECTION pConn, BOOLEAN bWithResults) {
  PL2CAP_CONNECTION_STATE_RECORD pConnResult = (PL2CAP_CONNECTION_STATE_RECORD)ExAllocatePoolWithTag(
      NonPagedPool, sizeof(L2CAP_CONNECTION_STATE_RECORD), TAG_PARKED);
  if (pConnResult == NULL) {
    TarqPrint("L2capIndicateConnectionState2AppF failed, for Allocating pConnResult failed");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlZeroMemory(pConnResult, sizeof(L2CAP_CONNECTION_STATE_RECORD));
  L2capConnectionKeyWriteF(&pConnResult->Key, pConn);
  pConnResult->Psm = pConn->PSM;
  pConnResult->State = ConnectionStateGetF(&pConn->Hdr);
  if (pConnResult->State == ConnectionStateConnected && bWithResults) {
    L2capWriteParamsF(&pConnResult->OutResults.Params, &pConn->OutResults.Params);
    pConnResult->OutResults.ExtraOptionsBufferSize = pConn->OutResults.ExtraOptionsBufferSize;
    L2capWriteParamsF(&pConnResult->InResults.Params, &pConn->InResults.Params);
    pConnResult->InResults.ExtraOptionsBufferSize = pConn->InResults.ExtraOptionsBufferSize;
  }
  Deliver2AppF(pConn->Hdr.pDevCtx, UPSTREAM_L2CAP_CONNECTION_STATE, pConnResult, sizeof(L2CAP_CONNECTION_STATE_RECORD),
               NULL, 0);
  ExFreePoolWithTag(pConnResult, TAG_PARKED);
  return STATUS_SUCCESS;
}

// The configuration exchange is indicated while the open is still under way, before its
// completion gives the channel's handle and address: the indication gives them too, so the
// record carries the key the state record will carry. Under the list's lock, as the completion
// writes them: a key lookup may be comparing this listed connection.
static VOID L2capConnectionKeyLearnF(PL2CAP_CONNECTION pConn, PINDICATION_PARAMETERS Parameters) {
  PTARQ_DEVICE_CNTXT pDevCtx = pConn->Hdr.pDevCtx;
  WdfSpinLockAcquire(pDevCtx->L2capConnectionListLock);
  if (pConn->ChannelHandle == NULL) {
    pConn->ChannelHandle = Parameters->ConnectionHandle;
    pConn->Hdr.RemoteAddress = Parameters->BtAddress;
  }
  WdfSpinLockRelease(pDevCtx->L2capConnectionListLock);
}

NTSTATUS L2capIndicateRemoteConfigRequest2AppF(PL2CAP_CONNECTION pConn, PINDICATION_PARAMETERS Parameters) {
  PL2CAP_CONFIG_REQUEST_RECORD pIndConfigRequest = (PL2CAP_CONFIG_REQUEST_RECORD)ExAllocatePoolWithTag(
      NonPagedPool, sizeof(L2CAP_CONFIG_REQUEST_RECORD), TAG_PARKED);
  if (pIndConfigRequest == NULL) {
    TarqPrint("L2capIndicateRemoteConfigRequest2AppF failed, for Allocating pIndConfigRequest failed");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlZeroMemory(pIndConfigRequest, sizeof(L2CAP_CONFIG_REQUEST_RECORD));
  L2capConnectionKeyLearnF(pConn, Parameters);
  L2capConnectionKeyWriteF(&pIndConfigRequest->Key, pConn);
  L2capWriteParamsF(&pIndConfigRequest->CurrentParams, &Parameters->Parameters.ConfigRequest.CurrentParams);
  L2capWriteParamsF(&pIndConfigRequest->RequestedParams, &Parameters->Parameters.ConfigRequest.RequestedParams);
  L2capWriteParamsF(&pIndConfigRequest->ResponseParams, &Parameters->Parameters.ConfigRequest.ResponseParams);
  pIndConfigRequest->Response = Parameters->Parameters.ConfigRequest.Response;
  Deliver2AppF(pConn->Hdr.pDevCtx, UPSTREAM_L2CAP_CONFIG_REQUEST, pIndConfigRequest, sizeof(L2CAP_CONFIG_REQUEST_RECORD),
               NULL, 0);
  ExFreePoolWithTag(pIndConfigRequest, TAG_PARKED);
  return STATUS_SUCCESS;
}

NTSTATUS L2capIndicateRemoteConfigResponse2AppF(PL2CAP_CONNECTION pConn, PINDICATION_PARAMETERS Parameters) {
  PL2CAP_CONFIG_RESPONSE_RECORD pIndConfigResponse = (PL2CAP_CONFIG_RESPONSE_RECORD)ExAllocatePoolWithTag(
      NonPagedPool, sizeof(L2CAP_CONFIG_RESPONSE_RECORD), TAG_PARKED);
  if (pIndConfigResponse == NULL) {
    TarqPrint("L2capIndicateRemoteConfigResponse2AppF failed, for Allocating pIndConfigResponse failed");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlZeroMemory(pIndConfigResponse, sizeof(L2CAP_CONFIG_RESPONSE_RECORD));
  L2capConnectionKeyLearnF(pConn, Parameters);
  L2capConnectionKeyWriteF(&pIndConfigResponse->Key, pConn);
  L2capWriteParamsF(&pIndConfigResponse->CurrentParams, &Parameters->Parameters.ConfigResponse.CurrentParams);
  L2capWriteParamsF(&pIndConfigResponse->RequestedParams, &Parameters->Parameters.ConfigResponse.RequestedParams);
  L2capWriteParamsF(&pIndConfigResponse->RejectedParams, &Parameters->Parameters.ConfigResponse.RejectedParams);
  pIndConfigResponse->NumUnknownTypes = Parameters->Parameters.ConfigResponse.NumUnknownTypes;
  L2capWriteParamsF(&pIndConfigResponse->NewRequestParams, &Parameters->Parameters.ConfigResponse.NewRequestParams);
  pIndConfigResponse->Response = Parameters->Parameters.ConfigResponse.Response;
  Deliver2AppF(pConn->Hdr.pDevCtx, UPSTREAM_L2CAP_CONFIG_RESPONSE, pIndConfigResponse,
               sizeof(L2CAP_CONFIG_RESPONSE_RECORD), NULL, 0);
  ExFreePoolWithTag(pIndConfigResponse, TAG_PARKED);
  return STATUS_SUCCESS;
}

// The remote-disconnect branch of L2capIndicationCallbackF. The stack indicates a channel only
// while the channel is open there, and handles its close after the callback, so the connection
// is alive here.
VOID L2capRemoteDisconnectIndicatedF(PL2CAP_CONNECTION pConn) {
  L2capStopContinuousReadF(pConn);
  if (L2capConnectionListRemoveF(pConn->Hdr.pDevCtx, pConn)) {
    L2capConnectionObjectRemoteDisconnectF(pConn);
    ConnectionActivityReleaseF(&pConn->Hdr);
  }
}

BOOLEAN L2capConnectionObjectRemoteDisconnectF(PL2CAP_CONNECTION pConn) {
  switch (ConnectionCloseAskF(&pConn->Hdr)) {
    case ConnectionCloseDeferred:
      return TRUE;
    case ConnectionCloseSendNow:
      L2capConnectionObjectCloseSendF(pConn);
      return TRUE;
    default:
      return FALSE;
  }
}

// However the close ended, the driver has given the channel up: the application is told it is
// disconnected and the connection goes. Nothing is retried.
VOID L2capConnectionObjectRemoteDisconnectCompletionF(WDFREQUEST Request, WDFIOTARGET Target,
                                                      PWDF_REQUEST_COMPLETION_PARAMS Params, WDFCONTEXT Context) {
  PL2CAP_CONNECTION pConn = (PL2CAP_CONNECTION)Context;
  UNREFERENCED_PARAMETER(Request);
  UNREFERENCED_PARAMETER(Target);

  if (!NT_SUCCESS(Params->IoStatus.Status)) TarqPrint("L2capConnectionObjectRemoteDisconnectCompletionF -------Unsuccessful");
  ConnectionCloseDoneF(&pConn->Hdr);
  L2capIndicateConnectionState2AppF(pConn, FALSE);
  KeSetEvent(&pConn->Hdr.CloseDoneEvent, 0, FALSE);
  ConnectionFinishF(&pConn->Hdr);
}

VOID L2capConnectionObjectCleanupF(WDFOBJECT Object) { ConnectionCleanupF(&GetL2capConnection(Object)->Hdr); }

// Waits, at PASSIVE_LEVEL, until each connection it took is gone, so that nothing of them is left
// at the stack when the caller goes on (removal, release, the application's next step).
VOID L2capDisconnectAllF(PTARQ_DEVICE_CNTXT pDevCtx) {
  PCONNECTION_HEADER pHdr;
  while ((pHdr = ConnectionListTakeFirstF(pDevCtx->L2capConnectionListLock, &pDevCtx->L2capConnectionList)) != NULL) {
    PL2CAP_CONNECTION pConn = L2capConnectionFromHeaderF(pHdr);
    L2capStopContinuousReadF(pConn);
    L2capConnectionObjectRemoteDisconnectF(pConn);
    ConnectionWaitGoneF(pHdr);
  }
}

// At removal, after the last close was started: the device may go once every connection has.
VOID L2capWaitAllConnectionsGoneF(PTARQ_DEVICE_CNTXT pDevCtx) {
  ConnectionWaitAllGoneF(pDevCtx->L2capConnectionListLock, &pDevCtx->lL2capConnectionCnt,
                         &pDevCtx->L2capConnectionsGoneEvent);
}

BOOLEAN L2capConnectionKeyMatchF(PCONNECTION_HEADER pHdr, PVOID pContext) {
  PL2CAP_CONNECTION pConn = L2capConnectionFromHeaderF(pHdr);
  PL2CAP_CHANNEL_KEY pKey = (PL2CAP_CHANNEL_KEY)pContext;
  return pConn->Hdr.Role == pKey->Role && (ULONGLONG)(ULONG_PTR)pConn->ChannelHandle == pKey->ChannelHandle &&
         pConn->Hdr.RemoteAddress == pKey->RemoteAddress;
}

// The caller owns the close of what it gets, and holds it until ConnectionActivityReleaseF.
PL2CAP_CONNECTION L2capConnectionFindAndRemoveF(PTARQ_DEVICE_CNTXT pDevCtx, PL2CAP_CHANNEL_KEY pKey) {
  PCONNECTION_HEADER pHdr = ConnectionListFindAndRemoveF(pDevCtx->L2capConnectionListLock, &pDevCtx->L2capConnectionList,
                                                         L2capConnectionKeyMatchF, pKey);
  return pHdr != NULL ? L2capConnectionFromHeaderF(pHdr) : NULL;
}

BOOLEAN L2capConnectionListRemoveF(PTARQ_DEVICE_CNTXT pDevCtx, PL2CAP_CONNECTION pConn) {
  return ConnectionListRemoveF(pDevCtx->L2capConnectionListLock, &pDevCtx->L2capConnectionList, &pConn->Hdr);
}
