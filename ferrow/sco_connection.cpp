// SCO links: connection objects on the shared connection header, opening and accepting, the
// channel information once a link is up, the state records and closing. The open, close and
// disconnect paths are the connection's (connection.cpp); this file adds the SCO BRB fields, the
// link key and the records.
#include "ferrow.h"

// Sizes the table in ScoSendOpenF and bounds the check in ScoSrvSendConnectResponseF. Raising it
// needs a new table entry as well: an element without an initialiser is 0, which the stack takes
// as success.
#define SCO_RESPONSE_CODE_MAX SCO_RESPONSE_BAD_BD_ADDR

static PSCO_CONNECTION ScoConnectionFromHeaderF(PCONNECTION_HEADER pHdr) {
  return CONTAINING_RECORD(pHdr, SCO_CONNECTION, Hdr);
}
// The shared code finds the header at the start of the context.
static_assert(FIELD_OFFSET(SCO_CONNECTION, Hdr) == 0);

static VOID ScoOpenTakeF(PCONNECTION_HEADER pHdr, PBRB pBrb, BOOLEAN bSucceeded);
static NTSTATUS ScoStartF(PCONNECTION_HEADER pHdr);
static VOID ScoFillCloseF(PCONNECTION_HEADER pHdr, PBRB pBrb);
static NTSTATUS ScoIndicateStateF(PCONNECTION_HEADER pHdr, BOOLEAN bWithResults);

// The entries are positional, so their order must be that of CONNECTION_OPS. Several neighbours
// are plain sizes or strings, and two of those swapped would still compile. The shared connection
// code reaches the SCO functions through this table, which is why most of them are not called by
// name here.
static const CONNECTION_OPS ScoConnectionOps = {
    WDF_GET_CONTEXT_TYPE_INFO(SCO_CONNECTION),
    ScoConnectionObjectCleanupF,
    "ScoConnectionObjectCreateF",
    FIELD_OFFSET(TARQ_DEVICE_CNTXT, ScoConnections),
    sizeof(struct _BRB_SCO_OPEN_CHANNEL),
    ScoRemoteConnectionCompletionF,
    "ScoRemoteConnectionCompletionF",
    ScoOpenTakeF,
    ScoStartF,
    ConnectionStopReadersF,
    BRB_SCO_CLOSE_CHANNEL,
    sizeof(struct _BRB_SCO_CLOSE_CHANNEL),
    ScoFillCloseF,
    ScoConnectionObjectRemoteDisconnectCompletionF,
    "ScoConnectionObjectRemoteDisconnectF",
    "ScoConnectionObjectRemoteDisconnectCompletionF",
    ScoIndicateStateF,
    BRB_SCO_TRANSFER,
    sizeof(struct _BRB_SCO_TRANSFER),
    ScoFillTransferF,
    ScoTransferReceivedF,
    ScoIndicateData2AppF,
    ScoReaderFailureF,
    "ScoStartContinuousReadF",
    "ScoRepeatReaderInitializeF",
    "ScoRepeatReaderSubmitF",
};

