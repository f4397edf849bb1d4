// Ferrow's shared header: the global information block, the device context and the routines
// every area of the driver calls.
#pragma once

#include "bth/bthddi.h"
#include "bth/sdp.h"
#include "ferrow/ioctl.h"
#include "nt/ntkernel.h"
#include "wdf/wdf.h"

// Every message carries this prefix and ends with a line feed.
#define TARQ_PREFIX "KORVAN_L2CAP_SCO --- "
#define TarqPrint(fmt, ...) DbgPrint(TARQ_PREFIX fmt "\n", ##__VA_ARGS__)

// Pool tags, four characters in memory order.
#define TAG_GLOBAL POOL_TAG('i', 'f', 'g', '0')     // global block, registry buffer, saved data
#define TAG_REMINFO POOL_TAG('i', 'f', 'g', '1')    // remote-device entries
#define TAG_PATH POOL_TAG('i', 'f', 'g', '2')       // interface-path buffer
#define TAG_PARKED POOL_TAG('i', 'f', 'g', '3')     // parked-request entries, upstream records
#define TAG_PSM POOL_TAG('i', 'f', 'g', '4')        // PSM entries
#define TAG_SCOSERVER POOL_TAG('i', 'f', 'g', '5')  // SCO server entries
#define TAG_SDPRESP POOL_TAG('i', 'f', 'g', '6')    // SDP search responses
#define TAG_WHAT POOL_TAG('w', 'h', 'a', 't')       // BRBs, reader buffers, SDP nodes

#define SERVICE_CLASS_COUNT 18
#define SERVICE_PREFIX_LENGTH 50

// The URB filter driver's control device and its two notifications.
#define FLT_DEVICE_NAME u"\\Device\\KORVANUrbBthFilter"
#define IOCTL_FLT_NOTIFY_START CTL_CODE(FILE_DEVICE_UNKNOWN, 0xA00, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_FLT_NOTIFY_STOP CTL_CODE(FILE_DEVICE_UNKNOWN, 0xA01, METHOD_BUFFERED, FILE_ANY_ACCESS)
static_assert(IOCTL_FLT_NOTIFY_START == 0x222800);
static_assert(IOCTL_FLT_NOTIFY_STOP == 0x222804);

#define REMDEV_TIMEOUT_KEY u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Velmoran"
#define REMDEV_TIMEOUT_VALUE u"RemDevTimeout"
#define REMDEV_TIMEOUT_DEFAULT 20
#define REGISTRY_QUERY_BUFFER_SIZE 280

// Self-managed I/O state of a node.
#define DEV_STATE_RUNNING 0xA0
#define DEV_STATE_SUSPENDED 0xA1
#define DEV_STATE_REMOVING 0xA2

typedef struct _SERVICE_CLASS_ENTRY {
  USHORT Index;
  USHORT PrefixLength;
  CHAR Prefix[SERVICE_PREFIX_LENGTH];
  ULONG NameLength;
  CHAR Name[20];
} SERVICE_CLASS_ENTRY, *PSERVICE_CLASS_ENTRY;

typedef struct _GLOBAL_INFO {
  KTIMER IntervalTimer;
  KDPC IntervalTimerDpc;
  LARGE_INTEGER IntervalDueTime;
  LIST_ENTRY RemInfoList;
  WDFSPINLOCK RemInfoListLock;
  USHORT usRemInfoCnt;
  LIST_ENTRY DrvExitRequestList;
  WDFSPINLOCK DrvExitListLock;
  WDFSPINLOCK ContiReadListLock;
  LIST_ENTRY ContiReadList;
  WDFSPINLOCK MoreDataListLock;
  LIST_ENTRY MoreDataList;
  USHORT usMoreDataItemCnt;
  SERVICE_CLASS_ENTRY ServiceClassTable[SERVICE_CLASS_COUNT];
  WDFREQUEST GetRemInfoRequest;
  WDFREQUEST GetDeletedDevReq;
  WDFREQUEST ObtainDeledServReq;
  WDFSPINLOCK ParkedRequestLock;
  PKTHREAD WriteThread;
  KEVENT WriteThreadEvent;
  BOOLEAN bWaitHandlesClosed;
  BOOLEAN bWriteThreadExit;
  BOOLEAN bIntervalTimerSet;
  BOOLEAN bStopping;
  BOOLEAN bWaitContiReadEmpty;
  // Set by a queue stop before it looks for a request, each under the lock of what it guards;
  // cleared at the start. A request still on its way to be parked when the stop looked for it
  // is then completed instead of parked, for the stop would wait for it for ever.
  BOOLEAN bDrvExitListStopped;  // DrvExitListLock
  BOOLEAN bSlotsStopped;        // ParkedRequestLock
  BOOLEAN bContiReadListStopped;  // ContiReadListLock
  volatile LONG lOpenHandleCnt;
  KEVENT AllHandlesClosedEvent;
  KEVENT TimerDpcDoneEvent;
  KEVENT ContiReadEmptyEvent;
  WDF_POWER_DEVICE_STATE DevicePowerState;
} GLOBAL_INFO, *PGLOBAL_INFO;

