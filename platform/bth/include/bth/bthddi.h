// Driver-facing interface of the Bluetooth stack: Bluetooth request blocks (BRBs), the L2CAP and
// SCO indication callbacks, the profile driver interface and the enumerator's device information.
// A profile driver includes this header only; everything it exchanges with the stack is declared
// here. Structure sizes are those of a 64-bit build and are checked below, because drivers pass
// them as the length of a submitted BRB and the stack refuses any other length.
#pragma once

#include "nt/ntkernel.h"
#include "bth/bthtypes.h"

static_assert(sizeof(PVOID) == 8, "BRB layouts are defined for 64-bit builds only");

// ---------------------------------------------------------------------------------------------
// Handles and basic types

// Opaque handles the stack hands out; NULL never names a live object.
typedef PVOID L2CAP_CHANNEL_HANDLE, *PL2CAP_CHANNEL_HANDLE;
typedef PVOID L2CAP_SERVER_HANDLE, *PL2CAP_SERVER_HANDLE;
typedef PVOID SCO_CHANNEL_HANDLE, *PSCO_CHANNEL_HANDLE;
typedef PVOID SCO_SERVER_HANDLE, *PSCO_SERVER_HANDLE;

// HCI-level outcome of a BRB, next to its NTSTATUS. The values are the controller's error codes.
typedef UCHAR BTHSTATUS, *PBTHSTATUS;
#define BTH_ERROR_SUCCESS 0x00
#define BTH_ERROR_UNKNOWN_HCI_COMMAND 0x01
#define BTH_ERROR_NO_CONNECTION 0x02
#define BTH_ERROR_HARDWARE_FAILURE 0x03
#define BTH_ERROR_PAGE_TIMEOUT 0x04
#define BTH_ERROR_AUTHENTICATION_FAILURE 0x05
#define BTH_ERROR_KEY_MISSING 0x06
#define BTH_ERROR_MEMORY_FULL 0x07
#define BTH_ERROR_CONNECTION_TIMEOUT 0x08
#define BTH_ERROR_MAX_NUMBER_OF_CONNECTIONS 0x09
#define BTH_ERROR_MAX_NUMBER_OF_SCO_CONNECTIONS 0x0A
#define BTH_ERROR_ACL_CONNECTION_ALREADY_EXISTS 0x0B
#define BTH_ERROR_COMMAND_DISALLOWED 0x0C
#define BTH_ERROR_HOST_REJECTED_LIMITED_RESOURCES 0x0D
#define BTH_ERROR_HOST_REJECTED_SECURITY_REASONS 0x0E
#define BTH_ERROR_HOST_REJECTED_PERSONAL_DEVICE 0x0F
#define BTH_ERROR_HOST_TIMEOUT 0x10
#define BTH_ERROR_UNSUPPORTED_FEATURE_OR_PARAMETER 0x11
#define BTH_ERROR_INVALID_HCI_PARAMETER 0x12
#define BTH_ERROR_REMOTE_USER_ENDED_CONNECTION 0x13
#define BTH_ERROR_REMOTE_LOW_RESOURCES 0x14
#define BTH_ERROR_REMOTE_POWERING_OFF 0x15
#define BTH_ERROR_LOCAL_HOST_TERMINATED_CONNECTION 0x16

// ---------------------------------------------------------------------------------------------
// BRB types. Enumerations that carry values from outside the driver have a fixed underlying type,
// so that a value with no name is still a valid value of the type.
typedef enum _BRB_TYPE : ULONG {
  BRB_HCI_GET_LOCAL_BD_ADDR = 0x0001,

  BRB_L2CA_REGISTER_SERVER = 0x0100,
  BRB_L2CA_UNREGISTER_SERVER = 0x0101,
  BRB_L2CA_OPEN_CHANNEL = 0x0102,
  BRB_L2CA_OPEN_CHANNEL_RESPONSE = 0x0103,
  BRB_L2CA_CLOSE_CHANNEL = 0x0104,
  BRB_L2CA_ACL_TRANSFER = 0x0105,
  BRB_L2CA_PING = 0x0107,
  BRB_REGISTER_PSM = 0x0109,
  BRB_UNREGISTER_PSM = 0x010A,

  BRB_SCO_REGISTER_SERVER = 0x0200,
  BRB_SCO_UNREGISTER_SERVER = 0x0201,
  BRB_SCO_OPEN_CHANNEL = 0x0202,
  BRB_SCO_OPEN_CHANNEL_RESPONSE = 0x0203,
  BRB_SCO_CLOSE_CHANNEL = 0x0204,
  BRB_SCO_TRANSFER = 0x0205,
  // Our value: the next free one of the SCO group.
  BRB_SCO_GET_CHANNEL_INFO = 0x0206,
} BRB_TYPE;

// ---------------------------------------------------------------------------------------------
// BRB header, at offset 0 of every BRB.

#define BTHPORT_CONTEXT_SIZE 4
#define BTHPORT_RESERVED_FIELD_SIZE 2

// Version that BthInitializeBrb and BthReuseBrb write into the header.
#define BRB_HEADER_VERSION 0x0100

