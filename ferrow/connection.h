// Connection objects: the part every link type shares (state, lock, the open/close BRB and
// request, the close-done event, two repeat readers, list membership, the table of the link
// type's operations), the application's writes at the stack, and the L2CAP channel built on
// them. Included at the end of ferrow.h.
#pragma once

typedef struct _CONNECTION_HEADER CONNECTION_HEADER, *PCONNECTION_HEADER;

// Called with the connection the reader belongs to (its header).
typedef VOID READER_DATA_HANDLER(PTARQ_DEVICE_CNTXT pDevCtx, PCONNECTION_HEADER pConnection, PVOID pBuffer,
                                 ULONG ulLength);
typedef READER_DATA_HANDLER* PREADER_DATA_HANDLER;
typedef VOID READER_FAILURE_HANDLER(PTARQ_DEVICE_CNTXT pDevCtx, PCONNECTION_HEADER pConnection);
typedef READER_FAILURE_HANDLER* PREADER_FAILURE_HANDLER;
typedef struct _REPEAT_READER REPEAT_READER, *PREPEAT_READER;

#define REPEAT_READER_COUNT 2
// The longest packet a link carries: an L2CAP MTU is 16 bits, an SCO packet far shorter.
#define CONNECTION_READ_BUFFER_MAX 0xFFFF

struct _REPEAT_READER {
  BRB TransferBrb;  // the link type's incoming transfer
  WDFREQUEST Request;
  WDFMEMORY TransferBrbMemory;  // over TransferBrb, child of Request, for its every send
  WDFMEMORY Buffer;  // child of Request
  // Buffer's address and size, taken once: its memory stays where it is while the reader lives.
  PVOID pBufferVa;
  size_t BufferSize;
  KDPC ResubmitDpc;
  // Signalled while lHolds is 0: no transfer in flight, no resubmit queued and no submitter still
  // looking at the request after its send. The cleanup waits for it before deleting the request,
  // so a stop alone never lets the request and buffer go while the stack still has them.
  KEVENT IdleEvent;
  volatile LONG Stopping;
  volatile LONG lHolds;
  PGLOBAL_INFO pGlobalInfo;
  PCONNECTION_HEADER pConnection;
  // Its place in the connection's order, under the connection's ConnectionLock.
  ULONG ulSequence;           // number of the transfer it has at the stack
  BOOLEAN bSendQueued;        // prepared; the connection's sender sends it
  BOOLEAN bCompleted;         // its transfer completed; handled in its turn
  NTSTATUS CompletionStatus;  // with what it received, kept until its turn
  PVOID pReceived;
  ULONG ulReceived;
};

// What differs between link types. The shared open, close and disconnect paths of connection.cpp
// call through it; a link type adds its table, its BRB fields and its records.
typedef struct _CONNECTION_OPS {
  // The connection object: its context type (whose first member is the CONNECTION_HEADER), its
  // cleanup callback, and the creator's name for the creation messages.
  PCWDF_OBJECT_CONTEXT_TYPE_INFO pContextType;
  PFN_WDF_OBJECT_CONTEXT_CLEANUP pfnCleanup;
  PCSTR pCreatorName;
  // Where the device context keeps the link type's CONNECTION_LIST.
  ULONG ListOffset;
  // The open or open response, whose BRB the link type fills; its completion routine.
  ULONG OpenBrbSize;
  PFN_WDF_REQUEST_COMPLETION_ROUTINE pfnOpenCompletion;
  PCSTR pOpenCompletionName;
  // Takes what the completed open BRB says about the channel (always its handle and address;
  // on success whatever the state record reports later). Called under the list lock; it refiles
  // the connection under the handle it took (ConnectionListRekeyF).
  VOID (*pfnOpenTake)(PCONNECTION_HEADER pHdr, PBRB pBrb, BOOLEAN bSucceeded);
  // Puts an open channel to work (its readers); a failure closes the channel.
  NTSTATUS (*pfnStart)(PCONNECTION_HEADER pHdr);
  VOID (*pfnStopReaders)(PCONNECTION_HEADER pHdr);
  // The close: its BRB type and size, the BRB fields, its completion routine, and the names for
  // the close's messages.
  USHORT CloseBrbType;
  ULONG CloseBrbSize;
  VOID (*pfnFillClose)(PCONNECTION_HEADER pHdr, PBRB pBrb);
  PFN_WDF_REQUEST_COMPLETION_ROUTINE pfnCloseCompletion;
  PCSTR pCloseName;
  PCSTR pCloseCompletionName;
  // Tells the application the connection's state; with the open's results when connected.
  NTSTATUS (*pfnIndicateState)(PCONNECTION_HEADER pHdr, BOOLEAN bWithResults);
  // The repeat readers: the incoming transfer's BRB type and size, its fields (address, handle,
  // buffer, direction), what a completed one received, where data and failures go, and the names
  // for the readers' messages.
  USHORT TransferBrbType;
  ULONG TransferBrbSize;
  VOID (*pfnFillTransfer)(PCONNECTION_HEADER pHdr, PBRB pBrb, PVOID pBuffer, ULONG ulSize, BOOLEAN bIncoming);
  PVOID (*pfnTransferReceived)(PBRB pBrb, PULONG pulReceived);
  PREADER_DATA_HANDLER pfnDataHandler;
  PREADER_FAILURE_HANDLER pfnReaderFailure;
  PCSTR pStartReadName;
  PCSTR pReaderInitializeName;
  PCSTR pReaderSubmitName;
} CONNECTION_OPS, *PCONNECTION_OPS;