// What an open and a response share: the shared first half (a connection, Connecting, with its
// role and read buffer size), the open BRB's common members, then the shared send, which lists it.
static NTSTATUS ScoSendOpenF(PTARQ_DEVICE_CNTXT pDevCtx, BRB_TYPE brbType, ULONG ulRole, ULONG ulReadBufferSize,
                             const SCO_OPEN_REQUEST* pParams, PSCO_CONNECT_RESPONSE pResponse, PCSTR pCaller) {
  struct _BRB_SCO_OPEN_CHANNEL* pBrb;
  PCONNECTION_HEADER pHdr;
  NTSTATUS status;

  // pHdr is used only after success; a failure here returns before any SCO field is written.
  status = ConnectionOpenPrepareF(pDevCtx, &ScoConnectionOps, ulRole, ulReadBufferSize, brbType, pCaller, &pHdr);
  if (!NT_SUCCESS(status)) return status;
  // The BRB lies in the connection's header and not on this stack, so it outlives this function
  // while the request is still on its way.
  pBrb = &pHdr->ConnectBrb.BrbScoOpenChannel;
  pBrb->BtAddress = pParams->RemoteAddress;
  pBrb->TransmitBandwidth = pParams->TransmitBandwidth;
  pBrb->ReceiveBandwidth = pParams->ReceiveBandwidth;
  pBrb->MaxLatency = pParams->MaxLatency;
  pBrb->PacketType = pParams->PacketType;
  pBrb->ContentFormat = pParams->ContentFormat;
  pBrb->RetransmissionEffort = (SCO_RETRANSMISSION_EFFORT)pParams->RetransmissionEffort;
  pBrb->ChannelFlags = 0;
  // Only the disconnect indication is asked for. ScoIndicationCallbackF treats its context as the
  // device context for a remote connect, and here the context is a connection object, so a link
  // must not subscribe to that one.
  pBrb->CallbackFlags = SCO_CALLBACK_DISCONNECT;
  pBrb->Callback = ScoIndicationCallbackF;
  pBrb->CallbackContext = pHdr->ConnectionObject;
  pBrb->ReferenceObject = WdfDeviceWdmGetDeviceObject(pDevCtx->Device);
  // A client open passes NULL: it has no channel handle yet and gets one from the completed BRB in
  // ScoOpenTakeF.
  if (pResponse != NULL) {
    // Indexed by the application's response code, so the order of the entries is the mapping: code
    // 0 gives success, code 3 gives the bad address answer. The index is not checked here;
    // ScoSrvSendConnectResponseF has done so.
    static const UCHAR responses[SCO_RESPONSE_CODE_MAX + 1] = {
        SCO_CONNECT_RSP_RESPONSE_SUCCESS, SCO_CONNECT_RSP_RESPONSE_NO_RESOURCES,
        SCO_CONNECT_RSP_RESPONSE_SECURITY_BLOCK, SCO_CONNECT_RSP_RESPONSE_BAD_BD_ADDR};
    // The handle is the one ScoIndicateSrvRemoteConnect2AppF reported for the incoming link.
    // Records carry it as 64 bits, and the step through ULONG_PTR brings it back to pointer size.
    pBrb->ChannelHandle = (SCO_CHANNEL_HANDLE)(ULONG_PTR)pResponse->ChannelHandle;
    pBrb->Response = responses[pResponse->ResponseCode];
  }
  return ConnectionOpenSendF(pHdr, pCaller);
}

// Success says that the open went out, not that the link is up. The outcome reaches
// ScoRemoteConnectionCompletionF later, and the application learns of it from a state record.
NTSTATUS ScoCliOpenRemoteConnectionF(PTARQ_DEVICE_CNTXT pDevCtx, PSCO_OPEN_REQUEST pRecord) {
  return ScoSendOpenF(pDevCtx, BRB_SCO_OPEN_CHANNEL, CONNECTION_ROLE_CLIENT, pRecord->ReadBufferSize, pRecord, NULL,
                      "ScoCliOpenRemoteConnectionF");
}

// Repacks the response as open parameters so that both roles share ScoSendOpenF. A refusal takes
// the same path as an acceptance, connection object included; only the Response value differs.
NTSTATUS ScoSrvSendConnectResponseF(PTARQ_DEVICE_CNTXT pDevCtx, PSCO_CONNECT_RESPONSE pRecord) {
  SCO_OPEN_REQUEST params;

  // An unmapped code would leave the Response the reinitialisation left, 0: success, a link the
  // application did not accept.
  if (pRecord->ResponseCode > SCO_RESPONSE_CODE_MAX) {
    TarqPrint("ScoSrvSendConnectResponseF failed, for ResponseCode %d > 3", (int)pRecord->ResponseCode);
    // Rejected before ScoSendOpenF, so there is no connection object to undo.
    return STATUS_INVALID_PARAMETER;
  }
  // ReadBufferSize is not copied and stays 0 in params; it goes to ScoSendOpenF as an argument of
  // its own.
  RtlZeroMemory(&params, sizeof(params));
  params.RemoteAddress = pRecord->RemoteAddress;
  params.TransmitBandwidth = pRecord->TransmitBandwidth;
  params.ReceiveBandwidth = pRecord->ReceiveBandwidth;
  params.MaxLatency = pRecord->MaxLatency;
  params.PacketType = pRecord->PacketType;
  params.ContentFormat = pRecord->ContentFormat;
  params.RetransmissionEffort = pRecord->RetransmissionEffort;
  return ScoSendOpenF(pDevCtx, BRB_SCO_OPEN_CHANNEL_RESPONSE, CONNECTION_ROLE_SERVER, pRecord->ReadBufferSize, &params,
                      pRecord, "ScoSrvSendConnectResponseF");
}

