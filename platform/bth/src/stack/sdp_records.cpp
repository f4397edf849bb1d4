#include "sdp_records.h"

#include <cstdio>
#include <string>

#include "data_element.h"

namespace bth::sdp {

namespace {

constexpr USHORT kServiceRecordHandle = SDP_ATTRIB_RECORD_HANDLE;
constexpr USHORT kServiceClassIdList = SDP_ATTRIB_CLASS_ID_LIST;
constexpr USHORT kProtocolDescriptorList = SDP_ATTRIB_PROTOCOL_DESCRIPTOR_LIST;
constexpr USHORT kServiceName = LANG_DEFAULT_ID + STRING_NAME_OFFSET;

using Span = std::span<const UCHAR>;

std::string Format(const char* format, ULONGLONG value) {
  char text[40];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

std::string Hex(Span bytes) {
  std::string out = "0x";
  for (UCHAR b : bytes) out += Format("%02llx", b);
  return out;
}

std::string Quoted(Span bytes) {
  std::string out = "\"";
  for (UCHAR c : bytes) out += (c >= 0x20 && c < 0x7F && c != '"') ? (char)c : '.';
  return out + "\"";
}

std::string ElementText(const Element& e, int depth) {
  Span data = e.data();
  switch (e.header.type) {
    case SDP_TYPE_NIL: return "nil";
    case SDP_TYPE_BOOLEAN: return data[0] ? "true" : "false";
    case SDP_TYPE_UINT:
    case SDP_TYPE_INT:
      return (e.header.type == SDP_TYPE_UINT ? "UINT" : "INT") + std::to_string(8 * data.size()) + " " + Hex(data);
    case SDP_TYPE_UUID:
      if (data.size() == 16) return "UUID128 " + AirUuid(ReadUuid128(data.data())).text();
      return "UUID" + std::to_string(8 * data.size()) + " " + Hex(data);
    case SDP_TYPE_STRING: return Quoted(data);
    case SDP_TYPE_URL: return "URL " + Quoted(data);
    default: {
      if (depth >= SDP_MAX_NESTING_DEPTH) return "{...}";
      std::string out = e.header.type == SDP_TYPE_ALTERNATIVE ? "ALT{" : "{";
      auto children = Children(e);
      for (size_t i = 0; i < children.size(); ++i) out += (i ? ", " : "") + ElementText(children[i], depth + 1);
      return out + "}";
    }
  }
}

// The PSM of a ProtocolDescriptorList whose first descriptor is {UUID, UINT16 PSM}.
std::optional<uint16_t> PsmOf(const Element& list) {
  if (list.header.type != SDP_TYPE_SEQUENCE) return std::nullopt;
  auto descriptors = Children(list);
  if (descriptors.empty() || descriptors[0].header.type != SDP_TYPE_SEQUENCE) return std::nullopt;
  auto parts = Children(descriptors[0]);
  if (parts.size() < 2 || !air::sdp::UuidAt(parts[0].whole) || !IsUint16(parts[1])) return std::nullopt;
  return (uint16_t)ReadBigEndian(parts[1].data().data(), 2);
}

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
  attributes.insert(attributes.end(), top->data().begin(), top->data().end());
  Bytes out;
  AppendSequence(out, attributes);
  return out;
}

air::SdpFoundRecord ReadRecord(Span attributeList, ULONG handle) {
  air::SdpFoundRecord found;
  found.handle = handle;
  found.attributeList.assign(attributeList.begin(), attributeList.end());
  auto top = ElementAt(attributeList);
  if (!top || top->header.type != SDP_TYPE_SEQUENCE) return found;
  auto pairs = Children(*top);
  for (size_t i = 0; i + 1 < pairs.size() && IsUint16(pairs[i]); i += 2) {
    USHORT id = (USHORT)ReadBigEndian(pairs[i].data().data(), 2);
    const Element& value = pairs[i + 1];
    found.attributes.push_back({id, ElementText(value, 1)});
    if (id == kServiceClassIdList && value.header.type == SDP_TYPE_SEQUENCE) {
      auto classes = Children(value);
      if (!classes.empty())
        found.serviceClass = air::sdp::UuidAt(classes[0].whole);
    } else if (id == kProtocolDescriptorList) {
      found.psm = PsmOf(value);
    } else if (id == kServiceName && value.header.type == SDP_TYPE_STRING) {
      found.name.assign(value.data().begin(), value.data().end());
    }
  }
  return found;
}

}  // namespace bth::sdp
