// Tree to stream. Integers and UUIDs keep the width of their specific type. Strings, URLs,
// sequences and alternatives get the shortest length prefix that holds their size (8 bits up to
// 255 bytes, 16 bits up to 65535, else 32), so equal trees always give equal streams.
#include "data_element.h"
#include "sdp_library.h"

namespace bth::sdp {
namespace {

// Serialises an SDP node tree into one pool buffer in two passes. MeasureData validates the nodes
// and adds up their sizes, then WriteNode fills a buffer allocated to exactly that total. Both
// passes must agree on the bytes each type takes, because WriteNode has no end pointer to stop at.
// The tree must therefore stay unchanged between them.
ULONG FixedSizeIndex(const SDP_NODE* node) { return HasSpecificType(node->hdr.Type) ? node->hdr.SpecificType >> 8 : 0; }

// Bytes of the element's data. Fails for a node the encoding cannot carry and for containers
// nested deeper than the bound; depth counts the containers from the root, the root being 1.
NTSTATUS MeasureData(PSDP_NODE node, ULONG depth, ULONGLONG& size);

// Adds the header: one byte for fixed-width types, a descriptor and length prefix for the rest. A
// 300-byte string needs a 16-bit prefix, so it takes 1 + 2 + 300 = 303 bytes.
ULONGLONG ElementSize(const SDP_NODE* node, ULONGLONG dataSize) {
  bool variable = node->hdr.Type == SDP_TYPE_STRING || node->hdr.Type == SDP_TYPE_URL || IsContainer(node);
  return (variable ? VariableHeaderSize(dataSize) : 1) + dataSize;
}

NTSTATUS MeasureData(PSDP_NODE node, ULONG depth, ULONGLONG& size) {
  ULONG type = node->hdr.Type;
  switch (type) {
    case SDP_TYPE_NIL:
      size = 0;
      return STATUS_SUCCESS;
    case SDP_TYPE_BOOLEAN:
      size = 1;
      return STATUS_SUCCESS;
    case SDP_TYPE_UINT:
    case SDP_TYPE_INT:
    case SDP_TYPE_UUID: {
      ULONG sizeIndex = FixedSizeIndex(node);
      // Rebuilding the specific type from its index catches a node whose width is allowed but
      // whose specific type belongs to another type.
      if (!SizeIndexAllowed(type, sizeIndex) || node->hdr.SpecificType != SpecificTypeOf(type, sizeIndex))
        return STATUS_INVALID_PARAMETER;
      size = 1u << sizeIndex;
      return STATUS_SUCCESS;
    }
    case SDP_TYPE_STRING:
    case SDP_TYPE_URL:
      if (node->DataSize && !node->u.string) return STATUS_INVALID_PARAMETER;
      size = node->DataSize;
      return STATUS_SUCCESS;
    case SDP_TYPE_SEQUENCE:
    case SDP_TYPE_ALTERNATIVE: {
      // This bounds the recursion of both passes. Only containers are checked, so a plain value
      // inside the deepest allowed container still passes.
      if (depth > SDP_MAX_NESTING_DEPTH) return STATUS_INVALID_PARAMETER;
      size = 0;
      PLIST_ENTRY list = ChildList(node);
      for (PLIST_ENTRY e = list->Flink; e != list; e = e->Flink) {
        PSDP_NODE child = NodeFromLink(e);
        ULONGLONG childData = 0;
        NTSTATUS status = MeasureData(child, depth + 1, childData);
        if (!NT_SUCCESS(status)) return status;
        size += ElementSize(child, childData);
        // Checking after each child keeps the 64-bit sum from wrapping, however long the list is.
        if (size > 0xFFFFFFFFull) return STATUS_INVALID_PARAMETER;
      }
      return STATUS_SUCCESS;
    }
    default:
      return STATUS_INVALID_PARAMETER;
  }
}

// Signed values go through the unsigned type of their own width, so an int8 of -1 gives 0xFF and
// not 64 set bits. WriteNode handles 16-byte integers itself, as two halves.
ULONGLONG IntegerBits(const SDP_NODE* node, ULONG sizeIndex) {
  bool isSigned = node->hdr.Type == SDP_TYPE_INT;
  switch (sizeIndex) {
    case 0: return isSigned ? (UCHAR)node->u.int8 : node->u.uint8;
    case 1: return isSigned ? (USHORT)node->u.int16 : node->u.uint16;
    case 2: return isSigned ? (ULONG)node->u.int32 : node->u.uint32;
    default: return isSigned ? (ULONGLONG)node->u.int64 : node->u.uint64;
  }
}

// Writes a node that MeasureData accepted; returns the byte after it.
UCHAR* WriteNode(PSDP_NODE node, ULONG depth, UCHAR* out) {
  ULONG type = node->hdr.Type;
  ULONGLONG dataSize = 0;
  // The length stands before the data, so a container's size is worked out again before its
  // children are written. The first pass has already checked the status.
  MeasureData(node, depth, dataSize);
  if (type == SDP_TYPE_STRING || type == SDP_TYPE_URL || IsContainer(node)) {
    out = WriteVariableHeader(out, type, dataSize);
  } else {
    *out++ = (UCHAR)(type << 3 | FixedSizeIndex(node));
  }
  switch (type) {
    case SDP_TYPE_NIL:
      break;
    case SDP_TYPE_BOOLEAN:
      *out = node->u.boolean;
      break;
    case SDP_TYPE_UINT:
    case SDP_TYPE_INT:
      if (dataSize == 16) {
        WriteBigEndian(out, node->u.uint128.HighPart, 8);
        WriteBigEndian(out + 8, node->u.uint128.LowPart, 8);
      } else {
        WriteBigEndian(out, IntegerBits(node, FixedSizeIndex(node)), (ULONG)dataSize);
      }
      break;
    case SDP_TYPE_UUID:
      if (dataSize == 16)
        WriteUuid128(out, node->u.uuid128);
      else
        WriteBigEndian(out, dataSize == 2 ? node->u.uuid16 : node->u.uuid32, (ULONG)dataSize);
      break;
    case SDP_TYPE_STRING:
    case SDP_TYPE_URL:
      if (dataSize) RtlCopyMemory(out, node->u.string, dataSize);
      break;
    default: {
      PLIST_ENTRY list = ChildList(node);
      UCHAR* next = out;
      // Each child starts where the previous one ended; an empty container returns the byte after
      // its header.
      for (PLIST_ENTRY e = list->Flink; e != list; e = e->Flink) next = WriteNode(NodeFromLink(e), depth + 1, next);
      return next;
    }
  }
  return out + dataSize;
}

}  // namespace

NTSTATUS SdpConvertTreeToStream(PSDP_TREE_ROOT_NODE Root, PUCHAR* Stream, PULONG Size, ULONG tag) {
  if (!Stream || !Size) return STATUS_INVALID_PARAMETER;
  *Stream = NULL;
  *Size = 0;
  if (!Root || Root->RootNode.hdr.Type != SDP_TYPE_SEQUENCE) return STATUS_INVALID_PARAMETER;
  ULONGLONG dataSize = 0;
  NTSTATUS status = MeasureData(&Root->RootNode, 1, dataSize);
  if (!NT_SUCCESS(status)) return status;
  // The data alone can pass the 32-bit limit while the header pushes it over: 0xFFFFFFFF bytes
  // plus a 5-byte header no longer fit in Size.
  ULONGLONG total = ElementSize(&Root->RootNode, dataSize);
  if (total > 0xFFFFFFFFull) return STATUS_INVALID_PARAMETER;
  auto stream = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, (SIZE_T)total, tag);
  if (!stream) return STATUS_INSUFFICIENT_RESOURCES;
  WriteNode(&Root->RootNode, 1, stream);
  *Stream = stream;
  *Size = (ULONG)total;
  return STATUS_SUCCESS;
}

}  // namespace bth::sdp
