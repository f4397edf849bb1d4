// Ferrow's application interface: the device interface, the I/O control codes and every record
// that crosses the boundary between the driver and an application. The driver and its
// applications include this same header, so a layout is defined once.
//
// All records are little-endian. Offsets are fixed: each one is asserted below, so a change that
// moves a field breaks the build rather than an application.
#pragma once

#include "nt/ntkernel.h"
#include "bth/bthtypes.h"

// ---------------------------------------------------------------------------------------------
// Device interfaces

// Offered by the local-service device; applications open the driver through it.
DEFINE_GUID(GUID_FERROW_DEVICE_INTERFACE,
            0x2e1ee7ff, 0x8f06, 0x4168, 0x93, 0x27, 0x1c, 0x85, 0x97, 0xcd, 0x2d, 0x36);

// Offered by every tracked remote-service device.
DEFINE_GUID(GUID_REMOTE_SERVICE_INTERFACE,
            0xd3872b50, 0x4ed2, 0x4098, 0x8d, 0xa9, 0xfd, 0xc8, 0x4b, 0x76, 0xf1, 0x2a);

// The service class the local SDP record carries and the remote lookup searches for.
DEFINE_GUID(SDP_SERVICE_CLASS_GUID,
            0xbb554e1c, 0xe5b9, 0x4a00, 0xae, 0x89, 0x6b, 0x4e, 0xf3, 0x17, 0x4b, 0x88);

// ---------------------------------------------------------------------------------------------
// I/O control codes. Buffered codes share one system buffer for input and output, so a record
// updated in place travels back through the information length. The two writes and the
// continuous read use an out-direct buffer.

#define FERROW_IOCTL(Function, Method) CTL_CODE(FILE_DEVICE_UNKNOWN, Function, Method, FILE_ANY_ACCESS)

#define IOCTL_GET_LOCAL_ADDRESS             0x222004
#define IOCTL_L2CAP_REGISTER_PSM            0x222008
#define IOCTL_SDP_PUBLISH_RECORD            0x222014
#define IOCTL_SDP_REMOVE_RECORD             0x222018
#define IOCTL_SDP_RETRIEVE_SERVER_PSM       0x22201C
#define IOCTL_L2CAP_OPEN_REMOTE_CONNECTION  0x222020
#define IOCTL_L2CAP_DISCONNECT_CHANNEL      0x222024
#define IOCTL_GET_REMOTE_DEVICE_STATE       0x222030
#define IOCTL_L2CAP_SEND_CONNECT_RESPONSE   0x222040
#define IOCTL_WAIT_DRIVER_EXIT              0x222044
#define IOCTL_L2CAP_PING                    0x222048
#define IOCTL_L2CAP_DISCONNECT_ALL          0x22204C
#define IOCTL_RELEASE_ALL                   0x222050
#define IOCTL_L2CAP_UNREGISTER_ALL_PSMS     0x222054
#define IOCTL_GET_REMOTE_INFO               0x22205C
#define IOCTL_GET_DELETED_DEVICE            0x222064
#define IOCTL_OBTAIN_DELETED_SERVICE        0x22206C
#define IOCTL_L2CAP_WRITE_READ_CHANNEL      0x222086
#define IOCTL_CONTINUED_READ                0x2220C6
#define IOCTL_SCO_REGISTER_SERVER           0x22214C
#define IOCTL_SCO_UNREGISTER_SERVER         0x222150
#define IOCTL_SCO_OPEN_REMOTE_CONNECTION    0x222160
#define IOCTL_SCO_DISCONNECT_CHANNEL        0x222164
#define IOCTL_SCO_SEND_CONNECT_RESPONSE     0x222168
#define IOCTL_SCO_DISCONNECT_ALL            0x22218C
#define IOCTL_SCO_UNREGISTER_ALL_SERVERS    0x222194
#define IOCTL_SCO_WRITE_CHANNEL             0x2221C6

// The literal values above are what applications compiled elsewhere use; they must be what the
// code formula gives.
static_assert(IOCTL_GET_LOCAL_ADDRESS == FERROW_IOCTL(0x801, METHOD_BUFFERED));
static_assert(IOCTL_L2CAP_REGISTER_PSM == FERROW_IOCTL(0x802, METHOD_BUFFERED));
static_assert(IOCTL_SDP_PUBLISH_RECORD == FERROW_IOCTL(0x805, METHOD_BUFFERED));
static_assert(IOCTL_SDP_REMOVE_RECORD == FERROW_IOCTL(0x806, METHOD_BUFFERED));
static_assert(IOCTL_SDP_RETRIEVE_SERVER_PSM == FERROW_IOCTL(0x807, METHOD_BUFFERED));
static_assert(IOCTL_L2CAP_OPEN_REMOTE_CONNECTION == FERROW_IOCTL(0x808, METHOD_BUFFERED));
static_assert(IOCTL_L2CAP_DISCONNECT_CHANNEL == FERROW_IOCTL(0x809, METHOD_BUFFERED));
static_assert(IOCTL_GET_REMOTE_DEVICE_STATE == FERROW_IOCTL(0x80C, METHOD_BUFFERED));
static_assert(IOCTL_L2CAP_SEND_CONNECT_RESPONSE == FERROW_IOCTL(0x810, METHOD_BUFFERED));
static_assert(IOCTL_WAIT_DRIVER_EXIT == FERROW_IOCTL(0x811, METHOD_BUFFERED));
static_assert(IOCTL_L2CAP_PING == FERROW_IOCTL(0x812, METHOD_BUFFERED));
static_assert(IOCTL_L2CAP_DISCONNECT_ALL == FERROW_IOCTL(0x813, METHOD_BUFFERED));
static_assert(IOCTL_RELEASE_ALL == FERROW_IOCTL(0x814, METHOD_BUFFERED));
static_assert(IOCTL_L2CAP_UNREGISTER_ALL_PSMS == FERROW_IOCTL(0x815, METHOD_BUFFERED));
static_assert(IOCTL_GET_REMOTE_INFO == FERROW_IOCTL(0x817, METHOD_BUFFERED));
static_assert(IOCTL_GET_DELETED_DEVICE == FERROW_IOCTL(0x819, METHOD_BUFFERED));
static_assert(IOCTL_OBTAIN_DELETED_SERVICE == FERROW_IOCTL(0x81B, METHOD_BUFFERED));
static_assert(IOCTL_L2CAP_WRITE_READ_CHANNEL == FERROW_IOCTL(0x821, METHOD_OUT_DIRECT));
static_assert(IOCTL_CONTINUED_READ == FERROW_IOCTL(0x831, METHOD_OUT_DIRECT));
static_assert(IOCTL_SCO_REGISTER_SERVER == FERROW_IOCTL(0x853, METHOD_BUFFERED));
static_assert(IOCTL_SCO_UNREGISTER_SERVER == FERROW_IOCTL(0x854, METHOD_BUFFERED));
static_assert(IOCTL_SCO_OPEN_REMOTE_CONNECTION == FERROW_IOCTL(0x858, METHOD_BUFFERED));
static_assert(IOCTL_SCO_DISCONNECT_CHANNEL == FERROW_IOCTL(0x859, METHOD_BUFFERED));
static_assert(IOCTL_SCO_SEND_CONNECT_RESPONSE == FERROW_IOCTL(0x85A, METHOD_BUFFERED));
static_assert(IOCTL_SCO_DISCONNECT_ALL == FERROW_IOCTL(0x863, METHOD_BUFFERED));
static_assert(IOCTL_SCO_UNREGISTER_ALL_SERVERS == FERROW_IOCTL(0x865, METHOD_BUFFERED));
static_assert(IOCTL_SCO_WRITE_CHANNEL == FERROW_IOCTL(0x871, METHOD_OUT_DIRECT));

