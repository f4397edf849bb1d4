// What every connection object shares, whatever its link type: the state under its own lock, list
// membership, the rules by which an open and a close meet, the open, close and disconnect paths
// that call the link type's table, the repeat readers' bookkeeping and the cleanup that waits
// until nothing of the connection is left at the stack.
#include "ferrow.h"

NTSTATUS ConnectionListInitializeF(PCONNECTION_LIST pList, WDFDEVICE Device) {
  WDF_OBJECT_ATTRIBUTES attributes;
  ULONG i;
  InitializeListHead(&pList->List);
  for (i = 0; i < CONNECTION_KEY_BUCKETS; i++) InitializeListHead(&pList->KeyBuckets[i]);
  InitializeListHead(&pList->AbandonedList);
  pList->lConnectionCnt = 0;
  pList->bStopWaiting = FALSE;
  pList->lClosesWaitedFor = 0;
  KeInitializeEvent(&pList->ClosesDoneEvent, NotificationEvent, TRUE);
  KeInitializeEvent(&pList->AllGoneEvent, NotificationEvent, TRUE);
  WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
  attributes.ParentObject = Device;
  return WdfSpinLockCreate(&attributes, &pList->ListLock);
}

// Creates a connection object in state Initialized, counted in its list until it is deleted.
static NTSTATUS ConnectionObjectCreateF(PTARQ_DEVICE_CNTXT pDevCtx, const CONNECTION_OPS* pOps, WDFOBJECT Parent,
                                        PCONNECTION_HEADER* ppHdr) {
  PCONNECTION_LIST pList = (PCONNECTION_LIST)((PUCHAR)pDevCtx + pOps->ListOffset);
  WDF_OBJECT_ATTRIBUTES attributes;
  WDFOBJECT connectionObject;
  PCONNECTION_HEADER pHdr;
  NTSTATUS status;

  WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
  attributes.ContextTypeInfo = pOps->pContextType;
  attributes.ParentObject = Parent;
  attributes.EvtCleanupCallback = pOps->pfnCleanup;
  attributes.ExecutionLevel = WdfExecutionLevelPassive;
  attributes.SynchronizationScope = WdfSynchronizationScopeInheritFromParent;
  status = WdfObjectCreate(&attributes, &connectionObject);
  if (!NT_SUCCESS(status)) {
    TarqPrint("%s Failed, for WdfObjectCreateF failed", pOps->pCreatorName);
    return status;
  }
  pHdr = (PCONNECTION_HEADER)WdfObjectGetTypedContextWorker(connectionObject, pOps->pContextType);
  pHdr->State = 0;
  pHdr->pDevCtx = pDevCtx;
  pHdr->pOps = pOps;
  pHdr->pList = pList;
  pHdr->ConnectionObject = connectionObject;
  InitializeListHead(&pHdr->Links);
  InitializeListHead(&pHdr->KeyLinks);
  pHdr->KeyHandle = 0;
  pHdr->ListedOn = ConnectionListedNowhere;
  // Everything the cleanup waits on is ready before anything can fail: a creation that fails
  // deletes the object, and its cleanup runs.
  KeInitializeEvent(&pHdr->CloseDoneEvent, NotificationEvent, TRUE);
  pHdr->lActivity = 1;  // its life

  WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
  attributes.ParentObject = connectionObject;
  status = WdfSpinLockCreate(&attributes, &pHdr->ConnectionLock);
  if (!NT_SUCCESS(status)) {
    TarqPrint("%s Failed, for WdfSpinLockCreateF failed", pOps->pCreatorName);
  } else {
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = connectionObject;
    status = WdfRequestCreate(&attributes, pDevCtx->IoTarget, &pHdr->ConnectRequest);
    if (!NT_SUCCESS(status)) TarqPrint("%s Failed, for WdfRequestCreateF failed", pOps->pCreatorName);
  }
  if (NT_SUCCESS(status)) {
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = pHdr->ConnectRequest;
    status = WdfMemoryCreatePreallocated(&attributes, &pHdr->ConnectBrb, sizeof(pHdr->ConnectBrb),
                                         &pHdr->ConnectBrbMemory);
    if (!NT_SUCCESS(status)) TarqPrint("%s Failed, for WdfMemoryCreatePreallocatedF failed", pOps->pCreatorName);
  }
  if (!NT_SUCCESS(status)) {
    pHdr->ConnectRequest = NULL;
    WdfObjectDelete(connectionObject);
    return status;
  }
  pHdr->State = ConnectionStateInitialized;

  WdfSpinLockAcquire(pList->ListLock);
  if (++pList->lConnectionCnt == 1) KeClearEvent(&pList->AllGoneEvent);
  WdfSpinLockRelease(pList->ListLock);
  *ppHdr = pHdr;
  return STATUS_SUCCESS;
}

ULONG ConnectionStateGetF(PCONNECTION_HEADER pHdr) {
  ULONG ulState;
  WdfSpinLockAcquire(pHdr->ConnectionLock);
  ulState = pHdr->State;
  WdfSpinLockRelease(pHdr->ConnectionLock);
  return ulState;
}

VOID ConnectionStateSetF(PCONNECTION_HEADER pHdr, ULONG ulState) {
  WdfSpinLockAcquire(pHdr->ConnectionLock);
  pHdr->State = ulState;
  WdfSpinLockRelease(pHdr->ConnectionLock);
}

// Taken only by someone who already holds the connection (or holds its list lock while it is
// listed), so the count never rises from zero.
static VOID ConnectionActivityHoldF(PCONNECTION_HEADER pHdr) { InterlockedIncrement(&pHdr->lActivity); }

// The connection's close has ended: it is about to go, or it waits for the stack after a failed
// close. A close-all that waits for the closes it started counts it out, once.
static VOID ConnectionEndedF(PCONNECTION_HEADER pHdr) {
  PCONNECTION_LIST pList = pHdr->pList;
  WdfSpinLockAcquire(pList->ListLock);
  if (pHdr->bCloseAllWaits) {
    pHdr->bCloseAllWaits = FALSE;
    if (--pList->lClosesWaitedFor == 0) KeSetEvent(&pList->ClosesDoneEvent, 0, FALSE);
  }
  WdfSpinLockRelease(pList->ListLock);
}

VOID ConnectionActivityReleaseF(PCONNECTION_HEADER pHdr) {
  if (InterlockedDecrement(&pHdr->lActivity) == 0) {
    WDFOBJECT connectionObject = pHdr->ConnectionObject;
    PCONNECTION_LIST pList = pHdr->pList;
    ConnectionEndedF(pHdr);
    WdfObjectDelete(connectionObject);
    // Counted down only once deleted, so that the device cannot go first and delete it again.
    WdfSpinLockAcquire(pList->ListLock);
    if (--pList->lConnectionCnt == 0) KeSetEvent(&pList->AllGoneEvent, 0, FALSE);
    WdfSpinLockRelease(pList->ListLock);
  }
}

// The connection has nothing more to do: its open failed, or its close is over.
static VOID ConnectionFinishF(PCONNECTION_HEADER pHdr) { ConnectionActivityReleaseF(pHdr); }

// ---------------------------------------------------------------------------------------------
// The list

