// Reading streams: validation, stream to tree, the element walker and the value readers.
//
// Streams from remote devices are untrusted: every length is checked against the bytes that
// remain in its container, nothing is read past the end, and containers nest at most
// SDP_MAX_NESTING_DEPTH deep. Length prefixes longer than needed are accepted (the encoding
// allows them); the encoder never writes them.
#include "data_element.h"
#include "sdp_library.h"

namespace bth::sdp {
namespace {

std::span<const UCHAR> DataOf(std::span<const UCHAR> element, const ElementHeader& header) {
  return element.subspan(header.headerSize, header.dataSize);
}

// Checks that bytes is exactly a list of well-formed elements. depth: containers around them.
// On failure errorByte is the offset (from the stream start) of the element at fault.
NTSTATUS ValidateList(std::span<const UCHAR> bytes, ULONG_PTR base, ULONG depth, ULONG_PTR& errorByte) {
  for (size_t offset = 0; offset < bytes.size();) {
    ElementHeader header;
    std::span<const UCHAR> rest = bytes.subspan(offset);
    if (!NT_SUCCESS(DecodeHeader(rest, header)) ||
        (IsContainerType(header.type) && depth + 1 > SDP_MAX_NESTING_DEPTH)) {
      errorByte = base + offset;
      return kMalformedStream;
    }
    if (IsContainerType(header.type)) {
      NTSTATUS status =
          ValidateList(DataOf(rest, header), base + offset + header.headerSize, depth + 1, errorByte);
      if (!NT_SUCCESS(status)) return status;
    }
    offset += (size_t)header.totalSize();
  }
  return STATUS_SUCCESS;
}

// The node for one validated element (and, for a container, everything inside it), or NULL
// when the pool is exhausted.
PSDP_NODE BuildNode(std::span<const UCHAR> element, ULONG tag) {
  ElementHeader header;
  if (!NT_SUCCESS(DecodeHeader(element, header))) return NULL;
  const UCHAR* data = element.data() + header.headerSize;
  ULONG size = header.dataSize;
  switch (header.type) {
    case SDP_TYPE_NIL:
      return SdpCreateNodeNil(tag);
    case SDP_TYPE_BOOLEAN: {
      // Kept as sent, so that the record converts back to the same bytes.
      PSDP_NODE node = SdpCreateNodeBoolean(FALSE, tag);
      if (node) node->u.boolean = data[0];
      return node;
    }
    case SDP_TYPE_UINT:
    case SDP_TYPE_INT: {
      bool isSigned = header.type == SDP_TYPE_INT;
      if (size == 16) {
        SDP_ULARGE_INTEGER_16 value{ReadBigEndian(data + 8, 8), ReadBigEndian(data, 8)};
        SDP_LARGE_INTEGER_16 signedValue{value.LowPart, (LONGLONG)value.HighPart};
        return isSigned ? SdpCreateNodeInt128(&signedValue, tag) : SdpCreateNodeUint128(&value, tag);
      }
      ULONGLONG v = ReadBigEndian(data, size);
      switch (size) {
        case 1: return isSigned ? SdpCreateNodeInt8((signed char)v, tag) : SdpCreateNodeUint8((UCHAR)v, tag);
        case 2: return isSigned ? SdpCreateNodeInt16((SHORT)v, tag) : SdpCreateNodeUint16((USHORT)v, tag);
        case 4: return isSigned ? SdpCreateNodeInt32((LONG)v, tag) : SdpCreateNodeUint32((ULONG)v, tag);
        default: return isSigned ? SdpCreateNodeInt64((LONGLONG)v, tag) : SdpCreateNodeUint64(v, tag);
      }
    }
    case SDP_TYPE_UUID:
      if (size == 16) {
        GUID uuid = ReadUuid128(data);
        return SdpCreateNodeUuid128(&uuid, tag);
      }
      return size == 2 ? SdpCreateNodeUuid16((USHORT)ReadBigEndian(data, 2), tag)
                       : SdpCreateNodeUuid32((ULONG)ReadBigEndian(data, 4), tag);
    case SDP_TYPE_STRING:
      return SdpCreateNodeString((PCHAR)data, size, tag);
    case SDP_TYPE_URL:
      return SdpCreateNodeUrl((PCHAR)data, size, tag);
    default: {
      PSDP_NODE container =
          header.type == SDP_TYPE_SEQUENCE ? SdpCreateNodeSequence(tag) : SdpCreateNodeAlternative(tag);
      if (!container) return NULL;
      std::span<const UCHAR> rest = DataOf(element, header);
      while (!rest.empty()) {
        ElementHeader childHeader;
        PSDP_NODE child = NT_SUCCESS(DecodeHeader(rest, childHeader)) ? BuildNode(rest, tag) : NULL;
        if (!child) {
          SdpFreeTree((PSDP_TREE_ROOT_NODE)container);
          return NULL;
        }
        InsertTailList(ChildList(container), &child->hdr.Link);
        rest = rest.subspan((size_t)childHeader.totalSize());
      }
      return container;
    }
  }
}

bool IsAttributeIdElement(std::span<const UCHAR> element) {
  return element[0] == (SDP_TYPE_UINT << 3 | 1);
}

// The range the walker steps through: the inside of the stream's first element when that is a
// sequence or an alternative, else the whole stream.
std::span<const UCHAR> WalkRange(std::span<const UCHAR> stream) {
  ElementHeader header;
  if (NT_SUCCESS(DecodeHeader(stream, header)) && IsContainerType(header.type)) return DataOf(stream, header);
  return stream;
}

}  // namespace

// A stream is valid when it is one or more elements that fill it exactly, each with a known type,
// a size index that type allows, and a length that fits in what remains of its container, with
// containers nested at most SDP_MAX_NESTING_DEPTH deep. The shape of a record is not checked
// here: search responses are valid streams too. SdpConvertStreamToTree checks it.
NTSTATUS SdpValidateStream(PUCHAR Stream, ULONG Size, PULONG_PTR ErrorByte) {
  ULONG_PTR errorByte = 0;
  NTSTATUS status = (!Stream || Size == 0) ? STATUS_INVALID_PARAMETER
                                           : ValidateList({Stream, Size}, 0, 0, errorByte);
  if (ErrorByte) *ErrorByte = errorByte;
  return status;
}

// The stream must be a valid stream holding exactly one sequence whose elements are pairs of a
// UINT16 attribute ID and any value, with IDs strictly ascending.
NTSTATUS SdpConvertStreamToTree(PUCHAR Stream, ULONG Size, PSDP_TREE_ROOT_NODE* Node, ULONG tag) {
  if (!Node) return STATUS_INVALID_PARAMETER;
  *Node = NULL;
  ULONG_PTR errorByte = 0;
  NTSTATUS status = SdpValidateStream(Stream, Size, &errorByte);
  if (!NT_SUCCESS(status)) return status;

  std::span<const UCHAR> stream{Stream, Size};
  ElementHeader header;
  DecodeHeader(stream, header);
  if (header.type != SDP_TYPE_SEQUENCE || header.totalSize() != Size) return kMalformedStream;
  std::span<const UCHAR> rest = DataOf(stream, header);

  PSDP_TREE_ROOT_NODE root = SdpCreateNodeTree(tag);
  if (!root) return STATUS_INSUFFICIENT_RESOURCES;
  LONG previousId = -1;
  bool atId = true;
  while (!rest.empty()) {
    ElementHeader childHeader;
    DecodeHeader(rest, childHeader);
    if (atId) {
      LONG id = IsAttributeIdElement(rest) ? (LONG)ReadBigEndian(&rest[1], 2) : -1;
      if (id <= previousId) status = kMalformedStream;
      previousId = id;
    }
    PSDP_NODE child = NT_SUCCESS(status) ? BuildNode(rest, tag) : NULL;
    if (!child) {
      SdpFreeTree(root);
      return NT_SUCCESS(status) ? STATUS_INSUFFICIENT_RESOURCES : status;
    }
    InsertTailList(ChildList(&root->RootNode), &child->hdr.Link);
    rest = rest.subspan((size_t)childHeader.totalSize());
    atId = !atId;
  }
  if (!atId) {  // an ID without a value
    SdpFreeTree(root);
    return kMalformedStream;
  }
  *Node = root;
  return STATUS_SUCCESS;
}

VOID SdpGetNextElement(PUCHAR Stream, ULONG StreamSize, PUCHAR CurrentElement, PUCHAR* NextElement,
                       PULONG NextElementSize, PSDP_TYPE NextType, PSDP_SPECIFICTYPE NextSpecificType) {
  if (NextElement) *NextElement = NULL;
  if (NextElementSize) *NextElementSize = 0;
  if (NextType) *NextType = SDP_TYPE_NIL;
  if (NextSpecificType) *NextSpecificType = SDP_ST_NONE;
  if (!Stream || !StreamSize || !NextElement || !NextElementSize) return;

  std::span<const UCHAR> range = WalkRange({Stream, StreamSize});
  const UCHAR* begin = range.data();
  const UCHAR* end = begin + range.size();
  const UCHAR* next = begin;
  if (CurrentElement) {
    if (CurrentElement < begin || CurrentElement >= end) return;
    ElementHeader current;
    if (!NT_SUCCESS(DecodeHeader(range.subspan(CurrentElement - begin), current))) return;
    next = CurrentElement + current.totalSize();
  }
  ElementHeader header;
  if (next >= end || !NT_SUCCESS(DecodeHeader(range.subspan(next - begin), header))) return;
  *NextElement = const_cast<PUCHAR>(next);
  *NextElementSize = (ULONG)header.totalSize();
  if (NextType) *NextType = (SDP_TYPE)header.type;
  if (NextSpecificType) *NextSpecificType = (SDP_SPECIFICTYPE)SpecificTypeOf(header.type, header.sizeIndex);
}

VOID SdpByteSwapUuid128(const GUID* pUuidFrom, GUID* pUuidTo) {
  GUID from = *pUuidFrom;
  pUuidTo->Data1 = __builtin_bswap32(from.Data1);
  pUuidTo->Data2 = __builtin_bswap16(from.Data2);
  pUuidTo->Data3 = __builtin_bswap16(from.Data3);
  for (int i = 0; i < 8; ++i) pUuidTo->Data4[i] = from.Data4[i];
}

VOID SdpByteSwapUint128(PSDP_ULARGE_INTEGER_16 pInUint128, PSDP_ULARGE_INTEGER_16 pOutUint128) {
  SDP_ULARGE_INTEGER_16 in = *pInUint128;
  pOutUint128->LowPart = __builtin_bswap64(in.HighPart);
  pOutUint128->HighPart = __builtin_bswap64(in.LowPart);
}

VOID SdpByteSwapUint64(ULONGLONG uint64, PULONGLONG pUint64) { *pUint64 = __builtin_bswap64(uint64); }

VOID SdpRetrieveUuid128(PUCHAR Stream, GUID* uuid128) { *uuid128 = ReadUuid128(Stream); }

VOID SdpRetrieveUint128(PUCHAR Stream, PSDP_ULARGE_INTEGER_16 pUint128) {
  pUint128->HighPart = ReadBigEndian(Stream, 8);
  pUint128->LowPart = ReadBigEndian(Stream + 8, 8);
}

VOID SdpRetrieveUint64(PUCHAR Stream, PULONGLONG pUint64) { *pUint64 = ReadBigEndian(Stream, 8); }

}  // namespace bth::sdp