typedef struct _BRB_HEADER {
  LIST_ENTRY ListEntry;  // the stack's queue link while it owns the BRB
  ULONG Length;          // size of the type's structure, set by BthInitializeBrb/BthReuseBrb
  USHORT Version;
  USHORT Type;           // BRB_TYPE
  ULONG BthportFlags;    // the stack's own
  NTSTATUS Status;       // outcome; equals the status the request completes with
  BTHSTATUS BtStatus;    // HCI-level outcome, BTH_ERROR_*
  UCHAR Reserved0[7];
  PVOID Context[BTHPORT_CONTEXT_SIZE];        // the stack's own
  PVOID ClientContext[BTHPORT_CONTEXT_SIZE];  // the submitter's; the stack never touches it
  ULONG Reserved[BTHPORT_RESERVED_FIELD_SIZE];
} BRB_HEADER, *PBRB_HEADER;
static_assert(sizeof(BRB_HEADER) == 112);
static_assert(offsetof(BRB_HEADER, Type) == 22);
static_assert(offsetof(BRB_HEADER, ClientContext) == 72);

// ---------------------------------------------------------------------------------------------
// Local radio

struct _BRB_GET_LOCAL_BD_ADDR {
  BRB_HEADER Hdr;
  BTH_ADDR BtAddress;  // out
};
static_assert(sizeof(struct _BRB_GET_LOCAL_BD_ADDR) == 120);

// ---------------------------------------------------------------------------------------------
// L2CAP: indications

// Limits of the L2CAP configuration. The numbers follow the protocol's configuration options;
// the flag values are our own.
#define L2CAP_MIN_MTU 48
#define L2CAP_DEFAULT_MTU 672
#define L2CAP_MAX_MTU 0xFFFF
#define L2CAP_DEFAULT_FLUSHTO 0xFFFF  // infinite: retransmit until the link drops

// Which members of a configuration are valid (Flags of the config structures). Our values.
#define CFG_MTU 0x00000001
#define CFG_FLUSH 0x00000002
#define CFG_QOS 0x00000004
#define CFG_EXTRA 0x00000008

typedef struct _L2CAP_CONFIG_RANGE {
  USHORT Min;
  USHORT Preferred;
  USHORT Max;
} L2CAP_CONFIG_RANGE, *PL2CAP_CONFIG_RANGE;
static_assert(sizeof(L2CAP_CONFIG_RANGE) == 6);

// Quality-of-service flow description: 22 bytes without padding, its members in the order the
// configuration option carries them. Where a structure holds one, 2 bytes follow it before the
// next aligned member.
#pragma pack(push, 1)
typedef struct _L2CAP_FLOWSPEC {
  UCHAR Flags;
  UCHAR ServiceType;  // L2CAP_SERVICE_*
  ULONG TokenRate;
  ULONG TokenBucketSize;
  ULONG PeakBandwidth;
  ULONG Latency;
  ULONG DelayVariation;
} L2CAP_FLOWSPEC, *PL2CAP_FLOWSPEC;
#pragma pack(pop)
static_assert(sizeof(L2CAP_FLOWSPEC) == 22);
static_assert(offsetof(L2CAP_FLOWSPEC, TokenRate) == 2);
static_assert(offsetof(L2CAP_FLOWSPEC, DelayVariation) == 18);

// ServiceType
#define L2CAP_SERVICE_NO_TRAFFIC 0x00
#define L2CAP_SERVICE_BEST_EFFORT 0x01
#define L2CAP_SERVICE_GUARANTEED 0x02

// A configuration option the stack does not interpret itself. The largest standard option (the
// flow description) carries 22 bytes.
#define L2CAP_MAX_OPTION_DATA_LENGTH 22
typedef struct _L2CAP_CONFIG_OPTION {
  UCHAR Type;
  UCHAR Length;  // bytes used in Data
  UCHAR Data[L2CAP_MAX_OPTION_DATA_LENGTH];
} L2CAP_CONFIG_OPTION, *PL2CAP_CONFIG_OPTION;

// One direction of a channel's configuration as negotiated or requested. The first 40 bytes are
// laid out like the block the driver reports to applications, the option pointer comes last.
typedef struct _CHANNEL_CONFIG_PARAMETERS {
  ULONG Flags;  // CFG_*
  USHORT Mtu;
  USHORT FlushTO;
  ULONG NumExtraOptions;
  ULONG Reserved;
  L2CAP_FLOWSPEC Flow;
  USHORT FlowReserved;  // up to the option pointer's alignment; written as 0
  PL2CAP_CONFIG_OPTION ExtraOptions;
} CHANNEL_CONFIG_PARAMETERS, *PCHANNEL_CONFIG_PARAMETERS;
static_assert(sizeof(CHANNEL_CONFIG_PARAMETERS) == 48);
static_assert(offsetof(CHANNEL_CONFIG_PARAMETERS, Flow) == 16);
static_assert(offsetof(CHANNEL_CONFIG_PARAMETERS, FlowReserved) == 38);
static_assert(offsetof(CHANNEL_CONFIG_PARAMETERS, ExtraOptions) == 40);

typedef struct _CHANNEL_CONFIG_RESULTS {
  CHANNEL_CONFIG_PARAMETERS Params;
  ULONG ExtraOptionsBufferSize;  // bytes needed to hold the remote side's extra options
  ULONG Reserved;
} CHANNEL_CONFIG_RESULTS, *PCHANNEL_CONFIG_RESULTS;
static_assert(sizeof(CHANNEL_CONFIG_RESULTS) == 56);