extern PGLOBAL_INFO _gGlobalInfo;

// One device's connections of one link type. Its list holds the connections nobody is closing;
// whoever takes one off starts its close. The count covers every connection object not yet
// deleted, listed or not, so that a stop can wait until none is left at the stack.
// Listed connections are also filed by the channel handle their key carries, so that a key
// lookup (every write) walks one short bucket, not every connection.
#define CONNECTION_KEY_BUCKET_BITS 10  // about one connection per bucket at a thousand channels
#define CONNECTION_KEY_BUCKETS (1 << CONNECTION_KEY_BUCKET_BITS)
typedef struct _CONNECTION_LIST {
  WDFSPINLOCK ListLock;
  LIST_ENTRY List;           // under ListLock
  LIST_ENTRY KeyBuckets[CONNECTION_KEY_BUCKETS];  // the listed connections again, under ListLock
  LIST_ENTRY AbandonedList;  // connections whose close the stack failed; under ListLock
  LONG lConnectionCnt;       // under ListLock
  KEVENT AllGoneEvent;       // set and cleared under ListLock with the count: set while it is 0
  // A stop waits for every connection to go: a close that fails now is sent once more at once
  // instead of waiting on the abandoned list. Under ListLock.
  BOOLEAN bStopWaiting;
  // The closes a close-all waits for that have not ended yet, under ListLock; the event is set
  // while there are none.
  LONG lClosesWaitedFor;
  KEVENT ClosesDoneEvent;
} CONNECTION_LIST, *PCONNECTION_LIST;

typedef struct _TARQ_DEVICE_CNTXT {
  WDFDEVICE Device;
  WDFIOTARGET IoTarget;
  BTH_PROFILE_DRIVER_INTERFACE ProfileDrvInterface;
  BTH_ADDR LocalBthAddr;
  WDFREQUEST SyncRequest;
  BTH_DEVICE_INFO DeviceInfo;
  SERVICE_CLASS_ENTRY ServiceEntry;
  BOOLEAN bServer;
  ULONG DeviceState;
  // L2capConnectionList under L2capConnectionListLock, with the count of L2CAP connection objects
  // not yet deleted; the removal waits for none to be left before the device (their parent) goes.
  CONNECTION_LIST L2capConnections;
  BRB RegistrationBrb;
  // The record published last, 0 when none is held; read and written with interlocked
  // operations (publications, removals and the release run on several threads).
  HANDLE_SDP SdpRecordHandle;
  L2CAP_SERVER_HANDLE L2capServerHandle;
  WDFSPINLOCK psmListLock;
  LIST_ENTRY PsmList;
  CONNECTION_LIST ScoConnections;  // ScoConnectionList under ScoConnectionListLock
  WDFSPINLOCK ScoServerListLock;
  LIST_ENTRY ScoServerList;
  // The application's writes the driver has at the stack, of every link type, so that a queue stop
  // finds them. bWritesStopped is set by a queue stop and cleared when self-managed I/O starts.
  WDFSPINLOCK WriteListLock;
  LIST_ENTRY WriteList;      // under WriteListLock
  BOOLEAN bWritesStopped;    // under WriteListLock
  // One synchronous submission at a time per device: SyncRequest and RegistrationBrb are shared.
  // A synchronization event serves as the mutex, held across the send at PASSIVE_LEVEL.
  KEVENT SyncSubmitLock;
  // The profile interface was obtained and its reference must be released with the device.
  BOOLEAN bInterfaceReferenced;
  // A remote-service node whose arrival raised its device's counts; only such a node lowers them.
  BOOLEAN bServiceCounted;
} TARQ_DEVICE_CNTXT, *PTARQ_DEVICE_CNTXT;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(TARQ_DEVICE_CNTXT, GetDeviceContext)