// Takes the link's identity from the open BRB, the same way whether the open succeeded or not.
static VOID ScoOpenTakeF(PCONNECTION_HEADER pHdr, PBRB pBrb, BOOLEAN bSucceeded) {
  UNREFERENCED_PARAMETER(bSucceeded);
  pHdr->RemoteAddress = pBrb->BrbScoOpenChannel.BtAddress;
  ScoConnectionFromHeaderF(pHdr)->ChannelHandle = pBrb->BrbScoOpenChannel.ChannelHandle;
  // Disconnects and writes search the list with the channel handle as the key. A client's handle
  // is known only now, so without this step such a search would use a key the connection is not
  // filed under.
  ConnectionListRekeyF(pHdr, (ULONGLONG)(ULONG_PTR)pBrb->BrbScoOpenChannel.ChannelHandle);
}

VOID ScoRemoteConnectionCompletionF(WDFREQUEST Request, WDFIOTARGET Target, PWDF_REQUEST_COMPLETION_PARAMS Params,
                                    WDFCONTEXT Context) {
  PBRB pBrb = (PBRB)Context;
  UNREFERENCED_PARAMETER(Request);
  UNREFERENCED_PARAMETER(Target);
  // The context is the open BRB, not the connection: its ClientContext[0] must hold the connection
  // object by the time the request is sent.
  ConnectionOpenCompletedF(&GetScoConnection((WDFOBJECT)pBrb->BrbHeader.ClientContext[0])->Hdr,
                           Params->IoStatus.Status);
}

// ---------------------------------------------------------------------------------------------
// Channel information. The open completion runs at up to DISPATCH_LEVEL and may not wait, so the
// query goes asynchronously on the connection's control request, which the open no longer uses;
// a close asked meanwhile waits for the open completion to end (ConnectionOpenStartedF).

static ULONG ScoRetransmissionEffortF(ULONG ulEffort) {
  switch (ulEffort) {
    case SCO_RETRANSMISSION_NONE:
    case SCO_RETRANSMISSION_MIN_POWER:
    case SCO_RETRANSMISSION_MAX_QUALITY:
    case SCO_RETRANSMISSION_DONT_CARE:
      return ulEffort;
    default:
      // A value outside the four known ones is reported as no retransmission, so the application
      // never sees an undefined one.
      return SCO_RETRANSMISSION_NONE;
  }
}

