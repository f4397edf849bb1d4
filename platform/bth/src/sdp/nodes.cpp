// Node creation, trees of attributes, containers and freeing.
//
// Every node is one pool block: a string or URL keeps its bytes right behind the node, so a leaf
// can be freed by the pool's free routine as well as by SdpFreeTree.
#include "data_element.h"
#include "sdp_library.h"

namespace bth::sdp {
namespace {

PSDP_NODE NewNode(ULONG type, ULONG specificType, ULONG dataSize, ULONG tag, SIZE_T extraBytes = 0) {
  auto node = (PSDP_NODE)ExAllocatePoolWithTag(NonPagedPool, sizeof(SDP_NODE) + extraBytes, tag);
  if (!node) return NULL;
  RtlZeroMemory(node, sizeof(SDP_NODE));
  InitializeListHead(&node->hdr.Link);
  node->hdr.Type = (USHORT)type;
  node->hdr.SpecificType = (USHORT)specificType;
  node->DataSize = dataSize;
  if (IsContainerType(type)) InitializeListHead(ChildList(node));
  return node;
}

// An integer or a UUID: the size index gives the specific type and the width.
template <auto Member, typename T>
PSDP_NODE NewValue(ULONG type, ULONG sizeIndex, const T& value, ULONG tag) {
  PSDP_NODE node = NewNode(type, SpecificTypeOf(type, sizeIndex), 1u << sizeIndex, tag);
  if (node) node->u.*Member = value;
  return node;
}

PSDP_NODE NewText(ULONG type, PCHAR text, ULONG length, ULONG tag) {
  if (!text && length) return NULL;
  PSDP_NODE node = NewNode(type, SDP_ST_NONE, length, tag, (SIZE_T)length + 1);
  if (!node) return NULL;
  PCHAR copy = (PCHAR)(node + 1);
  if (length) RtlCopyMemory(copy, text, length);
  copy[length] = 0;
  node->u.string = copy;
  return node;
}

enum class Search { NotFound, Found, TooDeep };

// Whether target is node or lies below it, looking through at most `levels` levels of
// containers; a deeper subtree could not be encoded anyway, and the bound keeps the recursion
// short.
Search FindInSubtree(PSDP_NODE node, const SDP_NODE* target, ULONG levels) {
  if (node == target) return Search::Found;
  if (!IsContainer(node)) return Search::NotFound;
  if (levels == 0) return Search::TooDeep;
  PLIST_ENTRY list = ChildList(node);
  for (PLIST_ENTRY e = list->Flink; e != list; e = e->Flink) {
    Search found = FindInSubtree(NodeFromLink(e), target, levels - 1);
    if (found != Search::NotFound) return found;
  }
  return Search::NotFound;
}

// A node that is about to go into a container: it must be in none yet, must not contain the
// container that takes it, and must leave room for that container above it.
bool MayInsert(PSDP_NODE node, const SDP_NODE* into) {
  return !IsLinked(node) && FindInSubtree(node, into, SDP_MAX_NESTING_DEPTH - 1) == Search::NotFound;
}

bool IsAttributeId(const SDP_NODE* node) {
  return node->hdr.Type == SDP_TYPE_UINT && node->hdr.SpecificType == SDP_ST_UINT16;
}

}  // namespace

PSDP_TREE_ROOT_NODE SdpCreateNodeTree(ULONG tag) {
  static_assert(sizeof(SDP_TREE_ROOT_NODE) == sizeof(SDP_NODE));
  return (PSDP_TREE_ROOT_NODE)NewNode(SDP_TYPE_SEQUENCE, SDP_ST_NONE, 0, tag);
}

// Iterative, so that a tree of any depth is freed without deep recursion.
NTSTATUS SdpFreeTree(PSDP_TREE_ROOT_NODE Tree) {
  if (!Tree || IsLinked(&Tree->RootNode)) return STATUS_INVALID_PARAMETER;
  LIST_ENTRY pending;
  InitializeListHead(&pending);
  InsertTailList(&pending, &Tree->RootNode.hdr.Link);
  while (!IsListEmpty(&pending)) {
    PSDP_NODE node = NodeFromLink(RemoveHeadList(&pending));
    if (IsContainer(node)) {
      PLIST_ENTRY children = ChildList(node);
      while (!IsListEmpty(children)) InsertTailList(&pending, RemoveHeadList(children));
    }
    ExFreePool(node);
  }
  return STATUS_SUCCESS;
}

PSDP_NODE SdpCreateNodeNil(ULONG tag) { return NewNode(SDP_TYPE_NIL, SDP_ST_NONE, 0, tag); }

PSDP_NODE SdpCreateNodeBoolean(SDP_BOOLEAN bVal, ULONG tag) {
  PSDP_NODE node = NewNode(SDP_TYPE_BOOLEAN, SDP_ST_NONE, 1, tag);
  if (node) node->u.boolean = bVal ? TRUE : FALSE;
  return node;
}

PSDP_NODE SdpCreateNodeUint8(UCHAR ucVal, ULONG tag) {
  return NewValue<&SDP_NODE_DATA::uint8>(SDP_TYPE_UINT, 0, ucVal, tag);
}
PSDP_NODE SdpCreateNodeUint16(USHORT usVal, ULONG tag) {
  return NewValue<&SDP_NODE_DATA::uint16>(SDP_TYPE_UINT, 1, usVal, tag);
}
PSDP_NODE SdpCreateNodeUint32(ULONG ulVal, ULONG tag) {
  return NewValue<&SDP_NODE_DATA::uint32>(SDP_TYPE_UINT, 2, ulVal, tag);
}
PSDP_NODE SdpCreateNodeUint64(ULONGLONG ullVal, ULONG tag) {
  return NewValue<&SDP_NODE_DATA::uint64>(SDP_TYPE_UINT, 3, ullVal, tag);
}
PSDP_NODE SdpCreateNodeUint128(PSDP_ULARGE_INTEGER_16 puli16Val, ULONG tag) {
  return puli16Val ? NewValue<&SDP_NODE_DATA::uint128>(SDP_TYPE_UINT, 4, *puli16Val, tag) : NULL;
}
PSDP_NODE SdpCreateNodeInt8(signed char cVal, ULONG tag) {
  return NewValue<&SDP_NODE_DATA::int8>(SDP_TYPE_INT, 0, cVal, tag);
}
PSDP_NODE SdpCreateNodeInt16(SHORT sVal, ULONG tag) {
  return NewValue<&SDP_NODE_DATA::int16>(SDP_TYPE_INT, 1, sVal, tag);
}
PSDP_NODE SdpCreateNodeInt32(LONG lVal, ULONG tag) {
  return NewValue<&SDP_NODE_DATA::int32>(SDP_TYPE_INT, 2, lVal, tag);
}
PSDP_NODE SdpCreateNodeInt64(LONGLONG llVal, ULONG tag) {
  return NewValue<&SDP_NODE_DATA::int64>(SDP_TYPE_INT, 3, llVal, tag);
}
PSDP_NODE SdpCreateNodeInt128(PSDP_LARGE_INTEGER_16 pil16Val, ULONG tag) {
  return pil16Val ? NewValue<&SDP_NODE_DATA::int128>(SDP_TYPE_INT, 4, *pil16Val, tag) : NULL;
}
PSDP_NODE SdpCreateNodeUuid16(USHORT uuid16Val, ULONG tag) {
  return NewValue<&SDP_NODE_DATA::uuid16>(SDP_TYPE_UUID, 1, uuid16Val, tag);
}
PSDP_NODE SdpCreateNodeUuid32(ULONG uuid32Val, ULONG tag) {
  return NewValue<&SDP_NODE_DATA::uuid32>(SDP_TYPE_UUID, 2, uuid32Val, tag);
}
PSDP_NODE SdpCreateNodeUuid128(const GUID* uuid128Val, ULONG tag) {
  return uuid128Val ? NewValue<&SDP_NODE_DATA::uuid128>(SDP_TYPE_UUID, 4, *uuid128Val, tag) : NULL;
}

PSDP_NODE SdpCreateNodeString(PCHAR string, ULONG stringLength, ULONG tag) {
  return NewText(SDP_TYPE_STRING, string, stringLength, tag);
}

PSDP_NODE SdpCreateNodeUrl(PCHAR url, ULONG urlLength, ULONG tag) {
  return NewText(SDP_TYPE_URL, url, urlLength, tag);
}

PSDP_NODE SdpCreateNodeAlternative(ULONG tag) { return NewNode(SDP_TYPE_ALTERNATIVE, SDP_ST_NONE, 0, tag); }

PSDP_NODE SdpCreateNodeSequence(ULONG tag) { return NewNode(SDP_TYPE_SEQUENCE, SDP_ST_NONE, 0, tag); }

NTSTATUS SdpAddAttributeToTree(PSDP_TREE_ROOT_NODE Root, USHORT AttribId, PSDP_NODE AttribValue, ULONG tag) {
  if (!Root || !AttribValue || Root->RootNode.hdr.Type != SDP_TYPE_SEQUENCE ||
      !MayInsert(AttribValue, &Root->RootNode))
    return STATUS_INVALID_PARAMETER;
  // The pair goes before the first pair with a higher ID, or at the end.
  PLIST_ENTRY list = ChildList(&Root->RootNode);
  PLIST_ENTRY before = list;
  for (PLIST_ENTRY e = list->Flink; e != list; e = e->Flink->Flink) {
    PSDP_NODE id = NodeFromLink(e);
    if (!IsAttributeId(id) || e->Flink == list) return STATUS_INVALID_PARAMETER;  // not a record
    if (id->u.uint16 == AttribId) return STATUS_INVALID_PARAMETER;
    if (id->u.uint16 > AttribId) {
      before = e;
      break;
    }
  }
  PSDP_NODE id = SdpCreateNodeUint16(AttribId, tag);
  if (!id) return STATUS_INSUFFICIENT_RESOURCES;
  InsertTailList(before, &id->hdr.Link);
  InsertTailList(before, &AttribValue->hdr.Link);
  return STATUS_SUCCESS;
}

NTSTATUS SdpAppendNodeToContainerNode(PSDP_NODE Container, PSDP_NODE Node) {
  if (!Container || !Node || !IsContainer(Container) || !MayInsert(Node, Container))
    return STATUS_INVALID_PARAMETER;
  InsertTailList(ChildList(Container), &Node->hdr.Link);
  return STATUS_SUCCESS;
}

NTSTATUS SdpFindAttributeInTree(PSDP_TREE_ROOT_NODE Tree, USHORT Attribute, PSDP_NODE* Node) {
  if (!Node) return STATUS_INVALID_PARAMETER;
  *Node = NULL;
  if (!Tree || Tree->RootNode.hdr.Type != SDP_TYPE_SEQUENCE) return STATUS_INVALID_PARAMETER;
  PLIST_ENTRY list = ChildList(&Tree->RootNode);
  for (PLIST_ENTRY e = list->Flink; e != list; e = e->Flink->Flink) {
    PSDP_NODE id = NodeFromLink(e);
    if (!IsAttributeId(id) || e->Flink == list) return STATUS_INVALID_PARAMETER;
    if (id->u.uint16 == Attribute) {
      *Node = NodeFromLink(e->Flink);
      return STATUS_SUCCESS;
    }
  }
  return STATUS_NOT_FOUND;
}

}  // namespace bth::sdp
