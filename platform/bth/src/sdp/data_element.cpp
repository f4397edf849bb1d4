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
  if (!SizeIndexAllowed(header.type, header.sizeIndex)) return kMalformedStream;
  if (header.sizeIndex < 5) {
    header.headerSize = 1;
    header.dataSize = header.type == SDP_TYPE_NIL ? 0 : 1u << header.sizeIndex;
  } else {
    ULONG prefix = 1u << (header.sizeIndex - 5);
    if (bytes.size() - 1 < prefix) return kMalformedStream;
    header.headerSize = 1 + prefix;
    header.dataSize = (ULONG)ReadBigEndian(&bytes[1], prefix);
  }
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

}  // namespace bth::sdp
