// The L2CAP data path: the application's writes, forwarded with a transfer BRB that points into
// its own buffer, and the two repeat readers that keep incoming transfers pending on a channel.
#include "ferrow.h"

// Each write carries its own BRB in the request's context, so writes on one device (on the same
// channel or on others) may be in flight together without sharing a BRB; none is refused or
// queued by the driver.
NTSTATUS L2capWriteReadChannelF(PTARQ_DEVICE_CNTXT pDevCtx, WDFREQUEST Request, PL2CAP_WRITEREAD_HEADER pRecord) {
  return ConnectionWriteF(&pDevCtx->L2capConnections, L2capConnectionKeyMatchF, &pRecord->Key,
                          pRecord->Key.ChannelHandle, Request,
                          (PUCHAR)pRecord + L2CAP_WRITEREAD_HEAD_LEN, pRecord->bufLength, L2capReadWriteCompletionF,
                          "L2capWriteReadChannelF");
}

VOID L2capReadWriteCompletionF(WDFREQUEST Request, WDFIOTARGET Target, PWDF_REQUEST_COMPLETION_PARAMS Params,
                               WDFCONTEXT Context) {
  PREQUEST_CONTEXT pCtx = GetRequestContext(Request);
  NTSTATUS status = Params->IoStatus.Status;
  ULONG_PTR information = 0;
  UNREFERENCED_PARAMETER(Target);

  // A transfer that failed or was cancelled still holds the length it was asked to send.
  if (NT_SUCCESS(status)) information = pCtx->Brb.BrbL2caAclTransfer.BufferSize;
  else if (status == STATUS_CANCELLED) TarqPrint("L2capReadWriteCompletionF ----STATUS_CANCELLED");
  else TarqPrint("L2capReadWriteCompletionF ----Unsuccessful XXXXXXXXX");
  ConnectionWriteCompleteF((PTARQ_DEVICE_CNTXT)Context, pCtx, status, information);
}

// ---------------------------------------------------------------------------------------------
// Repeat readers

// The L2CAP transfer of a write or of a repeat reader; the readers themselves are the connection's.
VOID L2capFillTransferF(PCONNECTION_HEADER pHdr, PBRB pBrb, PVOID pBuffer, ULONG ulSize, BOOLEAN bIncoming) {
  struct _BRB_L2CA_ACL_TRANSFER* pTransfer = &pBrb->BrbL2caAclTransfer;
  pTransfer->BufferMDL = NULL;
  pTransfer->Buffer = pBuffer;
  pTransfer->BufferSize = ulSize;
  pTransfer->BtAddress = pHdr->RemoteAddress;
  // The key's copy of ChannelHandle, set with it by the open's take: it sits at the head of the
  // connection, which the write's lookup has just read.
  pTransfer->ChannelHandle = (L2CAP_CHANNEL_HANDLE)(ULONG_PTR)pHdr->KeyHandle;
  pTransfer->TransferFlags = bIncoming ? ACL_TRANSFER_DIRECTION_IN | ACL_SHORT_TRANSFER_OK : ACL_TRANSFER_DIRECTION_OUT;
}

PVOID L2capTransferReceivedF(PBRB pBrb, PULONG pulReceived) {
  *pulReceived = pBrb->BrbL2caAclTransfer.BufferSize;
  return pBrb->BrbL2caAclTransfer.Buffer;
}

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