// Where a connection's Links are, under its list's ListLock.
typedef enum _CONNECTION_LISTED_ON {
  ConnectionListedNowhere = 0,
  ConnectionListedOnList = 1,       // and filed in its key bucket
  ConnectionListedOnAbandoned = 2,
} CONNECTION_LISTED_ON;

// What a write and a reader's completion read comes first, the BRBs and readers last: with many
// links open, each message's lookup and state check touch a line or two of its connection rather
// than lines spread across the whole object.
struct _CONNECTION_HEADER {
  LIST_ENTRY KeyLinks;  // in its key bucket while on the List, under its ListLock
  // The channel handle its key carries (0 until known). Changed under ListLock, by the open's take
  // only, before the link carries data: the data path reads it without the lock.
  ULONGLONG KeyHandle;
  ULONG Role;  // CONNECTION_ROLE_*
  CONNECTION_LISTED_ON ListedOn;
  BTH_ADDR RemoteAddress;
  // Whatever still uses the connection: its life (until its open failed or its close is over),
  // each busy reader, each caller that took it off its list and is closing it. The last one out
  // deletes the object, so it is never deleted with anything of it still at the stack.
  volatile LONG lActivity;
  ULONG State;  // CONNECTION_STATE; changed only under ConnectionLock
  WDFSPINLOCK ConnectionLock;
  PTARQ_DEVICE_CNTXT pDevCtx;
  const CONNECTION_OPS* pOps;  // written once, at creation
  PCONNECTION_LIST pList;      // written once, at creation
  LIST_ENTRY Links;  // in its list's List or AbandonedList, under its ListLock
  PREADER_DATA_HANDLER pfnDataHandler;
  PREADER_FAILURE_HANDLER pfnReaderFailureHandler;
  // Changed under ConnectionLock, once each reader is whole, so that a stop reads it there.
  volatile LONG InitializedReadersCount;
  ULONG ReadBufferSize;  // the application's, at most CONNECTION_READ_BUFFER_MAX
  // The readers' order, under ConnectionLock. The stack hands a link's packets to its pending
  // transfers in the order it received them, so the transfers are numbered as they are sent, by
  // one sender at a time (readers prepared meanwhile are sent by it, after its own). Completions
  // may come on two processors at once: they are handled one at a time, in that order, by
  // whoever holds the turn; one that comes early waits for its turn. The data of a link thus
  // reaches the application in the order it arrived.
  BOOLEAN bReadersStopped;   // a stop was asked; a reader initialised later starts stopped
  BOOLEAN bReaderSending;
  BOOLEAN bReaderTurnTaken;
  BOOLEAN bReaderSkipping;   // the rest of a packet longer than the buffer comes next (the turn's holder only)
  ULONG ulReaderSendNumber;  // of the next transfer sent
  ULONG ulReaderTurnNumber;  // of the next transfer whose completion is handled
  // The open completion still uses ConnectBrb and ConnectRequest (starting the readers, telling
  // the application): a close asked meanwhile waits for it, as one asked while connecting does.
  BOOLEAN bOpenCompleting;  // under ConnectionLock
  // The stack indicated the remote disconnect while the connection was not listed: it makes no
  // further call on the channel. Under its list's ListLock.
  BOOLEAN bRemoteGone;
  // The stack failed the close, or it could not be sent: the next close is the last try. Written
  // by the close that failed, read when the one sent after it ends.
  BOOLEAN bCloseGivenUp;
  // A close-all waits for this connection's close to end (it goes, or it waits for the stack
  // after a failed close). Under its list's ListLock.
  BOOLEAN bCloseAllWaits;
  WDFOBJECT ConnectionObject;
  WDFREQUEST ConnectRequest;
  WDFMEMORY ConnectBrbMemory;  // over ConnectBrb, child of ConnectRequest, for its every send
  KEVENT CloseDoneEvent;
  BRB ConnectBrb;  // the open or response, then the close
  REPEAT_READER Readers[REPEAT_READER_COUNT];
};

