// Driver-facing SDP declarations of the emulated Bluetooth stack: the SDP node tree, the node and
// parse interfaces handed out on query-interface, and the internal control codes of the stack's
// SDP client and server with their records. Written from the documented behaviour; layouts are
// our own wherever no fixed value is known.
#pragma once

#include "bth/bthtypes.h"
#include "nt/ntkernel.h"

// ---------------------------------------------------------------------------------------------
// Node types. SDP_TYPE values are the data element type descriptors of the stream encoding.
typedef enum _SDP_TYPE {
  SDP_TYPE_NIL = 0x00,
  SDP_TYPE_UINT = 0x01,
  SDP_TYPE_INT = 0x02,
  SDP_TYPE_UUID = 0x03,
  SDP_TYPE_STRING = 0x04,
  SDP_TYPE_BOOLEAN = 0x05,
  SDP_TYPE_SEQUENCE = 0x06,
  SDP_TYPE_ALTERNATIVE = 0x07,
  SDP_TYPE_URL = 0x08,
} SDP_TYPE, *PSDP_TYPE;

// Specific types of integers and UUIDs: (size index << 8) | (type << 4), so the value tells both
// the width on the wire and the kind. Every other type has SDP_ST_NONE.
typedef enum _SDP_SPECIFICTYPE {
  SDP_ST_NONE = 0x0000,
  SDP_ST_UINT8 = 0x0010,
  SDP_ST_UINT16 = 0x0110,
  SDP_ST_UINT32 = 0x0210,
  SDP_ST_UINT64 = 0x0310,
  SDP_ST_UINT128 = 0x0410,
  SDP_ST_INT8 = 0x0020,
  SDP_ST_INT16 = 0x0120,
  SDP_ST_INT32 = 0x0220,
  SDP_ST_INT64 = 0x0320,
  SDP_ST_INT128 = 0x0420,
  SDP_ST_UUID16 = 0x0130,
  SDP_ST_UUID32 = 0x0230,
  SDP_ST_UUID128 = 0x0430,
} SDP_SPECIFICTYPE, *PSDP_SPECIFICTYPE;

typedef UCHAR SDP_BOOLEAN;

typedef struct _SDP_LARGE_INTEGER_16 {
  ULONGLONG LowPart;
  LONGLONG HighPart;
} SDP_LARGE_INTEGER_16, *PSDP_LARGE_INTEGER_16;

typedef struct _SDP_ULARGE_INTEGER_16 {
  ULONGLONG LowPart;
  ULONGLONG HighPart;
} SDP_ULARGE_INTEGER_16, *PSDP_ULARGE_INTEGER_16;

// Link ties a node into its parent's list of children; a node that is in no container has Link
// pointing to itself.
typedef struct _SDP_NODE_HEADER {
  LIST_ENTRY Link;
  USHORT Type;          // SDP_TYPE
  USHORT SpecificType;  // SDP_SPECIFICTYPE
} SDP_NODE_HEADER, *PSDP_NODE_HEADER;

typedef union _SDP_NODE_DATA {
  SDP_LARGE_INTEGER_16 int128;
  SDP_ULARGE_INTEGER_16 uint128;
  GUID uuid128;
  ULONG uuid32;
  USHORT uuid16;
  LONGLONG int64;
  ULONGLONG uint64;
  LONG int32;
  ULONG uint32;
  SHORT int16;
  USHORT uint16;
  signed char int8;
  UCHAR uint8;
  SDP_BOOLEAN boolean;
  PCHAR string;  // DataSize bytes, not terminated by the protocol (the library adds a 0 after them)
  PCHAR url;     // as string
  LIST_ENTRY sequence;     // head of the children, linked through their hdr.Link
  LIST_ENTRY alternative;  // as sequence
} SDP_NODE_DATA, *PSDP_NODE_DATA;

// DataSize: bytes of the value as carried on the wire (1 to 16 for integers and UUIDs, the length
// of a string or URL, 1 for a boolean); 0 for nil and for sequences and alternatives.
typedef struct _SDP_NODE {
  SDP_NODE_HEADER hdr;
  ULONG DataSize;
  SDP_NODE_DATA u;
} SDP_NODE, *PSDP_NODE;

// A record: RootNode is a sequence whose children are pairs of a UINT16 attribute ID and the
// attribute's value, in ascending order of ID.
typedef struct _SDP_TREE_ROOT_NODE {
  SDP_NODE RootNode;
} SDP_TREE_ROOT_NODE, *PSDP_TREE_ROOT_NODE;

