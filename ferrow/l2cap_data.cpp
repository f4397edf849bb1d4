// The L2CAP data path: the application's writes, forwarded with a transfer BRB that points into
// its own buffer, and the two repeat readers that keep incoming transfers pending on a channel.
#include "ferrow.h"

// Each write carries its own BRB in the request's context, so writes on one device (on the same
// channel or on others) may be in flight together without sharing a BRB; none is refused or
// queued by the driver.
NTSTATUS L2capWriteReadChannelF(PTARQ_DEVICE_CNTXT pDevCtx, WDFREQUEST Request, PL2CAP_WRITEREAD_HEADER pRecord) {
  struct _BRB_L2CA_ACL_TRANSFER* pBrb;
  PCONNECTION_HEADER pHdr;
  L2CAP_CHANNEL_HANDLE channelHandle;
  BTH_ADDR remoteAddress;
  ULONG ulState;

  // Held rather than read under the list lock, so that the connection lock is never taken inside it.
  pHdr = ConnectionListFindAndHoldF(&pDevCtx->L2capConnections, L2capConnectionKeyMatchF, &pRecord->Key);
  if (pHdr == NULL) {
    TarqPrint("L2capWriteReadChannelF failed, for connection NOT found");
    return STATUS_UNSUCCESSFUL;
  }
  ulState = ConnectionStateGetF(pHdr);
  channelHandle = CONTAINING_RECORD(pHdr, L2CAP_CONNECTION, Hdr)->ChannelHandle;
  remoteAddress = pHdr->RemoteAddress;
  ConnectionActivityReleaseF(pHdr);
  if (ulState != ConnectionStateConnected) {
    TarqPrint("L2capWriteReadChannelF failed, for ConnectionStateIs NOT Connected");
    return STATUS_CONNECTION_DISCONNECTED;
  }

  pDevCtx->ProfileDrvInterface.BthReuseBrb(GetRequestBrb(Request), BRB_L2CA_ACL_TRANSFER);
  pBrb = &GetRequestBrb(Request)->BrbL2caAclTransfer;
  pBrb->BtAddress = remoteAddress;
  pBrb->ChannelHandle = channelHandle;
  pBrb->TransferFlags = ACL_TRANSFER_DIRECTION_OUT;
  pBrb->BufferSize = pRecord->bufLength;
  pBrb->Buffer = (PUCHAR)pRecord + L2CAP_WRITEREAD_HEAD_LEN;
  pBrb->BufferMDL = NULL;
  return ConnectionWriteSendF(pDevCtx, Request, sizeof(struct _BRB_L2CA_ACL_TRANSFER), L2capReadWriteCompletionF,
                              "L2capWriteReadChannelF");
}

VOID L2capReadWriteCompletionF(WDFREQUEST Request, WDFIOTARGET Target, PWDF_REQUEST_COMPLETION_PARAMS Params,
                               WDFCONTEXT Context) {
  NTSTATUS status = Params->IoStatus.Status;
  ULONG_PTR information = 0;
  UNREFERENCED_PARAMETER(Target);

  // A transfer that failed or was cancelled still holds the length it was asked to send.
  if (NT_SUCCESS(status)) information = GetRequestBrb(Request)->BrbL2caAclTransfer.BufferSize;
  else if (status == STATUS_CANCELLED) TarqPrint("L2capReadWriteCompletionF ----STATUS_CANCELLED");
  else TarqPrint("L2capReadWriteCompletionF ----Unsuccessful XXXXXXXXX");
  ConnectionWriteCompleteF((PTARQ_DEVICE_CNTXT)Context, Request, status, information);
}

// ---------------------------------------------------------------------------------------------
// Repeat readers: the L2CAP transfer; the order of sends and completions is the connection's.

static NTSTATUS L2capRepeatReaderInitializeF(PL2CAP_CONNECTION pConn, PREPEAT_READER pReader) {
  return ConnectionReaderInitializeF(&pConn->Hdr, pReader, L2capRepeatReaderDpcF, "L2capRepeatReaderInitializeF");
}

static NTSTATUS L2capRepeatReaderSendF(PTARQ_DEVICE_CNTXT pDevCtx, PREPEAT_READER pReader) {
  return BthSendBrbAsyncF(pDevCtx->IoTarget, pReader->Request, &pReader->TransferBrb.BrbL2caAclTransfer.Hdr,
                          sizeof(struct _BRB_L2CA_ACL_TRANSFER), L2capRepeatReaderCompletionF, pReader);
}

// On success the readers' turn stays with the caller, which gives it up once the application
// knows the channel (ConnectionReadersDeliverF); on failure it is given up here.
NTSTATUS L2capStartContinuousReadF(PL2CAP_CONNECTION pConn) {
  NTSTATUS status;
  LONG i;

  ConnectionReadersBeginF(&pConn->Hdr, L2capIndicateData2AppF, L2capReaderFailureF, L2capRepeatReaderSendF);
  for (i = 0; i < REPEAT_READER_COUNT; ++i) {
    if (!NT_SUCCESS(L2capRepeatReaderInitializeF(pConn, &pConn->Hdr.Readers[i]))) break;
  }
  if (pConn->Hdr.InitializedReadersCount < REPEAT_READER_COUNT) {
    TarqPrint("L2capStartContinuousReadF failed, for InitializedReadersCount < 2");
    ConnectionReadersDeliverF(&pConn->Hdr);
    return STATUS_UNSUCCESSFUL;
  }
  for (i = 0; i < REPEAT_READER_COUNT; ++i) {
    // The first hold of the reader; it passes to its transfer, then to its resubmits.
    ConnectionReaderHoldF(&pConn->Hdr.Readers[i]);
    status = L2capRepeatReaderSubmitF(pConn->Hdr.pDevCtx, &pConn->Hdr.Readers[i]);
    if (!NT_SUCCESS(status)) {
      L2capStopContinuousReadF(pConn);
      ConnectionReadersDeliverF(&pConn->Hdr);
      return status;
    }
  }
  return STATUS_SUCCESS;
}