// Channel handles are the stack's, pointers or small numbers: their bits are mixed before a
// bucket is picked.
static PLIST_ENTRY ConnectionKeyBucketF(PCONNECTION_LIST pList, ULONGLONG ullKeyHandle) {
  return &pList->KeyBuckets[(ullKeyHandle * 0x9E3779B97F4A7C15ULL) >> (64 - CONNECTION_KEY_BUCKET_BITS)];
}

static VOID ConnectionListAppendF(PCONNECTION_HEADER pHdr) {
  PCONNECTION_LIST pList = pHdr->pList;
  WdfSpinLockAcquire(pList->ListLock);
  InsertTailList(&pList->List, &pHdr->Links);
  InsertTailList(ConnectionKeyBucketF(pList, pHdr->KeyHandle), &pHdr->KeyLinks);
  pHdr->ListedOn = ConnectionListedOnList;
  WdfSpinLockRelease(pList->ListLock);
}

// The caller holds ListLock. Unlinks the connection when it is where asked (the list or the
// abandoned list).
static BOOLEAN ConnectionUnlinkF(PCONNECTION_HEADER pHdr, CONNECTION_LISTED_ON where) {
  if (pHdr->ListedOn != where) return FALSE;
  RemoveEntryList(&pHdr->Links);
  InitializeListHead(&pHdr->Links);
  if (where == ConnectionListedOnList) {
    RemoveEntryList(&pHdr->KeyLinks);
    InitializeListHead(&pHdr->KeyLinks);
  }
  pHdr->ListedOn = ConnectionListedNowhere;
  return TRUE;
}

// The caller holds ListLock and has just changed what the connection's key carries: a listed
// connection moves to the bucket of its new handle, so that lookups by that key find it.
VOID ConnectionListRekeyF(PCONNECTION_HEADER pHdr, ULONGLONG ullKeyHandle) {
  pHdr->KeyHandle = ullKeyHandle;
  if (pHdr->ListedOn != ConnectionListedOnList) return;
  RemoveEntryList(&pHdr->KeyLinks);
  InsertTailList(ConnectionKeyBucketF(pHdr->pList, ullKeyHandle), &pHdr->KeyLinks);
}

// Whoever gets TRUE here owns the close of the connection, and holds it until it releases its
// hold (ConnectionActivityReleaseF, or the wait of a close-all).
BOOLEAN ConnectionListRemoveF(PCONNECTION_HEADER pHdr) {
  PCONNECTION_LIST pList = pHdr->pList;
  BOOLEAN bFound;
  WdfSpinLockAcquire(pList->ListLock);
  bFound = ConnectionUnlinkF(pHdr, ConnectionListedOnList);
  if (bFound) ConnectionActivityHoldF(pHdr);
  WdfSpinLockRelease(pList->ListLock);
  return bFound;
}

// bWaited: a close-all that waits counts the connection's close as one it waits for.
static PCONNECTION_HEADER ConnectionListTakeFirstF(PCONNECTION_LIST pList, BOOLEAN bWaited) {
  PCONNECTION_HEADER pHdr = NULL;
  WdfSpinLockAcquire(pList->ListLock);
  if (!IsListEmpty(&pList->List)) {
    pHdr = CONTAINING_RECORD(pList->List.Flink, CONNECTION_HEADER, Links);
    ConnectionUnlinkF(pHdr, ConnectionListedOnList);
    ConnectionActivityHoldF(pHdr);
    if (bWaited && !pHdr->bCloseAllWaits) {
      pHdr->bCloseAllWaits = TRUE;
      if (pList->lClosesWaitedFor++ == 0) KeClearEvent(&pList->ClosesDoneEvent);
    }
  }
  WdfSpinLockRelease(pList->ListLock);
  return pHdr;
}

// The first connection listed that matches the key, held for the caller; unlinked too when asked.
// Only the bucket of the key's channel handle can hold a match, in the order of the list.
static PCONNECTION_HEADER ConnectionListFindF(PCONNECTION_LIST pList, CONNECTION_KEY_MATCH* pfnMatch, PVOID pKey,
                                              ULONGLONG ullKeyHandle, BOOLEAN bUnlink) {
  PCONNECTION_HEADER pFound = NULL;
  PLIST_ENTRY pBucket = ConnectionKeyBucketF(pList, ullKeyHandle);
  PLIST_ENTRY entry;
  WdfSpinLockAcquire(pList->ListLock);
  for (entry = pBucket->Flink; entry != pBucket; entry = entry->Flink) {
    PCONNECTION_HEADER pHdr = CONTAINING_RECORD(entry, CONNECTION_HEADER, KeyLinks);
    if (pHdr->KeyHandle == ullKeyHandle && pfnMatch(pHdr, pKey)) {
      if (bUnlink) ConnectionUnlinkF(pHdr, ConnectionListedOnList);
      ConnectionActivityHoldF(pHdr);
      pFound = pHdr;
      break;
    }
  }
  WdfSpinLockRelease(pList->ListLock);
  return pFound;
}

PCONNECTION_HEADER ConnectionListFindAndRemoveF(PCONNECTION_LIST pList, CONNECTION_KEY_MATCH* pfnMatch, PVOID pKey,
                                                ULONGLONG ullKeyHandle) {
  return ConnectionListFindF(pList, pfnMatch, pKey, ullKeyHandle, TRUE);
}

// Left listed: the caller reads it without holding the list lock and then releases it.
PCONNECTION_HEADER ConnectionListFindAndHoldF(PCONNECTION_LIST pList, CONNECTION_KEY_MATCH* pfnMatch, PVOID pKey,
                                              ULONGLONG ullKeyHandle) {
  return ConnectionListFindF(pList, pfnMatch, pKey, ullKeyHandle, FALSE);
}

// ---------------------------------------------------------------------------------------------
// How an open and a close meet

// A close is asked. The close-done event is cleared under the lock, together with the state, so
// that a close the open completion sends on the caller's behalf can never set it first.
static CONNECTION_CLOSE_ACTION ConnectionCloseAskF(PCONNECTION_HEADER pHdr) {
  CONNECTION_CLOSE_ACTION action = ConnectionCloseNone;
  WdfSpinLockAcquire(pHdr->ConnectionLock);
  if (pHdr->State == ConnectionStateConnecting ||
      (pHdr->State == ConnectionStateConnected && pHdr->bOpenCompleting)) {
    action = ConnectionCloseDeferred;
  } else if (pHdr->State == ConnectionStateConnected) {
    action = ConnectionCloseSendNow;
  }
  if (action != ConnectionCloseNone) {
    pHdr->State = ConnectionStateDisconnecting;
    KeClearEvent(&pHdr->CloseDoneEvent);
  }
  WdfSpinLockRelease(pHdr->ConnectionLock);
  return action;
}

// The open succeeded. TRUE: a close was asked while it was in flight, and the caller sends it now
// (the state stays Disconnecting). FALSE: the connection is Connected and the open completion
// goes on using the BRB and request until ConnectionOpenDoneF.
static BOOLEAN ConnectionOpenSucceededF(PCONNECTION_HEADER pHdr) {
  BOOLEAN bCloseAsked;
  WdfSpinLockAcquire(pHdr->ConnectionLock);
  bCloseAsked = pHdr->State == ConnectionStateDisconnecting;
  if (!bCloseAsked) {
    pHdr->State = ConnectionStateConnected;
    pHdr->bOpenCompleting = TRUE;
  }
  WdfSpinLockRelease(pHdr->ConnectionLock);
  return bCloseAsked;
}

