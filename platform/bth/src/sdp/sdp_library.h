// The stack's SDP library as the rest of the platform sees it: the interface instances handed out
// on query-interface, and the same routines for direct calls from the stack.
#pragma once

#include "bth/sdp.h"

// Fill every member, Size and Version included. Context is NULL and the reference routines do
// nothing: the library keeps no state, so an interface reference has nothing to keep alive. The
// stack may put its own Context and reference routines in before handing the copy out.
void SdpFillNodeInterface(BTHDDI_SDP_NODE_INTERFACE* Interface);
void SdpFillParseInterface(BTHDDI_SDP_PARSE_INTERFACE* Interface);

namespace bth::sdp {

// Node interface
PSDP_TREE_ROOT_NODE SdpCreateNodeTree(ULONG tag);
NTSTATUS SdpFreeTree(PSDP_TREE_ROOT_NODE Tree);
PSDP_NODE SdpCreateNodeNil(ULONG tag);
PSDP_NODE SdpCreateNodeBoolean(SDP_BOOLEAN bVal, ULONG tag);
PSDP_NODE SdpCreateNodeUint8(UCHAR ucVal, ULONG tag);
PSDP_NODE SdpCreateNodeUint16(USHORT usVal, ULONG tag);
PSDP_NODE SdpCreateNodeUint32(ULONG ulVal, ULONG tag);
PSDP_NODE SdpCreateNodeUint64(ULONGLONG ullVal, ULONG tag);
PSDP_NODE SdpCreateNodeUint128(PSDP_ULARGE_INTEGER_16 puli16Val, ULONG tag);
PSDP_NODE SdpCreateNodeInt8(signed char cVal, ULONG tag);
PSDP_NODE SdpCreateNodeInt16(SHORT sVal, ULONG tag);
PSDP_NODE SdpCreateNodeInt32(LONG lVal, ULONG tag);
PSDP_NODE SdpCreateNodeInt64(LONGLONG llVal, ULONG tag);
PSDP_NODE SdpCreateNodeInt128(PSDP_LARGE_INTEGER_16 pil16Val, ULONG tag);
PSDP_NODE SdpCreateNodeUuid16(USHORT uuid16Val, ULONG tag);
PSDP_NODE SdpCreateNodeUuid32(ULONG uuid32Val, ULONG tag);
PSDP_NODE SdpCreateNodeUuid128(const GUID* uuid128Val, ULONG tag);
PSDP_NODE SdpCreateNodeString(PCHAR string, ULONG stringLength, ULONG tag);
PSDP_NODE SdpCreateNodeUrl(PCHAR url, ULONG urlLength, ULONG tag);
PSDP_NODE SdpCreateNodeAlternative(ULONG tag);
PSDP_NODE SdpCreateNodeSequence(ULONG tag);
NTSTATUS SdpAddAttributeToTree(PSDP_TREE_ROOT_NODE Root, USHORT AttribId, PSDP_NODE AttribValue, ULONG tag);
NTSTATUS SdpAppendNodeToContainerNode(PSDP_NODE Container, PSDP_NODE Node);

// Parse interface
NTSTATUS SdpValidateStream(PUCHAR Stream, ULONG Size, PULONG_PTR ErrorByte);
NTSTATUS SdpConvertStreamToTree(PUCHAR Stream, ULONG Size, PSDP_TREE_ROOT_NODE* Node, ULONG tag);
NTSTATUS SdpConvertTreeToStream(PSDP_TREE_ROOT_NODE Root, PUCHAR* Stream, PULONG Size, ULONG tag);
VOID SdpByteSwapUuid128(const GUID* pUuidFrom, GUID* pUuidTo);
VOID SdpByteSwapUint128(PSDP_ULARGE_INTEGER_16 pInUint128, PSDP_ULARGE_INTEGER_16 pOutUint128);
VOID SdpByteSwapUint64(ULONGLONG uint64, PULONGLONG pUint64);
VOID SdpRetrieveUuid128(PUCHAR Stream, GUID* uuid128);
VOID SdpRetrieveUint128(PUCHAR Stream, PSDP_ULARGE_INTEGER_16 pUint128);
VOID SdpRetrieveUint64(PUCHAR Stream, PULONGLONG pUint64);
NTSTATUS SdpFindAttributeInTree(PSDP_TREE_ROOT_NODE Tree, USHORT Attribute, PSDP_NODE* Node);
VOID SdpGetNextElement(PUCHAR Stream, ULONG StreamSize, PUCHAR CurrentElement, PUCHAR* NextElement,
                       PULONG NextElementSize, PSDP_TYPE NextType, PSDP_SPECIFICTYPE NextSpecificType);

}  // namespace bth::sdp
