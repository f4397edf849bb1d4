// The Bluetooth data-element encoding, shared by the encoder, the validator, the parser and the
// walker, and small helpers over node trees.
//
// An element is a descriptor byte (type in the upper 5 bits, size index in the lower 3), an
// optional big-endian length prefix, then the data. Size indexes 0-4 mean 1, 2, 4, 8 and 16 data
// bytes (0 bytes for nil); 5, 6 and 7 mean an 8-, 16- or 32-bit length prefix follows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bth/sdp.h"

namespace bth::sdp {

// Bytes that break the encoding. Streams normally come from a remote device, hence the status.
inline constexpr NTSTATUS kMalformedStream = STATUS_INVALID_NETWORK_RESPONSE;

inline bool IsContainerType(ULONG type) { return type == SDP_TYPE_SEQUENCE || type == SDP_TYPE_ALTERNATIVE; }
inline bool IsContainer(const SDP_NODE* node) { return IsContainerType(node->hdr.Type); }

// Types whose specific type carries the size index: unsigned and signed integers and UUIDs.
inline bool HasSpecificType(ULONG type) {
  return type == SDP_TYPE_UINT || type == SDP_TYPE_INT || type == SDP_TYPE_UUID;
}
inline USHORT SpecificTypeOf(ULONG type, ULONG sizeIndex) {
  return HasSpecificType(type) ? (USHORT)((sizeIndex << 8) | (type << 4)) : (USHORT)SDP_ST_NONE;
}

struct ElementHeader {
  ULONG type = 0;       // SDP_TYPE
  ULONG sizeIndex = 0;
  ULONG headerSize = 0;  // descriptor and length prefix
  ULONG dataSize = 0;
  ULONGLONG totalSize() const { return (ULONGLONG)headerSize + dataSize; }
};

// Whether the type may use the size index: nil and boolean only 0; integers 0-4; UUIDs 1, 2
// and 4; strings, URLs, sequences and alternatives 5-7. Reserved types 9-31 never.
bool SizeIndexAllowed(ULONG type, ULONG sizeIndex);

// Decodes the element at the start of bytes. Fails with kMalformedStream when the type and size
// index do not go together or when the header or the data would run past the end of bytes.
NTSTATUS DecodeHeader(std::span<const UCHAR> bytes, ElementHeader& header);

// Bytes of the header for an element of a variable-size type (string, URL, sequence,
// alternative) with dataSize bytes of data: the smallest length prefix that holds the size.
inline ULONG VariableHeaderSize(ULONGLONG dataSize) {
  return dataSize <= 0xFF ? 2 : dataSize <= 0xFFFF ? 3 : 5;
}

// Big-endian integers of 1 to 8 bytes.
inline ULONGLONG ReadBigEndian(const UCHAR* p, ULONG bytes) {
  ULONGLONG value = 0;
  for (ULONG i = 0; i < bytes; ++i) value = (value << 8) | p[i];
  return value;
}
inline void WriteBigEndian(UCHAR* p, ULONGLONG value, ULONG bytes) {
  for (ULONG i = bytes; i-- > 0; value >>= 8) p[i] = (UCHAR)value;
}

// Writes the header of a string, URL, sequence or alternative holding dataSize bytes, with the
// shortest length prefix; out has room for VariableHeaderSize(dataSize) bytes. Returns the byte
// after the header.
inline UCHAR* WriteVariableHeader(UCHAR* out, ULONG type, ULONGLONG dataSize) {
  ULONG prefix = VariableHeaderSize(dataSize) - 1;
  *out++ = (UCHAR)(type << 3 | (prefix == 1 ? 5 : prefix == 2 ? 6 : 7));
  WriteBigEndian(out, dataSize, prefix);
  return out + prefix;
}

GUID ReadUuid128(const UCHAR* p);
void WriteUuid128(UCHAR* p, const GUID& uuid);

// ---- Elements in byte vectors, for code that builds and reads streams without node trees (the
// stack's record handling, the SDP units on the air).

// An integer, UUID, boolean or nil: the descriptor, then the value in 1 << sizeIndex big-endian
// bytes.
void AppendFixed(std::vector<UCHAR>& out, ULONG type, ULONG sizeIndex, ULONGLONG value);
// A string, URL, sequence or alternative holding content.
void AppendVariable(std::vector<UCHAR>& out, ULONG type, std::span<const UCHAR> content);
inline void AppendSequence(std::vector<UCHAR>& out, std::span<const UCHAR> content) {
  AppendVariable(out, SDP_TYPE_SEQUENCE, content);
}

// One element of a stream: its header and its bytes, header included.
struct Element {
  ElementHeader header;
  std::span<const UCHAR> whole;
  std::span<const UCHAR> data() const { return whole.subspan(header.headerSize, header.dataSize); }
};
// The element at the start of bytes; nothing when its header is malformed or it runs past the end.
std::optional<Element> ElementAt(std::span<const UCHAR> bytes);
// The elements inside a container, as far as they decode.
std::vector<Element> Children(const Element& container);
inline bool IsUint16(const Element& e) { return e.header.type == SDP_TYPE_UINT && e.header.dataSize == 2; }

// Children of a container node, linked through hdr.Link.
inline PSDP_NODE NodeFromLink(PLIST_ENTRY link) { return CONTAINING_RECORD(link, SDP_NODE, hdr.Link); }
inline PLIST_ENTRY ChildList(PSDP_NODE container) { return &container->u.sequence; }
inline bool IsLinked(const SDP_NODE* node) { return node->hdr.Link.Flink != &node->hdr.Link; }

}  // namespace bth::sdp