// The open completion no longer uses the BRB and request. TRUE: a close was asked meanwhile and
// deferred; the caller sends it now.
static BOOLEAN ConnectionOpenDoneF(PCONNECTION_HEADER pHdr) {
  BOOLEAN bCloseDeferred;
  WdfSpinLockAcquire(pHdr->ConnectionLock);
  pHdr->bOpenCompleting = FALSE;
  bCloseDeferred = pHdr->State == ConnectionStateDisconnecting;
  WdfSpinLockRelease(pHdr->ConnectionLock);
  return bCloseDeferred;
}

// The open failed: no channel, so a close that was asked is done too.
static VOID ConnectionOpenFailedF(PCONNECTION_HEADER pHdr) {
  BOOLEAN bCloseAsked;
  WdfSpinLockAcquire(pHdr->ConnectionLock);
  bCloseAsked = pHdr->State == ConnectionStateDisconnecting;
  pHdr->State = ConnectionStateConnectFailed;
  WdfSpinLockRelease(pHdr->ConnectionLock);
  if (bCloseAsked) KeSetEvent(&pHdr->CloseDoneEvent, 0, FALSE);
}

// ---------------------------------------------------------------------------------------------
// Open, close and disconnect, through the link type's table

// The first half of an open or response: a connection of the link type, child of the device,
// Connecting, with its role and read buffer size, and its BRB made ready as the open's type for
// the link type to fill.
NTSTATUS ConnectionOpenPrepareF(PTARQ_DEVICE_CNTXT pDevCtx, const CONNECTION_OPS* pOps, ULONG ulRole,
                                ULONG ulReadBufferSize, USHORT usBrbType, PCSTR pCaller, PCONNECTION_HEADER* ppHdr) {
  PCONNECTION_HEADER pHdr;
  NTSTATUS status = ConnectionObjectCreateF(pDevCtx, pOps, pDevCtx->Device, &pHdr);
  if (!NT_SUCCESS(status)) {
    TarqPrint("%s failed, for %s failed", pCaller, pOps->pCreatorName);
    return status;
  }
  ConnectionStateSetF(pHdr, ConnectionStateConnecting);
  pHdr->Role = ulRole;
  // The application's size is the room of each reader's buffer in non-paged pool. No packet of a
  // link is longer than CONNECTION_READ_BUFFER_MAX: more would only tie up pool.
  pHdr->ReadBufferSize = ulReadBufferSize < CONNECTION_READ_BUFFER_MAX ? ulReadBufferSize : CONNECTION_READ_BUFFER_MAX;
  pDevCtx->ProfileDrvInterface.BthReuseBrb(&pHdr->ConnectBrb, (BRB_TYPE)usBrbType);
  *ppHdr = pHdr;
  return STATUS_SUCCESS;
}

// The second half: the BRB the link type has filled is sent and the connection listed.
// When it cannot be sent the connection is taken back and deleted, and no state record goes up.
NTSTATUS ConnectionOpenSendF(PCONNECTION_HEADER pHdr, PCSTR pCaller) {
  const CONNECTION_OPS* pOps = pHdr->pOps;
  PTARQ_DEVICE_CNTXT pDevCtx = pHdr->pDevCtx;
  WDF_REQUEST_REUSE_PARAMS reuseParams;
  NTSTATUS status;

  ConnectionListAppendF(pHdr);
  WDF_REQUEST_REUSE_PARAMS_INIT(&reuseParams, WDF_REQUEST_REUSE_NO_FLAGS, STATUS_NOT_SUPPORTED);
  WdfRequestReuse(pHdr->ConnectRequest, &reuseParams);
  pHdr->ConnectBrb.BrbHeader.ClientContext[0] = pHdr->ConnectionObject;
  status = BthSendBrbAsyncF(pDevCtx->IoTarget, pHdr->ConnectRequest, pHdr->ConnectBrbMemory,
                            &pHdr->ConnectBrb.BrbHeader, pOps->OpenBrbSize, pOps->pfnOpenCompletion,
                            &pHdr->ConnectBrb);
  if (NT_SUCCESS(status)) return status;

  TarqPrint("%s failed, for BthSendBrbAsyncF failed", pCaller);
  // A close-all may have taken it meanwhile; its close waits on this open, which is now over.
  ConnectionOpenFailedF(pHdr);
  if (ConnectionListRemoveF(pHdr)) ConnectionActivityReleaseF(pHdr);
  ConnectionFinishF(pHdr);
  return status;
}

static VOID ConnectionCloseEndedF(PCONNECTION_HEADER pHdr, BOOLEAN bClosed);

// Sends the close on the connection's BRB and request, which nothing else uses by now.
static VOID ConnectionCloseSendF(PCONNECTION_HEADER pHdr) {
  const CONNECTION_OPS* pOps = pHdr->pOps;
  PTARQ_DEVICE_CNTXT pDevCtx = pHdr->pDevCtx;
  WDF_REQUEST_REUSE_PARAMS reuseParams;
  NTSTATUS status;

  WDF_REQUEST_REUSE_PARAMS_INIT(&reuseParams, WDF_REQUEST_REUSE_NO_FLAGS, STATUS_NOT_SUPPORTED);
  WdfRequestReuse(pHdr->ConnectRequest, &reuseParams);
  pDevCtx->ProfileDrvInterface.BthReuseBrb(&pHdr->ConnectBrb, (BRB_TYPE)pOps->CloseBrbType);
  pOps->pfnFillClose(pHdr, &pHdr->ConnectBrb);
  status = BthSendBrbAsyncF(pDevCtx->IoTarget, pHdr->ConnectRequest, pHdr->ConnectBrbMemory,
                            &pHdr->ConnectBrb.BrbHeader, pOps->CloseBrbSize, pOps->pfnCloseCompletion, pHdr);
  if (!NT_SUCCESS(status)) {
    TarqPrint("%s -------BthSendBrbAsyncF failed", pOps->pCloseName);
    ConnectionCloseEndedF(pHdr, FALSE);
  }
}

// The open or response came back. The state record 3 goes up only once the channel is at work.
VOID ConnectionOpenCompletedF(PCONNECTION_HEADER pHdr, NTSTATUS status) {
  const CONNECTION_OPS* pOps = pHdr->pOps;
  PCONNECTION_LIST pList = pHdr->pList;
  BOOLEAN bListed;

  // Under the list's lock: a key lookup may be comparing this listed connection right now.
  WdfSpinLockAcquire(pList->ListLock);
  pOps->pfnOpenTake(pHdr, &pHdr->ConnectBrb, NT_SUCCESS(status));
  WdfSpinLockRelease(pList->ListLock);

  if (NT_SUCCESS(status)) {
    if (ConnectionOpenSucceededF(pHdr)) {
      // A close was asked while the open was in flight; the channel now exists.
      ConnectionCloseSendF(pHdr);
      return;
    }
    status = pOps->pfnStart(pHdr);
    // Pending: the link type goes on from a completion of its own and ends the start there.
    if (status != STATUS_PENDING) ConnectionOpenStartedF(pHdr, status);
    return;
  }

  TarqPrint("%s ---Unsuccessful XXXX, status --- 0x%x", pOps->pOpenCompletionName, (unsigned)status);
  ConnectionOpenFailedF(pHdr);
  // Off the list before the application hears of it: a disconnect it sends on the record must
  // find the channel forgotten.
  bListed = ConnectionListRemoveF(pHdr);
  pOps->pfnIndicateState(pHdr, FALSE);
  if (bListed) ConnectionActivityReleaseF(pHdr);
  ConnectionFinishF(pHdr);
}