// ---------------------------------------------------------------------------------------------
// Connection states and roles, shared by L2CAP channels and SCO links. 0 is a connection that
// has just been created; it never reaches an application.
typedef enum _CONNECTION_STATE {
  ConnectionStateInitialized = 1,
  ConnectionStateConnecting = 2,
  ConnectionStateConnected = 3,
  ConnectionStateConnectFailed = 4,
  ConnectionStateDisconnecting = 5,
  ConnectionStateDisconnected = 6,
} CONNECTION_STATE;

#define CONNECTION_ROLE_CLIENT 0  // opened by the application
#define CONNECTION_ROLE_SERVER 1  // accepted from a remote request

// ---------------------------------------------------------------------------------------------
// Local radio: the output of IOCTL_GET_LOCAL_ADDRESS.
typedef struct _LOCAL_ADDRESS_RECORD {
  BTH_ADDR LocalAddress;
} LOCAL_ADDRESS_RECORD, *PLOCAL_ADDRESS_RECORD;
static_assert(sizeof(LOCAL_ADDRESS_RECORD) == 8);

// ---------------------------------------------------------------------------------------------
// Remote devices

// The remote service classes that are tracked. Bit n of a service mask stands for row n; the
// row order is fixed and is not sorted by class.
#define REMOTE_SERVICE_CLASS_COUNT 18
typedef struct _REMOTE_SERVICE_CLASS {
  USHORT ServiceClass;  // 16-bit service class UUID
  const char* Name;
} REMOTE_SERVICE_CLASS;
static const REMOTE_SERVICE_CLASS RemoteServiceClasses[REMOTE_SERVICE_CLASS_COUNT] = {
    {0x1104, "SYNC"},        {0x1105, "OPP"},          {0x1106, "FTP"},
    {0x1108, "HEADSET"},     {0x110b, "AUDIO_SINK"},   {0x110c, "AVRCP_TG"},
    {0x1112, "HEADSET_AG"},  {0x111b, "IMAG_RESPONDER"}, {0x111e, "HANDSFREE"},
    {0x111f, "HANDSFREE_AG"}, {0x1122, "BASIC_PRINT"}, {0x112f, "PBAP_PSE"},
    {0x1132, "MAP_MAS"},     {0x110a, "AUDIO_SOURCE"}, {0x1800, "LE_DEVICE"},
    {0x1118, "BPP_DIRECT"},  {0x1120, "BPP_REFERENCE"}, {0x1123, "BPP_STATUS"},
};

// A remote device as reported through IOCTL_GET_REMOTE_INFO and IOCTL_GET_DELETED_DEVICE.
#define REM_DEVICE_NAME_SIZE 248
#define REM_DEVICE_NAME_MAX_LENGTH 247  // the name is always followed by a NUL
typedef struct _REM_DEVICE_INFO {
  BTH_ADDR Address;
  ULONG ServiceMask;       // bit n: the service of row n is present
  ULONG ClassOfDevice;     // BTH_COD
  USHORT ServiceCount;     // present tracked services
  USHORT ServiceCountCopy; // always equal to ServiceCount
  ULONG NameLength;        // name bytes in Name, at most REM_DEVICE_NAME_MAX_LENGTH
  UCHAR Name[REM_DEVICE_NAME_SIZE];
} REM_DEVICE_INFO, *PREM_DEVICE_INFO;
static_assert(sizeof(REM_DEVICE_INFO) == 272);
static_assert(FIELD_OFFSET(REM_DEVICE_INFO, Address) == 0);
static_assert(FIELD_OFFSET(REM_DEVICE_INFO, ServiceMask) == 8);
static_assert(FIELD_OFFSET(REM_DEVICE_INFO, ClassOfDevice) == 12);
static_assert(FIELD_OFFSET(REM_DEVICE_INFO, ServiceCount) == 16);
static_assert(FIELD_OFFSET(REM_DEVICE_INFO, ServiceCountCopy) == 18);
static_assert(FIELD_OFFSET(REM_DEVICE_INFO, NameLength) == 20);
static_assert(FIELD_OFFSET(REM_DEVICE_INFO, Name) == 24);

// IOCTL_GET_REMOTE_DEVICE_STATE passes Address in and gets ServiceMask and ServiceCount back.
// IOCTL_OBTAIN_DELETED_SERVICE returns the same layout: the one removed service's bit and a
// count of 1.
typedef struct _REM_DEVICE_STATE {
  BTH_ADDR Address;
  ULONG ServiceMask;
  ULONG ServiceCount;
} REM_DEVICE_STATE, *PREM_DEVICE_STATE, DELETED_SERVICE_INFO, *PDELETED_SERVICE_INFO;
static_assert(sizeof(REM_DEVICE_STATE) == 16);
static_assert(FIELD_OFFSET(REM_DEVICE_STATE, Address) == 0);
static_assert(FIELD_OFFSET(REM_DEVICE_STATE, ServiceMask) == 8);
static_assert(FIELD_OFFSET(REM_DEVICE_STATE, ServiceCount) == 12);

// ---------------------------------------------------------------------------------------------
// SDP

typedef struct _SDP_PUBLISH_RECORD {
  USHORT Psm;          // in: the PSM the record announces
  USHORT Unused;       // returned as sent
  ULONG RecordHandle;  // out: low 32 bits of the record's handle
} SDP_PUBLISH_RECORD, *PSDP_PUBLISH_RECORD;
static_assert(sizeof(SDP_PUBLISH_RECORD) == 8);
static_assert(FIELD_OFFSET(SDP_PUBLISH_RECORD, Psm) == 0);
static_assert(FIELD_OFFSET(SDP_PUBLISH_RECORD, Unused) == 2);
static_assert(FIELD_OFFSET(SDP_PUBLISH_RECORD, RecordHandle) == 4);