// Attribute IDs of a service record and protocol UUIDs (Bluetooth assigned numbers).
#define SDP_ATTRIB_RECORD_HANDLE 0x0000
#define SDP_ATTRIB_CLASS_ID_LIST 0x0001
#define SDP_ATTRIB_PROTOCOL_DESCRIPTOR_LIST 0x0004
#define SDP_ATTRIB_LANG_BASE_ATTRIB_ID_LIST 0x0006
// Text attributes are numbered from a language's base: name at +0, description at +1.
#define LANG_DEFAULT_ID 0x0100
#define STRING_NAME_OFFSET 0x0000
#define STRING_DESCRIPTION_OFFSET 0x0001
#define SDP_PROTOCOL_UUID16 0x0001
#define L2CAP_PROTOCOL_UUID16 0x0100
// Language "en" and character encoding 106 (UTF-8), as LanguageBaseAttributeIDList carries them.
#define LANGUAGE_EN_US 0x656E
#define CHARACTER_ENCODING_UTF_8 0x006A

// Streams whose containers nest deeper than this are refused, and so are trees that would
// produce one. A record uses three or four levels; the bound keeps remote input from driving the
// parser's recursion.
#define SDP_MAX_NESTING_DEPTH 32

// ---------------------------------------------------------------------------------------------
// Node interface. Every creation routine returns NULL when the pool is exhausted; the node is
// allocated from non-paged pool with the given tag. A node handed to SdpAddAttributeToTree or
// SdpAppendNodeToContainerNode belongs to the tree once the call succeeds; on failure it stays
// the caller's, who frees it with SdpFreeTree (which accepts any node that is in no container).
DEFINE_GUID(GUID_BTHDDI_SDP_NODE_INTERFACE, 0x81a7fdf3, 0x86c1, 0x4be8, 0xa8, 0xc8, 0x2a, 0x6d, 0x18, 0x8b,
            0x41, 0x77);
#define BTHDDI_SDP_NODE_INTERFACE_VERSION_FOR_QI 0x100

typedef PSDP_TREE_ROOT_NODE (*PCREATENODETREE)(ULONG tag);
typedef NTSTATUS (*PFREETREE)(PSDP_TREE_ROOT_NODE Tree);
typedef PSDP_NODE (*PCREATENODENIL)(ULONG tag);
typedef PSDP_NODE (*PCREATENODEBOOLEAN)(SDP_BOOLEAN bVal, ULONG tag);
typedef PSDP_NODE (*PCREATENODEUINT8)(UCHAR ucVal, ULONG tag);
typedef PSDP_NODE (*PCREATENODEUINT16)(USHORT usVal, ULONG tag);
typedef PSDP_NODE (*PCREATENODEUINT32)(ULONG ulVal, ULONG tag);
typedef PSDP_NODE (*PCREATENODEUINT64)(ULONGLONG ullVal, ULONG tag);
typedef PSDP_NODE (*PCREATENODEUINT128)(PSDP_ULARGE_INTEGER_16 puli16Val, ULONG tag);
typedef PSDP_NODE (*PCREATENODEINT8)(signed char cVal, ULONG tag);
typedef PSDP_NODE (*PCREATENODEINT16)(SHORT sVal, ULONG tag);
typedef PSDP_NODE (*PCREATENODEINT32)(LONG lVal, ULONG tag);
typedef PSDP_NODE (*PCREATENODEINT64)(LONGLONG llVal, ULONG tag);
typedef PSDP_NODE (*PCREATENODEINT128)(PSDP_LARGE_INTEGER_16 pil16Val, ULONG tag);
typedef PSDP_NODE (*PCREATENODEUUID16)(USHORT uuid16Val, ULONG tag);
typedef PSDP_NODE (*PCREATENODEUUID32)(ULONG uuid32Val, ULONG tag);
typedef PSDP_NODE (*PCREATENODEUUID128)(const GUID* uuid128Val, ULONG tag);
// The bytes are copied; the string needs no terminator and may hold zero bytes.
typedef PSDP_NODE (*PCREATENODESTRING)(PCHAR string, ULONG stringLength, ULONG tag);
typedef PSDP_NODE (*PCREATENODEURL)(PCHAR url, ULONG urlLength, ULONG tag);
typedef PSDP_NODE (*PCREATENODEALTERNATIVE)(ULONG tag);
typedef PSDP_NODE (*PCREATENODESEQUENCE)(ULONG tag);
// Inserts the pair (UINT16 node for AttribId, allocated with tag; AttribValue) at its place in
// ID order. STATUS_INVALID_PARAMETER for an ID already present or a value already in a container.
typedef NTSTATUS (*PADDATTRIBUTETOTREE)(PSDP_TREE_ROOT_NODE Root, USHORT AttribId, PSDP_NODE AttribValue,
                                        ULONG tag);