static VOID ConnectionReadersDeliverF(PCONNECTION_HEADER pHdr);

// The start of an open channel ended: the application hears it is connected, or the channel is
// closed. A close asked meanwhile was deferred until now.
VOID ConnectionOpenStartedF(PCONNECTION_HEADER pHdr, NTSTATUS status) {
  if (NT_SUCCESS(status)) {
    pHdr->pOps->pfnIndicateState(pHdr, TRUE);
    // Only now may the readers' data go up: the application knows the channel.
    ConnectionReadersDeliverF(pHdr);
  } else {
    ConnectionTakeAndCloseF(pHdr);
  }
  if (ConnectionOpenDoneF(pHdr)) ConnectionCloseSendF(pHdr);
}

// Starts the close, by a caller that took the connection off its list. TRUE when the connection
// was connecting or connected.
BOOLEAN ConnectionCloseF(PCONNECTION_HEADER pHdr) {
  switch (ConnectionCloseAskF(pHdr)) {
    case ConnectionCloseDeferred:
      return TRUE;
    case ConnectionCloseSendNow:
      ConnectionCloseSendF(pHdr);
      return TRUE;
    default:
      return FALSE;
  }
}

// A close the stack failed, or that could not be sent, leaves the channel at the stack with this
// connection as the context of every callback the stack can still make on it, so the connection
// is not deleted then. The application is told the channel is disconnected, and the connection
// waits off its list, on the abandoned list and holding its life, until the stack indicates the
// remote disconnect (after which it makes no further call on the channel) or the device stops
// (whose wait must end). Either sends the close once more, and the connection goes when that
// close ends, whatever its outcome: a second refusal at a stop leaves the channel to the stack,
// for the stop cannot wait for a channel the stack does not give back.
static VOID ConnectionAbandonF(PCONNECTION_HEADER pHdr) {
  PCONNECTION_LIST pList = pHdr->pList;
  BOOLEAN bRetryNow;

  pHdr->bCloseGivenUp = TRUE;
  ConnectionEndedF(pHdr);
  WdfSpinLockAcquire(pList->ListLock);
  // A stop waiting for it, or a remote disconnect that came while the close was at the stack,
  // wants the last try now.
  bRetryNow = pList->bStopWaiting || pHdr->bRemoteGone;
  if (!bRetryNow) {
    InsertTailList(&pList->AbandonedList, &pHdr->Links);
    pHdr->ListedOn = ConnectionListedOnAbandoned;
  }
  WdfSpinLockRelease(pList->ListLock);
  // Once on the abandoned list it may be taken, and gone, at any moment.
  if (bRetryNow) ConnectionCloseSendF(pHdr);
}

// How a close ended; bClosed when the stack took it and no longer has the channel.
static VOID ConnectionCloseEndedF(PCONNECTION_HEADER pHdr, BOOLEAN bClosed) {
  BOOLEAN bLastTry = pHdr->bCloseGivenUp;
  ConnectionStateSetF(pHdr, ConnectionStateDisconnected);
  // The application heard of it at the first try.
  if (!bLastTry) pHdr->pOps->pfnIndicateState(pHdr, FALSE);
  KeSetEvent(&pHdr->CloseDoneEvent, 0, FALSE);
  if (bClosed || bLastTry) ConnectionFinishF(pHdr);
  else ConnectionAbandonF(pHdr);
}

VOID ConnectionCloseCompletedF(PCONNECTION_HEADER pHdr, NTSTATUS status) {
  if (!NT_SUCCESS(status)) TarqPrint("%s -------Unsuccessful", pHdr->pOps->pCloseCompletionName);
  ConnectionCloseEndedF(pHdr, NT_SUCCESS(status));
}

// Takes the connection off its list if it is still there and then closes it; whoever took it
// off first is closing it otherwise.
VOID ConnectionTakeAndCloseF(PCONNECTION_HEADER pHdr) {
  if (ConnectionListRemoveF(pHdr)) {
    ConnectionCloseF(pHdr);
    ConnectionActivityReleaseF(pHdr);
  }
}

// The stack indicated the remote disconnect. It indicates a channel only while the channel is open
// there, and handles its close after the callback, so the connection is alive until it returns.
VOID ConnectionRemoteDisconnectF(PCONNECTION_HEADER pHdr) {
  PCONNECTION_LIST pList = pHdr->pList;
  BOOLEAN bAbandoned;
  pHdr->pOps->pfnStopReaders(pHdr);
  if (ConnectionListRemoveF(pHdr)) {
    ConnectionCloseF(pHdr);
    ConnectionActivityReleaseF(pHdr);
    return;
  }
  // Not listed: whoever took it off is closing it, or the stack failed its close and it waits for
  // this news on the abandoned list.
  WdfSpinLockAcquire(pList->ListLock);
  pHdr->bRemoteGone = TRUE;
  bAbandoned = ConnectionUnlinkF(pHdr, ConnectionListedOnAbandoned);
  WdfSpinLockRelease(pList->ListLock);
  if (bAbandoned) ConnectionCloseSendF(pHdr);
}

// Closes every listed connection. bWait, at PASSIVE_LEVEL: returns once the close of each
// connection it took has ended (the connection is gone, or left to wait for the stack).
VOID ConnectionDisconnectAllF(PCONNECTION_LIST pList, BOOLEAN bWait) {
  PCONNECTION_HEADER pHdr;
  while ((pHdr = ConnectionListTakeFirstF(pList, bWait)) != NULL) {
    pHdr->pOps->pfnStopReaders(pHdr);
    ConnectionCloseF(pHdr);
    ConnectionActivityReleaseF(pHdr);
  }
  if (bWait) KeWaitForSingleObject(&pList->ClosesDoneEvent, Executive, KernelMode, FALSE, NULL);
}