typedef struct _SDP_REMOVE_RECORD {
  ULONG RecordHandle;  // as IOCTL_SDP_PUBLISH_RECORD returned it
} SDP_REMOVE_RECORD, *PSDP_REMOVE_RECORD;
static_assert(sizeof(SDP_REMOVE_RECORD) == 4);
static_assert(FIELD_OFFSET(SDP_REMOVE_RECORD, RecordHandle) == 0);

typedef struct _SERVER_PSM_RECORD {
  BTH_ADDR RemoteAddress;  // in
  USHORT Psm;              // out, written only when the lookup succeeds
  UCHAR Unused[6];         // returned as sent
} SERVER_PSM_RECORD, *PSERVER_PSM_RECORD;
static_assert(sizeof(SERVER_PSM_RECORD) == 16);
static_assert(FIELD_OFFSET(SERVER_PSM_RECORD, RemoteAddress) == 0);
static_assert(FIELD_OFFSET(SERVER_PSM_RECORD, Psm) == 8);
static_assert(FIELD_OFFSET(SERVER_PSM_RECORD, Unused) == 10);

// ---------------------------------------------------------------------------------------------
// L2CAP registration and ping

#define L2CAP_PSM_SELECTOR_REGISTER 1  // any other selector unregisters

typedef struct _L2CAP_PSM_RECORD {
  ULONG Selector;
  USHORT Psm;       // register: out, as the stack registered it; unregister: out 0
  USHORT Reserved;  // register: returned unchanged; unregister: out 0
} L2CAP_PSM_RECORD, *PL2CAP_PSM_RECORD;
static_assert(sizeof(L2CAP_PSM_RECORD) == 8);
static_assert(FIELD_OFFSET(L2CAP_PSM_RECORD, Selector) == 0);
static_assert(FIELD_OFFSET(L2CAP_PSM_RECORD, Psm) == 4);
static_assert(FIELD_OFFSET(L2CAP_PSM_RECORD, Reserved) == 6);

#define L2CAP_PING_DATA_SIZE 40  // echo and response areas; longer echo lengths send 40 bytes

typedef struct _L2CAP_PING_RECORD {
  BTH_ADDR RemoteAddress;                    // in
  ULONG EchoDataLength;                      // in
  ULONG ResponseLength;                      // out: bytes stored in ResponseData
  UCHAR EchoData[L2CAP_PING_DATA_SIZE];      // in
  UCHAR ResponseData[L2CAP_PING_DATA_SIZE];  // out
} L2CAP_PING_RECORD, *PL2CAP_PING_RECORD;
static_assert(sizeof(L2CAP_PING_RECORD) == 96);
static_assert(FIELD_OFFSET(L2CAP_PING_RECORD, RemoteAddress) == 0);
static_assert(FIELD_OFFSET(L2CAP_PING_RECORD, EchoDataLength) == 8);
static_assert(FIELD_OFFSET(L2CAP_PING_RECORD, ResponseLength) == 12);
static_assert(FIELD_OFFSET(L2CAP_PING_RECORD, EchoData) == 16);
static_assert(FIELD_OFFSET(L2CAP_PING_RECORD, ResponseData) == 56);

// A server-side indication: an incoming connect request (the application answers it with
// IOCTL_L2CAP_SEND_CONNECT_RESPONSE), a pairing or an unpairing. The upstream type says which.
typedef struct _L2CAP_SERVER_INDICATION {
  BTH_ADDR RemoteAddress;
  USHORT Psm;
  UCHAR Reserved[6];
  ULONGLONG ChannelHandle;
} L2CAP_SERVER_INDICATION, *PL2CAP_SERVER_INDICATION;
static_assert(sizeof(L2CAP_SERVER_INDICATION) == 24);
static_assert(FIELD_OFFSET(L2CAP_SERVER_INDICATION, RemoteAddress) == 0);
static_assert(FIELD_OFFSET(L2CAP_SERVER_INDICATION, Psm) == 8);
static_assert(FIELD_OFFSET(L2CAP_SERVER_INDICATION, Reserved) == 10);
static_assert(FIELD_OFFSET(L2CAP_SERVER_INDICATION, ChannelHandle) == 16);

// ---------------------------------------------------------------------------------------------
// L2CAP connections

// Names a channel. A key matches when Role, ChannelHandle and RemoteAddress are equal; Reserved
// is not compared.
typedef struct _L2CAP_CHANNEL_KEY {
  ULONG Role;  // CONNECTION_ROLE_*
  ULONG Reserved;
  ULONGLONG ChannelHandle;
  BTH_ADDR RemoteAddress;
} L2CAP_CHANNEL_KEY, *PL2CAP_CHANNEL_KEY;
static_assert(sizeof(L2CAP_CHANNEL_KEY) == 24);
static_assert(FIELD_OFFSET(L2CAP_CHANNEL_KEY, Role) == 0);
static_assert(FIELD_OFFSET(L2CAP_CHANNEL_KEY, Reserved) == 4);
static_assert(FIELD_OFFSET(L2CAP_CHANNEL_KEY, ChannelHandle) == 8);
static_assert(FIELD_OFFSET(L2CAP_CHANNEL_KEY, RemoteAddress) == 16);

// A minimum / preferred / maximum triple as the open and response records carry it.
typedef struct _L2CAP_RANGE_RECORD {
  USHORT Min;
  USHORT Preferred;
  USHORT Max;
  USHORT Reserved;
} L2CAP_RANGE_RECORD, *PL2CAP_RANGE_RECORD;
static_assert(sizeof(L2CAP_RANGE_RECORD) == 8);

// The incoming flush timeout has no preferred value.
typedef struct _L2CAP_MIN_MAX_RECORD {
  USHORT Min;
  USHORT Max;
  ULONG Reserved;
} L2CAP_MIN_MAX_RECORD, *PL2CAP_MIN_MAX_RECORD;
static_assert(sizeof(L2CAP_MIN_MAX_RECORD) == 8);

// What the application asks for its outgoing direction (the open BRB's ConfigOut).
typedef struct _L2CAP_OUT_CONFIG_RECORD {
  L2CAP_RANGE_RECORD Mtu;
  L2CAP_RANGE_RECORD FlushTO;
  ULONG Flags;
  ULONG NumExtraOptions;
  USHORT LinkTO;
  UCHAR Reserved[6];
} L2CAP_OUT_CONFIG_RECORD, *PL2CAP_OUT_CONFIG_RECORD;
static_assert(sizeof(L2CAP_OUT_CONFIG_RECORD) == 32);

// What the application accepts for its incoming direction (the open BRB's ConfigIn).
typedef struct _L2CAP_IN_CONFIG_RECORD {
  L2CAP_RANGE_RECORD Mtu;
  L2CAP_MIN_MAX_RECORD FlushTO;
  ULONG Flags;
  ULONG Reserved;
} L2CAP_IN_CONFIG_RECORD, *PL2CAP_IN_CONFIG_RECORD;
static_assert(sizeof(L2CAP_IN_CONFIG_RECORD) == 24);

