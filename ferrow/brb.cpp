// BRB transport: synchronous and asynchronous submission to the stack, and the local address.
#include "ferrow.h"

// Operations that prepare RegistrationBrb or send on SyncRequest hold this across preparation,
// send and reading the results, so two of them never share the BRB or the request.
VOID SyncSubmitAcquireF(PTARQ_DEVICE_CNTXT pDevCtx) {
  KeWaitForSingleObject(&pDevCtx->SyncSubmitLock, Executive, KernelMode, FALSE, NULL);
}

VOID SyncSubmitReleaseF(PTARQ_DEVICE_CNTXT pDevCtx) { KeSetEvent(&pDevCtx->SyncSubmitLock, 0, FALSE); }

NTSTATUS BthSendBrbSynchronouslyF(WDFIOTARGET IoTarget, WDFREQUEST Request, PBRB_HEADER pBrb, ULONG BrbSize) {
  WDF_REQUEST_REUSE_PARAMS reuseParams;
  WDF_MEMORY_DESCRIPTOR brbDescriptor;
  NTSTATUS status;

  WDF_REQUEST_REUSE_PARAMS_INIT(&reuseParams, WDF_REQUEST_REUSE_NO_FLAGS, STATUS_NOT_SUPPORTED);
  status = WdfRequestReuse(Request, &reuseParams);
  if (!NT_SUCCESS(status)) {
    // A withdrawal at removal has no later chance: rather than give up, let the framework
    // supply a request of its own for this one send.
    TarqPrint("BthSendBrbSynchronouslyF sends without its request, for WdfRequestReuseF failed");
    Request = WDF_NO_HANDLE;
  }
  WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&brbDescriptor, pBrb, BrbSize);
  return WdfIoTargetSendInternalIoctlOthersSynchronously(IoTarget, Request, IOCTL_INTERNAL_BTH_SUBMIT_BRB,
                                                         &brbDescriptor, NULL, NULL, NULL, NULL);
}

// BrbMemory: a memory object over the BRB that the caller keeps for its request's every send
// (nothing to allocate, so a close cannot fail for want of memory); WDF_NO_HANDLE to wrap the
// BRB for this send only.
NTSTATUS BthSendBrbAsyncF(WDFIOTARGET IoTarget, WDFREQUEST Request, WDFMEMORY BrbMemory, PBRB_HEADER pBrb,
                          size_t BrbSize, PFN_WDF_REQUEST_COMPLETION_ROUTINE ComplRoutine, WDFCONTEXT Context) {
  WDFMEMORY memory = BrbMemory;
  NTSTATUS status;

  if (memory == WDF_NO_HANDLE) {
    status = WdfMemoryCreatePreallocated(WDF_NO_OBJECT_ATTRIBUTES, pBrb, BrbSize, &memory);
    if (!NT_SUCCESS(status)) {
      TarqPrint("BthSendBrbAsyncF Failed, for WdfMemoryCreatePreallocatedF failed");
      return status;
    }
  }
  status = WdfIoTargetFormatRequestForInternalIoctlOthers(IoTarget, Request, IOCTL_INTERNAL_BTH_SUBMIT_BRB, memory,
                                                          NULL, NULL, NULL, NULL, NULL);
  if (!NT_SUCCESS(status)) {
    TarqPrint("BthSendBrbAsyncF Failed, for WdfIoTargetFormatRequestForInternalIoctlOthersF failed");
    if (BrbMemory == WDF_NO_HANDLE) WdfObjectDelete(memory);
    return status;
  }
  WdfRequestSetCompletionRoutine(Request, ComplRoutine, Context);
  if (!WdfRequestSend(Request, IoTarget, WDF_NO_SEND_OPTIONS)) {
    status = WdfRequestGetStatus(Request);
    TarqPrint("BthSendBrbAsyncF Failed, for WdfRequestSendF failed");
  }
  // The sent request holds its own reference on the memory object.
  if (BrbMemory == WDF_NO_HANDLE) WdfObjectDelete(memory);
  return status;
}

NTSTATUS RetrieveLocalBthAddressF(PTARQ_DEVICE_CNTXT pDevCtx) {
  struct _BRB_GET_LOCAL_BD_ADDR* pBrb;
  NTSTATUS status;

  pBrb = (struct _BRB_GET_LOCAL_BD_ADDR*)pDevCtx->ProfileDrvInterface.BthAllocateBrb(BRB_HCI_GET_LOCAL_BD_ADDR,
                                                                                      TAG_WHAT);
  if (pBrb == NULL) {
    TarqPrint("Failed to allocate brb BRB_HCI_GET_LOCAL_BD_ADDR");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  SyncSubmitAcquireF(pDevCtx);
  status = BthSendBrbSynchronouslyF(pDevCtx->IoTarget, pDevCtx->SyncRequest, &pBrb->Hdr,
                                    sizeof(struct _BRB_GET_LOCAL_BD_ADDR));
  SyncSubmitReleaseF(pDevCtx);
  if (!NT_SUCCESS(status)) {
    TarqPrint("BthSendBrbSynchronouslyF failed");
  } else {
    pDevCtx->LocalBthAddr = pBrb->BtAddress;
  }
  pDevCtx->ProfileDrvInterface.BthFreeBrb((PBRB)pBrb);
  return status;
}