// Per-request context of every request the framework creates for the device: one BRB union, and
// for an application's write while the driver has it at the stack, its entry in the device's
// WriteList (connection.cpp says how a queue stop and the write's completion meet there).
typedef struct _REQUEST_CONTEXT {
  BRB Brb;
  LIST_ENTRY WriteLinks;  // in WriteList, under WriteListLock
  WDFREQUEST Request;     // the request itself, compared by a queue stop before it touches it
  // Under WriteListLock: senders and stops acting on the listed write outside the lock; its
  // completion, when it comes meanwhile, is left to the last of them with its outcome.
  LONG lHolds;
  BOOLEAN bCancelAsked;
  BOOLEAN bCompletionLeft;
  NTSTATUS CompletionStatus;
  ULONG_PTR CompletionInformation;
} REQUEST_CONTEXT, *PREQUEST_CONTEXT;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(REQUEST_CONTEXT, GetRequestContext)
inline PBRB GetRequestBrb(WDFREQUEST Request) { return &GetRequestContext(Request)->Brb; }

// ---------------------------------------------------------------------------------------------
// Driver entry and global block
DRIVER_INITIALIZE DriverEntry;
NTSTATUS InitializeGlobalStruVarF(PGLOBAL_INFO pGlobalInfo);
BOOLEAN ReadRemDevTimeoutF(PULONG pulSeconds);
EVT_WDF_DRIVER_UNLOAD TarqEvtDriverUnloadF;
EVT_WDF_OBJECT_CONTEXT_CLEANUP TarqEvtDriverContextCleanupF;
VOID Notify2FltDrvF(BOOLEAN bStart);

// Device add and context
EVT_WDF_DRIVER_DEVICE_ADD TarqEvtDriverDeviceAddF;
NTSTATUS SharedDeviceContextHeaderInitF(PTARQ_DEVICE_CNTXT pDevCtx, WDFDEVICE Device);
NTSTATUS RetrieveServerBthDeviceInfoF(PTARQ_DEVICE_CNTXT pDevCtx);
NTSTATUS DeviceContextInitilizeF(PTARQ_DEVICE_CNTXT pDevCtx, WDFDEVICE Device);
EVT_WDF_OBJECT_CONTEXT_CLEANUP TarqEvtDeviceContextCleanupF;

// BRB transport
VOID SyncSubmitAcquireF(PTARQ_DEVICE_CNTXT pDevCtx);
VOID SyncSubmitReleaseF(PTARQ_DEVICE_CNTXT pDevCtx);
NTSTATUS BthSendBrbSynchronouslyF(WDFIOTARGET IoTarget, WDFREQUEST Request, PBRB_HEADER pBrb, ULONG BrbSize);
NTSTATUS BthSendBrbAsyncF(WDFIOTARGET IoTarget, WDFREQUEST Request, WDFMEMORY BrbMemory, PBRB_HEADER pBrb,
                          size_t BrbSize, PFN_WDF_REQUEST_COMPLETION_ROUTINE ComplRoutine, WDFCONTEXT Context);
NTSTATUS RetrieveLocalBthAddressF(PTARQ_DEVICE_CNTXT pDevCtx);

// Start, power and file objects
EVT_WDF_DEVICE_D0_ENTRY TarqEvtDeviceD0EntryF;
EVT_WDF_DEVICE_D0_EXIT TarqEvtDeviceD0ExitF;
EVT_WDF_DEVICE_SELF_MANAGED_IO_INIT TarqEvtDeviceSelfManagedIoInitF;
EVT_WDF_DEVICE_SELF_MANAGED_IO_RESTART TarqEvtDeviceSelfManagedIoRestartF;
EVT_WDF_DEVICE_SELF_MANAGED_IO_FLUSH TarqEvtDeviceSelfManagedIoFlushF;
EVT_WDF_DEVICE_QUERY_STOP TarqEvtDeviceQueryStopF;
EVT_WDF_DEVICE_FILE_CREATE TarqEvtDeviceFileCreateF;
EVT_WDF_FILE_CLOSE TarqEvtFileCloseF;
EVT_WDF_FILE_CLEANUP TarqEvtFileCleanupF;
NTSTATUS CommonFuncForManagedIoInit_RestartF(PTARQ_DEVICE_CNTXT pDevCtx);