// At PASSIVE_LEVEL, once nothing creates connections any more (the device stops) and every
// listed one's close was started: the closes the stack failed are sent once more, the last time.
// The event is set and cleared under the lock with the count; taking the lock after the wait
// makes sure the last one out has let go of it before the device, which owns the lock, can go.
VOID ConnectionWaitAllGoneF(PCONNECTION_LIST pList) {
  PCONNECTION_HEADER pHdr;
  BOOLEAN bAllGone;

  WdfSpinLockAcquire(pList->ListLock);
  pList->bStopWaiting = TRUE;
  WdfSpinLockRelease(pList->ListLock);
  for (;;) {
    WdfSpinLockAcquire(pList->ListLock);
    pHdr = NULL;
    if (!IsListEmpty(&pList->AbandonedList)) {
      pHdr = CONTAINING_RECORD(pList->AbandonedList.Flink, CONNECTION_HEADER, Links);
      ConnectionUnlinkF(pHdr, ConnectionListedOnAbandoned);
    }
    WdfSpinLockRelease(pList->ListLock);
    if (pHdr == NULL) break;
    ConnectionCloseSendF(pHdr);
  }
  do {
    KeWaitForSingleObject(&pList->AllGoneEvent, Executive, KernelMode, FALSE, NULL);
    WdfSpinLockAcquire(pList->ListLock);
    bAllGone = pList->lConnectionCnt == 0;
    if (bAllGone) pList->bStopWaiting = FALSE;
    WdfSpinLockRelease(pList->ListLock);
  } while (!bAllGone);
}

// ---------------------------------------------------------------------------------------------
// The application's writes at the stack
//
// A write the driver sends on is listed until it completes, so that a queue stop can find it: at a
// power-down it is acknowledged where it is (the suspend then closes its channel), at a purge it
// is cancelled through the stack. A listed write is completed only by whoever takes it off the
// list under WriteListLock. A sender or a stop that acts on it outside the lock holds it there;
// its completion, coming meanwhile, is left with its outcome to the last holder, so the request is
// never touched after it was completed.

static VOID ConnectionWriteUnlinkF(PREQUEST_CONTEXT pCtx) {
  RemoveEntryList(&pCtx->WriteLinks);
  InitializeListHead(&pCtx->WriteLinks);
}

// The caller holds WriteListLock. TRUE: the hold was the last and the completion was left to it,
// so the caller completes the request once it has let the lock go.
static BOOLEAN ConnectionWriteReleaseLockedF(PREQUEST_CONTEXT pCtx) {
  BOOLEAN bComplete = --pCtx->lHolds == 0 && pCtx->bCompletionLeft;
  if (bComplete) ConnectionWriteUnlinkF(pCtx);
  return bComplete;
}

static VOID ConnectionWriteLeftCompleteF(PREQUEST_CONTEXT pCtx) {
  WdfRequestCompleteWithInformation(pCtx->Request, pCtx->CompletionStatus, pCtx->CompletionInformation);
}

static VOID ConnectionWriteReleaseF(PTARQ_DEVICE_CNTXT pDevCtx, PREQUEST_CONTEXT pCtx) {
  BOOLEAN bComplete;
  WdfSpinLockAcquire(pDevCtx->WriteListLock);
  bComplete = ConnectionWriteReleaseLockedF(pCtx);
  WdfSpinLockRelease(pDevCtx->WriteListLock);
  if (bComplete) ConnectionWriteLeftCompleteF(pCtx);
}

// Sends the write whose BRB, in the request's context, the caller has filled. A write that comes
// while a queue stop is under way is not sent: the stop may have looked for it already and would
// wait for it. On a failure the caller completes the request with the status returned, unless a
// stop acting on it right now does; then the request is no longer the caller's and the result is
// success.
NTSTATUS ConnectionWriteSendF(PTARQ_DEVICE_CNTXT pDevCtx, WDFREQUEST Request, PREQUEST_CONTEXT pCtx, ULONG BrbSize,
                              PFN_WDF_REQUEST_COMPLETION_ROUTINE pfnCompletion, PCSTR pCaller) {
  BOOLEAN bLeft;
  BOOLEAN bComplete;
  NTSTATUS status;

  WdfSpinLockAcquire(pDevCtx->WriteListLock);
  if (pDevCtx->bWritesStopped) {
    WdfSpinLockRelease(pDevCtx->WriteListLock);
    TarqPrint("%s failed, for the queue is stopping", pCaller);
    return STATUS_CANCELLED;
  }
  pCtx->Request = Request;
  pCtx->lHolds = 1;  // the sender's, while it still looks at the request
  pCtx->bCancelAsked = FALSE;
  pCtx->bCompletionLeft = FALSE;
  InsertTailList(&pDevCtx->WriteList, &pCtx->WriteLinks);
  WdfSpinLockRelease(pDevCtx->WriteListLock);

  status = BthSendBrbAsyncF(pDevCtx->IoTarget, Request, WDF_NO_HANDLE, &pCtx->Brb.BrbHeader, BrbSize, pfnCompletion,
                            pDevCtx);
  if (!NT_SUCCESS(status)) {
    // Never at the stack, so no completion comes.
    WdfSpinLockAcquire(pDevCtx->WriteListLock);
    bLeft = --pCtx->lHolds > 0;
    if (bLeft) {
      pCtx->bCompletionLeft = TRUE;
      pCtx->CompletionStatus = status;
      pCtx->CompletionInformation = 0;
    } else {
      ConnectionWriteUnlinkF(pCtx);
    }
    WdfSpinLockRelease(pDevCtx->WriteListLock);
    return bLeft ? STATUS_SUCCESS : status;
  }
  // A purge that found the write before it was sent had nothing to cancel yet: the sender cancels
  // it, still holding it. Otherwise the sender lets go of it in the same look under the lock.
  WdfSpinLockAcquire(pDevCtx->WriteListLock);
  bLeft = pCtx->bCancelAsked;
  bComplete = !bLeft && ConnectionWriteReleaseLockedF(pCtx);
  WdfSpinLockRelease(pDevCtx->WriteListLock);
  if (bLeft) {
    WdfRequestCancelSentRequest(Request);
    ConnectionWriteReleaseF(pDevCtx, pCtx);
  } else if (bComplete) {
    ConnectionWriteLeftCompleteF(pCtx);
  }
  return status;
}

// From the write's completion routine.
VOID ConnectionWriteCompleteF(PTARQ_DEVICE_CNTXT pDevCtx, PREQUEST_CONTEXT pCtx, NTSTATUS status,
                              ULONG_PTR information) {
  WDFREQUEST Request = pCtx->Request;
  BOOLEAN bLeft;
  WdfSpinLockAcquire(pDevCtx->WriteListLock);
  bLeft = pCtx->lHolds > 0;
  if (bLeft) {
    pCtx->bCompletionLeft = TRUE;
    pCtx->CompletionStatus = status;
    pCtx->CompletionInformation = information;
  } else {
    ConnectionWriteUnlinkF(pCtx);
  }
  WdfSpinLockRelease(pDevCtx->WriteListLock);
  if (!bLeft) WdfRequestCompleteWithInformation(Request, status, information);
}