// What a close asked of a connection does.
typedef enum _CONNECTION_CLOSE_ACTION {
  ConnectionCloseNone = 0,      // not connecting or connected: nothing to close
  ConnectionCloseDeferred = 1,  // the open is still under way; its completion sends the close
  ConnectionCloseSendNow = 2,   // connected: the caller sends the close
} CONNECTION_CLOSE_ACTION;

// Shared machinery (connection.cpp).
NTSTATUS ConnectionListInitializeF(PCONNECTION_LIST pList, WDFDEVICE Device);
ULONG ConnectionStateGetF(PCONNECTION_HEADER pHdr);
VOID ConnectionStateSetF(PCONNECTION_HEADER pHdr, ULONG ulState);
VOID ConnectionActivityReleaseF(PCONNECTION_HEADER pHdr);
BOOLEAN ConnectionListRemoveF(PCONNECTION_HEADER pHdr);
typedef BOOLEAN CONNECTION_KEY_MATCH(PCONNECTION_HEADER pHdr, PVOID pKey);
PCONNECTION_HEADER ConnectionListFindAndHoldF(PCONNECTION_LIST pList, CONNECTION_KEY_MATCH* pfnMatch, PVOID pKey,
                                              ULONGLONG ullKeyHandle);
PCONNECTION_HEADER ConnectionListFindAndRemoveF(PCONNECTION_LIST pList, CONNECTION_KEY_MATCH* pfnMatch, PVOID pKey,
                                                ULONGLONG ullKeyHandle);
VOID ConnectionListRekeyF(PCONNECTION_HEADER pHdr, ULONGLONG ullKeyHandle);
NTSTATUS ConnectionOpenPrepareF(PTARQ_DEVICE_CNTXT pDevCtx, const CONNECTION_OPS* pOps, ULONG ulRole,
                                ULONG ulReadBufferSize, USHORT usBrbType, PCSTR pCaller, PCONNECTION_HEADER* ppHdr);
NTSTATUS ConnectionOpenSendF(PCONNECTION_HEADER pHdr, PCSTR pCaller);
VOID ConnectionOpenCompletedF(PCONNECTION_HEADER pHdr, NTSTATUS status);
BOOLEAN ConnectionCloseF(PCONNECTION_HEADER pHdr);
VOID ConnectionCloseCompletedF(PCONNECTION_HEADER pHdr, NTSTATUS status);
VOID ConnectionTakeAndCloseF(PCONNECTION_HEADER pHdr);
VOID ConnectionRemoteDisconnectF(PCONNECTION_HEADER pHdr);
VOID ConnectionDisconnectAllF(PCONNECTION_LIST pList, BOOLEAN bWait);
VOID ConnectionWaitAllGoneF(PCONNECTION_LIST pList);
VOID ConnectionCleanupF(PCONNECTION_HEADER pHdr);
VOID ConnectionOpenStartedF(PCONNECTION_HEADER pHdr, NTSTATUS status);
NTSTATUS ConnectionWriteF(PCONNECTION_LIST pList, CONNECTION_KEY_MATCH* pfnMatch, PVOID pKey, ULONGLONG ullKeyHandle,
                          WDFREQUEST Request, PVOID pData, ULONG ulLength, PFN_WDF_REQUEST_COMPLETION_ROUTINE pfnCompletion, PCSTR pCaller);