// Results of a configuration request (Response of the ConfigRequest indication and of
// configuration responses), as the protocol codes them.
#define CONFIG_STATUS_SUCCESS 0x0000
#define CONFIG_STATUS_INVALID_PARAMETER 0x0001
#define CONFIG_STATUS_REJECT 0x0002
#define CONFIG_STATUS_UNKNOWN_OPTION 0x0003

typedef enum _INDICATION_CODE : ULONG {
  IndicationAddReference = 0,
  IndicationReleaseReference = 1,
  IndicationRemoteConnect = 2,
  IndicationRemoteDisconnect = 3,
  IndicationRemoteConfigRequest = 4,
  IndicationRemoteConfigResponse = 5,
  IndicationFreeExtraOptions = 6,
  IndicationRecvPacket = 7,
  IndicationPairDevice = 8,
  IndicationUnpairDevice = 9,
} INDICATION_CODE, *PINDICATION_CODE;

typedef enum _L2CAP_DISCONNECT_REASON : ULONG {
  HciDisconnect = 0,          // the ACL link below the channel went down
  L2capDisconnectRequest = 1, // the remote side closed the channel
  RadioPoweredDown = 2,
  HardwareRemoval = 3,
} L2CAP_DISCONNECT_REASON;

typedef struct _INDICATION_PARAMETERS {
  L2CAP_CHANNEL_HANDLE ConnectionHandle;
  BTH_ADDR BtAddress;
  union {
    // IndicationRemoteConnect. PSM is the first word of the union; pairing indications carry no
    // PSM and leave it 0.
    struct {
      struct {
        USHORT PSM;
      } Request;
    } Connect;

    // IndicationRemoteConfigRequest: the stack answers with ResponseParams and Response after
    // the callback returns.
    struct {
      CHANNEL_CONFIG_PARAMETERS CurrentParams;
      CHANNEL_CONFIG_PARAMETERS RequestedParams;
      CHANNEL_CONFIG_PARAMETERS ResponseParams;
      USHORT Response;  // CONFIG_STATUS_*
    } ConfigRequest;

    // IndicationRemoteConfigResponse
    struct {
      CHANNEL_CONFIG_PARAMETERS CurrentParams;
      CHANNEL_CONFIG_PARAMETERS RequestedParams;
      CHANNEL_CONFIG_PARAMETERS RejectedParams;
      PUCHAR UnknownTypes;  // option types the remote side did not know
      ULONG NumUnknownTypes;
      CHANNEL_CONFIG_PARAMETERS NewRequestParams;
      USHORT Response;  // CONFIG_STATUS_*
    } ConfigResponse;

    // IndicationFreeExtraOptions: the driver frees options it handed the stack.
    struct {
      ULONG NumExtraOptions;
      PL2CAP_CONFIG_OPTION ExtraOptions;
    } FreeExtraOptions;

    // IndicationRemoteDisconnect
    struct {
      L2CAP_DISCONNECT_REASON Reason;
      BOOLEAN CloseNow;  // TRUE: the channel is already gone; no close BRB is needed
    } Disconnect;

    // IndicationRecvPacket
    struct {
      USHORT PacketLength;
      USHORT TotalQueueLength;
    } RecvPacket;
  } Parameters;
} INDICATION_PARAMETERS, *PINDICATION_PARAMETERS;

// Called by the stack at IRQL <= DISPATCH_LEVEL.
typedef VOID FNBTHPORT_INDICATION_CALLBACK(PVOID Context, INDICATION_CODE Indication,
                                           PINDICATION_PARAMETERS Parameters);
typedef FNBTHPORT_INDICATION_CALLBACK* PFNBTHPORT_INDICATION_CALLBACK;

// ---------------------------------------------------------------------------------------------
// L2CAP: registration

struct _BRB_PSM {
  BRB_HEADER Hdr;
  USHORT Psm;  // in: the PSM, 0 to let the stack choose a free dynamic one; out: the PSM registered
  USHORT Reserved[3];
};
static_assert(sizeof(struct _BRB_PSM) == 120);

struct _BRB_L2CA_REGISTER_SERVER {
  BRB_HEADER Hdr;
  BTH_ADDR BtAddress;  // BTH_ADDR_NULL: connect requests from any remote device
  USHORT PSM;          // 0: every registered PSM
  USHORT Reserved;
  ULONG IndicationFlags;
  PFNBTHPORT_INDICATION_CALLBACK IndicationCallback;
  PVOID IndicationCallbackContext;
  PVOID ReferenceObject;            // device object the stack keeps referenced while registered
  L2CAP_SERVER_HANDLE ServerHandle; // out
};
static_assert(sizeof(struct _BRB_L2CA_REGISTER_SERVER) == 160);

struct _BRB_L2CA_UNREGISTER_SERVER {
  BRB_HEADER Hdr;
  BTH_ADDR BtAddress;
  USHORT Psm;
  USHORT Reserved[3];
  L2CAP_SERVER_HANDLE ServerHandle;
};
static_assert(sizeof(struct _BRB_L2CA_UNREGISTER_SERVER) == 136);

