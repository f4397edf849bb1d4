// L2CAP channels: connection objects, opening and accepting, the state records, the channel's
// indications and closing.
#include "ferrow.h"

// Opens L2CAP channels as client or server, reports their state and configuration exchanges to the
// application, and starts their closes. This code fills the L2CAP parts of a BRB and leaves object
// lifetime, listing and sending to the shared Connection functions, which come back through the
// table L2capConnectionOps. An open goes from ConnectionOpenPrepareF through the caller's own BRB
// members to L2capSendOpenF, and its completion hands the status back to the shared code. Role,
// channel handle and remote address form the key the application sees and by which a listed
// channel is found again, so they must be stored before a record or lookup relies on them.
#define L2CAP_INCOMING_QUEUE_DEPTH 50
#define L2CAP_RESPONSE_SELECTOR_MAX 4

// The step back is an unchecked cast, so the header given must be one that sits inside an
// L2CAP_CONNECTION.
static PL2CAP_CONNECTION L2capConnectionFromHeaderF(PCONNECTION_HEADER pHdr) {
  return CONTAINING_RECORD(pHdr, L2CAP_CONNECTION, Hdr);
}
// The shared code finds the header at the start of the context.
static_assert(FIELD_OFFSET(L2CAP_CONNECTION, Hdr) == 0);

// Declared ahead because the table below takes their addresses before their bodies appear.
static VOID L2capOpenTakeF(PCONNECTION_HEADER pHdr, PBRB pBrb, BOOLEAN bSucceeded);
static VOID L2capFillCloseF(PCONNECTION_HEADER pHdr, PBRB pBrb);
static NTSTATUS L2capIndicateStateF(PCONNECTION_HEADER pHdr, BOOLEAN bWithResults);

// The entries are positional and must keep the order in which CONNECTION_OPS declares its members.
// Neighbours of one type, such as the name strings, would still compile if swapped. The list
// offset must name the same list that the disconnect, wait and find functions below pass, or
// opened channels would be listed where those never look.
static const CONNECTION_OPS L2capConnectionOps = {
    WDF_GET_CONTEXT_TYPE_INFO(L2CAP_CONNECTION),
    L2capConnectionObjectCleanupF,
    "L2capConnectionObjectCreateF",
    FIELD_OFFSET(TARQ_DEVICE_CNTXT, L2capConnections),
    sizeof(struct _BRB_L2CA_OPEN_CHANNEL),
    L2capRemoteConnectionCompletionF,
    "L2capRemoteConnectionCompletionF",
    L2capOpenTakeF,
    ConnectionStartReadersF,
    ConnectionStopReadersF,
    BRB_L2CA_CLOSE_CHANNEL,
    sizeof(struct _BRB_L2CA_CLOSE_CHANNEL),
    L2capFillCloseF,
    L2capConnectionObjectRemoteDisconnectCompletionF,
    "L2capConnectionObjectRemoteDisconnectF",
    "L2capConnectionObjectRemoteDisconnectCompletionF",
    L2capIndicateStateF,
    BRB_L2CA_ACL_TRANSFER,
    sizeof(struct _BRB_L2CA_ACL_TRANSFER),
    L2capFillTransferF,
    L2capTransferReceivedF,
    L2capIndicateData2AppF,
    L2capReaderFailureF,
    "L2capStartContinuousReadF",
    "L2capRepeatReaderInitializeF",
    "L2capRepeatReaderSubmitF",
};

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
  // The count travels without an option pointer. Both callers refuse a count other than 0 before
  // they get here.
  pBrb->ConfigOut.NumExtraOptions = pOut->NumExtraOptions;
  pBrb->ConfigOut.LinkTO = pOut->LinkTO;
  pBrb->ConfigIn.Mtu.Min = pIn->Mtu.Min;
  pBrb->ConfigIn.Mtu.Preferred = pIn->Mtu.Preferred;
  pBrb->ConfigIn.Mtu.Max = pIn->Mtu.Max;
  pBrb->ConfigIn.FlushTO.Min = pIn->FlushTO.Min;
  pBrb->ConfigIn.FlushTO.Max = pIn->FlushTO.Max;
  pBrb->ConfigIn.Flags = pIn->Flags;
}