// Appends Node as the last child of Container (a sequence or an alternative).
typedef NTSTATUS (*PAPPENDNODETOCONTAINERNODE)(PSDP_NODE Container, PSDP_NODE Node);

typedef struct _BTHDDI_SDP_NODE_INTERFACE {
  INTERFACE Interface;
  PCREATENODETREE SdpCreateNodeTree;
  PFREETREE SdpFreeTree;
  PCREATENODENIL SdpCreateNodeNil;
  PCREATENODEBOOLEAN SdpCreateNodeBoolean;
  PCREATENODEUINT8 SdpCreateNodeUint8;
  PCREATENODEUINT16 SdpCreateNodeUint16;
  PCREATENODEUINT32 SdpCreateNodeUint32;
  PCREATENODEUINT64 SdpCreateNodeUint64;
  PCREATENODEUINT128 SdpCreateNodeUint128;
  PCREATENODEINT8 SdpCreateNodeInt8;
  PCREATENODEINT16 SdpCreateNodeInt16;
  PCREATENODEINT32 SdpCreateNodeInt32;
  PCREATENODEINT64 SdpCreateNodeInt64;
  PCREATENODEINT128 SdpCreateNodeInt128;
  PCREATENODEUUID16 SdpCreateNodeUuid16;
  PCREATENODEUUID32 SdpCreateNodeUuid32;
  PCREATENODEUUID128 SdpCreateNodeUuid128;
  PCREATENODESTRING SdpCreateNodeString;
  PCREATENODEURL SdpCreateNodeUrl;
  PCREATENODEALTERNATIVE SdpCreateNodeAlternative;
  PCREATENODESEQUENCE SdpCreateNodeSequence;
  PADDATTRIBUTETOTREE SdpAddAttributeToTree;
  PAPPENDNODETOCONTAINERNODE SdpAppendNodeToContainerNode;
} BTHDDI_SDP_NODE_INTERFACE, *PBTHDDI_SDP_NODE_INTERFACE;
static_assert(sizeof(BTHDDI_SDP_NODE_INTERFACE) == 216);

// ---------------------------------------------------------------------------------------------
// Parse interface.
DEFINE_GUID(GUID_BTHDDI_SDP_PARSE_INTERFACE, 0x4e719439, 0x9cf1, 0x4bab, 0xac, 0x1d, 0x32, 0x79, 0x86, 0x57,
            0x43, 0xd2);
#define BTHDDI_SDP_PARSE_INTERFACE_VERSION_FOR_QI 0x100

