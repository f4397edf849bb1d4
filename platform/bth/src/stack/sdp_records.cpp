/*
 * Turns a submitted SDP record into the stored one by checking that it is a single whole sequence
 * and rebuilding it with the server's handle in front, and converts GUIDs to the air's UUID form.
 */
#include "sdp_records.h"

#include "data_element.h"

namespace bth::sdp {

namespace {
constexpr USHORT kServiceRecordHandle = SDP_ATTRIB_RECORD_HANDLE;
using Span = std::span<const UCHAR>;
}  // namespace

air::Uuid AirUuid(const GUID& guid) {
  air::Uuid uuid;
  WriteUuid128(uuid.bytes.data(), guid);
  return uuid;
}

std::optional<Bytes> WithRecordHandle(Span record, ULONG handle) {
  auto top = ElementAt(record);
  if (!top || top->header.type != SDP_TYPE_SEQUENCE || top->whole.size() != record.size()) return std::nullopt;
  auto pairs = Children(*top);
  if (!pairs.empty() && IsUint16(pairs[0]) && ReadBigEndian(pairs[0].data().data(), 2) == kServiceRecordHandle)
    return std::nullopt;
  Bytes attributes;
  AppendFixed(attributes, SDP_TYPE_UINT, 1, kServiceRecordHandle);
  AppendFixed(attributes, SDP_TYPE_UINT, 2, handle);
  // Only the contents are copied, not the old sequence header: the two elements above add 3 + 5 =
  // 8 bytes, so AppendSequence must write a new length.
  attributes.insert(attributes.end(), top->data().begin(), top->data().end());
  Bytes out;
  AppendSequence(out, attributes);
  return out;
}

}  // namespace bth::sdp