// What an open and a response share once their connection exists: the common members, then the
// shared send, which lists the connection.
static NTSTATUS L2capSendOpenF(PTARQ_DEVICE_CNTXT pDevCtx, PL2CAP_CONNECTION pConn, BRB_TYPE brbType,
                               PL2CAP_OUT_CONFIG_RECORD pOut, PL2CAP_IN_CONFIG_RECORD pIn, ULONG ulChannelFlags,
                               BTH_ADDR btAddress, PCSTR pCaller) {
  // This BRB is embedded in the connection and filled in two steps: the callers write Psm, or
  // ChannelHandle and Response, after the prepare, and this function adds what both kinds share.
  // Resetting it here would lose the callers' members.
  struct _BRB_L2CA_OPEN_CHANNEL* pBrb = &pConn->Hdr.ConnectBrb.BrbL2caOpenChannel;

  pBrb->BtAddress = btAddress;
  pBrb->ChannelFlags = ulChannelFlags;
  L2capFillConfigF(pBrb, pOut, pIn);
  pBrb->CallbackFlags = CALLBACK_DISCONNECT;
  pBrb->Callback = L2capIndicationCallbackF;
  // The callback gets the connection object here, but the device context when the server registers
  // it. L2capIndicationCallbackF chooses its cast by the indication code alone, so this must stay
  // the framework object and not become the header or the L2CAP_CONNECTION.
  pBrb->CallbackContext = pConn->Hdr.ConnectionObject;
  // The stack keeps a reference on this object while the callback may be used, so that the device
  // object does not go away beneath it.
  pBrb->ReferenceObject = WdfDeviceWdmGetDeviceObject(pDevCtx->Device);
  // Only the client's open sets the queue depth; a response keeps what the prepare left there.
  if (brbType == BRB_L2CA_OPEN_CHANNEL) pBrb->IncomingQueueDepth = L2CAP_INCOMING_QUEUE_DEPTH;
  return ConnectionOpenSendF(&pConn->Hdr, pCaller);
}

// Success means that the open was sent, not that the channel exists. The outcome arrives later in
// L2capRemoteConnectionCompletionF.
NTSTATUS L2capCliOpenRemoteConnectionF(PTARQ_DEVICE_CNTXT pDevCtx, PL2CAP_OPEN_REQUEST pRecord) {
  PCONNECTION_HEADER pHdr;
  PL2CAP_CONNECTION pConn;
  NTSTATUS status;

  // No option array can come with the record, so a count of options would make the stack read
  // through a null pointer.
  if (pRecord->ConfigOut.NumExtraOptions != 0) {
    TarqPrint("L2capCliOpenRemoteConnectionF failed, for NumExtraOptions %d without ExtraOptions",
              (int)pRecord->ConfigOut.NumExtraOptions);
    return STATUS_INVALID_PARAMETER;
  }
  // The connection is created here, so the refusal above leaves no object behind. Anything else
  // that can be judged from the record alone belongs before this call.
  status = ConnectionOpenPrepareF(pDevCtx, &L2capConnectionOps, CONNECTION_ROLE_CLIENT, pRecord->ReadBufferSize,
                                  BRB_L2CA_OPEN_CHANNEL, "L2capCliOpenRemoteConnectionF", &pHdr);
  if (!NT_SUCCESS(status)) return status;
  pConn = L2capConnectionFromHeaderF(pHdr);
  // The connection keeps its own PSM because state records need it after the BRB has been reused
  // for a close.
  pConn->PSM = pRecord->Psm;
  pConn->Hdr.ConnectBrb.BrbL2caOpenChannel.Psm = (USHORT)pRecord->Psm;
  return L2capSendOpenF(pDevCtx, pConn, BRB_L2CA_OPEN_CHANNEL, &pRecord->ConfigOut, &pRecord->ConfigIn,
                        pRecord->ChannelFlags, pRecord->RemoteAddress, "L2capCliOpenRemoteConnectionF");
}

