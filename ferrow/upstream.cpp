// Upstream delivery: continuous reads, the saved-data list and Deliver2AppF.
//
// Ordering: both lists are decided on under one lock, ContiReadListLock, so an item is never
// saved while a read is parked and a new item never overtakes a saved one. A read is marked
// cancelable (with the variant that never calls the cancel routine itself) and unmarked while
// that lock is held; its cancel routine takes the same lock, so listing, marking and choosing a
// read for an item are each one step.
#include "ferrow.h"

#define UPSTREAM_LIMIT 100
#define UPSTREAM_MAX_LENGTH 0xFFFF

typedef struct _CONTI_READ_ENTRY {
  LIST_ENTRY Links;
  WDFREQUEST contiReadRequest;
  ULONG BufferLength;
  ULONG Reserved;
} CONTI_READ_ENTRY, *PCONTI_READ_ENTRY;

typedef struct _MORE_DATA_ITEM {
  LIST_ENTRY Links;
  USHORT usType;
  USHORT usLength;        // record + data
  USHORT usRecordLength;  // so a later, shorter read can cut the data part, never the record
  USHORT usReserved;
  UCHAR Content[1];
} MORE_DATA_ITEM, *PMORE_DATA_ITEM;

// Writes header, record and as much data as the read's BufferLength leaves room for. The read
// must hold at least the header and the record. Returns the information length.
static ULONG FillUpstreamItemF(PUCHAR pOut, ULONG ulBufferLength, USHORT usType, PVOID pRecord, ULONG ulRecordLength,
                               PVOID pData, ULONG ulDataLength) {
  ULONG room = ulBufferLength - sizeof(UPSTREAM_HEADER) - ulRecordLength;
  ULONG copied = room < ulDataLength ? room : ulDataLength;
  UPSTREAM_HEADER header;
  if (room <= ulDataLength) {
    TarqPrint("Irp Buffer Length %d, is not enough for Data %d bytes", ulBufferLength, ulDataLength);
  }
  header.Type = usType;
  header.Length = (USHORT)(ulRecordLength + copied);
  RtlCopyMemory(pOut, &header, sizeof(header));
  if (pRecord != NULL && ulRecordLength != 0) RtlCopyMemory(pOut + sizeof(header), pRecord, ulRecordLength);
  if (pData != NULL && copied != 0) RtlCopyMemory(pOut + sizeof(header) + ulRecordLength, pData, copied);
  return sizeof(header) + ulRecordLength + copied;
}

// Appends an item; the caller holds ContiReadListLock, so the limit of 100 holds exactly.
BOOLEAN Saved2MoreDataListF(USHORT usType, PVOID pRecord, ULONG ulRecordLength, PVOID pData, ULONG ulDataLength) {
  PMORE_DATA_ITEM pMorData;
  if (_gGlobalInfo->usMoreDataItemCnt >= UPSTREAM_LIMIT) {
    TarqPrint("Saved2MoreDataListF failed, for its data item is so enough, usMoreDataItemCnt --- %d",
              _gGlobalInfo->usMoreDataItemCnt);
    return FALSE;
  }
  pMorData = (PMORE_DATA_ITEM)ExAllocatePoolWithTag(
      NonPagedPool, FIELD_OFFSET(MORE_DATA_ITEM, Content) + ulRecordLength + ulDataLength, TAG_GLOBAL);
  if (pMorData == NULL) {
    TarqPrint("Saved2MoreDataListF, ExAllocatePoolWithTagF for pMorData failed");
    return FALSE;
  }
  pMorData->usType = usType;
  pMorData->usLength = (USHORT)(ulRecordLength + ulDataLength);
  pMorData->usRecordLength = (USHORT)ulRecordLength;
  pMorData->usReserved = 0;
  if (pRecord != NULL && ulRecordLength != 0) RtlCopyMemory(pMorData->Content, pRecord, ulRecordLength);
  if (pData != NULL && ulDataLength != 0) RtlCopyMemory(pMorData->Content + ulRecordLength, pData, ulDataLength);
  InsertTailList(&_gGlobalInfo->MoreDataList, &pMorData->Links);
  _gGlobalInfo->usMoreDataItemCnt++;
  return TRUE;
}

