#include "sdp_records.h"

#include <algorithm>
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

// ---- Writing

void AppendFixed(Bytes& out, ULONG type, ULONG sizeIndex, ULONGLONG value) {
  ULONG bytes = 1u << sizeIndex;
  out.push_back((UCHAR)(type << 3 | sizeIndex));
  size_t at = out.size();
  out.resize(at + bytes);
  WriteBigEndian(&out[at], value, bytes);
}

void AppendVariable(Bytes& out, ULONG type, Span content) {
  size_t at = out.size();
  out.resize(at + VariableHeaderSize(content.size()));
  WriteVariableHeader(&out[at], type, content.size());
  out.insert(out.end(), content.begin(), content.end());
}

void AppendUint16(Bytes& out, USHORT value) { AppendFixed(out, SDP_TYPE_UINT, 1, value); }

// A UUID goes out in its 16-bit form when it has one, as SDP servers send assigned numbers.
void AppendUuid(Bytes& out, const air::Uuid& uuid) {
  if (auto number = uuid.assignedNumber()) {
    AppendFixed(out, SDP_TYPE_UUID, 1, *number);
    return;
  }
  out.push_back((UCHAR)(SDP_TYPE_UUID << 3 | 4));
  out.insert(out.end(), uuid.bytes.begin(), uuid.bytes.end());
}

void AppendAttribute(Bytes& record, USHORT id, const Bytes& value) {
  AppendUint16(record, id);
  record.insert(record.end(), value.begin(), value.end());
}

Bytes Sequence(std::initializer_list<Bytes> elements) {
  Bytes content;
  for (const Bytes& e : elements) content.insert(content.end(), e.begin(), e.end());
  Bytes out;
  AppendSequence(out, content);
  return out;
}

// ---- Reading. Every length is checked against what remains, though the records read here are
// the stack's own or passed validation.

struct Element {
  ElementHeader header;
  Span whole;
  Span data() const { return whole.subspan(header.headerSize, header.dataSize); }
};

std::optional<Element> ElementAt(Span bytes) {
  Element e;
  if (!NT_SUCCESS(DecodeHeader(bytes, e.header))) return std::nullopt;
  e.whole = bytes.first((size_t)e.header.totalSize());
  return e;
}

// The elements inside a container, as far as they decode.
std::vector<Element> Children(const Element& container) {
  std::vector<Element> children;
  for (Span rest = container.data(); !rest.empty();) {
    auto child = ElementAt(rest);
    if (!child) break;
    children.push_back(*child);
    rest = rest.subspan(child->whole.size());
  }
  return children;
}

bool IsUint16(const Element& e) { return e.header.type == SDP_TYPE_UINT && e.header.dataSize == 2; }

std::optional<GUID> UuidOf(const Element& e) {
  if (e.header.type != SDP_TYPE_UUID) return std::nullopt;
  const UCHAR* data = e.data().data();
  switch (e.header.dataSize) {
    case 2: return ShortUuid((ULONG)ReadBigEndian(data, 2));
    case 4: return ShortUuid((ULONG)ReadBigEndian(data, 4));
    case 16: return ReadUuid128(data);
    default: return std::nullopt;
  }
}

// Every UUID anywhere in the elements, as 128-bit values.
void CollectUuids(Span bytes, std::vector<GUID>& out, int depth) {
  while (!bytes.empty() && depth < SDP_MAX_NESTING_DEPTH) {
    auto e = ElementAt(bytes);
    if (!e) return;
    if (auto uuid = UuidOf(*e)) out.push_back(*uuid);
    else if (IsContainerType(e->header.type)) CollectUuids(e->data(), out, depth + 1);
    bytes = bytes.subspan(e->whole.size());
  }
}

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
  if (parts.size() < 2 || !UuidOf(parts[0]) || !IsUint16(parts[1])) return std::nullopt;
  return (uint16_t)ReadBigEndian(parts[1].data().data(), 2);
}

}  // namespace

GUID GuidOf(const air::Uuid& uuid) { return ReadUuid128(uuid.bytes.data()); }

air::Uuid AirUuid(const GUID& guid) {
  air::Uuid uuid;
  WriteUuid128(uuid.bytes.data(), guid);
  return uuid;
}