// Stop and removal
EVT_WDF_DEVICE_SELF_MANAGED_IO_SUSPEND TarqEvtDeviceSelfManagedIoSuspendF;
EVT_WDF_DEVICE_SELF_MANAGED_IO_CLEANUP TarqEvtDeviceSelfManagedIoCleanupF;
EVT_WDF_DEVICE_QUERY_REMOVE TarqEvtDeviceQueryRemoveF;
EVT_WDF_DEVICE_SURPRISE_REMOVAL TarqEvtDeviceSurpriseRemovalF;
EVT_WDF_IO_QUEUE_IO_STOP TarqEvtIoStopF;
EVT_WDF_IO_QUEUE_IO_RESUME TarqEvtIoResumeF;

// Parked requests and the stop handshake. Taking a parked request out of its list or slot:
typedef enum _PARKED_TAKE { PARKED_NOT_FOUND, PARKED_TAKEN, PARKED_CANCEL_UNDER_WAY } PARKED_TAKE;
// What a take looks for: Request when it is set, else the first request of FileObject, else
// (both NULL) the first request. A take names the request it took in Request.
typedef struct _PARKED_MATCH {
  WDFREQUEST Request;
  WDFFILEOBJECT FileObject;
} PARKED_MATCH, *PPARKED_MATCH;
BOOLEAN ParkedMatchesF(PPARKED_MATCH pMatch, WDFREQUEST Request);
PARKED_TAKE ParkedTakenF(WDFREQUEST Request, BOOLEAN bUnmark);
NTSTATUS ParkDriverExitF(WDFREQUEST Request);
NTSTATUS CheckSlotFreeF(ULONG IoControlCode);
NTSTATUS ParkSlotRequestF(WDFREQUEST Request, ULONG IoControlCode);
WDFREQUEST TakeSlotRequestF(WDFREQUEST* pSlot);
BOOLEAN CompleteSlotRequestF(WDFREQUEST Request, PVOID pRecord, ULONG ulRecordLength);
PARKED_TAKE TakeParkedRequestF(WDFREQUEST Request, BOOLEAN bUnmark);
VOID CompleteParkedForFileF(WDFFILEOBJECT FileObject);
BOOLEAN AcknowledgeParkedRequestF(WDFREQUEST Request);
VOID SetParkingStoppedF(BOOLEAN bStopped);
VOID DriverStopCleanupF(PGLOBAL_INFO pGlobal);
EVT_WDF_REQUEST_CANCEL DriverExitCancelF;
EVT_WDF_REQUEST_CANCEL GetRemInfoCancelF;
EVT_WDF_REQUEST_CANCEL GetDeletedDevCancelF;
EVT_WDF_REQUEST_CANCEL ObtainDeledServCancelF;

// Presence tracking
VOID InitServiceClassTableF(PGLOBAL_INFO pGlobalInfo);
NTSTATUS TrackRemoteDeviceF(PGLOBAL_INFO pGlobalInfo, PTARQ_DEVICE_CNTXT pDevCtx, WDFDEVICE Device);
KSTART_ROUTINE WriteThreadRoutineF;
KDEFERRED_ROUTINE IntervalTimerDpcF;
VOID FreeRemInfoListF(PGLOBAL_INFO pGlobalInfo);
VOID CancelIntervalTimerF(PGLOBAL_INFO pGlobalInfo);
VOID RemoteServiceRemovedF(PGLOBAL_INFO pGlobalInfo, PTARQ_DEVICE_CNTXT pDevCtx);
NTSTATUS GetRemoteDeviceStateF(PREM_DEVICE_STATE pState);

// Dispatch
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL TarqEvtIoDeviceControlF;
VOID ReleaseAllResourcesF(PTARQ_DEVICE_CNTXT pDevCtx);

// Upstream delivery
NTSTATUS ContinuedReadF(WDFREQUEST Request, PCONTI_READ_REQUEST pReadRequest);
NTSTATUS Deliver2AppF(PTARQ_DEVICE_CNTXT pDevCtx, USHORT usType, PVOID pRecord, ULONG ulRecordLength, PVOID pData,
                      ULONG ulDataLength);