// Answers a connect indication. No connection object was made when the indication came, so the
// record must bring back the address, PSM and channel handle that the application was given then.
// A refusing answer takes the same way as an accepting one, prepare and send included.
NTSTATUS L2capSrvSendConnectResponseF(PTARQ_DEVICE_CNTXT pDevCtx, PL2CAP_CONNECT_RESPONSE pRecord) {
  // The application's selector is an index into this table, not the code the stack uses: 0
  // accepts, 3 gives CONNECT_RSP_RESULT_PSM_NEG, and 5 is refused below. The order is therefore
  // part of the interface to the application, and a further entry needs a larger
  // L2CAP_RESPONSE_SELECTOR_MAX.
  static const USHORT responses[L2CAP_RESPONSE_SELECTOR_MAX + 1] = {
      CONNECT_RSP_RESULT_SUCCESS, CONNECT_RSP_RESULT_NO_RESOURCES, CONNECT_RSP_RESULT_PENDING,
      CONNECT_RSP_RESULT_PSM_NEG, CONNECT_RSP_RESULT_SECURITY_BLOCK};
  struct _BRB_L2CA_OPEN_CHANNEL* pBrb;
  PCONNECTION_HEADER pHdr;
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
  status = ConnectionOpenPrepareF(pDevCtx, &L2capConnectionOps, CONNECTION_ROLE_SERVER, pRecord->ReadBufferSize,
                                  BRB_L2CA_OPEN_CHANNEL_RESPONSE, "L2capSrvSendConnectResponseF", &pHdr);
  if (!NT_SUCCESS(status)) return status;
  pConn = L2capConnectionFromHeaderF(pHdr);
  pConn->PSM = pRecord->Psm;
  pBrb = &pConn->Hdr.ConnectBrb.BrbL2caOpenChannel;
  pBrb->ChannelHandle = (L2CAP_CHANNEL_HANDLE)(ULONG_PTR)pRecord->ChannelHandle;
  // Response and Psm share storage in this BRB, so the PSM is kept in the connection only. Writing
  // it to the BRB as the client does would overwrite the answer.
  pBrb->Response = responses[pRecord->ResponseSelector];
  // L2CAP gives the status a meaning only beside a pending result, so other answers leave it as
  // prepared.
  if (pRecord->ResponseSelector == L2CAP_RESPONSE_PENDING) pBrb->ResponseStatus = pRecord->ResponseStatus;
  return L2capSendOpenF(pDevCtx, pConn, BRB_L2CA_OPEN_CHANNEL_RESPONSE, &pRecord->ConfigOut, &pRecord->ConfigIn,
                        pRecord->ChannelFlags, pRecord->RemoteAddress, "L2capSrvSendConnectResponseF");
}

// The open's results are taken out of the BRB before the state says Connected: from then on a
// close may reuse it.
static VOID L2capOpenTakeF(PCONNECTION_HEADER pHdr, PBRB pBrb, BOOLEAN bSucceeded) {
  PL2CAP_CONNECTION pConn = L2capConnectionFromHeaderF(pHdr);
  // Address and handle are taken after a failed open too. Only the negotiated results wait for
  // success, since a failed open has none to offer.
  pConn->Hdr.RemoteAddress = pBrb->BrbL2caOpenChannel.BtAddress;
  pConn->ChannelHandle = pBrb->BrbL2caOpenChannel.ChannelHandle;
  // The list's own key has to follow the handle, because L2capConnectionFindAndRemoveF passes the
  // handle as the list's lookup value beside the full key.
  ConnectionListRekeyF(pHdr, (ULONGLONG)(ULONG_PTR)pConn->ChannelHandle);
  if (bSucceeded) {
    pConn->OutResults = pBrb->BrbL2caOpenChannel.OutResults;
    pConn->InResults = pBrb->BrbL2caOpenChannel.InResults;
  }
}

// A close names its channel by address and handle together, so it depends on L2capOpenTakeF or
// L2capConnectionKeyLearnF having stored both.
static VOID L2capFillCloseF(PCONNECTION_HEADER pHdr, PBRB pBrb) {
  pBrb->BrbL2caCloseChannel.BtAddress = pHdr->RemoteAddress;
  pBrb->BrbL2caCloseChannel.ChannelHandle = L2capConnectionFromHeaderF(pHdr)->ChannelHandle;
}

static NTSTATUS L2capIndicateStateF(PCONNECTION_HEADER pHdr, BOOLEAN bWithResults) {
  return L2capIndicateConnectionState2AppF(L2capConnectionFromHeaderF(pHdr), bWithResults);
}

// The context is the BRB, and the connection object is recovered from its ClientContext[0], which
// must be set before the send. Just the status is passed on; the other results stay in the BRB
// until L2capOpenTakeF collects them.
VOID L2capRemoteConnectionCompletionF(WDFREQUEST Request, WDFIOTARGET Target, PWDF_REQUEST_COMPLETION_PARAMS Params,
                                      WDFCONTEXT Context) {
  PBRB pBrb = (PBRB)Context;
  UNREFERENCED_PARAMETER(Request);
  UNREFERENCED_PARAMETER(Target);
  ConnectionOpenCompletedF(&GetL2capConnection((WDFOBJECT)pBrb->BrbHeader.ClientContext[0])->Hdr,
                           Params->IoStatus.Status);
}