// ---------------------------------------------------------------------------------------------
// L2CAP: channels

// ChannelFlags: security asked of the link. Our values.
#define CF_LINK_AUTHENTICATED 0x00000001
#define CF_LINK_ENCRYPTED 0x00000002
#define CF_LINK_SUPPRESS_PIN 0x00000004
#define CF_LINK_MASTER 0x00000008
#define CF_LINK_SLAVE 0x00000010

// CallbackFlags: which channel events reach Callback. Configuration requests and responses are
// always indicated, those of the exchange that comes with an open before the open completes.
// CALLBACK_DISCONNECT is fixed; the others are our values.
#define CALLBACK_DISCONNECT 0x00000001
#define CALLBACK_CONFIG_EXTRA_IN 0x00000002
#define CALLBACK_CONFIG_EXTRA_OUT 0x00000004
#define CALLBACK_RECV_PACKET 0x00000008

// Response of BRB_L2CA_OPEN_CHANNEL_RESPONSE: the protocol's connection results.
#define CONNECT_RSP_RESULT_SUCCESS 0x0000
#define CONNECT_RSP_RESULT_PENDING 0x0001
#define CONNECT_RSP_RESULT_PSM_NEG 0x0002
#define CONNECT_RSP_RESULT_SECURITY_BLOCK 0x0003
#define CONNECT_RSP_RESULT_NO_RESOURCES 0x0004

// ResponseStatus, meaningful with CONNECT_RSP_RESULT_PENDING only.
#define CONNECT_RSP_STATUS_NO_INFORMATION 0x0000
#define CONNECT_RSP_STATUS_AUTHENTICATION_PENDING 0x0001
#define CONNECT_RSP_STATUS_AUTHORIZATION_PENDING 0x0002

// Serves BRB_L2CA_OPEN_CHANNEL and BRB_L2CA_OPEN_CHANNEL_RESPONSE. An open names the PSM; a
// response names the channel (from the connect indication) and answers with Response, so the
// two share storage.
struct _BRB_L2CA_OPEN_CHANNEL {
  BRB_HEADER Hdr;
  L2CAP_CHANNEL_HANDLE ChannelHandle;  // open: out; response: in
  union {
    USHORT Psm;       // open
    USHORT Response;  // response: CONNECT_RSP_RESULT_*
  };
  USHORT ResponseStatus;  // response with CONNECT_RSP_RESULT_PENDING: CONNECT_RSP_STATUS_*
  ULONG ChannelFlags;     // CF_LINK_*
  BTH_ADDR BtAddress;

  // What the driver asks for its outgoing direction.
  struct {
    ULONG Flags;  // CFG_*
    L2CAP_CONFIG_RANGE Mtu;
    L2CAP_CONFIG_RANGE FlushTO;
    L2CAP_FLOWSPEC Flow;
    USHORT LinkTO;  // link supervision timeout, in 0.625 ms slots; 0 leaves the link's own
    UCHAR Reserved[4];
    ULONG NumExtraOptions;
    PL2CAP_CONFIG_OPTION ExtraOptions;
    struct {
      UCHAR ServiceType;
      UCHAR Reserved[3];
      ULONG Latency;
    } LocalQos;
  } ConfigOut;

  // What the driver accepts for its incoming direction.
  struct {
    ULONG Flags;  // CFG_*
    L2CAP_CONFIG_RANGE Mtu;
    L2CAP_CONFIG_RANGE FlushTO;
  } ConfigIn;

  ULONG CallbackFlags;  // CALLBACK_*
  ULONG Reserved;
  PFNBTHPORT_INDICATION_CALLBACK Callback;
  PVOID CallbackContext;
  PVOID ReferenceObject;  // device object the stack keeps referenced while the channel is open

  CHANNEL_CONFIG_RESULTS OutResults;  // out: negotiated outgoing configuration
  CHANNEL_CONFIG_RESULTS InResults;   // out: negotiated incoming configuration

  UCHAR IncomingQueueDepth;  // packets the stack buffers before the driver reads; 0: its default
  UCHAR Reserved2[7];
};
static_assert(sizeof(struct _BRB_L2CA_OPEN_CHANNEL) == 368);
static_assert(offsetof(struct _BRB_L2CA_OPEN_CHANNEL, Psm) ==
              offsetof(struct _BRB_L2CA_OPEN_CHANNEL, Response));

struct _BRB_L2CA_CLOSE_CHANNEL {
  BRB_HEADER Hdr;
  BTH_ADDR BtAddress;
  L2CAP_CHANNEL_HANDLE ChannelHandle;
};
static_assert(sizeof(struct _BRB_L2CA_CLOSE_CHANNEL) == 128);

// TransferFlags. A transfer without ACL_TRANSFER_DIRECTION_IN sends. An incoming transfer takes
// one packet, never more. Without ACL_SHORT_TRANSFER_OK a packet shorter than the buffer fails
// it (STATUS_INVALID_BUFFER_SIZE, nothing taken: the packet waits for the next transfer). A
// packet longer than the buffer fills it and the transfer ends with STATUS_BUFFER_OVERFLOW, the
// bytes still to come in RemainingBufferSize; the next transfers take the rest, the one that
// takes its last byte ending with success.
#define ACL_TRANSFER_DIRECTION_OUT 0x00000000
#define ACL_TRANSFER_DIRECTION_IN 0x00000001
#define ACL_SHORT_TRANSFER_OK 0x00000002  // in: a packet shorter than the buffer completes it

