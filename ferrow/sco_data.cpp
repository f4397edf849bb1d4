// The SCO data path: the application's writes, forwarded with a transfer BRB that points into its
// own buffer, and the incoming transfer and data records of the link's two repeat readers (the
// readers themselves are the connection's).
#include "ferrow.h"

// Each write carries its own BRB in the request's context, so writes may overlap.
NTSTATUS ScoWriteChannelF(PTARQ_DEVICE_CNTXT pDevCtx, WDFREQUEST Request, PSCO_WRITE_HEADER pRecord) {
  return ConnectionWriteF(&pDevCtx->ScoConnections, ScoConnectionKeyMatchF, &pRecord->Key,
                          pRecord->Key.ChannelHandle, Request,
                          (PUCHAR)pRecord + SCO_WRITE_HEADER_LEN, pRecord->bufLength, ScoWriteCompletionF,
                          "ScoWriteChannelF");
}

// A write that failed or was cancelled sent nothing the application can count on: 0 bytes.
VOID ScoWriteCompletionF(WDFREQUEST Request, WDFIOTARGET Target, PWDF_REQUEST_COMPLETION_PARAMS Params,
                         WDFCONTEXT Context) {
  PREQUEST_CONTEXT pCtx = GetRequestContext(Request);
  NTSTATUS status = Params->IoStatus.Status;
  ULONG_PTR information = 0;
  UNREFERENCED_PARAMETER(Target);

  if (NT_SUCCESS(status)) information = pCtx->Brb.BrbScoTransfer.BufferSize;
  else if (status != STATUS_CANCELLED) TarqPrint("ScoWriteCompletionF ----Unsuccessful XXXXXXXXX");
  ConnectionWriteCompleteF((PTARQ_DEVICE_CNTXT)Context, pCtx, status, information);
}

VOID ScoFillTransferF(PCONNECTION_HEADER pHdr, PBRB pBrb, PVOID pBuffer, ULONG ulSize, BOOLEAN bIncoming) {
  struct _BRB_SCO_TRANSFER* pTransfer = &pBrb->BrbScoTransfer;
  pTransfer->BufferMDL = NULL;
  pTransfer->Buffer = pBuffer;
  pTransfer->BufferSize = ulSize;
  pTransfer->BtAddress = pHdr->RemoteAddress;
  pTransfer->ChannelHandle = CONTAINING_RECORD(pHdr, SCO_CONNECTION, Hdr)->ChannelHandle;
  pTransfer->TransferFlags = bIncoming ? SCO_TRANSFER_DIRECTION_IN : SCO_TRANSFER_DIRECTION_OUT;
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