// Checks that Stream is one or more well-formed data elements filling exactly Size bytes: known
// types, size indexes the type allows, every length within what remains of its container,
// containers nested at most SDP_MAX_NESTING_DEPTH deep. The shape of a record is left to
// SdpConvertStreamToTree. Malformed bytes give STATUS_INVALID_NETWORK_RESPONSE and *ErrorByte,
// when given, the offset of the element at fault.
typedef NTSTATUS (*PVALIDATESTREAM)(PUCHAR Stream, ULONG Size, PULONG_PTR ErrorByte);
// Stream must be valid and hold exactly one record: a sequence of UINT16 attribute ID / value
// pairs, IDs strictly ascending; otherwise STATUS_INVALID_NETWORK_RESPONSE.
typedef NTSTATUS (*PCONVERTSTREAMTOTREE)(PUCHAR Stream, ULONG Size, PSDP_TREE_ROOT_NODE* Node, ULONG tag);
// The stream comes from non-paged pool with tag; the caller frees it with ExFreePoolWithTag.
typedef NTSTATUS (*PCONVERTTREETOSTREAM)(PSDP_TREE_ROOT_NODE Root, PUCHAR* Stream, PULONG Size, ULONG tag);
typedef VOID (*PBYTESWAPUUID128)(const GUID* pUuidFrom, GUID* pUuidTo);
typedef VOID (*PBYTESWAPUINT128)(PSDP_ULARGE_INTEGER_16 pInUint128, PSDP_ULARGE_INTEGER_16 pOutUint128);
typedef VOID (*PBYTESWAPUINT64)(ULONGLONG uint64, PULONGLONG pUint64);
// Read a big-endian value from the data bytes of a stream element.
typedef VOID (*PRETRIEVEUUID128)(PUCHAR Stream, GUID* uuid128);
typedef VOID (*PRETRIEVEUINT128)(PUCHAR Stream, PSDP_ULARGE_INTEGER_16 pUint128);
typedef VOID (*PRETRIEVEUINT64)(PUCHAR Stream, PULONGLONG pUint64);
// The value node of attribute Attribute, or STATUS_NOT_FOUND.
typedef NTSTATUS (*PFINDATTRIBUTEINTREE)(PSDP_TREE_ROOT_NODE Tree, USHORT Attribute, PSDP_NODE* Node);
// Walks the elements of a stream: those inside its first element when that is a sequence or an
// alternative (so a search response yields one attribute list after another), else the
// stream's top-level elements. CurrentElement NULL asks for the first one. Each answer is the
// element's start and whole size (header and data), and, when asked for, its type and specific
// type; at the end, or at an element that does not fit, *NextElement is NULL and the size 0.
typedef VOID (*PGETNEXTELEMENT)(PUCHAR Stream, ULONG StreamSize, PUCHAR CurrentElement, PUCHAR* NextElement,
                                PULONG NextElementSize, PSDP_TYPE NextType OPTIONAL,
                                PSDP_SPECIFICTYPE NextSpecificType OPTIONAL);

typedef struct _BTHDDI_SDP_PARSE_INTERFACE {
  INTERFACE Interface;
  PVALIDATESTREAM SdpValidateStream;
  PCONVERTSTREAMTOTREE SdpConvertStreamToTree;
  PCONVERTTREETOSTREAM SdpConvertTreeToStream;
  PFREETREE SdpFreeTree;
  PBYTESWAPUUID128 SdpByteSwapUuid128;
  PBYTESWAPUINT128 SdpByteSwapUint128;
  PBYTESWAPUINT64 SdpByteSwapUint64;
  PRETRIEVEUUID128 SdpRetrieveUuid128;
  PRETRIEVEUINT128 SdpRetrieveUint128;
  PRETRIEVEUINT64 SdpRetrieveUint64;
  PFINDATTRIBUTEINTREE SdpFindAttributeInTree;
  PGETNEXTELEMENT SdpGetNextElement;
  PVOID Reserved[4];  // NULL
} BTHDDI_SDP_PARSE_INTERFACE, *PBTHDDI_SDP_PARSE_INTERFACE;
static_assert(sizeof(BTHDDI_SDP_PARSE_INTERFACE) == 160);

