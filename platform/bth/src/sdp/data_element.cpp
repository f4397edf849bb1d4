/*
 * Translates between raw bytes and decoded headers, one element at a time. DecodeHeader is the
 * gate for reading: ElementAt wraps its result with a view of the element, and Children repeats
 * ElementAt across a container's data. The Append functions go the other way and grow a byte
 * vector. Elements returned here only borrow the caller's bytes, so that buffer must outlive them.
 */
#include "data_element.h"

namespace bth::sdp {

bool SizeIndexAllowed(ULONG type, ULONG sizeIndex) {
  switch (type) {
    case SDP_TYPE_NIL:
    case SDP_TYPE_BOOLEAN:
      return sizeIndex == 0;
    case SDP_TYPE_UINT:
    case SDP_TYPE_INT:
      return sizeIndex <= 4;
    case SDP_TYPE_UUID:
      return sizeIndex == 1 || sizeIndex == 2 || sizeIndex == 4;
    case SDP_TYPE_STRING:
    case SDP_TYPE_URL:
    case SDP_TYPE_SEQUENCE:
    case SDP_TYPE_ALTERNATIVE:
      return sizeIndex >= 5;
    default:
      return false;
  }
}

NTSTATUS DecodeHeader(std::span<const UCHAR> bytes, ElementHeader& header) {
  if (bytes.empty()) return kMalformedStream;
  header.type = bytes[0] >> 3;
  header.sizeIndex = bytes[0] & 7;
  // Reserved types stop here, so the size arithmetic below sees only permitted pairs.
  if (!SizeIndexAllowed(header.type, header.sizeIndex)) return kMalformedStream;
  if (header.sizeIndex < 5) {
    header.headerSize = 1;
    // Nil needs its own case because index 0 would otherwise mean one data byte.
    header.dataSize = header.type == SDP_TYPE_NIL ? 0 : 1u << header.sizeIndex;
  } else {
    ULONG prefix = 1u << (header.sizeIndex - 5);
    // Cannot wrap, since bytes is not empty. For 35 03 followed by three bytes, the index is 5,
    // prefix 1, headerSize 2 and dataSize 3.
    if (bytes.size() - 1 < prefix) return kMalformedStream;
    header.headerSize = 1 + prefix;
    header.dataSize = (ULONG)ReadBigEndian(&bytes[1], prefix);
  }
  // Subtracting avoids the 32-bit overflow that headerSize + dataSize could hit with a length near
  // 4 GB.
  if (header.dataSize > bytes.size() - header.headerSize) return kMalformedStream;
  return STATUS_SUCCESS;
}

// On the wire a UUID128 is the 16 bytes of its text form, in order.
GUID ReadUuid128(const UCHAR* p) {
  GUID uuid;
  uuid.Data1 = (uint32_t)ReadBigEndian(p, 4);
  uuid.Data2 = (uint16_t)ReadBigEndian(p + 4, 2);
  uuid.Data3 = (uint16_t)ReadBigEndian(p + 6, 2);
  for (int i = 0; i < 8; ++i) uuid.Data4[i] = p[8 + i];
  return uuid;
}

void WriteUuid128(UCHAR* p, const GUID& uuid) {
  WriteBigEndian(p, uuid.Data1, 4);
  WriteBigEndian(p + 4, uuid.Data2, 2);
  WriteBigEndian(p + 6, uuid.Data3, 2);
  for (int i = 0; i < 8; ++i) p[8 + i] = uuid.Data4[i];
}

void AppendFixed(std::vector<UCHAR>& out, ULONG type, ULONG sizeIndex, ULONGLONG value) {
  ULONG bytes = type == SDP_TYPE_NIL ? 0 : 1u << sizeIndex;
  out.push_back((UCHAR)(type << 3 | sizeIndex));
  size_t at = out.size();
  out.resize(at + bytes);
  // With size index 4 the upper eight bytes become zero, because value holds only 64 bits.
  WriteBigEndian(out.data() + at, value, bytes);
}

// content must not point into out: the resize may reallocate the vector before content is copied.
void AppendVariable(std::vector<UCHAR>& out, ULONG type, std::span<const UCHAR> content) {
  size_t at = out.size();
  out.resize(at + VariableHeaderSize(content.size()));
  WriteVariableHeader(&out[at], type, content.size());
  out.insert(out.end(), content.begin(), content.end());
}

std::optional<Element> ElementAt(std::span<const UCHAR> bytes) {
  Element e;
  if (!NT_SUCCESS(DecodeHeader(bytes, e.header))) return std::nullopt;
  e.whole = bytes.first((size_t)e.header.totalSize());
  return e;
}

std::vector<Element> Children(const Element& container) {
  std::vector<Element> children;
  for (std::span<const UCHAR> rest = container.data(); !rest.empty();) {
    auto child = ElementAt(rest);
    // A malformed child ends the list silently; the caller gets the children before it.
    if (!child) break;
    children.push_back(*child);
    rest = rest.subspan(child->whole.size());
  }
  return children;
}

}  // namespace bth::sdp