GUID ShortUuid(ULONG value) { return {value, 0x0000, 0x1000, {0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB}}; }

void AppendSequence(Bytes& out, Span content) { AppendVariable(out, SDP_TYPE_SEQUENCE, content); }

Bytes EncodeRecord(const air::SdpService& service, ULONG handle) {
  Bytes attributes;
  Bytes value;
  AppendFixed(value, SDP_TYPE_UINT, 2, handle);
  AppendAttribute(attributes, kServiceRecordHandle, value);
  value.clear();
  AppendUuid(value, service.serviceClass);
  AppendAttribute(attributes, kServiceClassIdList, Sequence({value}));
  if (service.psm) {
    Bytes l2cap, psm;
    AppendUuid(l2cap, air::Uuid::assigned(L2CAP_PROTOCOL_UUID16));
    AppendUint16(psm, *service.psm);
    AppendAttribute(attributes, kProtocolDescriptorList, Sequence({Sequence({l2cap, psm})}));
  }
  if (!service.name.empty()) {
    Bytes language, encoding, base, name;
    AppendUint16(language, LANGUAGE_EN_US);
    AppendUint16(encoding, CHARACTER_ENCODING_UTF_8);
    AppendUint16(base, LANG_DEFAULT_ID);
    AppendAttribute(attributes, SDP_ATTRIB_LANG_BASE_ATTRIB_ID_LIST, Sequence({language, encoding, base}));
    AppendVariable(name, SDP_TYPE_STRING, Span((const UCHAR*)service.name.data(), service.name.size()));
    AppendAttribute(attributes, kServiceName, name);
  }
  Bytes record;
  AppendSequence(record, attributes);
  return record;
}

std::optional<Bytes> WithRecordHandle(Span record, ULONG handle) {
  auto top = ElementAt(record);
  if (!top || top->header.type != SDP_TYPE_SEQUENCE || top->whole.size() != record.size()) return std::nullopt;
  auto pairs = Children(*top);
  if (!pairs.empty() && IsUint16(pairs[0]) && ReadBigEndian(pairs[0].data().data(), 2) == kServiceRecordHandle)
    return std::nullopt;
  Bytes attributes, value;
  AppendFixed(value, SDP_TYPE_UINT, 2, handle);
  AppendAttribute(attributes, kServiceRecordHandle, value);
  attributes.insert(attributes.end(), top->data().begin(), top->data().end());
  Bytes out;
  AppendSequence(out, attributes);
  return out;
}

std::optional<Bytes> AttributeList(Span record, const std::vector<GUID>& pattern,
                                   const std::vector<SdpAttributeRange>& ranges) {
  auto top = ElementAt(record);
  if (!top || top->header.type != SDP_TYPE_SEQUENCE) return std::nullopt;
  std::vector<GUID> uuids;
  CollectUuids(top->data(), uuids, 1);
  for (const GUID& wanted : pattern)
    if (std::find(uuids.begin(), uuids.end(), wanted) == uuids.end()) return std::nullopt;
  Bytes content;
  auto pairs = Children(*top);
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    if (!IsUint16(pairs[i])) return std::nullopt;
    USHORT attribute = (USHORT)ReadBigEndian(pairs[i].data().data(), 2);
    if (std::any_of(ranges.begin(), ranges.end(),
                    [&](auto& r) { return attribute >= r.minAttribute && attribute <= r.maxAttribute; })) {
      content.insert(content.end(), pairs[i].whole.begin(), pairs[i].whole.end());
      content.insert(content.end(), pairs[i + 1].whole.begin(), pairs[i + 1].whole.end());
    }
  }
  Bytes list;
  AppendSequence(list, content);
  return list;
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
        if (auto uuid = UuidOf(classes[0])) found.serviceClass = AirUuid(*uuid);
    } else if (id == kProtocolDescriptorList) {
      found.psm = PsmOf(value);
    } else if (id == kServiceName && value.header.type == SDP_TYPE_STRING) {
      found.name.assign(value.data().begin(), value.data().end());
    }
  }
  return found;
}

}  // namespace bth::sdp