typedef struct _L2CAP_OPEN_REQUEST {
  BTH_ADDR RemoteAddress;
  ULONG Psm;  // the low 16 bits are opened; all 32 come back in the state records
  ULONG ChannelFlags;
  L2CAP_OUT_CONFIG_RECORD ConfigOut;
  L2CAP_IN_CONFIG_RECORD ConfigIn;
  ULONG ReadBufferSize;  // size of each of the channel's two incoming buffers
  ULONG Reserved;
} L2CAP_OPEN_REQUEST, *PL2CAP_OPEN_REQUEST;
static_assert(sizeof(L2CAP_OPEN_REQUEST) == 80);
static_assert(FIELD_OFFSET(L2CAP_OPEN_REQUEST, RemoteAddress) == 0);
static_assert(FIELD_OFFSET(L2CAP_OPEN_REQUEST, Psm) == 8);
static_assert(FIELD_OFFSET(L2CAP_OPEN_REQUEST, ChannelFlags) == 12);
static_assert(FIELD_OFFSET(L2CAP_OPEN_REQUEST, ConfigOut.Mtu.Min) == 16);
static_assert(FIELD_OFFSET(L2CAP_OPEN_REQUEST, ConfigOut.Mtu.Preferred) == 18);
static_assert(FIELD_OFFSET(L2CAP_OPEN_REQUEST, ConfigOut.Mtu.Max) == 20);
static_assert(FIELD_OFFSET(L2CAP_OPEN_REQUEST, ConfigOut.Mtu.Reserved) == 22);
static_assert(FIELD_OFFSET(L2CAP_OPEN_REQUEST, ConfigOut.FlushTO.Min) == 24);
static_assert(FIELD_OFFSET(L2CAP_OPEN_REQUEST, ConfigOut.FlushTO.Preferred) == 26);
static_assert(FIELD_OFFSET(L2CAP_OPEN_REQUEST, ConfigOut.FlushTO.Max) == 28);
static_assert(FIELD_OFFSET(L2CAP_OPEN_REQUEST, ConfigOut.FlushTO.Reserved) == 30);
static_assert(FIELD_OFFSET(L2CAP_OPEN_REQUEST, ConfigOut.Flags) == 32);
static_assert(FIELD_OFFSET(L2CAP_OPEN_REQUEST, ConfigOut.NumExtraOptions) == 36);
static_assert(FIELD_OFFSET(L2CAP_OPEN_REQUEST, ConfigOut.LinkTO) == 40);
static_assert(FIELD_OFFSET(L2CAP_OPEN_REQUEST, ConfigOut.Reserved) == 42);
static_assert(FIELD_OFFSET(L2CAP_OPEN_REQUEST, ConfigIn.Mtu.Min) == 48);
static_assert(FIELD_OFFSET(L2CAP_OPEN_REQUEST, ConfigIn.Mtu.Preferred) == 50);
static_assert(FIELD_OFFSET(L2CAP_OPEN_REQUEST, ConfigIn.Mtu.Max) == 52);
static_assert(FIELD_OFFSET(L2CAP_OPEN_REQUEST, ConfigIn.Mtu.Reserved) == 54);
static_assert(FIELD_OFFSET(L2CAP_OPEN_REQUEST, ConfigIn.FlushTO.Min) == 56);
static_assert(FIELD_OFFSET(L2CAP_OPEN_REQUEST, ConfigIn.FlushTO.Max) == 58);
static_assert(FIELD_OFFSET(L2CAP_OPEN_REQUEST, ConfigIn.FlushTO.Reserved) == 60);
static_assert(FIELD_OFFSET(L2CAP_OPEN_REQUEST, ConfigIn.Flags) == 64);
static_assert(FIELD_OFFSET(L2CAP_OPEN_REQUEST, ConfigIn.Reserved) == 68);
static_assert(FIELD_OFFSET(L2CAP_OPEN_REQUEST, ReadBufferSize) == 72);
static_assert(FIELD_OFFSET(L2CAP_OPEN_REQUEST, Reserved) == 76);

// ResponseSelector values of L2CAP_CONNECT_RESPONSE.
#define L2CAP_RESPONSE_ACCEPT 0
#define L2CAP_RESPONSE_NO_RESOURCES 1
#define L2CAP_RESPONSE_PENDING 2  // ResponseStatus is sent with it
#define L2CAP_RESPONSE_PSM_NEG 3
#define L2CAP_RESPONSE_SECURITY_BLOCK 4