NTSTATUS ContinuedReadF(WDFREQUEST Request, PCONTI_READ_REQUEST pReadRequest) {
  PGLOBAL_INFO pGlobal = _gGlobalInfo;
  ULONG ulBufferLength = pReadRequest->BufferLength;
  PCONTI_READ_ENTRY myRequestEntry;
  PMORE_DATA_ITEM pMorData;
  PVOID pOut = NULL;
  ULONG info;
  NTSTATUS status;

  // Allocated before the lock; freed unused when a saved item answers the read at once.
  myRequestEntry = (PCONTI_READ_ENTRY)ExAllocatePoolWithTag(NonPagedPool, sizeof(CONTI_READ_ENTRY), TAG_PARKED);

  WdfSpinLockAcquire(pGlobal->ContiReadListLock);
  if (pGlobal->usMoreDataItemCnt > 0 && !IsListEmpty(&pGlobal->MoreDataList)) {
    TarqPrint("There are saved data, its count --- %d, so return the Request with the data directly",
              pGlobal->usMoreDataItemCnt);
    if (myRequestEntry != NULL) ExFreePoolWithTag(myRequestEntry, TAG_PARKED);
    status = WdfRequestRetrieveOutputBuffer(Request, ulBufferLength, &pOut, NULL);
    if (!NT_SUCCESS(status) || pOut == NULL) {
      TarqPrint("WdfRequestRetrieveOutputBufferF  %d failed", ulBufferLength);
      WdfSpinLockRelease(pGlobal->ContiReadListLock);
      WdfRequestCompleteWithInformation(Request, STATUS_INSUFFICIENT_RESOURCES, 0);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    pMorData = CONTAINING_RECORD(pGlobal->MoreDataList.Flink, MORE_DATA_ITEM, Links);
    if (ulBufferLength < sizeof(UPSTREAM_HEADER) + pMorData->usRecordLength) {
      // Too short for the record: the item stays first for a read that can hold it.
      WdfSpinLockRelease(pGlobal->ContiReadListLock);
      WdfRequestCompleteWithInformation(Request, STATUS_BUFFER_TOO_SMALL, 0);
      return STATUS_BUFFER_TOO_SMALL;
    }
    RemoveEntryList(&pMorData->Links);
    pGlobal->usMoreDataItemCnt--;
    WdfSpinLockRelease(pGlobal->ContiReadListLock);

    info = FillUpstreamItemF((PUCHAR)pOut, ulBufferLength, pMorData->usType, pMorData->Content,
                             pMorData->usRecordLength, pMorData->Content + pMorData->usRecordLength,
                             pMorData->usLength - pMorData->usRecordLength);
    ExFreePoolWithTag(pMorData, TAG_GLOBAL);
    WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, info);
    return STATUS_SUCCESS;
  }

  if (pGlobal->bContiReadListStopped) {
    WdfSpinLockRelease(pGlobal->ContiReadListLock);
    if (myRequestEntry != NULL) ExFreePoolWithTag(myRequestEntry, TAG_PARKED);
    WdfRequestCompleteWithInformation(Request, STATUS_CANCELLED, 0);
    return STATUS_CANCELLED;
  }
  if (myRequestEntry == NULL) {
    WdfSpinLockRelease(pGlobal->ContiReadListLock);
    TarqPrint("Failed, for Allocating myRequestEntry failed");
    WdfRequestCompleteWithInformation(Request, STATUS_INSUFFICIENT_RESOURCES, 0);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlZeroMemory(myRequestEntry, sizeof(CONTI_READ_ENTRY));
  myRequestEntry->contiReadRequest = Request;
  myRequestEntry->BufferLength = ulBufferLength;
  myRequestEntry->Reserved = pReadRequest->Reserved;
  InsertTailList(&pGlobal->ContiReadList, &myRequestEntry->Links);
  status = WdfRequestMarkCancelableEx(Request, ContinuedReadBufCancelF);
  if (!NT_SUCCESS(status)) {
    // Cancelled before it could be parked: nobody else can have seen the entry yet.
    RemoveEntryList(&myRequestEntry->Links);
    if (IsListEmpty(&pGlobal->ContiReadList)) KeSetEvent(&pGlobal->ContiReadEmptyEvent, 0, FALSE);
    WdfSpinLockRelease(pGlobal->ContiReadListLock);
    ExFreePoolWithTag(myRequestEntry, TAG_PARKED);
    WdfRequestCompleteWithInformation(Request, STATUS_CANCELLED, 0);
    return STATUS_CANCELLED;
  }
  WdfSpinLockRelease(pGlobal->ContiReadListLock);
  return STATUS_PENDING;
}

NTSTATUS Deliver2AppF(PTARQ_DEVICE_CNTXT pDevCtx, USHORT usType, PVOID pRecord, ULONG ulRecordLength, PVOID pData,
                      ULONG ulDataLength) {
  PGLOBAL_INFO pGlobal = _gGlobalInfo;
  PCONTI_READ_ENTRY myRequestEntry = NULL;
  WDFREQUEST request = NULL;
  ULONG ulBufferLength = 0;
  PVOID pOut = NULL;
  NTSTATUS status;
  UNREFERENCED_PARAMETER(pDevCtx);

  if (pRecord == NULL) ulRecordLength = 0;
  if (pData == NULL) ulDataLength = 0;
  // Length is 16 bits: the record always fits (the longest is 200 bytes); the data part is cut.
  if (ulRecordLength > UPSTREAM_MAX_LENGTH) return STATUS_INVALID_PARAMETER;
  if (ulDataLength > UPSTREAM_MAX_LENGTH - ulRecordLength) ulDataLength = UPSTREAM_MAX_LENGTH - ulRecordLength;

  WdfSpinLockAcquire(pGlobal->ContiReadListLock);
  if (pGlobal->usMoreDataItemCnt > 0 && !IsListEmpty(&pGlobal->MoreDataList)) {
    if (ReadNoFence(&pGlobal->lOpenHandleCnt) > 0) {
      TarqPrint("Earlier more data found,  its count --- %d, so this new data will be saved into its tail temporarily",
                pGlobal->usMoreDataItemCnt);
      Saved2MoreDataListF(usType, pRecord, ulRecordLength, pData, ulDataLength);
    }
    WdfSpinLockRelease(pGlobal->ContiReadListLock);
    return STATUS_SUCCESS;
  }
  while (!IsListEmpty(&pGlobal->ContiReadList)) {
    myRequestEntry = CONTAINING_RECORD(RemoveHeadList(&pGlobal->ContiReadList), CONTI_READ_ENTRY, Links);
    if (IsListEmpty(&pGlobal->ContiReadList)) KeSetEvent(&pGlobal->ContiReadEmptyEvent, 0, FALSE);
    request = myRequestEntry->contiReadRequest;
    ulBufferLength = myRequestEntry->BufferLength;
    ExFreePoolWithTag(myRequestEntry, TAG_PARKED);
    if (NT_SUCCESS(WdfRequestUnmarkCancelable(request))) break;
    // Its cancel routine completes it; the item goes to the next read instead of being lost.
    TarqPrint("myRequestEntry->contiReadRequest IS CANCELLED XXXX");
    request = NULL;
  }
  if (request == NULL) {
    if (ReadNoFence(&pGlobal->lOpenHandleCnt) > 0) {
      TarqPrint("No continued Read ListEntry available, and the Data will be saved temporarily");
      Saved2MoreDataListF(usType, pRecord, ulRecordLength, pData, ulDataLength);
    }
    WdfSpinLockRelease(pGlobal->ContiReadListLock);
    return STATUS_SUCCESS;
  }
  WdfSpinLockRelease(pGlobal->ContiReadListLock);

  status = WdfRequestRetrieveOutputBuffer(request, ulBufferLength, &pOut, NULL);
  if (!NT_SUCCESS(status) || pOut == NULL) {
    TarqPrint("WdfRequestRetrieveOutputBufferF  %d failed", ulBufferLength);
    WdfRequestCompleteWithInformation(request, NT_SUCCESS(status) ? STATUS_BUFFER_TOO_SMALL : status, 0);
    return status;
  }
  if (ulBufferLength < sizeof(UPSTREAM_HEADER) + ulRecordLength) {
    // A read that cannot hold the record is refused rather than overrun.
    WdfRequestCompleteWithInformation(request, STATUS_BUFFER_TOO_SMALL, 0);
    return STATUS_BUFFER_TOO_SMALL;
  }
  WdfRequestCompleteWithInformation(
      request, STATUS_SUCCESS,
      FillUpstreamItemF((PUCHAR)pOut, ulBufferLength, usType, pRecord, ulRecordLength, pData, ulDataLength));
  return STATUS_SUCCESS;
}

VOID MoreDataListFlushF() {
  PGLOBAL_INFO pGlobal = _gGlobalInfo;
  WdfSpinLockAcquire(pGlobal->ContiReadListLock);
  while (!IsListEmpty(&pGlobal->MoreDataList)) {
    ExFreePoolWithTag(CONTAINING_RECORD(RemoveHeadList(&pGlobal->MoreDataList), MORE_DATA_ITEM, Links), TAG_GLOBAL);
  }
  pGlobal->usMoreDataItemCnt = 0;
  WdfSpinLockRelease(pGlobal->ContiReadListLock);
}

// Takes the matching read's entry out of ContiReadList. With bUnmark the read is also unmarked
// under the lock, so its cancel routine cannot complete it in between.
PARKED_TAKE TakeContinuedReadF(PPARKED_MATCH pMatch, BOOLEAN bUnmark) {
  PGLOBAL_INFO pGlobal = _gGlobalInfo;
  PLIST_ENTRY entry;
  PARKED_TAKE found = PARKED_NOT_FOUND;
  WdfSpinLockAcquire(pGlobal->ContiReadListLock);
  for (entry = pGlobal->ContiReadList.Flink; entry != &pGlobal->ContiReadList; entry = entry->Flink) {
    PCONTI_READ_ENTRY myRequestEntry = CONTAINING_RECORD(entry, CONTI_READ_ENTRY, Links);
    if (ParkedMatchesF(pMatch, myRequestEntry->contiReadRequest)) {
      pMatch->Request = myRequestEntry->contiReadRequest;
      RemoveEntryList(entry);
      ExFreePoolWithTag(myRequestEntry, TAG_PARKED);
      found = ParkedTakenF(pMatch->Request, bUnmark);
      break;
    }
  }
  if (found && IsListEmpty(&pGlobal->ContiReadList)) KeSetEvent(&pGlobal->ContiReadEmptyEvent, 0, FALSE);
  WdfSpinLockRelease(pGlobal->ContiReadListLock);
  return found;
}

VOID ContinuedReadBufCancelF(WDFREQUEST Request) {
  PARKED_MATCH match = {Request, NULL};
  TakeContinuedReadF(&match, FALSE);
  WdfRequestCompleteWithInformation(Request, STATUS_CANCELLED, 0);
}