// The queue stop's part for writes. TRUE when the request is a write at the stack and has been
// dealt with; the request is touched only once found on the list.
BOOLEAN ConnectionWriteStopF(PTARQ_DEVICE_CNTXT pDevCtx, WDFREQUEST Request, ULONG ActionFlags) {
  PREQUEST_CONTEXT pCtx = NULL;
  BOOLEAN bSuspend = (ActionFlags & WdfRequestStopActionSuspend) != 0;
  PLIST_ENTRY entry;

  WdfSpinLockAcquire(pDevCtx->WriteListLock);
  pDevCtx->bWritesStopped = TRUE;
  for (entry = pDevCtx->WriteList.Flink; entry != &pDevCtx->WriteList; entry = entry->Flink) {
    if (CONTAINING_RECORD(entry, REQUEST_CONTEXT, WriteLinks)->Request == Request) {
      pCtx = CONTAINING_RECORD(entry, REQUEST_CONTEXT, WriteLinks);
      break;
    }
  }
  if (pCtx != NULL && bSuspend) {
    // Listed, so nobody has completed it.
    WdfRequestStopAcknowledge(Request, FALSE);
  } else if (pCtx != NULL) {
    pCtx->bCancelAsked = TRUE;
    ++pCtx->lHolds;
  }
  WdfSpinLockRelease(pDevCtx->WriteListLock);
  if (pCtx == NULL) return FALSE;
  if (!bSuspend) {
    WdfRequestCancelSentRequest(Request);
    ConnectionWriteReleaseF(pDevCtx, pCtx);
  }
  return TRUE;
}

// Cleared when self-managed I/O starts, after a stop.
VOID ConnectionWritesStoppedF(PTARQ_DEVICE_CNTXT pDevCtx, BOOLEAN bStopped) {
  WdfSpinLockAcquire(pDevCtx->WriteListLock);
  pDevCtx->bWritesStopped = bStopped;
  WdfSpinLockRelease(pDevCtx->WriteListLock);
}

// An application's write on a connected link: the transfer BRB lives in the request's context and
// points into the application's buffer, which stays valid while the request is pending.
NTSTATUS ConnectionWriteF(PCONNECTION_LIST pList, CONNECTION_KEY_MATCH* pfnMatch, PVOID pKey, ULONGLONG ullKeyHandle,
                          WDFREQUEST Request,
                          PVOID pData, ULONG ulLength, PFN_WDF_REQUEST_COMPLETION_ROUTINE pfnCompletion, PCSTR pCaller) {
  PCONNECTION_HEADER pHdr;
  PTARQ_DEVICE_CNTXT pDevCtx;
  const CONNECTION_OPS* pOps;
  PREQUEST_CONTEXT pCtx = GetRequestContext(Request);
  PBRB pBrb = &pCtx->Brb;

  // Held rather than read under the list lock, so that the connection lock is never taken inside it.
  pHdr = ConnectionListFindAndHoldF(pList, pfnMatch, pKey, ullKeyHandle);
  if (pHdr == NULL) {
    TarqPrint("%s failed, for connection NOT found", pCaller);
    return STATUS_UNSUCCESSFUL;
  }
  if (ConnectionStateGetF(pHdr) != ConnectionStateConnected) {
    ConnectionActivityReleaseF(pHdr);
    TarqPrint("%s failed, for ConnectionStateIs NOT Connected", pCaller);
    return STATUS_CONNECTION_DISCONNECTED;
  }
  pDevCtx = pHdr->pDevCtx;
  pOps = pHdr->pOps;
  pDevCtx->ProfileDrvInterface.BthReuseBrb(pBrb, (BRB_TYPE)pOps->TransferBrbType);
  pOps->pfnFillTransfer(pHdr, pBrb, pData, ulLength, FALSE);
  ConnectionActivityReleaseF(pHdr);
  return ConnectionWriteSendF(pDevCtx, Request, pCtx, pOps->TransferBrbSize, pfnCompletion, pCaller);
}

// ---------------------------------------------------------------------------------------------
// Repeat readers
//
// The link type's table gives the incoming transfer (its BRB type and size, its fields, what a
// completed one received) and where data and failures go; the readers, the order of their sends
// and the handling of their completions in that order are the same for every link type.

// Before the first reader is initialised. The caller holds the readers' turn from here on and
// gives it up with ConnectionReadersDeliverF once the application knows the link, so that no data
// record can overtake the record that tells it.
static VOID ConnectionReadersBeginF(PCONNECTION_HEADER pHdr) {
  pHdr->pfnDataHandler = pHdr->pOps->pfnDataHandler;
  pHdr->pfnReaderFailureHandler = pHdr->pOps->pfnReaderFailure;
  WdfSpinLockAcquire(pHdr->ConnectionLock);
  pHdr->InitializedReadersCount = 0;
  pHdr->bReaderTurnTaken = TRUE;
  WdfSpinLockRelease(pHdr->ConnectionLock);
}

NTSTATUS ConnectionReaderInitializeF(PCONNECTION_HEADER pHdr, PREPEAT_READER pReader, PKDEFERRED_ROUTINE DpcRoutine,
                                     PCSTR pInitializer) {
  WDF_OBJECT_ATTRIBUTES attributes;
  NTSTATUS status;

  WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
  attributes.ParentObject = pHdr->ConnectionObject;
  status = WdfRequestCreate(&attributes, pHdr->pDevCtx->IoTarget, &pReader->Request);
  if (!NT_SUCCESS(status)) {
    TarqPrint("%s failed, for WdfRequestCreateF failed", pInitializer);
    pReader->Request = NULL;
  } else {
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = pReader->Request;
    status = WdfMemoryCreate(&attributes, NonPagedPool, TAG_WHAT, pHdr->ReadBufferSize, &pReader->Buffer, NULL);
    if (!NT_SUCCESS(status)) {
      TarqPrint("%s failed, for WdfMemoryCreateF failed", pInitializer);
    } else {
      pReader->pBufferVa = WdfMemoryGetBuffer(pReader->Buffer, &pReader->BufferSize);
      status = WdfMemoryCreatePreallocated(&attributes, &pReader->TransferBrb, sizeof(pReader->TransferBrb),
                                           &pReader->TransferBrbMemory);
      if (!NT_SUCCESS(status)) TarqPrint("%s failed, for WdfMemoryCreatePreallocatedF failed", pInitializer);
    }
  }
  KeInitializeDpc(&pReader->ResubmitDpc, DpcRoutine, pHdr->pDevCtx);
  KeInitializeEvent(&pReader->IdleEvent, NotificationEvent, TRUE);
  pReader->Stopping = 0;
  pReader->lHolds = 0;
  pReader->pGlobalInfo = _gGlobalInfo;
  pReader->pConnection = pHdr;
  if (!NT_SUCCESS(status)) {
    if (pReader->Request != NULL) WdfObjectDelete(pReader->Request);
    pReader->Request = NULL;
    pReader->Buffer = NULL;
    pReader->TransferBrbMemory = NULL;
    pReader->Stopping = 0;
    return status;
  }
  // Counted only once whole, under the lock a stop reads the count under: a stop either counts
  // this reader, or came first and left the mark it starts with.
  WdfSpinLockAcquire(pHdr->ConnectionLock);
  if (pHdr->bReadersStopped) pReader->Stopping = 1;
  InterlockedIncrement(&pHdr->InitializedReadersCount);
  WdfSpinLockRelease(pHdr->ConnectionLock);
  return STATUS_SUCCESS;
}

// A hold is taken by whoever is about to put the reader to work and released when that work is
// over. Only the first submission takes a hold from zero; every later one is taken by a holder.
// A busy reader holds its connection.
VOID ConnectionReaderHoldF(PREPEAT_READER pReader) {
  if (InterlockedIncrement(&pReader->lHolds) == 1) {
    KeClearEvent(&pReader->IdleEvent);
    ConnectionActivityHoldF(pReader->pConnection);
  }
}