BOOLEAN Saved2MoreDataListF(USHORT usType, PVOID pRecord, ULONG ulRecordLength, PVOID pData, ULONG ulDataLength);
VOID MoreDataListFlushF();
EVT_WDF_REQUEST_CANCEL ContinuedReadBufCancelF;
PARKED_TAKE TakeContinuedReadF(PPARKED_MATCH pMatch, BOOLEAN bUnmark);

// L2CAP server and indications
NTSTATUS L2capRegisterServerF(PTARQ_DEVICE_CNTXT pDevCtx);
NTSTATUS L2capUnregisterServerF(PTARQ_DEVICE_CNTXT pDevCtx);
FNBTHPORT_INDICATION_CALLBACK L2capIndicationCallbackF;
NTSTATUS L2capRegisterPSMF(PTARQ_DEVICE_CNTXT pDevCtx, PUSHORT pPsm);
NTSTATUS L2capUnregisterPSMF(PTARQ_DEVICE_CNTXT pDevCtx, USHORT Psm);
VOID L2capPsmListRemoveF(PTARQ_DEVICE_CNTXT pDevCtx, USHORT Psm);
VOID L2capUnregisterAllPSMsF(PTARQ_DEVICE_CNTXT pDevCtx);
NTSTATUS L2capPingF(PTARQ_DEVICE_CNTXT pDevCtx, PL2CAP_PING_RECORD pRecord);

// SCO servers and indications
NTSTATUS ScoRegisterServerF(PTARQ_DEVICE_CNTXT pDevCtx, PSCO_SERVER_REGISTRATION pRecord);
NTSTATUS ScoUnregisterServerF(PTARQ_DEVICE_CNTXT pDevCtx, BTH_ADDR ullBtAddr, SCO_SERVER_HANDLE ScoServerHandle);
VOID ScoServerListRemoveF(PTARQ_DEVICE_CNTXT pDevCtx, PSCO_SERVER_REGISTRATION pRecord);
VOID ScoUnregisterAllServersF(PTARQ_DEVICE_CNTXT pDevCtx);
NTSTATUS ScoRegisterServerIoctlF(PTARQ_DEVICE_CNTXT pDevCtx, PSCO_SERVER_REGISTRATION pRecord, PULONG_PTR pInformation);
NTSTATUS ScoUnregisterServerIoctlF(PTARQ_DEVICE_CNTXT pDevCtx, PSCO_SERVER_REGISTRATION pRecord,
                                   PULONG_PTR pInformation);
FNSCO_INDICATION_CALLBACK ScoIndicationCallbackF;

// SDP publication and lookup. An interface queried for one use is released by
// BthReleaseInterfaceF before the caller returns.
NTSTATUS BthQuerySdpParseInterfaceF(PTARQ_DEVICE_CNTXT pDevCtx, PBTHDDI_SDP_PARSE_INTERFACE pInterface);
VOID BthReleaseInterfaceF(PINTERFACE pInterface);
NTSTATUS BthCreatePublishSDPRecordF(PTARQ_DEVICE_CNTXT pDevCtx, PSDP_PUBLISH_RECORD pRecord);
NTSTATUS BthSdpBuildRecordStreamF(PBTHDDI_SDP_NODE_INTERFACE pNodeIf, PBTHDDI_SDP_PARSE_INTERFACE pParseIf, USHORT Psm,
                                  PUCHAR* ppStream, PULONG pulStreamSize);
NTSTATUS BthSrvSubmitSdpRecordF(PTARQ_DEVICE_CNTXT pDevCtx, PUCHAR pStream, ULONG ulStreamSize,
                                PSDP_PUBLISH_RECORD pRecord);
NTSTATUS BthSrvRemoveSdpRecordF(PTARQ_DEVICE_CNTXT pDevCtx, HANDLE_SDP hRecord);
NTSTATUS BthCliRetrieveServerPSMF(PTARQ_DEVICE_CNTXT pDevCtx, PSERVER_PSM_RECORD pRecord);
NTSTATUS BthCliSdpAttributeSearchF(PTARQ_DEVICE_CNTXT pDevCtx, BTH_ADDR RemoteAddress,
                                   PBTH_SDP_STREAM_RESPONSE* ppResponse, PULONG pulResponseLength);
NTSTATUS BthCliParseServerPSMF(PBTHDDI_SDP_PARSE_INTERFACE pParseIf, PBTH_SDP_STREAM_RESPONSE pResponse,
                               ULONG ulResponseLength, PUSHORT pPsm);

// Connection objects and the L2CAP channel operations.
#include "connection.h"