// The answer to an incoming connect request. The configuration sits 16 bytes further on than in
// L2CAP_OPEN_REQUEST and has the same layout.
typedef struct _L2CAP_CONNECT_RESPONSE {
  BTH_ADDR RemoteAddress;  // from the connect indication
  USHORT Psm;
  UCHAR Reserved1[6];
  ULONGLONG ChannelHandle;  // from the connect indication
  ULONG ChannelFlags;
  ULONG Reserved2;
  L2CAP_OUT_CONFIG_RECORD ConfigOut;
  L2CAP_IN_CONFIG_RECORD ConfigIn;
  ULONG ReadBufferSize;
  USHORT ResponseSelector;  // L2CAP_RESPONSE_*
  USHORT ResponseStatus;
} L2CAP_CONNECT_RESPONSE, *PL2CAP_CONNECT_RESPONSE;
static_assert(sizeof(L2CAP_CONNECT_RESPONSE) == 96);
static_assert(FIELD_OFFSET(L2CAP_CONNECT_RESPONSE, RemoteAddress) == 0);
static_assert(FIELD_OFFSET(L2CAP_CONNECT_RESPONSE, Psm) == 8);
static_assert(FIELD_OFFSET(L2CAP_CONNECT_RESPONSE, Reserved1) == 10);
static_assert(FIELD_OFFSET(L2CAP_CONNECT_RESPONSE, ChannelHandle) == 16);
static_assert(FIELD_OFFSET(L2CAP_CONNECT_RESPONSE, ChannelFlags) == 24);
static_assert(FIELD_OFFSET(L2CAP_CONNECT_RESPONSE, Reserved2) == 28);
static_assert(FIELD_OFFSET(L2CAP_CONNECT_RESPONSE, ConfigOut.Mtu.Min) == 32);
static_assert(FIELD_OFFSET(L2CAP_CONNECT_RESPONSE, ConfigOut.Mtu.Preferred) == 34);
static_assert(FIELD_OFFSET(L2CAP_CONNECT_RESPONSE, ConfigOut.Mtu.Max) == 36);
static_assert(FIELD_OFFSET(L2CAP_CONNECT_RESPONSE, ConfigOut.Mtu.Reserved) == 38);
static_assert(FIELD_OFFSET(L2CAP_CONNECT_RESPONSE, ConfigOut.FlushTO.Min) == 40);
static_assert(FIELD_OFFSET(L2CAP_CONNECT_RESPONSE, ConfigOut.FlushTO.Preferred) == 42);
static_assert(FIELD_OFFSET(L2CAP_CONNECT_RESPONSE, ConfigOut.FlushTO.Max) == 44);
static_assert(FIELD_OFFSET(L2CAP_CONNECT_RESPONSE, ConfigOut.FlushTO.Reserved) == 46);
static_assert(FIELD_OFFSET(L2CAP_CONNECT_RESPONSE, ConfigOut.Flags) == 48);
static_assert(FIELD_OFFSET(L2CAP_CONNECT_RESPONSE, ConfigOut.NumExtraOptions) == 52);
static_assert(FIELD_OFFSET(L2CAP_CONNECT_RESPONSE, ConfigOut.LinkTO) == 56);
static_assert(FIELD_OFFSET(L2CAP_CONNECT_RESPONSE, ConfigOut.Reserved) == 58);
static_assert(FIELD_OFFSET(L2CAP_CONNECT_RESPONSE, ConfigIn.Mtu.Min) == 64);
static_assert(FIELD_OFFSET(L2CAP_CONNECT_RESPONSE, ConfigIn.Mtu.Preferred) == 66);
static_assert(FIELD_OFFSET(L2CAP_CONNECT_RESPONSE, ConfigIn.Mtu.Max) == 68);
static_assert(FIELD_OFFSET(L2CAP_CONNECT_RESPONSE, ConfigIn.Mtu.Reserved) == 70);
static_assert(FIELD_OFFSET(L2CAP_CONNECT_RESPONSE, ConfigIn.FlushTO.Min) == 72);
static_assert(FIELD_OFFSET(L2CAP_CONNECT_RESPONSE, ConfigIn.FlushTO.Max) == 74);
static_assert(FIELD_OFFSET(L2CAP_CONNECT_RESPONSE, ConfigIn.FlushTO.Reserved) == 76);
static_assert(FIELD_OFFSET(L2CAP_CONNECT_RESPONSE, ConfigIn.Flags) == 80);
static_assert(FIELD_OFFSET(L2CAP_CONNECT_RESPONSE, ConfigIn.Reserved) == 84);
static_assert(FIELD_OFFSET(L2CAP_CONNECT_RESPONSE, ReadBufferSize) == 88);
static_assert(FIELD_OFFSET(L2CAP_CONNECT_RESPONSE, ResponseSelector) == 92);
static_assert(FIELD_OFFSET(L2CAP_CONNECT_RESPONSE, ResponseStatus) == 94);

// The stack's flow description as the driver copies it, byte for byte: its 22 bytes without
// padding, then the 2 bytes that follow it inside the stack's structure.
#pragma pack(push, 1)
typedef struct _L2CAP_FLOW_RECORD {
  UCHAR Flags;
  UCHAR ServiceType;
  ULONG TokenRate;
  ULONG TokenBucketSize;
  ULONG PeakBandwidth;
  ULONG Latency;
  ULONG DelayVariation;
  USHORT Reserved;
} L2CAP_FLOW_RECORD, *PL2CAP_FLOW_RECORD;
#pragma pack(pop)
static_assert(sizeof(L2CAP_FLOW_RECORD) == 24);
static_assert(FIELD_OFFSET(L2CAP_FLOW_RECORD, Flags) == 0);
static_assert(FIELD_OFFSET(L2CAP_FLOW_RECORD, ServiceType) == 1);
static_assert(FIELD_OFFSET(L2CAP_FLOW_RECORD, TokenRate) == 2);
static_assert(FIELD_OFFSET(L2CAP_FLOW_RECORD, TokenBucketSize) == 6);
static_assert(FIELD_OFFSET(L2CAP_FLOW_RECORD, PeakBandwidth) == 10);
static_assert(FIELD_OFFSET(L2CAP_FLOW_RECORD, Latency) == 14);
static_assert(FIELD_OFFSET(L2CAP_FLOW_RECORD, DelayVariation) == 18);
static_assert(FIELD_OFFSET(L2CAP_FLOW_RECORD, Reserved) == 22);

// One direction of a channel's configuration, without the stack's option pointer.
typedef struct _L2CAP_CONFIG_PARAMS_BLOCK {
  ULONG Flags;
  USHORT Mtu;
  USHORT FlushTO;
  ULONG NumExtraOptions;
  ULONG Reserved;
  L2CAP_FLOW_RECORD Flow;
} L2CAP_CONFIG_PARAMS_BLOCK, *PL2CAP_CONFIG_PARAMS_BLOCK;
static_assert(sizeof(L2CAP_CONFIG_PARAMS_BLOCK) == 40);
static_assert(FIELD_OFFSET(L2CAP_CONFIG_PARAMS_BLOCK, Flags) == 0);
static_assert(FIELD_OFFSET(L2CAP_CONFIG_PARAMS_BLOCK, Mtu) == 4);
static_assert(FIELD_OFFSET(L2CAP_CONFIG_PARAMS_BLOCK, FlushTO) == 6);
static_assert(FIELD_OFFSET(L2CAP_CONFIG_PARAMS_BLOCK, NumExtraOptions) == 8);
static_assert(FIELD_OFFSET(L2CAP_CONFIG_PARAMS_BLOCK, Reserved) == 12);
static_assert(FIELD_OFFSET(L2CAP_CONFIG_PARAMS_BLOCK, Flow) == 16);

// Negotiated results of one direction, as the open reports them.
typedef struct _L2CAP_CONFIG_RESULTS_BLOCK {
  L2CAP_CONFIG_PARAMS_BLOCK Params;
  ULONG ExtraOptionsBufferSize;
  ULONG Reserved;
} L2CAP_CONFIG_RESULTS_BLOCK, *PL2CAP_CONFIG_RESULTS_BLOCK;
static_assert(sizeof(L2CAP_CONFIG_RESULTS_BLOCK) == 48);