VOID ConnectionReaderReleaseF(PREPEAT_READER pReader) {
  if (InterlockedDecrement(&pReader->lHolds) == 0) {
    PCONNECTION_HEADER pHdr = pReader->pConnection;
    KeSetEvent(&pReader->IdleEvent, 0, FALSE);
    ConnectionActivityReleaseF(pHdr);
  }
}

// Called by the sender after a send, while it still holds its own hold: a stop that came between
// the submitter's check and the send found nothing to cancel, so the sender cancels now.
static VOID ConnectionReaderSentF(PREPEAT_READER pReader) {
  if (ReadNoFence(&pReader->Stopping) > 0) WdfRequestCancelSentRequest(pReader->Request);
  ConnectionReaderReleaseF(pReader);
}


// The caller holds ConnectionLock.
static PREPEAT_READER ConnectionReaderFindLocked(PCONNECTION_HEADER pHdr, BOOLEAN bQueued, BOOLEAN bCompleted) {
  LONG i;
  for (i = 0; i < pHdr->InitializedReadersCount && i < REPEAT_READER_COUNT; ++i) {
    PREPEAT_READER pReader = &pHdr->Readers[i];
    if (bQueued && pReader->bSendQueued) return pReader;
    if (bCompleted && pReader->bCompleted && pReader->ulSequence == pHdr->ulReaderTurnNumber) return pReader;
  }
  return NULL;
}

// Called with one hold of the prepared reader, which passes to its transfer. The caller sends
// it, numbered, unless another sender is at work: that one sends it after its own, so the numbers
// follow the order in which the stack receives the transfers. No lock is held across a send. A
// send that fails is handled by its sender (the reader-failure handler; the reader goes idle).
// Returns the status of the caller's own send, or STATUS_SUCCESS when another sender took it.
static NTSTATUS ConnectionReaderSendF(PTARQ_DEVICE_CNTXT pDevCtx, PREPEAT_READER pReader) {
  PCONNECTION_HEADER pHdr = pReader->pConnection;
  NTSTATUS ownStatus = STATUS_SUCCESS;
  PREPEAT_READER pNext;

  WdfSpinLockAcquire(pHdr->ConnectionLock);
  pReader->bSendQueued = TRUE;
  if (pHdr->bReaderSending) {
    WdfSpinLockRelease(pHdr->ConnectionLock);
    return STATUS_SUCCESS;
  }
  pHdr->bReaderSending = TRUE;
  // The readers it sends may complete and let the connection go before it looks again.
  ConnectionActivityHoldF(pHdr);
  while ((pNext = ConnectionReaderFindLocked(pHdr, TRUE, FALSE)) != NULL) {
    NTSTATUS status;
    pNext->bSendQueued = FALSE;
    pNext->ulSequence = pHdr->ulReaderSendNumber++;
    WdfSpinLockRelease(pHdr->ConnectionLock);
    // Our own hold while we still look at the request after the send.
    ConnectionReaderHoldF(pNext);
    status = BthSendBrbAsyncF(pDevCtx->IoTarget, pNext->Request, pNext->TransferBrbMemory,
                              &pNext->TransferBrb.BrbHeader, pHdr->pOps->TransferBrbSize,
                              ConnectionReaderCompletionF, pNext);
    if (NT_SUCCESS(status)) {
      ConnectionReaderSentF(pNext);
    } else {
      ConnectionReaderReleaseF(pNext);
      // It never reached the stack: the next transfer sent takes its number.
      WdfSpinLockAcquire(pHdr->ConnectionLock);
      pHdr->ulReaderSendNumber--;
      WdfSpinLockRelease(pHdr->ConnectionLock);
      TarqPrint("BthSendBrbAsyncF failed");
      pHdr->pfnReaderFailureHandler(pDevCtx, pHdr);
      ConnectionReaderReleaseF(pNext);
    }
    if (pNext == pReader) ownStatus = status;
    WdfSpinLockAcquire(pHdr->ConnectionLock);
  }
  pHdr->bReaderSending = FALSE;
  WdfSpinLockRelease(pHdr->ConnectionLock);
  ConnectionActivityReleaseF(pHdr);
  return ownStatus;
}

// A completion in its turn. A packet longer than the reader's buffer comes in pieces: the first
// completes with STATUS_BUFFER_OVERFLOW, the last with success. The first goes up as the packet,
// cut to the buffer (as an upstream read cuts data to its room); the others are dropped, so no
// piece passes for a packet of its own. The reader goes on either way.
static VOID ConnectionReaderTransferDoneF(PREPEAT_READER pReader) {
  PCONNECTION_HEADER pHdr = pReader->pConnection;
  PTARQ_DEVICE_CNTXT pDevCtx = pHdr->pDevCtx;
  NTSTATUS status = pReader->CompletionStatus;

  if (NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW) {
    if (!pHdr->bReaderSkipping) {
      if (status == STATUS_BUFFER_OVERFLOW)
        TarqPrint("RepeatReader --- packet longer than the read buffer, cut to %u bytes", (unsigned)pReader->ulReceived);
      pHdr->pfnDataHandler(pDevCtx, pHdr, pReader->pReceived, pReader->ulReceived);
    }
    pHdr->bReaderSkipping = status == STATUS_BUFFER_OVERFLOW;
    if (ReadNoFence(&pReader->Stopping) > 0 || ReadBooleanAcquire(&pReader->pGlobalInfo->bStopping)) {
      ConnectionReaderReleaseF(pReader);
      return;
    }
    if (ReadULongAcquire((ULONG*)&pReader->pGlobalInfo->DevicePowerState) != WdfPowerDeviceD0) {
      ConnectionReaderReleaseF(pReader);
      return;
    }
    // The queued DPC takes the transfer's hold over.
    if (KeInsertQueueDpc(&pReader->ResubmitDpc, pReader, NULL)) return;
    status = STATUS_UNSUCCESSFUL;
  }
  if (status != STATUS_CANCELLED) {
    TarqPrint("Unsuccessful XXXXXXXXXXXXXXXXXXX");
    pHdr->pfnReaderFailureHandler(pDevCtx, pHdr);
  }
  ConnectionReaderReleaseF(pReader);
}

// The caller holds the readers' turn and ConnectionLock, which this lets go: it handles each
// completion whose turn has come, in order, then gives the turn up. A completion that comes
// meanwhile finds the turn taken and is handled here, in its turn.
static VOID ConnectionReaderTurnsLockedF(PCONNECTION_HEADER pHdr) {
  PREPEAT_READER pDone;
  // What it handles may let the connection go before it looks again.
  ConnectionActivityHoldF(pHdr);
  while ((pDone = ConnectionReaderFindLocked(pHdr, FALSE, TRUE)) != NULL) {
    pDone->bCompleted = FALSE;
    pHdr->ulReaderTurnNumber++;
    WdfSpinLockRelease(pHdr->ConnectionLock);
    ConnectionReaderTransferDoneF(pDone);
    WdfSpinLockAcquire(pHdr->ConnectionLock);
  }
  pHdr->bReaderTurnTaken = FALSE;
  WdfSpinLockRelease(pHdr->ConnectionLock);
  ConnectionActivityReleaseF(pHdr);
}