struct _BRB_L2CA_ACL_TRANSFER {
  BRB_HEADER Hdr;
  BTH_ADDR BtAddress;
  L2CAP_CHANNEL_HANDLE ChannelHandle;
  ULONG TransferFlags;  // ACL_*
  ULONG BufferSize;     // in: room in the buffer; out: bytes transferred
  PVOID Buffer;         // used when BufferMDL is NULL
  PMDL BufferMDL;
  LONGLONG Timeout;     // 100-ns units; 0 waits without limit
  ULONG RemainingBufferSize;  // in transfers: bytes of the packet still to come after this one
  ULONG Reserved;
};
static_assert(sizeof(struct _BRB_L2CA_ACL_TRANSFER) == 168);

// An echo payload that fits the smallest signalling MTU (48) after the 4-byte command header.
#define MAX_L2CAP_PING_DATA_LENGTH 44

struct _BRB_L2CA_PING {
  BRB_HEADER Hdr;
  BTH_ADDR BtAddress;
  UCHAR DataLength;  // in
  UCHAR Data[MAX_L2CAP_PING_DATA_LENGTH];
  UCHAR ResponseLength;  // out
  UCHAR Response[MAX_L2CAP_PING_DATA_LENGTH];
  UCHAR Reserved[6];
};
static_assert(sizeof(struct _BRB_L2CA_PING) == 216);

// ---------------------------------------------------------------------------------------------
// SCO: indications

typedef enum _SCO_INDICATION_CODE : ULONG {
  ScoIndicationAddReference = 0,
  ScoIndicationReleaseReference = 1,
  ScoIndicationRemoteConnect = 2,
  ScoIndicationRemoteDisconnect = 3,
} SCO_INDICATION_CODE, *PSCO_INDICATION_CODE;

typedef enum _SCO_LINK_TYPE : ULONG {
  ScoLinkType = 0,
  eScoLinkType = 1,
} SCO_LINK_TYPE, *PSCO_LINK_TYPE;

typedef enum _SCO_DISCONNECT_REASON : ULONG {
  ScoHciDisconnect = 0,
  ScoDisconnectRequest = 1,
  ScoRadioPoweredDown = 2,
  ScoHardwareRemoval = 3,
} SCO_DISCONNECT_REASON;

typedef struct _SCO_INDICATION_PARAMETERS {
  SCO_CHANNEL_HANDLE ConnectionHandle;
  BTH_ADDR BtAddress;
  union {
    // ScoIndicationRemoteConnect
    struct {
      struct {
        SCO_LINK_TYPE LinkType;
      } Request;
    } Connect;

    // ScoIndicationRemoteDisconnect
    struct {
      SCO_DISCONNECT_REASON Reason;
    } Disconnect;
  } Parameters;
} SCO_INDICATION_PARAMETERS, *PSCO_INDICATION_PARAMETERS;

// Called by the stack at IRQL <= DISPATCH_LEVEL.
typedef VOID FNSCO_INDICATION_CALLBACK(PVOID Context, SCO_INDICATION_CODE Indication,
                                       PSCO_INDICATION_PARAMETERS Parameters);
typedef FNSCO_INDICATION_CALLBACK* PFNSCO_INDICATION_CALLBACK;

// ---------------------------------------------------------------------------------------------
// SCO: registration

// IndicationFilter: which incoming link requests reach the server's callback.
#define SCO_INDICATION_SCO_REQUEST 0x00000001
#define SCO_INDICATION_ESCO_REQUEST 0x00000002
#define SCO_INDICATION_VALID_FLAGS (SCO_INDICATION_SCO_REQUEST | SCO_INDICATION_ESCO_REQUEST)

// A server listens for one remote device.
struct _BRB_SCO_REGISTER_SERVER {
  BRB_HEADER Hdr;
  BTH_ADDR BtAddress;
  ULONG IndicationFilter;  // SCO_INDICATION_*
  ULONG Reserved;
  PFNSCO_INDICATION_CALLBACK IndicationCallback;
  PVOID IndicationCallbackContext;
  PVOID ReferenceObject;
  SCO_SERVER_HANDLE ServerHandle;  // out
};
static_assert(sizeof(struct _BRB_SCO_REGISTER_SERVER) == 160);

struct _BRB_SCO_UNREGISTER_SERVER {
  BRB_HEADER Hdr;
  BTH_ADDR BtAddress;
  SCO_SERVER_HANDLE ServerHandle;
};
static_assert(sizeof(struct _BRB_SCO_UNREGISTER_SERVER) == 128);

// ---------------------------------------------------------------------------------------------
// SCO: links

// PacketType bits, as the controller's synchronous packet types.
#define SCO_HV1 0x0001
#define SCO_HV2 0x0002
#define SCO_HV3 0x0004
#define SCO_EV3 0x0008
#define SCO_EV4 0x0010
#define SCO_EV5 0x0020
#define SCO_PKT_ALL (SCO_HV1 | SCO_HV2 | SCO_HV3 | SCO_EV3 | SCO_EV4 | SCO_EV5)