// Upstream type 3. The results are filled only in state ConnectionStateConnected.
typedef struct _L2CAP_CONNECTION_STATE_RECORD {
  L2CAP_CHANNEL_KEY Key;
  ULONG Psm;    // as the open request gave it, or the response's PSM widened
  ULONG State;  // CONNECTION_STATE
  L2CAP_CONFIG_RESULTS_BLOCK OutResults;
  L2CAP_CONFIG_RESULTS_BLOCK InResults;
} L2CAP_CONNECTION_STATE_RECORD, *PL2CAP_CONNECTION_STATE_RECORD;
static_assert(sizeof(L2CAP_CONNECTION_STATE_RECORD) == 128);
static_assert(FIELD_OFFSET(L2CAP_CONNECTION_STATE_RECORD, Key) == 0);
static_assert(FIELD_OFFSET(L2CAP_CONNECTION_STATE_RECORD, Psm) == 24);
static_assert(FIELD_OFFSET(L2CAP_CONNECTION_STATE_RECORD, State) == 28);
static_assert(FIELD_OFFSET(L2CAP_CONNECTION_STATE_RECORD, OutResults.Params) == 32);
static_assert(FIELD_OFFSET(L2CAP_CONNECTION_STATE_RECORD, OutResults.ExtraOptionsBufferSize) == 72);
static_assert(FIELD_OFFSET(L2CAP_CONNECTION_STATE_RECORD, OutResults.Reserved) == 76);
static_assert(FIELD_OFFSET(L2CAP_CONNECTION_STATE_RECORD, InResults.Params) == 80);
static_assert(FIELD_OFFSET(L2CAP_CONNECTION_STATE_RECORD, InResults.ExtraOptionsBufferSize) == 120);
static_assert(FIELD_OFFSET(L2CAP_CONNECTION_STATE_RECORD, InResults.Reserved) == 124);

// Upstream type 4: the remote side's configuration request on a channel.
typedef struct _L2CAP_CONFIG_REQUEST_RECORD {
  L2CAP_CHANNEL_KEY Key;
  L2CAP_CONFIG_PARAMS_BLOCK CurrentParams;
  L2CAP_CONFIG_PARAMS_BLOCK RequestedParams;
  L2CAP_CONFIG_PARAMS_BLOCK ResponseParams;
  USHORT Response;
  UCHAR Reserved[6];
} L2CAP_CONFIG_REQUEST_RECORD, *PL2CAP_CONFIG_REQUEST_RECORD;
static_assert(sizeof(L2CAP_CONFIG_REQUEST_RECORD) == 152);
static_assert(FIELD_OFFSET(L2CAP_CONFIG_REQUEST_RECORD, Key) == 0);
static_assert(FIELD_OFFSET(L2CAP_CONFIG_REQUEST_RECORD, CurrentParams) == 24);
static_assert(FIELD_OFFSET(L2CAP_CONFIG_REQUEST_RECORD, RequestedParams) == 64);
static_assert(FIELD_OFFSET(L2CAP_CONFIG_REQUEST_RECORD, ResponseParams) == 104);
static_assert(FIELD_OFFSET(L2CAP_CONFIG_REQUEST_RECORD, Response) == 144);
static_assert(FIELD_OFFSET(L2CAP_CONFIG_REQUEST_RECORD, Reserved) == 146);

// Upstream type 5: the remote side's configuration response on a channel.
typedef struct _L2CAP_CONFIG_RESPONSE_RECORD {
  L2CAP_CHANNEL_KEY Key;
  L2CAP_CONFIG_PARAMS_BLOCK CurrentParams;
  L2CAP_CONFIG_PARAMS_BLOCK RequestedParams;
  L2CAP_CONFIG_PARAMS_BLOCK RejectedParams;
  ULONG NumUnknownTypes;
  ULONG Reserved1;
  L2CAP_CONFIG_PARAMS_BLOCK NewRequestParams;
  USHORT Response;
  UCHAR Reserved2[6];
} L2CAP_CONFIG_RESPONSE_RECORD, *PL2CAP_CONFIG_RESPONSE_RECORD;
static_assert(sizeof(L2CAP_CONFIG_RESPONSE_RECORD) == 200);
static_assert(FIELD_OFFSET(L2CAP_CONFIG_RESPONSE_RECORD, Key) == 0);
static_assert(FIELD_OFFSET(L2CAP_CONFIG_RESPONSE_RECORD, CurrentParams) == 24);
static_assert(FIELD_OFFSET(L2CAP_CONFIG_RESPONSE_RECORD, RequestedParams) == 64);
static_assert(FIELD_OFFSET(L2CAP_CONFIG_RESPONSE_RECORD, RejectedParams) == 104);
static_assert(FIELD_OFFSET(L2CAP_CONFIG_RESPONSE_RECORD, NumUnknownTypes) == 144);
static_assert(FIELD_OFFSET(L2CAP_CONFIG_RESPONSE_RECORD, Reserved1) == 148);
static_assert(FIELD_OFFSET(L2CAP_CONFIG_RESPONSE_RECORD, NewRequestParams) == 152);
static_assert(FIELD_OFFSET(L2CAP_CONFIG_RESPONSE_RECORD, Response) == 192);
static_assert(FIELD_OFFSET(L2CAP_CONFIG_RESPONSE_RECORD, Reserved2) == 194);

// ---------------------------------------------------------------------------------------------
// L2CAP data: the head of IOCTL_L2CAP_WRITE_READ_CHANNEL's input; bufLength data bytes follow
// it. The output buffer must be as long as the input and is not written.
#define L2CAP_WRITEREAD_HEAD_LEN 32
typedef struct _L2CAP_WRITEREAD_HEADER {
  L2CAP_CHANNEL_KEY Key;
  ULONG Reserved;
  ULONG bufLength;
} L2CAP_WRITEREAD_HEADER, *PL2CAP_WRITEREAD_HEADER;
static_assert(sizeof(L2CAP_WRITEREAD_HEADER) == L2CAP_WRITEREAD_HEAD_LEN);
static_assert(FIELD_OFFSET(L2CAP_WRITEREAD_HEADER, Key) == 0);
static_assert(FIELD_OFFSET(L2CAP_WRITEREAD_HEADER, Reserved) == 24);
static_assert(FIELD_OFFSET(L2CAP_WRITEREAD_HEADER, bufLength) == 28);

// ---------------------------------------------------------------------------------------------
// SCO registration

typedef struct _SCO_SERVER_REGISTRATION {
  BTH_ADDR ullBtAddr;           // the remote device; must not be 0
  ULONGLONG ScoServerHandle;    // register: out; unregister: in, must not be 0
} SCO_SERVER_REGISTRATION, *PSCO_SERVER_REGISTRATION;
static_assert(sizeof(SCO_SERVER_REGISTRATION) == 16);
static_assert(FIELD_OFFSET(SCO_SERVER_REGISTRATION, ullBtAddr) == 0);
static_assert(FIELD_OFFSET(SCO_SERVER_REGISTRATION, ScoServerHandle) == 8);