// ---------------------------------------------------------------------------------------------
// Internal control codes of the stack's SDP client and server, sent to the local I/O target.
#define IOCTL_BTH_SDP_CONNECT CTL_CODE(FILE_DEVICE_BLUETOOTH, 0x80, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_BTH_SDP_DISCONNECT CTL_CODE(FILE_DEVICE_BLUETOOTH, 0x81, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_BTH_SDP_SERVICE_SEARCH CTL_CODE(FILE_DEVICE_BLUETOOTH, 0x82, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_BTH_SDP_ATTRIBUTE_SEARCH CTL_CODE(FILE_DEVICE_BLUETOOTH, 0x83, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_BTH_SDP_SERVICE_ATTRIBUTE_SEARCH \
  CTL_CODE(FILE_DEVICE_BLUETOOTH, 0x84, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Input: a record stream. Output: the record's HANDLE_SDP.
#define IOCTL_BTH_SDP_SUBMIT_RECORD CTL_CODE(FILE_DEVICE_BLUETOOTH, 0x85, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Input: the record's HANDLE_SDP.
#define IOCTL_BTH_SDP_REMOVE_RECORD CTL_CODE(FILE_DEVICE_BLUETOOTH, 0x86, METHOD_BUFFERED, FILE_ANY_ACCESS)
static_assert(IOCTL_BTH_SDP_CONNECT == 0x410200);
static_assert(IOCTL_BTH_SDP_DISCONNECT == 0x410204);
static_assert(IOCTL_BTH_SDP_SERVICE_SEARCH == 0x410208);
static_assert(IOCTL_BTH_SDP_ATTRIBUTE_SEARCH == 0x41020C);
static_assert(IOCTL_BTH_SDP_SERVICE_ATTRIBUTE_SEARCH == 0x410210);
static_assert(IOCTL_BTH_SDP_SUBMIT_RECORD == 0x410214);
static_assert(IOCTL_BTH_SDP_REMOVE_RECORD == 0x410218);

// requestTimeout of BTH_SDP_CONNECT, in seconds; SDP_REQUEST_TO_DEFAULT lets the stack choose.
#define SDP_REQUEST_TO_DEFAULT 0
#define SDP_REQUEST_TO_MIN 10
#define SDP_REQUEST_TO_MAX 45

// Input and output of IOCTL_BTH_SDP_CONNECT; hConnection comes back.
typedef struct _BTH_SDP_CONNECT {
  BTH_ADDR bthAddress;
  ULONG fSdpConnect;  // connect options; 0 for none
  HANDLE_SDP hConnection;
  UCHAR requestTimeout;
} BTH_SDP_CONNECT, *PBTH_SDP_CONNECT;
static_assert(offsetof(BTH_SDP_CONNECT, fSdpConnect) == 8);
static_assert(offsetof(BTH_SDP_CONNECT, hConnection) == 16);
static_assert(offsetof(BTH_SDP_CONNECT, requestTimeout) == 24);
static_assert(sizeof(BTH_SDP_CONNECT) == 32);

// Input of IOCTL_BTH_SDP_DISCONNECT.
typedef struct _BTH_SDP_DISCONNECT {
  HANDLE_SDP hConnection;
} BTH_SDP_DISCONNECT, *PBTH_SDP_DISCONNECT;
static_assert(sizeof(BTH_SDP_DISCONNECT) == 8);

// An inclusive range of attribute IDs.
typedef struct _SdpAttributeRange {
  USHORT minAttribute;
  USHORT maxAttribute;
} SdpAttributeRange;
static_assert(sizeof(SdpAttributeRange) == 4);

typedef union _SdpQueryUuidUnion {
  GUID uuid128;
  ULONG uuid32;
  USHORT uuid16;
} SdpQueryUuidUnion;

// One UUID of a search pattern; uuidType is SDP_ST_UUID16, SDP_ST_UUID32 or SDP_ST_UUID128, and
// an entry whose uuidType is 0 ends the pattern.
typedef struct _SdpQueryUuid {
  SdpQueryUuidUnion u;
  USHORT uuidType;
} SdpQueryUuid;
static_assert(sizeof(SdpQueryUuid) == 20);

#define MAX_UUIDS_IN_QUERY 12

// Input of IOCTL_BTH_SDP_SERVICE_ATTRIBUTE_SEARCH. The ranges run from range[0] to the end of the
// input buffer; the fixed size carries one.
typedef struct _BTH_SDP_SERVICE_ATTRIBUTE_SEARCH_REQUEST {
  HANDLE_SDP hConnection;
  ULONG searchFlags;  // 0 for none
  SdpQueryUuid uuids[MAX_UUIDS_IN_QUERY];
  SdpAttributeRange range[1];
} BTH_SDP_SERVICE_ATTRIBUTE_SEARCH_REQUEST, *PBTH_SDP_SERVICE_ATTRIBUTE_SEARCH_REQUEST;
static_assert(offsetof(BTH_SDP_SERVICE_ATTRIBUTE_SEARCH_REQUEST, searchFlags) == 8);
static_assert(offsetof(BTH_SDP_SERVICE_ATTRIBUTE_SEARCH_REQUEST, uuids) == 12);
static_assert(offsetof(BTH_SDP_SERVICE_ATTRIBUTE_SEARCH_REQUEST, range) == 252);
static_assert(sizeof(BTH_SDP_SERVICE_ATTRIBUTE_SEARCH_REQUEST) == 256);

// Output of the searches. requiredSize is the length of the whole response stream; responseSize
// is how many of its bytes follow in response[] (as many as the output buffer holds).
typedef struct _BTH_SDP_STREAM_RESPONSE {
  ULONG requiredSize;
  ULONG responseSize;
  UCHAR response[1];
} BTH_SDP_STREAM_RESPONSE, *PBTH_SDP_STREAM_RESPONSE;
static_assert(offsetof(BTH_SDP_STREAM_RESPONSE, response) == 8);