NTSTATUS ConnectionStartReadersF(PCONNECTION_HEADER pHdr);
NTSTATUS ConnectionReaderSubmitF(PTARQ_DEVICE_CNTXT pDevCtx, PREPEAT_READER pReader);
EVT_WDF_REQUEST_COMPLETION_ROUTINE ConnectionReaderCompletionF;
KDEFERRED_ROUTINE ConnectionReaderDpcF;
NTSTATUS ConnectionReaderInitializeF(PCONNECTION_HEADER pHdr, PREPEAT_READER pReader, PKDEFERRED_ROUTINE DpcRoutine,
                                     PCSTR pInitializer);
VOID ConnectionReaderHoldF(PREPEAT_READER pReader);
VOID ConnectionReaderReleaseF(PREPEAT_READER pReader);
VOID ConnectionStopReadersF(PCONNECTION_HEADER pHdr);

// Application writes the driver has at the stack (connection.cpp), whatever their link type.
// The caller has looked the request's context up already and passes it along.
NTSTATUS ConnectionWriteSendF(PTARQ_DEVICE_CNTXT pDevCtx, WDFREQUEST Request, PREQUEST_CONTEXT pCtx, ULONG BrbSize,
                              PFN_WDF_REQUEST_COMPLETION_ROUTINE pfnCompletion, PCSTR pCaller);
VOID ConnectionWriteCompleteF(PTARQ_DEVICE_CNTXT pDevCtx, PREQUEST_CONTEXT pCtx, NTSTATUS status, ULONG_PTR information);
BOOLEAN ConnectionWriteStopF(PTARQ_DEVICE_CNTXT pDevCtx, WDFREQUEST Request, ULONG ActionFlags);
VOID ConnectionWritesStoppedF(PTARQ_DEVICE_CNTXT pDevCtx, BOOLEAN bStopped);

// ---------------------------------------------------------------------------------------------
// L2CAP channels

typedef struct _L2CAP_CONNECTION {
  CONNECTION_HEADER Hdr;
  L2CAP_CHANNEL_HANDLE ChannelHandle;
  ULONG PSM;
  // Taken out of the open BRB before the state becomes Connected, so that a close may reuse the
  // BRB while the state record is still being built.
  CHANNEL_CONFIG_RESULTS OutResults;
  CHANNEL_CONFIG_RESULTS InResults;
} L2CAP_CONNECTION, *PL2CAP_CONNECTION;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(L2CAP_CONNECTION, GetL2capConnection)

NTSTATUS L2capCliOpenRemoteConnectionF(PTARQ_DEVICE_CNTXT pDevCtx, PL2CAP_OPEN_REQUEST pRecord);
NTSTATUS L2capSrvSendConnectResponseF(PTARQ_DEVICE_CNTXT pDevCtx, PL2CAP_CONNECT_RESPONSE pRecord);
EVT_WDF_REQUEST_COMPLETION_ROUTINE L2capRemoteConnectionCompletionF;
NTSTATUS L2capIndicateConnectionState2AppF(PL2CAP_CONNECTION pConn, BOOLEAN bWithResults);
NTSTATUS L2capIndicateRemoteConfigRequest2AppF(PL2CAP_CONNECTION pConn, PINDICATION_PARAMETERS Parameters);
NTSTATUS L2capIndicateRemoteConfigResponse2AppF(PL2CAP_CONNECTION pConn, PINDICATION_PARAMETERS Parameters);
VOID L2capRemoteDisconnectIndicatedF(PL2CAP_CONNECTION pConn);
BOOLEAN L2capConnectionObjectRemoteDisconnectF(PL2CAP_CONNECTION pConn);
EVT_WDF_REQUEST_COMPLETION_ROUTINE L2capConnectionObjectRemoteDisconnectCompletionF;
EVT_WDF_OBJECT_CONTEXT_CLEANUP L2capConnectionObjectCleanupF;
VOID L2capDisconnectAllF(PTARQ_DEVICE_CNTXT pDevCtx);
VOID L2capDisconnectAllAndWaitF(PTARQ_DEVICE_CNTXT pDevCtx);
VOID L2capWaitAllConnectionsGoneF(PTARQ_DEVICE_CNTXT pDevCtx);
PL2CAP_CONNECTION L2capConnectionFindAndRemoveF(PTARQ_DEVICE_CNTXT pDevCtx, PL2CAP_CHANNEL_KEY pKey);
BOOLEAN L2capConnectionListRemoveF(PTARQ_DEVICE_CNTXT pDevCtx, PL2CAP_CONNECTION pConn);
CONNECTION_KEY_MATCH L2capConnectionKeyMatchF;
VOID L2capConnectionKeyWriteF(PL2CAP_CHANNEL_KEY pKey, PL2CAP_CONNECTION pConn);

