// What every connection object shares, whatever its link type: the state under its own lock, list
// membership, the rules by which an open and a close meet, the repeat readers' bookkeeping and the
// cleanup that waits until nothing of the connection is left at the stack.
#include "ferrow.h"

NTSTATUS ConnectionHeaderInitializeF(PCONNECTION_HEADER pHdr, WDFOBJECT ConnectionObject, PTARQ_DEVICE_CNTXT pDevCtx,
                                     PCSTR pCreator) {
  WDF_OBJECT_ATTRIBUTES attributes;
  NTSTATUS status;

  pHdr->State = 0;
  pHdr->pDevCtx = pDevCtx;
  pHdr->ConnectionObject = ConnectionObject;
  InitializeListHead(&pHdr->Links);

  WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
  attributes.ParentObject = ConnectionObject;
  status = WdfSpinLockCreate(&attributes, &pHdr->ConnectionLock);
  if (!NT_SUCCESS(status)) {
    TarqPrint("%s Failed, for WdfSpinLockCreateF failed", pCreator);
    return status;
  }
  WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
  attributes.ParentObject = ConnectionObject;
  status = WdfRequestCreate(&attributes, pDevCtx->IoTarget, &pHdr->ConnectRequest);
  if (!NT_SUCCESS(status)) {
    TarqPrint("%s Failed, for WdfRequestCreateF failed", pCreator);
    pHdr->ConnectRequest = NULL;
    return status;
  }
  KeInitializeEvent(&pHdr->CloseDoneEvent, NotificationEvent, TRUE);
  KeInitializeEvent(&pHdr->GoneEvent, NotificationEvent, FALSE);
  pHdr->lActivity = 1;  // its life
  pHdr->State = ConnectionStateInitialized;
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

// Counts the connection as one of its device's until it is deleted.
VOID ConnectionCountF(PCONNECTION_HEADER pHdr, WDFSPINLOCK CountLock, PLONG plConnectionCnt, PKEVENT pAllGoneEvent) {
  pHdr->CountLock = CountLock;
  pHdr->plConnectionCnt = plConnectionCnt;
  pHdr->pAllGoneEvent = pAllGoneEvent;
  WdfSpinLockAcquire(CountLock);
  if (++*plConnectionCnt == 1) KeClearEvent(pAllGoneEvent);
  WdfSpinLockRelease(CountLock);
}

// At PASSIVE_LEVEL, once nothing creates connections any more (the device is going). The event
// is set and cleared under the lock with the count; taking the lock after the wait makes sure the
// last one out has let go of it before the device, which owns the lock, can go.
VOID ConnectionWaitAllGoneF(WDFSPINLOCK CountLock, PLONG plConnectionCnt, PKEVENT pAllGoneEvent) {
  BOOLEAN bAllGone;
  do {
    KeWaitForSingleObject(pAllGoneEvent, Executive, KernelMode, FALSE, NULL);
    WdfSpinLockAcquire(CountLock);
    bAllGone = *plConnectionCnt == 0;
    WdfSpinLockRelease(CountLock);
  } while (!bAllGone);
}

VOID ConnectionActivityReleaseF(PCONNECTION_HEADER pHdr) {
  if (InterlockedDecrement(&pHdr->lActivity) == 0) {
    WDFOBJECT connectionObject = pHdr->ConnectionObject;
    WDFSPINLOCK countLock = pHdr->CountLock;
    PLONG plConnectionCnt = pHdr->plConnectionCnt;
    PKEVENT pAllGoneEvent = pHdr->pAllGoneEvent;
    KeSetEvent(&pHdr->GoneEvent, 0, FALSE);
    WdfObjectDelete(connectionObject);
    // Counted down only once deleted, so that the device cannot go first and delete it again.
    WdfSpinLockAcquire(countLock);
    if (--*plConnectionCnt == 0) KeSetEvent(pAllGoneEvent, 0, FALSE);
    WdfSpinLockRelease(countLock);
  }
}

// The connection has nothing more to do: its open failed, or its close is over.
VOID ConnectionFinishF(PCONNECTION_HEADER pHdr) { ConnectionActivityReleaseF(pHdr); }

// At PASSIVE_LEVEL, by a caller that took the connection off its list: gives up the caller's hold
// and waits until the connection is gone. The reference keeps the event readable past deletion.
VOID ConnectionWaitGoneF(PCONNECTION_HEADER pHdr) {
  WDFOBJECT connectionObject = pHdr->ConnectionObject;
  WdfObjectReference(connectionObject);
  ConnectionActivityReleaseF(pHdr);
  KeWaitForSingleObject(&pHdr->GoneEvent, Executive, KernelMode, FALSE, NULL);
  WdfObjectDereference(connectionObject);
}

VOID ConnectionListAppendF(WDFSPINLOCK ListLock, PLIST_ENTRY pList, PCONNECTION_HEADER pHdr) {
  WdfSpinLockAcquire(ListLock);
  InsertTailList(pList, &pHdr->Links);
  WdfSpinLockRelease(ListLock);
}

// Whoever gets TRUE here owns the close of the connection, and holds it until it releases its
// hold (ConnectionActivityReleaseF or ConnectionWaitGoneF).
BOOLEAN ConnectionListRemoveF(WDFSPINLOCK ListLock, PLIST_ENTRY pList, PCONNECTION_HEADER pHdr) {
  BOOLEAN bFound = FALSE;
  PLIST_ENTRY entry;
  WdfSpinLockAcquire(ListLock);
  for (entry = pList->Flink; entry != pList; entry = entry->Flink) {
    if (entry == &pHdr->Links) {
      RemoveEntryList(entry);
      InitializeListHead(entry);
      ConnectionActivityHoldF(pHdr);
      bFound = TRUE;
      break;
    }
  }
  WdfSpinLockRelease(ListLock);
  return bFound;
}

PCONNECTION_HEADER ConnectionListTakeFirstF(WDFSPINLOCK ListLock, PLIST_ENTRY pList) {
  PCONNECTION_HEADER pHdr = NULL;
  WdfSpinLockAcquire(ListLock);
  if (!IsListEmpty(pList)) {
    pHdr = CONTAINING_RECORD(RemoveHeadList(pList), CONNECTION_HEADER, Links);
    InitializeListHead(&pHdr->Links);
    ConnectionActivityHoldF(pHdr);
  }
  WdfSpinLockRelease(ListLock);
  return pHdr;
}

// The first connection from the head that matches the key, held for the caller; unlinked too
// when asked.
static PCONNECTION_HEADER ConnectionListFindF(WDFSPINLOCK ListLock, PLIST_ENTRY pList, CONNECTION_KEY_MATCH* pfnMatch,
                                              PVOID pKey, BOOLEAN bUnlink) {
  PCONNECTION_HEADER pFound = NULL;
  PLIST_ENTRY entry;
  WdfSpinLockAcquire(ListLock);
  for (entry = pList->Flink; entry != pList; entry = entry->Flink) {
    PCONNECTION_HEADER pHdr = CONTAINING_RECORD(entry, CONNECTION_HEADER, Links);
    if (pfnMatch(pHdr, pKey)) {
      if (bUnlink) {
        RemoveEntryList(entry);
        InitializeListHead(entry);
      }
      ConnectionActivityHoldF(pHdr);
      pFound = pHdr;
      break;
    }
  }
  WdfSpinLockRelease(ListLock);
  return pFound;
}

PCONNECTION_HEADER ConnectionListFindAndRemoveF(WDFSPINLOCK ListLock, PLIST_ENTRY pList, CONNECTION_KEY_MATCH* pfnMatch,
                                                PVOID pKey) {
  return ConnectionListFindF(ListLock, pList, pfnMatch, pKey, TRUE);
}

// Left listed: the caller reads it without holding the list lock and then releases it.
PCONNECTION_HEADER ConnectionListFindAndHoldF(WDFSPINLOCK ListLock, PLIST_ENTRY pList, CONNECTION_KEY_MATCH* pfnMatch,
                                              PVOID pKey) {
  return ConnectionListFindF(ListLock, pList, pfnMatch, pKey, FALSE);
}

// A close is asked. The close-done event is cleared under the lock, together with the state, so
// that a close the open completion sends on the caller's behalf can never set it first.
CONNECTION_CLOSE_ACTION ConnectionCloseAskF(PCONNECTION_HEADER pHdr) {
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
BOOLEAN ConnectionOpenSucceededF(PCONNECTION_HEADER pHdr) {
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
BOOLEAN ConnectionOpenDoneF(PCONNECTION_HEADER pHdr) {
  BOOLEAN bCloseDeferred;
  WdfSpinLockAcquire(pHdr->ConnectionLock);
  pHdr->bOpenCompleting = FALSE;
  bCloseDeferred = pHdr->State == ConnectionStateDisconnecting;
  WdfSpinLockRelease(pHdr->ConnectionLock);
  return bCloseDeferred;
}

// The open failed: no channel, so a close that was asked is done too. TRUE when one was asked.
BOOLEAN ConnectionOpenFailedF(PCONNECTION_HEADER pHdr) {
  BOOLEAN bCloseAsked;
  WdfSpinLockAcquire(pHdr->ConnectionLock);
  bCloseAsked = pHdr->State == ConnectionStateDisconnecting;
  pHdr->State = ConnectionStateConnectFailed;
  WdfSpinLockRelease(pHdr->ConnectionLock);
  if (bCloseAsked) KeSetEvent(&pHdr->CloseDoneEvent, 0, FALSE);
  return bCloseAsked;
}

// The close is over, however it ended: the driver no longer has the channel.
VOID ConnectionCloseDoneF(PCONNECTION_HEADER pHdr) { ConnectionStateSetF(pHdr, ConnectionStateDisconnected); }

// ---------------------------------------------------------------------------------------------
// Repeat readers
//
// The link type prepares each transfer and sends it through ConnectionReaderSendF, and hands each
// completion to ConnectionReaderCompletedF with the bytes received; the order of sends and the
// handling of completions in that order are kept here, whatever the link type.

// Before the first reader is initialised. The caller holds the readers' turn from here on and
// gives it up with ConnectionReadersDeliverF once the application knows the link, so that no data
// record can overtake the record that tells it.
VOID ConnectionReadersBeginF(PCONNECTION_HEADER pHdr, PREADER_DATA_HANDLER pfnData, PREADER_FAILURE_HANDLER pfnFailure,
                             PREADER_SEND_ROUTINE pfnSend) {
  pHdr->pfnDataHandler = pfnData;
  pHdr->pfnReaderFailureHandler = pfnFailure;
  pHdr->pfnReaderSend = pfnSend;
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
    if (!NT_SUCCESS(status)) TarqPrint("%s failed, for WdfMemoryCreateF failed", pInitializer);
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
    pReader->Stopping = 0;
    return status;
  }
  // Counted only once whole, under the lock a stop reads the count under: a stop either counts
  // this reader, or came first and left the mark it starts with.
  WdfSpinLockAcquire(pHdr->ConnectionLock);
  if (pHdr->bReadersStopped) pReader->Stopping = 1;
  pHdr->InitializedReadersCount++;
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
NTSTATUS ConnectionReaderSendF(PTARQ_DEVICE_CNTXT pDevCtx, PREPEAT_READER pReader) {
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
    status = pHdr->pfnReaderSend(pDevCtx, pNext);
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

// The caller holds the readers' turn: it handles each completion whose turn has come, in order,
// then gives the turn up. A completion that comes meanwhile finds the turn taken and is handled
// here, in its turn.
static VOID ConnectionReaderTurnsF(PCONNECTION_HEADER pHdr) {
  PREPEAT_READER pDone;
  // What it handles may let the connection go before it looks again.
  ConnectionActivityHoldF(pHdr);
  WdfSpinLockAcquire(pHdr->ConnectionLock);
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

// The link type's completion routine hands over what its transfer left (status, buffer, bytes).
VOID ConnectionReaderCompletedF(PREPEAT_READER pReader, NTSTATUS status, PVOID pReceived, ULONG ulReceived) {
  PCONNECTION_HEADER pHdr = pReader->pConnection;
  WdfSpinLockAcquire(pHdr->ConnectionLock);
  pReader->CompletionStatus = status;
  pReader->pReceived = pReceived;
  pReader->ulReceived = ulReceived;
  pReader->bCompleted = TRUE;
  if (pHdr->bReaderTurnTaken) {
    WdfSpinLockRelease(pHdr->ConnectionLock);
    return;
  }
  pHdr->bReaderTurnTaken = TRUE;
  WdfSpinLockRelease(pHdr->ConnectionLock);
  ConnectionReaderTurnsF(pHdr);
}

// Gives up the turn taken at ConnectionReadersBeginF, after handling what waited for it.
VOID ConnectionReadersDeliverF(PCONNECTION_HEADER pHdr) { ConnectionReaderTurnsF(pHdr); }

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
    pReader->Stopping = 0;
  }
  KeWaitForSingleObject(&pHdr->CloseDoneEvent, Executive, KernelMode, FALSE, NULL);
  pHdr->ConnectRequest = NULL;
}
