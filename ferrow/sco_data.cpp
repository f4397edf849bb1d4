// The SCO data path: the application's writes, forwarded with a transfer BRB that points into its
// own buffer, and the incoming transfer and data records of the link's two repeat readers (the
// readers themselves are the connection's).
#include "ferrow.h"

// Each write carries its own BRB in the request's context, so writes may overlap.
NTSTATUS ScoWriteChannelF(PTARQ_DEVICE_CNTXT pDevCtx, WDFREQUEST Request, PSCO_WRITE_HEADER pRecord) {
  struct _BRB_SCO_TRANSFER* pBrb;
  PCONNECTION_HEADER pHdr;
  SCO_CHANNEL_HANDLE channelHandle;
  BTH_ADDR remoteAddress;
  ULONG ulState;

  // Held rather than read under the list lock, so that the connection lock is never taken inside it.
  pHdr = ConnectionListFindAndHoldF(&pDevCtx->ScoConnections, ScoConnectionKeyMatchF, &pRecord->Key);
  if (pHdr == NULL) {
    TarqPrint("ScoWriteChannelF failed, for connection NOT found");
    return STATUS_UNSUCCESSFUL;
  }
  ulState = ConnectionStateGetF(pHdr);
  channelHandle = CONTAINING_RECORD(pHdr, SCO_CONNECTION, Hdr)->ChannelHandle;
  remoteAddress = pHdr->RemoteAddress;
  ConnectionActivityReleaseF(pHdr);
  if (ulState != ConnectionStateConnected) {
    TarqPrint("ScoWriteChannelF failed, for ConnectionStateIs NOT Connected");
    return STATUS_CONNECTION_DISCONNECTED;
  }

  pDevCtx->ProfileDrvInterface.BthReuseBrb(GetRequestBrb(Request), BRB_SCO_TRANSFER);
  pBrb = &GetRequestBrb(Request)->BrbScoTransfer;
  pBrb->BtAddress = remoteAddress;
  pBrb->ChannelHandle = channelHandle;
  pBrb->TransferFlags = SCO_TRANSFER_DIRECTION_OUT;
  pBrb->Buffer = (PUCHAR)pRecord + SCO_WRITE_HEADER_LEN;
  pBrb->BufferSize = pRecord->bufLength;
  pBrb->BufferMDL = NULL;
  return BthSendBrbAsyncF(pDevCtx->IoTarget, Request, &pBrb->Hdr, sizeof(struct _BRB_SCO_TRANSFER),
                          ScoWriteCompletionF, pDevCtx);
}

// A write that failed or was cancelled sent nothing the application can count on: 0 bytes.
VOID ScoWriteCompletionF(WDFREQUEST Request, WDFIOTARGET Target, PWDF_REQUEST_COMPLETION_PARAMS Params,
                         WDFCONTEXT Context) {
  NTSTATUS status = Params->IoStatus.Status;
  ULONG_PTR information = 0;
  UNREFERENCED_PARAMETER(Target);
  UNREFERENCED_PARAMETER(Context);

  if (NT_SUCCESS(status)) information = GetRequestBrb(Request)->BrbScoTransfer.BufferSize;
  else if (status != STATUS_CANCELLED) TarqPrint("ScoWriteCompletionF ----Unsuccessful XXXXXXXXX");
  WdfRequestCompleteWithInformation(Request, status, information);
}

VOID ScoFillTransferF(PCONNECTION_HEADER pHdr, PBRB pBrb, PVOID pBuffer, ULONG ulSize) {
  struct _BRB_SCO_TRANSFER* pTransfer = &pBrb->BrbScoTransfer;
  pTransfer->BufferMDL = NULL;
  pTransfer->Buffer = pBuffer;
  pTransfer->BufferSize = ulSize;
  pTransfer->BtAddress = pHdr->RemoteAddress;
  pTransfer->ChannelHandle = CONTAINING_RECORD(pHdr, SCO_CONNECTION, Hdr)->ChannelHandle;
  pTransfer->TransferFlags = SCO_TRANSFER_DIRECTION_IN;
}

PVOID ScoTransferReceivedF(PBRB pBrb, PULONG pulReceived) {
  *pulReceived = pBrb->BrbScoTransfer.BufferSize;
  return pBrb->BrbScoTransfer.Buffer;
}

VOID ScoIndicateData2AppF(PTARQ_DEVICE_CNTXT pDevCtx, PCONNECTION_HEADER pConnection, PVOID pBuffer, ULONG ulLength) {
  PSCO_LINK_KEY pConn = (PSCO_LINK_KEY)ExAllocatePoolWithTag(NonPagedPool, sizeof(SCO_LINK_KEY), TAG_PARKED);
  if (pConn == NULL) {
    TarqPrint("failed, for Allocating pConn failed");
    return;
  }
  RtlZeroMemory(pConn, sizeof(SCO_LINK_KEY));
  ScoConnectionKeyWriteF(pConn, CONTAINING_RECORD(pConnection, SCO_CONNECTION, Hdr), TRUE);
  Deliver2AppF(pDevCtx, UPSTREAM_SCO_DATA, pConn, sizeof(SCO_LINK_KEY), pBuffer, ulLength);
  ExFreePoolWithTag(pConn, TAG_PARKED);
}

VOID ScoReaderFailureF(PTARQ_DEVICE_CNTXT pDevCtx, PCONNECTION_HEADER pConnection) {
  UNREFERENCED_PARAMETER(pDevCtx);
  ConnectionTakeAndCloseF(pConnection);
}