// Upstream type 12: an incoming SCO or eSCO connect request.
typedef struct _SCO_CONNECT_INDICATION {
  BTH_ADDR RemoteAddress;
  ULONG LinkType;  // as the stack gives it
  ULONG Reserved;
  ULONGLONG ChannelHandle;  // passed back in SCO_CONNECT_RESPONSE
} SCO_CONNECT_INDICATION, *PSCO_CONNECT_INDICATION;
static_assert(sizeof(SCO_CONNECT_INDICATION) == 24);
static_assert(FIELD_OFFSET(SCO_CONNECT_INDICATION, RemoteAddress) == 0);
static_assert(FIELD_OFFSET(SCO_CONNECT_INDICATION, LinkType) == 8);
static_assert(FIELD_OFFSET(SCO_CONNECT_INDICATION, Reserved) == 12);
static_assert(FIELD_OFFSET(SCO_CONNECT_INDICATION, ChannelHandle) == 16);

// ---------------------------------------------------------------------------------------------
// SCO connections

// Names a link. A key matches when Role, ChannelHandle, RemoteAddress and HciConnectionHandle are
// equal; Reserved is not compared.
typedef struct _SCO_LINK_KEY {
  ULONGLONG ChannelHandle;
  USHORT HciConnectionHandle;  // 0 in state records other than Connected
  USHORT Role;                 // CONNECTION_ROLE_*
  ULONG Reserved;
  BTH_ADDR RemoteAddress;
} SCO_LINK_KEY, *PSCO_LINK_KEY;
static_assert(sizeof(SCO_LINK_KEY) == 24);
static_assert(FIELD_OFFSET(SCO_LINK_KEY, ChannelHandle) == 0);
static_assert(FIELD_OFFSET(SCO_LINK_KEY, HciConnectionHandle) == 8);
static_assert(FIELD_OFFSET(SCO_LINK_KEY, Role) == 10);
static_assert(FIELD_OFFSET(SCO_LINK_KEY, Reserved) == 12);
static_assert(FIELD_OFFSET(SCO_LINK_KEY, RemoteAddress) == 16);

typedef struct _SCO_OPEN_REQUEST {
  BTH_ADDR RemoteAddress;
  ULONG TransmitBandwidth;  // bytes per second
  ULONG ReceiveBandwidth;   // bytes per second
  USHORT MaxLatency;        // milliseconds
  USHORT PacketType;
  USHORT ContentFormat;     // voice setting
  USHORT Reserved;
  ULONG RetransmissionEffort;
  ULONG ReadBufferSize;     // size of each of the link's two incoming buffers
} SCO_OPEN_REQUEST, *PSCO_OPEN_REQUEST;
static_assert(sizeof(SCO_OPEN_REQUEST) == 32);
static_assert(FIELD_OFFSET(SCO_OPEN_REQUEST, RemoteAddress) == 0);
static_assert(FIELD_OFFSET(SCO_OPEN_REQUEST, TransmitBandwidth) == 8);
static_assert(FIELD_OFFSET(SCO_OPEN_REQUEST, ReceiveBandwidth) == 12);
static_assert(FIELD_OFFSET(SCO_OPEN_REQUEST, MaxLatency) == 16);
static_assert(FIELD_OFFSET(SCO_OPEN_REQUEST, PacketType) == 18);
static_assert(FIELD_OFFSET(SCO_OPEN_REQUEST, ContentFormat) == 20);
static_assert(FIELD_OFFSET(SCO_OPEN_REQUEST, Reserved) == 22);
static_assert(FIELD_OFFSET(SCO_OPEN_REQUEST, RetransmissionEffort) == 24);
static_assert(FIELD_OFFSET(SCO_OPEN_REQUEST, ReadBufferSize) == 28);

// ResponseCode values of SCO_CONNECT_RESPONSE; other values leave the stack's default.
#define SCO_RESPONSE_ACCEPT 0
#define SCO_RESPONSE_NO_RESOURCES 1
#define SCO_RESPONSE_SECURITY_BLOCK 2
#define SCO_RESPONSE_BAD_BD_ADDR 3

typedef struct _SCO_CONNECT_RESPONSE {
  BTH_ADDR RemoteAddress;    // from the SCO_CONNECT_INDICATION
  ULONGLONG ChannelHandle;   // from the SCO_CONNECT_INDICATION
  ULONG ReadBufferSize;
  ULONG Reserved1;
  ULONG TransmitBandwidth;
  ULONG ReceiveBandwidth;
  USHORT MaxLatency;
  USHORT PacketType;
  USHORT ContentFormat;
  USHORT Reserved2;
  ULONG RetransmissionEffort;
  UCHAR ResponseCode;  // SCO_RESPONSE_*
  UCHAR Reserved3[3];
} SCO_CONNECT_RESPONSE, *PSCO_CONNECT_RESPONSE;
static_assert(sizeof(SCO_CONNECT_RESPONSE) == 48);
static_assert(FIELD_OFFSET(SCO_CONNECT_RESPONSE, RemoteAddress) == 0);
static_assert(FIELD_OFFSET(SCO_CONNECT_RESPONSE, ChannelHandle) == 8);
static_assert(FIELD_OFFSET(SCO_CONNECT_RESPONSE, ReadBufferSize) == 16);
static_assert(FIELD_OFFSET(SCO_CONNECT_RESPONSE, Reserved1) == 20);
static_assert(FIELD_OFFSET(SCO_CONNECT_RESPONSE, TransmitBandwidth) == 24);
static_assert(FIELD_OFFSET(SCO_CONNECT_RESPONSE, ReceiveBandwidth) == 28);
static_assert(FIELD_OFFSET(SCO_CONNECT_RESPONSE, MaxLatency) == 32);
static_assert(FIELD_OFFSET(SCO_CONNECT_RESPONSE, PacketType) == 34);
static_assert(FIELD_OFFSET(SCO_CONNECT_RESPONSE, ContentFormat) == 36);
static_assert(FIELD_OFFSET(SCO_CONNECT_RESPONSE, Reserved2) == 38);
static_assert(FIELD_OFFSET(SCO_CONNECT_RESPONSE, RetransmissionEffort) == 40);
static_assert(FIELD_OFFSET(SCO_CONNECT_RESPONSE, ResponseCode) == 44);
static_assert(FIELD_OFFSET(SCO_CONNECT_RESPONSE, Reserved3) == 45);