// L2CAP data path (l2cap_data.cpp).
NTSTATUS L2capWriteReadChannelF(PTARQ_DEVICE_CNTXT pDevCtx, WDFREQUEST Request, PL2CAP_WRITEREAD_HEADER pRecord);
EVT_WDF_REQUEST_COMPLETION_ROUTINE L2capReadWriteCompletionF;
VOID L2capFillTransferF(PCONNECTION_HEADER pHdr, PBRB pBrb, PVOID pBuffer, ULONG ulSize, BOOLEAN bIncoming);
PVOID L2capTransferReceivedF(PBRB pBrb, PULONG pulReceived);
READER_DATA_HANDLER L2capIndicateData2AppF;
READER_FAILURE_HANDLER L2capReaderFailureF;

// ---------------------------------------------------------------------------------------------
// SCO links

typedef struct _SCO_CONNECTION {
  CONNECTION_HEADER Hdr;
  SCO_CHANNEL_HANDLE ChannelHandle;
  // Filled once the link is up, under the list's lock (a key lookup compares its HCI handle);
  // zero before.
  SCO_CHANNEL_INFO ChannelInfo;
  // The channel information query at the stack, on the control request; its completion frees it.
  struct _BRB_SCO_GET_CHANNEL_INFO* pChannelInfoBrb;
} SCO_CONNECTION, *PSCO_CONNECTION;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(SCO_CONNECTION, GetScoConnection)

NTSTATUS ScoCliOpenRemoteConnectionF(PTARQ_DEVICE_CNTXT pDevCtx, PSCO_OPEN_REQUEST pRecord);
NTSTATUS ScoSrvSendConnectResponseF(PTARQ_DEVICE_CNTXT pDevCtx, PSCO_CONNECT_RESPONSE pRecord);
EVT_WDF_REQUEST_COMPLETION_ROUTINE ScoRemoteConnectionCompletionF;
NTSTATUS ScoGetChannelInfoF(PSCO_CONNECTION pConn);
EVT_WDF_REQUEST_COMPLETION_ROUTINE ScoGetChannelInfoCompletionF;
NTSTATUS ScoIndicateConnectionState2AppF(PSCO_CONNECTION pConn);
EVT_WDF_REQUEST_COMPLETION_ROUTINE ScoConnectionObjectRemoteDisconnectCompletionF;
EVT_WDF_OBJECT_CONTEXT_CLEANUP ScoConnectionObjectCleanupF;
VOID ScoDisconnectAllF(PTARQ_DEVICE_CNTXT pDevCtx);
VOID ScoRemoteDisconnectIndicatedF(PSCO_CONNECTION pConn);
CONNECTION_KEY_MATCH ScoConnectionKeyMatchF;
VOID ScoConnectionKeyWriteF(PSCO_LINK_KEY pKey, PSCO_CONNECTION pConn, BOOLEAN bConnected);
NTSTATUS ScoOpenIoctlF(PTARQ_DEVICE_CNTXT pDevCtx, PSCO_OPEN_REQUEST pRecord, PULONG_PTR pInformation);
NTSTATUS ScoConnectResponseIoctlF(PTARQ_DEVICE_CNTXT pDevCtx, PSCO_CONNECT_RESPONSE pRecord);
NTSTATUS ScoDisconnectIoctlF(PTARQ_DEVICE_CNTXT pDevCtx, PSCO_LINK_KEY pKey, PULONG_PTR pInformation);

// SCO data path (sco_data.cpp).
NTSTATUS ScoWriteChannelF(PTARQ_DEVICE_CNTXT pDevCtx, WDFREQUEST Request, PSCO_WRITE_HEADER pRecord);
EVT_WDF_REQUEST_COMPLETION_ROUTINE ScoWriteCompletionF;
VOID ScoFillTransferF(PCONNECTION_HEADER pHdr, PBRB pBrb, PVOID pBuffer, ULONG ulSize, BOOLEAN bIncoming);
PVOID ScoTransferReceivedF(PBRB pBrb, PULONG pulReceived);
READER_DATA_HANDLER ScoIndicateData2AppF;
READER_FAILURE_HANDLER ScoReaderFailureF;