VOID ScoGetChannelInfoCompletionF(WDFREQUEST Request, WDFIOTARGET Target, PWDF_REQUEST_COMPLETION_PARAMS Params,
                                  WDFCONTEXT Context) {
  PSCO_CONNECTION pConn = (PSCO_CONNECTION)Context;
  struct _BRB_SCO_GET_CHANNEL_INFO* pBrb = pConn->pChannelInfoBrb;
  PSCO_CHANNEL_INFO pInfo = &pConn->ChannelInfo;
  NTSTATUS status = Params->IoStatus.Status;
  UNREFERENCED_PARAMETER(Request);
  UNREFERENCED_PARAMETER(Target);

  // Cleared before the BRB is freed below, so that the connection keeps no pointer to freed
  // memory. The local pBrb serves the rest of the function.
  pConn->pChannelInfoBrb = NULL;
  // On failure ChannelInfo stays as it was and no reader starts; the failed status goes to
  // ConnectionOpenStartedF, which ends the open.
  if (!NT_SUCCESS(status)) {
    TarqPrint("BthSendBrbSynchronouslyF failed");
  } else {
    // ScoConnectionKeyMatchF compares the HCI handle in ChannelInfo, and the record is zeroed
    // before it is refilled. The list lock keeps a lookup made under it from seeing the
    // half-written state.
    WdfSpinLockAcquire(pConn->Hdr.pList->ListLock);
    RtlZeroMemory(pInfo, sizeof(SCO_CHANNEL_INFO));
    pInfo->InfoFlags = pBrb->InfoFlags;
    pInfo->TransmitBandwidth = pBrb->TransmitBandwidth;
    pInfo->ReceiveBandwidth = pBrb->ReceiveBandwidth;
    pInfo->ChannelFlags = pBrb->ChannelFlags;
    pInfo->MaxLatency = pBrb->MaxLatency;
    pInfo->PacketType = pBrb->PacketType;
    pInfo->ContentFormat = pBrb->ContentFormat;
    pInfo->RetransmissionEffort = ScoRetransmissionEffortF(pBrb->RetransmissionEffort);
    // An HCI connection handle has 12 significant bits, so the cast to 16 loses nothing.
    pInfo->HciConnectionHandle = (USHORT)pBrb->HciConnectionHandle;
    pInfo->LinkType = (USHORT)pBrb->LinkType;
    pInfo->TransmissionInterval = pBrb->TransmissionInterval;
    pInfo->RetransmissionWindow = pBrb->RetransmissionWindow;
    pInfo->AirMode = pBrb->AirMode;
    pInfo->ReceivePacketLength = pBrb->ReceivePacketLength;
    pInfo->TransmitPacketLength = pBrb->TransmitPacketLength;
    WdfSpinLockRelease(pConn->Hdr.pList->ListLock);
    // The link's readers, then the connected record (in ConnectionOpenStartedF).
    status = ConnectionStartReadersF(&pConn->Hdr);
  }
  pConn->Hdr.pDevCtx->ProfileDrvInterface.BthFreeBrb((PBRB)pBrb);
  // Must stay the last step: a close that was waiting may go ahead from here, so pConn is not
  // touched afterwards.
  ConnectionOpenStartedF(&pConn->Hdr, status);
}