// A link's parameters as the stack reports them once it is up.
typedef struct _SCO_CHANNEL_INFO {
  ULONG InfoFlags;
  ULONG TransmitBandwidth;
  ULONG ReceiveBandwidth;
  ULONG ChannelFlags;
  USHORT MaxLatency;
  USHORT PacketType;
  USHORT ContentFormat;
  USHORT Reserved1;
  ULONG RetransmissionEffort;  // 0, 1, 2 or 0xFF; anything else is reported as 0
  USHORT HciConnectionHandle;
  USHORT LinkType;
  UCHAR TransmissionInterval;
  UCHAR RetransmissionWindow;
  UCHAR AirMode;
  UCHAR Reserved2;
  USHORT ReceivePacketLength;
  USHORT TransmitPacketLength;
} SCO_CHANNEL_INFO, *PSCO_CHANNEL_INFO;
static_assert(sizeof(SCO_CHANNEL_INFO) == 40);
static_assert(FIELD_OFFSET(SCO_CHANNEL_INFO, InfoFlags) == 0);
static_assert(FIELD_OFFSET(SCO_CHANNEL_INFO, TransmitBandwidth) == 4);
static_assert(FIELD_OFFSET(SCO_CHANNEL_INFO, ReceiveBandwidth) == 8);
static_assert(FIELD_OFFSET(SCO_CHANNEL_INFO, ChannelFlags) == 12);
static_assert(FIELD_OFFSET(SCO_CHANNEL_INFO, MaxLatency) == 16);
static_assert(FIELD_OFFSET(SCO_CHANNEL_INFO, PacketType) == 18);
static_assert(FIELD_OFFSET(SCO_CHANNEL_INFO, ContentFormat) == 20);
static_assert(FIELD_OFFSET(SCO_CHANNEL_INFO, Reserved1) == 22);
static_assert(FIELD_OFFSET(SCO_CHANNEL_INFO, RetransmissionEffort) == 24);
static_assert(FIELD_OFFSET(SCO_CHANNEL_INFO, HciConnectionHandle) == 28);
static_assert(FIELD_OFFSET(SCO_CHANNEL_INFO, LinkType) == 30);
static_assert(FIELD_OFFSET(SCO_CHANNEL_INFO, TransmissionInterval) == 32);
static_assert(FIELD_OFFSET(SCO_CHANNEL_INFO, RetransmissionWindow) == 33);
static_assert(FIELD_OFFSET(SCO_CHANNEL_INFO, AirMode) == 34);
static_assert(FIELD_OFFSET(SCO_CHANNEL_INFO, Reserved2) == 35);
static_assert(FIELD_OFFSET(SCO_CHANNEL_INFO, ReceivePacketLength) == 36);
static_assert(FIELD_OFFSET(SCO_CHANNEL_INFO, TransmitPacketLength) == 38);

// Upstream type 13. ChannelInfo and the key's HciConnectionHandle are filled only in state
// ConnectionStateConnected.
typedef struct _SCO_CONNECTION_STATE_RECORD {
  SCO_LINK_KEY Key;
  ULONG State;  // CONNECTION_STATE
  ULONG Reserved;
  SCO_CHANNEL_INFO ChannelInfo;
} SCO_CONNECTION_STATE_RECORD, *PSCO_CONNECTION_STATE_RECORD;
static_assert(sizeof(SCO_CONNECTION_STATE_RECORD) == 72);
static_assert(FIELD_OFFSET(SCO_CONNECTION_STATE_RECORD, Key) == 0);
static_assert(FIELD_OFFSET(SCO_CONNECTION_STATE_RECORD, State) == 24);
static_assert(FIELD_OFFSET(SCO_CONNECTION_STATE_RECORD, Reserved) == 28);
static_assert(FIELD_OFFSET(SCO_CONNECTION_STATE_RECORD, ChannelInfo) == 32);

// ---------------------------------------------------------------------------------------------
// SCO data: the head of IOCTL_SCO_WRITE_CHANNEL's input; bufLength data bytes follow it. At 28
// bytes it is not a multiple of the key's alignment, hence the packing.
#define SCO_WRITE_HEADER_LEN 28
#pragma pack(push, 1)
typedef struct _SCO_WRITE_HEADER {
  SCO_LINK_KEY Key;
  ULONG bufLength;
} SCO_WRITE_HEADER, *PSCO_WRITE_HEADER;
#pragma pack(pop)
static_assert(sizeof(SCO_WRITE_HEADER) == SCO_WRITE_HEADER_LEN);
static_assert(FIELD_OFFSET(SCO_WRITE_HEADER, Key) == 0);
static_assert(FIELD_OFFSET(SCO_WRITE_HEADER, bufLength) == 24);

// ---------------------------------------------------------------------------------------------
// Upstream channel: IOCTL_CONTINUED_READ takes a CONTI_READ_REQUEST and completes with one
// item: an UPSTREAM_HEADER, the producer's record and, for data, the bytes received. The
// completion's information is 4 + Length.

typedef struct _CONTI_READ_REQUEST {
  ULONG BufferLength;  // bytes of the output buffer the driver may fill; the buffer must be this long
  ULONG Reserved;
} CONTI_READ_REQUEST, *PCONTI_READ_REQUEST;
static_assert(sizeof(CONTI_READ_REQUEST) == 8);
static_assert(FIELD_OFFSET(CONTI_READ_REQUEST, BufferLength) == 0);
static_assert(FIELD_OFFSET(CONTI_READ_REQUEST, Reserved) == 4);

typedef struct _UPSTREAM_HEADER {
  USHORT Type;    // UPSTREAM_*
  USHORT Length;  // bytes that follow the header: the record, then the data part
} UPSTREAM_HEADER, *PUPSTREAM_HEADER;
static_assert(sizeof(UPSTREAM_HEADER) == 4);
static_assert(FIELD_OFFSET(UPSTREAM_HEADER, Type) == 0);
static_assert(FIELD_OFFSET(UPSTREAM_HEADER, Length) == 2);

#define UPSTREAM_L2CAP_DATA                 1   // L2CAP_CHANNEL_KEY + bytes received
#define UPSTREAM_L2CAP_CONNECT_INDICATION   2   // L2CAP_SERVER_INDICATION
#define UPSTREAM_L2CAP_CONNECTION_STATE     3   // L2CAP_CONNECTION_STATE_RECORD
#define UPSTREAM_L2CAP_CONFIG_REQUEST       4   // L2CAP_CONFIG_REQUEST_RECORD
#define UPSTREAM_L2CAP_CONFIG_RESPONSE      5   // L2CAP_CONFIG_RESPONSE_RECORD
#define UPSTREAM_PAIR_DEVICE                6   // L2CAP_SERVER_INDICATION
#define UPSTREAM_UNPAIR_DEVICE              7   // L2CAP_SERVER_INDICATION
#define UPSTREAM_SCO_DATA                   11  // SCO_LINK_KEY + bytes received
#define UPSTREAM_SCO_CONNECT_INDICATION     12  // SCO_CONNECT_INDICATION
#define UPSTREAM_SCO_CONNECTION_STATE       13  // SCO_CONNECTION_STATE_RECORD

// The longest record an item can carry; a continuous read's BufferLength should hold it, its
// header and the data the application expects.
#define UPSTREAM_LONGEST_RECORD sizeof(L2CAP_CONFIG_RESPONSE_RECORD)
#define CONTI_READ_MINIMUM_BUFFER_LENGTH (sizeof(UPSTREAM_HEADER) + UPSTREAM_LONGEST_RECORD)
static_assert(CONTI_READ_MINIMUM_BUFFER_LENGTH == 204);