// ContentFormat: the controller's voice setting, an OR of one value of each group.
#define SCO_VS_IN_CODING_LINEAR 0x0000
#define SCO_VS_IN_CODING_MULAW 0x0100
#define SCO_VS_IN_CODING_ALAW 0x0200
#define SCO_VS_IN_DATA_FORMAT_1C 0x0000
#define SCO_VS_IN_DATA_FORMAT_2C 0x0040
#define SCO_VS_IN_DATA_FORMAT_SM 0x0080
#define SCO_VS_IN_DATA_FORMAT_UNSIGNED 0x00C0
#define SCO_VS_IN_SAMPLE_SIZE_8BIT 0x0000
#define SCO_VS_IN_SAMPLE_SIZE_16BIT 0x0020
#define SCO_VS_PCM_BIT_POS_MASK 0x001C
#define SCO_VS_AIR_CODING_FORMAT_CVSD 0x0000
#define SCO_VS_AIR_CODING_FORMAT_MULAW 0x0001
#define SCO_VS_AIR_CODING_FORMAT_ALAW 0x0002
#define SCO_VS_AIR_CODING_FORMAT_TRANSPARENT 0x0003
#define SCO_VS_AIR_CODING_FORMAT_MASK 0x0003
// 16-bit linear two's-complement samples, CVSD on the air.
#define SCO_VS_SETTING_DEFAULT \
  (SCO_VS_IN_CODING_LINEAR | SCO_VS_IN_DATA_FORMAT_2C | SCO_VS_IN_SAMPLE_SIZE_16BIT | SCO_VS_AIR_CODING_FORMAT_CVSD)

// MaxLatency in milliseconds; this value leaves it to the controller.
#define SCO_MAX_LATENCY_DONT_CARE 0xFFFF

// AirMode of an established link, as the controller reports it.
#define SCO_AIR_MODE_MULAW 0x00
#define SCO_AIR_MODE_ALAW 0x01
#define SCO_AIR_MODE_CVSD 0x02
#define SCO_AIR_MODE_TRANSPARENT 0x03

typedef enum _SCO_RETRANSMISSION_EFFORT : ULONG {
  SCO_RETRANSMISSION_NONE = 0x00,
  SCO_RETRANSMISSION_MIN_POWER = 0x01,
  SCO_RETRANSMISSION_MAX_QUALITY = 0x02,
  SCO_RETRANSMISSION_DONT_CARE = 0xFF,
} SCO_RETRANSMISSION_EFFORT;

// ChannelFlags of a link. Our values.
#define SCO_CF_LINK_AUTHENTICATED 0x00000001
#define SCO_CF_LINK_ENCRYPTED 0x00000002
#define SCO_CF_LINK_SUPPRESS_PIN 0x00000004

// CallbackFlags of a link.
#define SCO_CALLBACK_DISCONNECT 0x00000001

// Response of BRB_SCO_OPEN_CHANNEL_RESPONSE: accept, or the controller's reason for refusing.
#define SCO_CONNECT_RSP_RESPONSE_SUCCESS 0x00
#define SCO_CONNECT_RSP_RESPONSE_NO_RESOURCES 0x0D
#define SCO_CONNECT_RSP_RESPONSE_SECURITY_BLOCK 0x0E
#define SCO_CONNECT_RSP_RESPONSE_BAD_BD_ADDR 0x0F

// Serves BRB_SCO_OPEN_CHANNEL and BRB_SCO_OPEN_CHANNEL_RESPONSE.
struct _BRB_SCO_OPEN_CHANNEL {
  BRB_HEADER Hdr;
  BTH_ADDR BtAddress;
  ULONG TransmitBandwidth;  // bytes per second
  ULONG ReceiveBandwidth;   // bytes per second
  USHORT MaxLatency;        // milliseconds
  USHORT PacketType;        // SCO_HV1 ... SCO_EV5
  USHORT ContentFormat;     // SCO_VS_*
  USHORT Reserved;
  SCO_RETRANSMISSION_EFFORT RetransmissionEffort;
  ULONG ChannelFlags;   // SCO_CF_LINK_*
  ULONG CallbackFlags;  // SCO_CALLBACK_*
  ULONG Reserved1;
  PFNSCO_INDICATION_CALLBACK Callback;
  PVOID CallbackContext;
  PVOID ReferenceObject;
  SCO_CHANNEL_HANDLE ChannelHandle;  // open: out; response: in
  UCHAR Response;                    // response: SCO_CONNECT_RSP_RESPONSE_*
  UCHAR Reserved2[7];
};
static_assert(sizeof(struct _BRB_SCO_OPEN_CHANNEL) == 192);

struct _BRB_SCO_CLOSE_CHANNEL {
  BRB_HEADER Hdr;
  BTH_ADDR BtAddress;
  SCO_CHANNEL_HANDLE ChannelHandle;
};
static_assert(sizeof(struct _BRB_SCO_CLOSE_CHANNEL) == 128);

// TransferFlags of an SCO transfer. An incoming one takes one packet; a longer packet fills it
// and ends it with STATUS_BUFFER_OVERFLOW, the rest going to the next transfers, as for ACL.
#define SCO_TRANSFER_DIRECTION_OUT 0x00000000
#define SCO_TRANSFER_DIRECTION_IN 0x00000001