// Called with one hold of the reader, which it passes to the transfer it sends or releases.
NTSTATUS L2capRepeatReaderSubmitF(PTARQ_DEVICE_CNTXT pDevCtx, PREPEAT_READER pReader) {
  PCONNECTION_HEADER pHdr = pReader->pConnection;
  PL2CAP_CONNECTION pConn = CONTAINING_RECORD(pHdr, L2CAP_CONNECTION, Hdr);
  struct _BRB_L2CA_ACL_TRANSFER* pBrb = &pReader->TransferBrb.BrbL2caAclTransfer;
  WDF_REQUEST_REUSE_PARAMS reuseParams;
  size_t bufferSize;
  PVOID pBuffer;
  NTSTATUS status;

  pDevCtx->ProfileDrvInterface.BthReuseBrb(&pReader->TransferBrb, BRB_L2CA_ACL_TRANSFER);
  WDF_REQUEST_REUSE_PARAMS_INIT(&reuseParams, WDF_REQUEST_REUSE_NO_FLAGS, STATUS_UNSUCCESSFUL);
  WdfRequestReuse(pReader->Request, &reuseParams);

  if (ReadNoFence(&pReader->Stopping) > 0) {
    TarqPrint("L2capRepeatReaderSubmitF failed, for Stopping > 0");
    ConnectionReaderReleaseF(pReader);
    return STATUS_SUCCESS;
  }
  if (ConnectionStateGetF(pHdr) != ConnectionStateConnected) {
    TarqPrint("L2capRepeatReaderSubmitF failed, for ConnectionStateIs NOT Connected");
    status = STATUS_CONNECTION_DISCONNECTED;
    goto Failed;
  }
  pBrb->BufferMDL = NULL;
  pBuffer = WdfMemoryGetBuffer(pReader->Buffer, &bufferSize);
  if (bufferSize > 0xFFFFFFFF) {
    TarqPrint("L2capRepeatReaderSubmitF failed, for bufferSize>-1");
    status = STATUS_BUFFER_OVERFLOW;
    goto Failed;
  }
  pBrb->Buffer = pBuffer;
  pBrb->BufferSize = (ULONG)bufferSize;
  pBrb->BtAddress = pHdr->RemoteAddress;
  pBrb->ChannelHandle = pConn->ChannelHandle;
  pBrb->TransferFlags = ACL_TRANSFER_DIRECTION_IN | ACL_SHORT_TRANSFER_OK;
  return ConnectionReaderSendF(pDevCtx, pReader);

Failed:
  pHdr->pfnReaderFailureHandler(pDevCtx, pHdr);
  ConnectionReaderReleaseF(pReader);
  return status;
}

VOID L2capRepeatReaderCompletionF(WDFREQUEST Request, WDFIOTARGET Target, PWDF_REQUEST_COMPLETION_PARAMS Params,
                                  WDFCONTEXT Context) {
  PREPEAT_READER pReader = (PREPEAT_READER)Context;
  struct _BRB_L2CA_ACL_TRANSFER* pBrb = &pReader->TransferBrb.BrbL2caAclTransfer;
  UNREFERENCED_PARAMETER(Request);
  UNREFERENCED_PARAMETER(Target);
  ConnectionReaderCompletedF(pReader, Params->IoStatus.Status, pBrb->Buffer, pBrb->BufferSize);
}

VOID L2capRepeatReaderDpcF(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2) {
  UNREFERENCED_PARAMETER(Dpc);
  UNREFERENCED_PARAMETER(SystemArgument2);
  L2capRepeatReaderSubmitF((PTARQ_DEVICE_CNTXT)DeferredContext, (PREPEAT_READER)SystemArgument1);
}

VOID L2capStopContinuousReadF(PL2CAP_CONNECTION pConn) { ConnectionStopReadersF(&pConn->Hdr); }

VOID L2capIndicateData2AppF(PTARQ_DEVICE_CNTXT pDevCtx, PCONNECTION_HEADER pConnection, PVOID pBuffer, ULONG ulLength) {
  PL2CAP_CHANNEL_KEY pConn =
      (PL2CAP_CHANNEL_KEY)ExAllocatePoolWithTag(NonPagedPool, sizeof(L2CAP_CHANNEL_KEY), TAG_PARKED);
  if (pConn == NULL) {
    TarqPrint("failed, for Allocating pConn failed");
    return;
  }
  RtlZeroMemory(pConn, sizeof(L2CAP_CHANNEL_KEY));
  L2capConnectionKeyWriteF(pConn, CONTAINING_RECORD(pConnection, L2CAP_CONNECTION, Hdr));
  Deliver2AppF(pDevCtx, UPSTREAM_L2CAP_DATA, pConn, sizeof(L2CAP_CHANNEL_KEY), pBuffer, ulLength);
  ExFreePoolWithTag(pConn, TAG_PARKED);
}

VOID L2capReaderFailureF(PTARQ_DEVICE_CNTXT pDevCtx, PCONNECTION_HEADER pConnection) {
  UNREFERENCED_PARAMETER(pDevCtx);
  ConnectionTakeAndCloseF(pConnection);
}