// Writes the same three members that L2capConnectionKeyMatchF compares, so a key taken from a
// record finds its channel when the application hands it back. A member added to one must be added
// to the other.
VOID L2capConnectionKeyWriteF(PL2CAP_CHANNEL_KEY pKey, PL2CAP_CONNECTION pConn) {
  pKey->Role = pConn->Hdr.Role;
  // Going through ULONG_PTR extends a 32-bit handle with zeros: 0x80001000 becomes
  // 0x0000000080001000, with no sign bits in the upper half. The match uses the same casts, so
  // both sides compare equal.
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

// The record is a snapshot owned by this function and freed as soon as Deliver2AppF returns. It
// comes from nonpaged pool because request completions can run at DISPATCH_LEVEL. If the
// allocation fails, the application gets no record of this state; STATUS_SUCCESS says that one was
// built and handed on.
NTSTATUS L2capIndicateConnectionState2AppF(PL2CAP_CONNECTION pConn, BOOLEAN bWithResults) {
  PL2CAP_CONNECTION_STATE_RECORD pConnResult = (PL2CAP_CONNECTION_STATE_RECORD)ExAllocatePoolWithTag(
      NonPagedPool, sizeof(L2CAP_CONNECTION_STATE_RECORD), TAG_PARKED);
  if (pConnResult == NULL) {
    TarqPrint("L2capIndicateConnectionState2AppF failed, for Allocating pConnResult failed");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Padding and results that are not filled in below reach the application as zeros, not as old
  // pool contents.
  RtlZeroMemory(pConnResult, sizeof(L2CAP_CONNECTION_STATE_RECORD));
  L2capConnectionKeyWriteF(&pConnResult->Key, pConn);
  pConnResult->Psm = pConn->PSM;
  pConnResult->State = ConnectionStateGetF(&pConn->Hdr);
  // The state is read once and tested from the record, so the results always agree with the state
  // reported beside them, even if the connection moves on meanwhile.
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
  WdfSpinLockAcquire(pConn->Hdr.pList->ListLock);
  // NULL stands for not yet known, so the first source wins. If a configuration request stores the
  // handle, the response that follows finds it set and changes nothing. Handle, address and list
  // key change together under the lock, so a lookup cannot meet a half-written key.
  if (pConn->ChannelHandle == NULL) {
    pConn->ChannelHandle = Parameters->ConnectionHandle;
    pConn->Hdr.RemoteAddress = Parameters->BtAddress;
    ConnectionListRekeyF(&pConn->Hdr, (ULONGLONG)(ULONG_PTR)pConn->ChannelHandle);
  }
  WdfSpinLockRelease(pConn->Hdr.pList->ListLock);
}

// This only reports the exchange: the stack's parameters, its Response included, are read and
// never written, so the application does not decide the answer here.
NTSTATUS L2capIndicateRemoteConfigRequest2AppF(PL2CAP_CONNECTION pConn, PINDICATION_PARAMETERS Parameters) {
  PL2CAP_CONFIG_REQUEST_RECORD pIndConfigRequest = (PL2CAP_CONFIG_REQUEST_RECORD)ExAllocatePoolWithTag(
      NonPagedPool, sizeof(L2CAP_CONFIG_REQUEST_RECORD), TAG_PARKED);
  if (pIndConfigRequest == NULL) {
    TarqPrint("L2capIndicateRemoteConfigRequest2AppF failed, for Allocating pIndConfigRequest failed");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlZeroMemory(pIndConfigRequest, sizeof(L2CAP_CONFIG_REQUEST_RECORD));
  // This must come before the key is written. While the open is under way the handle may still be
  // NULL, and the record would carry a key that no later state record repeats.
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
  // Learned here as well, since this code does not rely on a configuration request having been
  // indicated before the response.
  L2capConnectionKeyLearnF(pConn, Parameters);
  L2capConnectionKeyWriteF(&pIndConfigResponse->Key, pConn);
  L2capWriteParamsF(&pIndConfigResponse->CurrentParams, &Parameters->Parameters.ConfigResponse.CurrentParams);
  L2capWriteParamsF(&pIndConfigResponse->RequestedParams, &Parameters->Parameters.ConfigResponse.RequestedParams);
  L2capWriteParamsF(&pIndConfigResponse->RejectedParams, &Parameters->Parameters.ConfigResponse.RejectedParams);
  // The application gets the number of unknown types, not the types themselves.
  pIndConfigResponse->NumUnknownTypes = Parameters->Parameters.ConfigResponse.NumUnknownTypes;
  L2capWriteParamsF(&pIndConfigResponse->NewRequestParams, &Parameters->Parameters.ConfigResponse.NewRequestParams);
  pIndConfigResponse->Response = Parameters->Parameters.ConfigResponse.Response;
  Deliver2AppF(pConn->Hdr.pDevCtx, UPSTREAM_L2CAP_CONFIG_RESPONSE, pIndConfigResponse,
               sizeof(L2CAP_CONFIG_RESPONSE_RECORD), NULL, 0);
  ExFreePoolWithTag(pIndConfigResponse, TAG_PARKED);
  return STATUS_SUCCESS;
}

// The remote-disconnect branch of L2capIndicationCallbackF.
VOID L2capRemoteDisconnectIndicatedF(PL2CAP_CONNECTION pConn) { ConnectionRemoteDisconnectF(&pConn->Hdr); }

// Leads to the driver's own close, in spite of the name. A disconnect that the stack reports goes
// through L2capRemoteDisconnectIndicatedF instead.
BOOLEAN L2capConnectionObjectRemoteDisconnectF(PL2CAP_CONNECTION pConn) { return ConnectionCloseF(&pConn->Hdr); }

// Here the context is the connection header itself, while the open's completion gets its BRB.
// Whoever sends the close must pass the context accordingly.
VOID L2capConnectionObjectRemoteDisconnectCompletionF(WDFREQUEST Request, WDFIOTARGET Target,
                                                      PWDF_REQUEST_COMPLETION_PARAMS Params, WDFCONTEXT Context) {
  UNREFERENCED_PARAMETER(Request);
  UNREFERENCED_PARAMETER(Target);
  ConnectionCloseCompletedF((PCONNECTION_HEADER)Context, Params->IoStatus.Status);
}

// The framework still keeps the object's context at cleanup, so the header can be reached from the
// bare object.
VOID L2capConnectionObjectCleanupF(WDFOBJECT Object) { ConnectionCleanupF(&GetL2capConnection(Object)->Hdr); }

// Starts the close of every listed channel and returns: each close ends on its own, and only the
// stop paths wait for that.
VOID L2capDisconnectAllF(PTARQ_DEVICE_CNTXT pDevCtx) { ConnectionDisconnectAllF(&pDevCtx->L2capConnections, FALSE); }

// At PASSIVE_LEVEL, at a query-remove: returns once each close it started has ended, so that the
// state records are on their way to the application before the stop handshake.
VOID L2capDisconnectAllAndWaitF(PTARQ_DEVICE_CNTXT pDevCtx) {
  ConnectionDisconnectAllF(&pDevCtx->L2capConnections, TRUE);
}

// At PASSIVE_LEVEL, at a stop, after every close was started: the device may go once every
// connection has.
VOID L2capWaitAllConnectionsGoneF(PTARQ_DEVICE_CNTXT pDevCtx) { ConnectionWaitAllGoneF(&pDevCtx->L2capConnections); }

BOOLEAN L2capConnectionKeyMatchF(PCONNECTION_HEADER pHdr, PVOID pContext) {
  PL2CAP_CONNECTION pConn = L2capConnectionFromHeaderF(pHdr);
  PL2CAP_CHANNEL_KEY pKey = (PL2CAP_CHANNEL_KEY)pContext;
  // The list has matched the channel handle already: a listed connection's KeyHandle is its
  // ChannelHandle, the two set together by the open's take. Left out here, the lookup reads only
  // the head of the connection.
  return pConn->Hdr.Role == pKey->Role && pConn->Hdr.RemoteAddress == pKey->RemoteAddress;
}

// The caller owns the close of what it gets, and holds it until ConnectionActivityReleaseF.
PL2CAP_CONNECTION L2capConnectionFindAndRemoveF(PTARQ_DEVICE_CNTXT pDevCtx, PL2CAP_CHANNEL_KEY pKey) {
  // The handle is given twice, inside pKey for the full comparison and alone as the value the list
  // is keyed by. NULL means that no listed channel matches, which is also what a second caller
  // with the same key gets once the first has removed it.
  PCONNECTION_HEADER pHdr =
      ConnectionListFindAndRemoveF(&pDevCtx->L2capConnections, L2capConnectionKeyMatchF, pKey, pKey->ChannelHandle);
  return pHdr != NULL ? L2capConnectionFromHeaderF(pHdr) : NULL;
}

// The device context is not needed, as the header holds a pointer to its own list.
BOOLEAN L2capConnectionListRemoveF(PTARQ_DEVICE_CNTXT pDevCtx, PL2CAP_CONNECTION pConn) {
  UNREFERENCED_PARAMETER(pDevCtx);
  return ConnectionListRemoveF(&pConn->Hdr);
}