// Sends the query; STATUS_PENDING when its completion goes on with the open.
NTSTATUS ScoGetChannelInfoF(PSCO_CONNECTION pConn) {
  PTARQ_DEVICE_CNTXT pDevCtx = pConn->Hdr.pDevCtx;
  struct _BRB_SCO_GET_CHANNEL_INFO* pBrb;
  WDF_REQUEST_REUSE_PARAMS reuseParams;
  NTSTATUS status;

  pBrb = (struct _BRB_SCO_GET_CHANNEL_INFO*)pDevCtx->ProfileDrvInterface.BthAllocateBrb(BRB_SCO_GET_CHANNEL_INFO,
                                                                                         TAG_WHAT);
  if (pBrb == NULL) {
    TarqPrint("Failed to allocate brb BRB_SCO_GET_CHANNEL_INFO");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  pBrb->BtAddress = pConn->Hdr.RemoteAddress;
  pBrb->ChannelHandle = pConn->ChannelHandle;
  // Stored before the send, because the completion reads it and may run before BthSendBrbAsyncF
  // returns.
  pConn->pChannelInfoBrb = pBrb;
  WDF_REQUEST_REUSE_PARAMS_INIT(&reuseParams, WDF_REQUEST_REUSE_NO_FLAGS, STATUS_NOT_SUPPORTED);
  // A framework request may be sent again only after it has completed and been reused; the open's
  // completion has run by now.
  WdfRequestReuse(pConn->Hdr.ConnectRequest, &reuseParams);
  status = BthSendBrbAsyncF(pDevCtx->IoTarget, pConn->Hdr.ConnectRequest, WDF_NO_HANDLE, &pBrb->Hdr,
                            sizeof(struct _BRB_SCO_GET_CHANNEL_INFO), ScoGetChannelInfoCompletionF, pConn);
  // A failed send is taken to mean that the completion will not run, so the BRB is freed here.
  // After an accepted send it belongs to ScoGetChannelInfoCompletionF, and freeing it here too
  // would free it twice.
  if (!NT_SUCCESS(status)) {
    TarqPrint("BthSendBrbSynchronouslyF failed");
    pConn->pChannelInfoBrb = NULL;
    pDevCtx->ProfileDrvInterface.BthFreeBrb((PBRB)pBrb);
    return status;
  }
  // NT_SUCCESS also holds for STATUS_PENDING, so a caller must compare with this value to know
  // that the open is not finished yet.
  return STATUS_PENDING;
}

static NTSTATUS ScoStartF(PCONNECTION_HEADER pHdr) { return ScoGetChannelInfoF(ScoConnectionFromHeaderF(pHdr)); }

// ---------------------------------------------------------------------------------------------
// Records and keys

VOID ScoConnectionKeyWriteF(PSCO_LINK_KEY pKey, PSCO_CONNECTION pConn, BOOLEAN bConnected) {
  // Widened to 64 bits, so the key has one layout whatever the pointer size.
  pKey->ChannelHandle = (ULONGLONG)(ULONG_PTR)pConn->ChannelHandle;
  // ChannelInfo counts only while the link is connected; in other states the key carries 0 instead
  // of a value left from earlier.
  pKey->HciConnectionHandle = bConnected ? pConn->ChannelInfo.HciConnectionHandle : 0;
  pKey->Role = (USHORT)pConn->Hdr.Role;
  pKey->RemoteAddress = pConn->Hdr.RemoteAddress;
}

// Builds the record in non-paged pool, since it can be called at DISPATCH_LEVEL. The record is
// freed right after Deliver2AppF returns, so the delivery must not keep the pointer.
NTSTATUS ScoIndicateConnectionState2AppF(PSCO_CONNECTION pConn) {
  PSCO_CONNECTION_STATE_RECORD pScoConnResult = (PSCO_CONNECTION_STATE_RECORD)ExAllocatePoolWithTag(
      NonPagedPool, sizeof(SCO_CONNECTION_STATE_RECORD), TAG_PARKED);
  BOOLEAN bConnected;
  if (pScoConnResult == NULL) {
    TarqPrint("ScoIndicateConnectionState2AppF failed, for Allocating pScoConnResult failed");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The zeros are also what the application reads as channel information when the link is not
  // connected, and they keep old pool contents out of the record.
  RtlZeroMemory(pScoConnResult, sizeof(SCO_CONNECTION_STATE_RECORD));
  // The state is read once and the rest follows from that copy. A second read could give a record
  // whose State disagrees with its key and channel information.
  pScoConnResult->State = ConnectionStateGetF(&pConn->Hdr);
  bConnected = pScoConnResult->State == ConnectionStateConnected;
  ScoConnectionKeyWriteF(&pScoConnResult->Key, pConn, bConnected);
  if (bConnected) RtlCopyMemory(&pScoConnResult->ChannelInfo, &pConn->ChannelInfo, sizeof(SCO_CHANNEL_INFO));
  Deliver2AppF(pConn->Hdr.pDevCtx, UPSTREAM_SCO_CONNECTION_STATE, pScoConnResult, sizeof(SCO_CONNECTION_STATE_RECORD),
               NULL, 0);
  ExFreePoolWithTag(pScoConnResult, TAG_PARKED);
  return STATUS_SUCCESS;
}

static NTSTATUS ScoIndicateStateF(PCONNECTION_HEADER pHdr, BOOLEAN bWithResults) {
  UNREFERENCED_PARAMETER(bWithResults);
  return ScoIndicateConnectionState2AppF(ScoConnectionFromHeaderF(pHdr));
}

// pContext must point to an SCO_LINK_KEY. All four fields have to agree: a key with HCI handle 0,
// taken from a record of an unconnected state, does not match a link whose channel information
// holds 0x0042, even if the channel handle is the same.
BOOLEAN ScoConnectionKeyMatchF(PCONNECTION_HEADER pHdr, PVOID pContext) {
  PSCO_CONNECTION pConn = ScoConnectionFromHeaderF(pHdr);
  PSCO_LINK_KEY pKey = (PSCO_LINK_KEY)pContext;
  return pConn->Hdr.Role == pKey->Role && (ULONGLONG)(ULONG_PTR)pConn->ChannelHandle == pKey->ChannelHandle &&
         pConn->Hdr.RemoteAddress == pKey->RemoteAddress &&
         pConn->ChannelInfo.HciConnectionHandle == pKey->HciConnectionHandle;
}

// ---------------------------------------------------------------------------------------------
// Closing

static VOID ScoFillCloseF(PCONNECTION_HEADER pHdr, PBRB pBrb) {
  // Address and channel handle are those ScoOpenTakeF stored from the open BRB.
  pBrb->BrbScoCloseChannel.BtAddress = pHdr->RemoteAddress;
  pBrb->BrbScoCloseChannel.ChannelHandle = ScoConnectionFromHeaderF(pHdr)->ChannelHandle;
}

// Here the context is the connection header itself, unlike the open's completion, which gets the
// BRB.
VOID ScoConnectionObjectRemoteDisconnectCompletionF(WDFREQUEST Request, WDFIOTARGET Target,
                                                    PWDF_REQUEST_COMPLETION_PARAMS Params, WDFCONTEXT Context) {
  UNREFERENCED_PARAMETER(Request);
  UNREFERENCED_PARAMETER(Target);
  ConnectionCloseCompletedF((PCONNECTION_HEADER)Context, Params->IoStatus.Status);
}

VOID ScoConnectionObjectCleanupF(WDFOBJECT Object) { ConnectionCleanupF(&GetScoConnection(Object)->Hdr); }

VOID ScoDisconnectAllF(PTARQ_DEVICE_CNTXT pDevCtx) { ConnectionDisconnectAllF(&pDevCtx->ScoConnections, FALSE); }

// The dispatch of the link codes; each record is the request's buffer.
NTSTATUS ScoOpenIoctlF(PTARQ_DEVICE_CNTXT pDevCtx, PSCO_OPEN_REQUEST pRecord, PULONG_PTR pInformation) {
  // *pInformation is written on success only, so a failing request leaves the caller's count
  // alone.
  NTSTATUS status = ScoCliOpenRemoteConnectionF(pDevCtx, pRecord);
  if (!NT_SUCCESS(status)) {
    TarqPrint("ScoCliOpenRemoteConnectionF failed");
    return status;
  }
  *pInformation = sizeof(SCO_OPEN_REQUEST);
  return status;
}

// Has no byte count to return: the status is the whole answer to the application.
NTSTATUS ScoConnectResponseIoctlF(PTARQ_DEVICE_CNTXT pDevCtx, PSCO_CONNECT_RESPONSE pRecord) {
  NTSTATUS status = ScoSrvSendConnectResponseF(pDevCtx, pRecord);
  if (!NT_SUCCESS(status)) TarqPrint("ScoSrvSendConnectResponseF failed ");
  return status;
}

NTSTATUS ScoDisconnectIoctlF(PTARQ_DEVICE_CNTXT pDevCtx, PSCO_LINK_KEY pKey, PULONG_PTR pInformation) {
  // Finding and removing are one step, so a second disconnect with the same key finds nothing and
  // returns STATUS_UNSUCCESSFUL instead of closing the link twice.
  PCONNECTION_HEADER pHdr =
      ConnectionListFindAndRemoveF(&pDevCtx->ScoConnections, ScoConnectionKeyMatchF, pKey, pKey->ChannelHandle);
  if (pHdr == NULL) {
    TarqPrint("Disconnect SCO Channel Failed, for scoConnection NOT found");
    return STATUS_UNSUCCESSFUL;
  }
  // The readers stop first, so that they do not go on submitting transfers on a channel that is
  // being closed.
  ConnectionStopReadersF(pHdr);
  ConnectionCloseF(pHdr);
  // The last use of pHdr; the close above still needs the connection, so the release may not move
  // ahead of it.
  ConnectionActivityReleaseF(pHdr);
  *pInformation = sizeof(SCO_LINK_KEY);
  return STATUS_SUCCESS;
}

// The remote-disconnect branch of ScoIndicationCallbackF.
VOID ScoRemoteDisconnectIndicatedF(PSCO_CONNECTION pConn) { ConnectionRemoteDisconnectF(&pConn->Hdr); }