struct _BRB_SCO_TRANSFER {
  BRB_HEADER Hdr;
  BTH_ADDR BtAddress;
  SCO_CHANNEL_HANDLE ChannelHandle;
  ULONG TransferFlags;  // SCO_TRANSFER_*
  ULONG BufferSize;     // in: room in the buffer; out: bytes transferred
  PVOID Buffer;         // used when BufferMDL is NULL
  PMDL BufferMDL;
  ULONGLONG Reserved;
};
static_assert(sizeof(struct _BRB_SCO_TRANSFER) == 160);

// InfoFlags of the channel information. Our values.
#define SCO_INFO_LINK_ESTABLISHED 0x00000001
#define SCO_INFO_PARAMETERS_CHANGED 0x00000002

// Parameters of an established link, as the controller settled them.
struct _BRB_SCO_GET_CHANNEL_INFO {
  BRB_HEADER Hdr;
  BTH_ADDR BtAddress;                // in
  SCO_CHANNEL_HANDLE ChannelHandle;  // in
  ULONG InfoFlags;                   // out from here on; SCO_INFO_*
  ULONG TransmitBandwidth;
  ULONG ReceiveBandwidth;
  USHORT MaxLatency;
  USHORT PacketType;
  USHORT ContentFormat;
  USHORT Reserved;
  SCO_RETRANSMISSION_EFFORT RetransmissionEffort;
  ULONG ChannelFlags;
  ULONG HciConnectionHandle;
  SCO_LINK_TYPE LinkType;
  UCHAR TransmissionInterval;  // slots between eSCO instants; 0 for SCO
  UCHAR RetransmissionWindow;  // slots
  UCHAR AirMode;               // SCO_AIR_MODE_*
  UCHAR Reserved1;
  USHORT ReceivePacketLength;
  USHORT TransmitPacketLength;
  ULONG Reserved2;
};
static_assert(sizeof(struct _BRB_SCO_GET_CHANNEL_INFO) == 176);
// Drivers copy these fields by their offsets in a 64-bit build.
static_assert(offsetof(struct _BRB_SCO_GET_CHANNEL_INFO, InfoFlags) == 128);
static_assert(offsetof(struct _BRB_SCO_GET_CHANNEL_INFO, TransmitBandwidth) == 132);
static_assert(offsetof(struct _BRB_SCO_GET_CHANNEL_INFO, ReceiveBandwidth) == 136);
static_assert(offsetof(struct _BRB_SCO_GET_CHANNEL_INFO, MaxLatency) == 140);
static_assert(offsetof(struct _BRB_SCO_GET_CHANNEL_INFO, PacketType) == 142);
static_assert(offsetof(struct _BRB_SCO_GET_CHANNEL_INFO, ContentFormat) == 144);
static_assert(offsetof(struct _BRB_SCO_GET_CHANNEL_INFO, RetransmissionEffort) == 148);
static_assert(offsetof(struct _BRB_SCO_GET_CHANNEL_INFO, ChannelFlags) == 152);
static_assert(offsetof(struct _BRB_SCO_GET_CHANNEL_INFO, HciConnectionHandle) == 156);
static_assert(offsetof(struct _BRB_SCO_GET_CHANNEL_INFO, LinkType) == 160);
static_assert(offsetof(struct _BRB_SCO_GET_CHANNEL_INFO, TransmissionInterval) == 164);
static_assert(offsetof(struct _BRB_SCO_GET_CHANNEL_INFO, RetransmissionWindow) == 165);
static_assert(offsetof(struct _BRB_SCO_GET_CHANNEL_INFO, AirMode) == 166);
static_assert(offsetof(struct _BRB_SCO_GET_CHANNEL_INFO, ReceivePacketLength) == 168);
static_assert(offsetof(struct _BRB_SCO_GET_CHANNEL_INFO, TransmitPacketLength) == 170);

// ---------------------------------------------------------------------------------------------
// Storage for any BRB: what BthAllocateBrb returns and what a driver embeds when one BRB serves
// several types in turn.
typedef union _BRB {
  BRB_HEADER BrbHeader;
  struct _BRB_GET_LOCAL_BD_ADDR BrbGetLocalBdAddress;
  struct _BRB_PSM BrbPsm;
  struct _BRB_L2CA_REGISTER_SERVER BrbL2caRegisterServer;
  struct _BRB_L2CA_UNREGISTER_SERVER BrbL2caUnregisterServer;
  struct _BRB_L2CA_OPEN_CHANNEL BrbL2caOpenChannel;
  struct _BRB_L2CA_CLOSE_CHANNEL BrbL2caCloseChannel;
  struct _BRB_L2CA_ACL_TRANSFER BrbL2caAclTransfer;
  struct _BRB_L2CA_PING BrbL2caPing;
  struct _BRB_SCO_REGISTER_SERVER BrbScoRegisterServer;
  struct _BRB_SCO_UNREGISTER_SERVER BrbScoUnregisterServer;
  struct _BRB_SCO_OPEN_CHANNEL BrbScoOpenChannel;
  struct _BRB_SCO_CLOSE_CHANNEL BrbScoCloseChannel;
  struct _BRB_SCO_TRANSFER BrbScoTransfer;
  struct _BRB_SCO_GET_CHANNEL_INFO BrbScoGetChannelInfo;
} BRB, *PBRB;
static_assert(sizeof(BRB) == sizeof(struct _BRB_L2CA_OPEN_CHANNEL));