// Gives up the turn taken at ConnectionReadersBeginF, after handling what waited for it.
static VOID ConnectionReadersDeliverF(PCONNECTION_HEADER pHdr) {
  WdfSpinLockAcquire(pHdr->ConnectionLock);
  ConnectionReaderTurnsLockedF(pHdr);
}

// The link type's start for an open channel, or part of it: on success the readers' turn stays
// with the caller, which gives it up once the application knows the channel
// (ConnectionOpenStartedF); on failure it is given up here.
NTSTATUS ConnectionStartReadersF(PCONNECTION_HEADER pHdr) {
  const CONNECTION_OPS* pOps = pHdr->pOps;
  NTSTATUS status;
  LONG i;

  ConnectionReadersBeginF(pHdr);
  for (i = 0; i < REPEAT_READER_COUNT; ++i) {
    if (!NT_SUCCESS(ConnectionReaderInitializeF(pHdr, &pHdr->Readers[i], ConnectionReaderDpcF,
                                                pOps->pReaderInitializeName)))
      break;
  }
  if (pHdr->InitializedReadersCount < REPEAT_READER_COUNT) {
    TarqPrint("%s failed, for InitializedReadersCount < 2", pOps->pStartReadName);
    ConnectionReadersDeliverF(pHdr);
    return STATUS_UNSUCCESSFUL;
  }
  for (i = 0; i < REPEAT_READER_COUNT; ++i) {
    // The first hold of the reader; it passes to its transfer, then to its resubmits.
    ConnectionReaderHoldF(&pHdr->Readers[i]);
    status = ConnectionReaderSubmitF(pHdr->pDevCtx, &pHdr->Readers[i]);
    if (!NT_SUCCESS(status)) {
      ConnectionStopReadersF(pHdr);
      ConnectionReadersDeliverF(pHdr);
      return status;
    }
  }
  return STATUS_SUCCESS;
}

// Called with one hold of the reader, which it passes to the transfer it sends or releases.
NTSTATUS ConnectionReaderSubmitF(PTARQ_DEVICE_CNTXT pDevCtx, PREPEAT_READER pReader) {
  PCONNECTION_HEADER pHdr = pReader->pConnection;
  const CONNECTION_OPS* pOps = pHdr->pOps;
  WDF_REQUEST_REUSE_PARAMS reuseParams;
  NTSTATUS status;

  pDevCtx->ProfileDrvInterface.BthReuseBrb(&pReader->TransferBrb, (BRB_TYPE)pOps->TransferBrbType);
  WDF_REQUEST_REUSE_PARAMS_INIT(&reuseParams, WDF_REQUEST_REUSE_NO_FLAGS, STATUS_UNSUCCESSFUL);
  WdfRequestReuse(pReader->Request, &reuseParams);

  if (ReadNoFence(&pReader->Stopping) > 0) {
    TarqPrint("%s failed, for Stopping > 0", pOps->pReaderSubmitName);
    ConnectionReaderReleaseF(pReader);
    return STATUS_SUCCESS;
  }
  if (ConnectionStateGetF(pHdr) != ConnectionStateConnected) {
    TarqPrint("%s failed, for ConnectionStateIs NOT Connected", pOps->pReaderSubmitName);
    status = STATUS_CONNECTION_DISCONNECTED;
    goto Failed;
  }
  if (pReader->BufferSize > 0xFFFFFFFF) {
    TarqPrint("%s failed, for bufferSize>-1", pOps->pReaderSubmitName);
    status = STATUS_BUFFER_OVERFLOW;
    goto Failed;
  }
  pOps->pfnFillTransfer(pHdr, &pReader->TransferBrb, pReader->pBufferVa, (ULONG)pReader->BufferSize, TRUE);
  return ConnectionReaderSendF(pDevCtx, pReader);

Failed:
  pHdr->pfnReaderFailureHandler(pDevCtx, pHdr);
  ConnectionReaderReleaseF(pReader);
  return status;
}

// Hands what the transfer left (status, buffer, bytes) to the readers' turn.
VOID ConnectionReaderCompletionF(WDFREQUEST Request, WDFIOTARGET Target, PWDF_REQUEST_COMPLETION_PARAMS Params,
                                 WDFCONTEXT Context) {
  PREPEAT_READER pReader = (PREPEAT_READER)Context;
  PCONNECTION_HEADER pHdr = pReader->pConnection;
  UNREFERENCED_PARAMETER(Request);
  UNREFERENCED_PARAMETER(Target);

  WdfSpinLockAcquire(pHdr->ConnectionLock);
  pReader->CompletionStatus = Params->IoStatus.Status;
  pReader->pReceived = pHdr->pOps->pfnTransferReceived(&pReader->TransferBrb, &pReader->ulReceived);
  pReader->bCompleted = TRUE;
  if (pHdr->bReaderTurnTaken) {
    WdfSpinLockRelease(pHdr->ConnectionLock);
    return;
  }
  pHdr->bReaderTurnTaken = TRUE;
  ConnectionReaderTurnsLockedF(pHdr);  // without letting the lock go between
}

// Resubmits a reader, never from inside its own completion.
VOID ConnectionReaderDpcF(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2) {
  UNREFERENCED_PARAMETER(Dpc);
  UNREFERENCED_PARAMETER(SystemArgument2);
  ConnectionReaderSubmitF((PTARQ_DEVICE_CNTXT)DeferredContext, (PREPEAT_READER)SystemArgument1);
}

// The idle events are left to the readers: the cleanup waits until each transfer has come back.
// The mark and the count are read under the lock the readers are counted under, so no reader
// still being initialised misses the stop.
VOID ConnectionStopReadersF(PCONNECTION_HEADER pHdr) {
  LONG i;
  LONG count;
  WdfSpinLockAcquire(pHdr->ConnectionLock);
  pHdr->bReadersStopped = TRUE;
  count = pHdr->InitializedReadersCount;
  WdfSpinLockRelease(pHdr->ConnectionLock);
  for (i = 0; i < count && i < REPEAT_READER_COUNT; ++i) {
    PREPEAT_READER pReader = &pHdr->Readers[i];
    InterlockedIncrement(&pReader->Stopping);
    WdfRequestCancelSentRequest(pReader->Request);
  }
}

// At PASSIVE_LEVEL, when the connection object goes. The object is deleted only once nothing of
// it is busy, so these waits find their events set; the requests, their buffers and the lock are
// the object's children and go with it.
VOID ConnectionCleanupF(PCONNECTION_HEADER pHdr) {
  LONG i;
  LONG count = pHdr->InitializedReadersCount;
  for (i = 0; i < count && i < REPEAT_READER_COUNT; ++i) {
    PREPEAT_READER pReader = &pHdr->Readers[i];
    KeWaitForSingleObject(&pReader->IdleEvent, Executive, KernelMode, FALSE, NULL);
    pReader->Request = NULL;
    pReader->Buffer = NULL;
    pReader->TransferBrbMemory = NULL;
    pReader->Stopping = 0;
  }
  KeWaitForSingleObject(&pHdr->CloseDoneEvent, Executive, KernelMode, FALSE, NULL);
  pHdr->ConnectRequest = NULL;
}