// ---------------------------------------------------------------------------------------------
// Profile driver interface, obtained by querying the device's stack for the GUID below.

DEFINE_GUID(GUID_BTHDDI_PROFILE_DRIVER_INTERFACE, 0x94A59AA8, 0x4383, 0x4286, 0xAA, 0x4F, 0x34, 0xA1, 0x60,
            0xF4, 0x00, 0x04);

#define BTHDDI_PROFILE_DRIVER_INTERFACE_VERSION_FOR_QI 0x0200

// Allocates a zeroed BRB union from non-paged pool, initialised for the type; NULL when out of
// memory. The tag is the caller's pool tag.
typedef PBRB FNBTH_ALLOCATE_BRB(BRB_TYPE BrbType, ULONG PoolTag);
typedef FNBTH_ALLOCATE_BRB* PFNBTH_ALLOCATE_BRB;
// Frees a BRB that BthAllocateBrb returned.
typedef VOID FNBTH_FREE_BRB(PBRB Brb);
typedef FNBTH_FREE_BRB* PFNBTH_FREE_BRB;
// Zeroes the type's structure in caller-owned storage and fills its header.
typedef VOID FNBTH_INITIALIZE_BRB(PBRB Brb, BRB_TYPE BrbType);
typedef FNBTH_INITIALIZE_BRB* PFNBTH_INITIALIZE_BRB;
// The same, for storage that has carried an earlier BRB (of any type) that has completed.
typedef VOID FNBTH_REUSE_BRB(PBRB Brb, BRB_TYPE BrbType);
typedef FNBTH_REUSE_BRB* PFNBTH_REUSE_BRB;
// Whether the local radio supports at least the given Bluetooth core version.
typedef BOOLEAN FNBTH_IS_BLUETOOTH_VERSION_AVAILABLE(UCHAR MajorVersion, UCHAR MinorVersion);
typedef FNBTH_IS_BLUETOOTH_VERSION_AVAILABLE* PFNBTH_IS_BLUETOOTH_VERSION_AVAILABLE;

typedef struct _BTH_PROFILE_DRIVER_INTERFACE {
  INTERFACE Interface;
  PFNBTH_ALLOCATE_BRB BthAllocateBrb;
  PFNBTH_FREE_BRB BthFreeBrb;
  PFNBTH_INITIALIZE_BRB BthInitializeBrb;
  PFNBTH_REUSE_BRB BthReuseBrb;
  PFNBTH_IS_BLUETOOTH_VERSION_AVAILABLE IsBluetoothVersionAvailable;
} BTH_PROFILE_DRIVER_INTERFACE, *PBTH_PROFILE_DRIVER_INTERFACE;
static_assert(sizeof(BTH_PROFILE_DRIVER_INTERFACE) == 72);
static_assert(offsetof(BTH_PROFILE_DRIVER_INTERFACE, Interface) == 0);

// ---------------------------------------------------------------------------------------------
// Internal control codes, sent down a device's own stack.

// Input: the BRB, as the request's first other argument. Its header's Length must equal the
// length passed.
#define IOCTL_INTERNAL_BTH_SUBMIT_BRB CTL_CODE(FILE_DEVICE_BLUETOOTH, 0x00, METHOD_NEITHER, FILE_ANY_ACCESS)
// Output: a BTH_DEVICE_INFO about the device node the request is sent on.
#define IOCTL_INTERNAL_BTHENUM_GET_DEVINFO CTL_CODE(FILE_DEVICE_BLUETOOTH, 0x02, METHOD_NEITHER, FILE_ANY_ACCESS)
static_assert(IOCTL_INTERNAL_BTH_SUBMIT_BRB == 0x410003);
static_assert(IOCTL_INTERNAL_BTHENUM_GET_DEVINFO == 0x41000B);

// ---------------------------------------------------------------------------------------------
// Enumerator's device information. For the node of a local service the address is 0.

#define BTH_MAX_NAME_SIZE 248

// flags: which members are valid, and the remote device's standing.
#define BDIF_ADDRESS 0x00000001
#define BDIF_COD 0x00000002
#define BDIF_NAME 0x00000004
#define BDIF_PAIRED 0x00000008
#define BDIF_PERSONAL 0x00000010
#define BDIF_CONNECTED 0x00000020

typedef struct _BTH_DEVICE_INFO {
  ULONG flags;  // BDIF_*
  BTH_ADDR address;
  BTH_COD classOfDevice;
  CHAR name[BTH_MAX_NAME_SIZE];  // UTF-8, NUL-terminated when shorter than the array
} BTH_DEVICE_INFO, *PBTH_DEVICE_INFO;
static_assert(sizeof(BTH_DEVICE_INFO) == 272);
static_assert(offsetof(BTH_DEVICE_INFO, flags) == 0);
static_assert(offsetof(BTH_DEVICE_INFO, address) == 8);
static_assert(offsetof(BTH_DEVICE_INFO, classOfDevice) == 16);
static_assert(offsetof(BTH_DEVICE_INFO, name) == 20);
