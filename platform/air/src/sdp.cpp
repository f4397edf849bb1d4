/*
 * Encodes and decodes SDP records and PDUs, and runs both ends of a combined service search and
 * attribute request. On the client side RunSearch sends requests and joins the answer's parts,
 * which ReadAttributeLists can then turn into records. On the server side Serve parses a request,
 * builds the whole answer from the database and returns the part that fits. No state is kept
 * between the parts: the continuation that travels with each request says where to go on.
 */
#include "air/sdp.h"

#include <algorithm>
#include <cstdio>

// The data-element encoding is the stack's SDP library's; the units here only arrange elements.
#include "data_element.h"

namespace air {

namespace {
namespace de = bth::sdp;

// The Bluetooth base UUID, 00000000-0000-1000-8000-00805F9B34FB.
constexpr std::array<uint8_t, 16> kBaseUuid = {0, 0, 0, 0, 0x00, 0x00, 0x10, 0x00,
                                               0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
}  // namespace

Uuid Uuid::assigned(uint32_t number) {
  Uuid uuid{kBaseUuid};
  // The number takes the first four octets, which are zero in the base: 0x0100 becomes
  // 00000100-0000-1000-8000-00805f9b34fb.
  de::WriteBigEndian(uuid.bytes.data(), number, 4);
  return uuid;
}

std::optional<uint16_t> Uuid::assignedNumber() const {
  // Only numbers that fit 16 bits are reported. An assigned 32-bit number such as 0x00010000 has a
  // nonzero second octet and gives nothing.
  if (bytes[0] || bytes[1] || !std::equal(bytes.begin() + 4, bytes.end(), kBaseUuid.begin() + 4)) return std::nullopt;
  return uint16_t(bytes[2] << 8 | bytes[3]);
}

std::string Uuid::text() const {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before these octets give the usual 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
    out += hex;
  }
  return out;
}

}  // namespace air

namespace air::sdp {

namespace {

namespace de = bth::sdp;
using Span = std::span<const uint8_t>;

// Our server's continuation state: where the next part starts and how long the whole is, so that
// a state from another search (or a database that changed meanwhile) is recognised.
constexpr size_t kStateSize = 8;

void Put16(Bytes& out, uint16_t value) {
  // The storage may move when it grows, so the address to write to is taken afterwards.
  out.resize(out.size() + 2);
  de::WriteBigEndian(&out[out.size() - 2], value, 2);
}
uint16_t Get16(Span bytes, size_t at) { return (uint16_t)de::ReadBigEndian(&bytes[at], 2); }

// The 1 is a size index, the power of two of the octet count: 1 means two octets and 2 means four.
void AppendUint16(Bytes& out, uint16_t value) { de::AppendFixed(out, SDP_TYPE_UINT, 1, value); }

// A UUID goes out in its 16-bit form when it has one, as SDP servers and clients send assigned
// numbers.
void AppendUuid(Bytes& out, const Uuid& uuid) {
  if (auto number = uuid.assignedNumber()) {
    de::AppendFixed(out, SDP_TYPE_UUID, 1, *number);
    return;
  }
  // Size index 4 means 16 octets, which then follow in the order they are held.
  out.push_back((uint8_t)(SDP_TYPE_UUID << 3 | 4));
  out.insert(out.end(), uuid.bytes.begin(), uuid.bytes.end());
}

void AppendAttribute(Bytes& record, uint16_t id, const Bytes& value) {
  AppendUint16(record, id);
  record.insert(record.end(), value.begin(), value.end());
}

// The elements are already encoded; they are joined as they stand and given one sequence header.
Bytes Sequence(std::initializer_list<Bytes> elements) {
  Bytes content;
  for (const Bytes& e : elements) content.insert(content.end(), e.begin(), e.end());
  Bytes out;
  de::AppendSequence(out, content);
  return out;
}

void AppendContinuation(Bytes& out, const Bytes& continuation) {
  // The length octet is written even when there is no state, so a finished answer ends in a single
  // zero.
  out.push_back((uint8_t)continuation.size());
  out.insert(out.end(), continuation.begin(), continuation.end());
}

// The continuation state at the start of rest, which it must end; nothing otherwise.
std::optional<Bytes> ContinuationAt(Span rest) {
  if (rest.empty() || rest[0] > kMaximumContinuation || rest.size() != 1u + rest[0]) return std::nullopt;
  return Bytes(rest.begin() + 1, rest.end());
}

// The children of a sequence element when they fill it exactly; nothing otherwise.
std::optional<std::vector<de::Element>> SequenceAt(Span bytes) {
  // Octets after the sequence are allowed here. ParseRequest goes on to read them, and
  // ReadAttributeLists refuses them itself.
  auto e = de::ElementAt(bytes);
  if (!e || e->header.type != SDP_TYPE_SEQUENCE) return std::nullopt;
  auto children = de::Children(*e);
  size_t filled = 0;
  // Octets that belong to no child make this sum fall short of the data, and the sequence is then
  // refused instead of being read in part.
  for (auto& c : children) filled += c.whole.size();
  if (filled != e->data().size()) return std::nullopt;
  return children;
}

// Every UUID anywhere in the elements.
void CollectUuids(Span bytes, std::vector<Uuid>& out, int depth) {
  // The depth limit bounds the recursion, however deeply the input is nested.
  while (!bytes.empty() && depth < SDP_MAX_NESTING_DEPTH) {
    auto e = de::ElementAt(bytes);
    // Octets that do not parse end this level only; the UUIDs already found are kept.
    if (!e) return;
    if (auto uuid = UuidAt(e->whole)) out.push_back(*uuid);
    else if (de::IsContainerType(e->header.type)) CollectUuids(e->data(), out, depth + 1);
    bytes = bytes.subspan(e->whole.size());
  }
}

// The format must take exactly one unsigned long long; text beyond 39 characters is cut.
std::string Format(const char* format, unsigned long long value) {
  char text[40];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

std::string Hex(Span bytes) {
  std::string out = "0x";
  for (uint8_t b : bytes) out += Format("%02llx", b);
  return out;
}

std::string Quoted(Span bytes) {
  std::string out = "\"";
  // Quotes and octets outside printable ASCII become dots, so the closing quote is the only one
  // inside the result. A two-octet UTF-8 letter shows as two dots.
  for (uint8_t c : bytes) out += (c >= 0x20 && c < 0x7F && c != '"') ? (char)c : '.';
  return out + "\"";
}

// Renders an element as one line of text, calling itself for containers. An L2CAP descriptor for
// PSM 1 comes out as {UUID16 0x0100, UINT16 0x0001}.
std::string ElementText(const de::Element& e, int depth) {
  Span data = e.data();
  switch (e.header.type) {
    case SDP_TYPE_NIL: return "nil";
    case SDP_TYPE_BOOLEAN: return data[0] ? "true" : "false";
    case SDP_TYPE_UINT:
    case SDP_TYPE_INT:
      // Signed values are shown as raw octets as well, so -1 in one octet reads INT8 0xff.
      return (e.header.type == SDP_TYPE_UINT ? "UINT" : "INT") + std::to_string(8 * data.size()) + " " + Hex(data);
    case SDP_TYPE_UUID:
      // UuidAt accepts 16 octets of this type, so its result can be used without a test.
      if (data.size() == 16) return "UUID128 " + UuidAt(e.whole)->text();
      return "UUID" + std::to_string(8 * data.size()) + " " + Hex(data);
    case SDP_TYPE_STRING: return Quoted(data);
    case SDP_TYPE_URL: return "URL " + Quoted(data);
    default: {
      if (depth >= SDP_MAX_NESTING_DEPTH) return "{...}";
      std::string out = e.header.type == SDP_TYPE_ALTERNATIVE ? "ALT{" : "{";
      auto children = de::Children(e);
      for (size_t i = 0; i < children.size(); ++i) out += (i ? ", " : "") + ElementText(children[i], depth + 1);
      return out + "}";
    }
  }
}

// The PSM of a ProtocolDescriptorList whose first descriptor is {UUID, UINT16 PSM}.
std::optional<uint16_t> PsmOf(const de::Element& list) {
  if (list.header.type != SDP_TYPE_SEQUENCE) return std::nullopt;
  auto descriptors = de::Children(list);
  if (descriptors.empty() || descriptors[0].header.type != SDP_TYPE_SEQUENCE) return std::nullopt;
  auto parts = de::Children(descriptors[0]);
  // A first descriptor that holds the protocol UUID alone has no PSM to give. Later descriptors
  // are not looked at.
  if (parts.size() < 2 || !UuidAt(parts[0].whole) || !de::IsUint16(parts[1])) return std::nullopt;
  return (uint16_t)de::ReadBigEndian(parts[1].data().data(), 2);
}

Bytes State(uint32_t offset, uint32_t total) {
  // An offset of 672 in a whole of 1500 gives 00 00 02 A0 00 00 05 DC. Serve reads the two halves
  // back in this order.
  Bytes state(kStateSize);
  de::WriteBigEndian(state.data(), offset, 4);
  de::WriteBigEndian(state.data() + 4, total, 4);
  return state;
}

}  // namespace

// ---- PDUs

Bytes Encode(const Pdu& pdu) {
  Bytes out{pdu.id};
  Put16(out, pdu.transaction);
  Put16(out, (uint16_t)pdu.parameters.size());
  out.insert(out.end(), pdu.parameters.begin(), pdu.parameters.end());
  return out;
}

std::optional<Pdu> ParsePdu(Span octets) {
  // The parameter length sits at octet 3, after the id and the transaction, and must account for
  // all that follows the header.
  if (octets.size() < kHeaderSize || octets.size() != kHeaderSize + Get16(octets, 3)) return std::nullopt;
  return Pdu{octets[0], Get16(octets, 1), Bytes(octets.begin() + kHeaderSize, octets.end())};
}

// Writes the parameters in the order ParseRequest takes them apart: pattern, byte count, attribute
// ids, continuation. The order is fixed by the protocol, since only the elements describe
// themselves.
Pdu Request(uint16_t transaction, const SearchAttributeRequest& request) {
  Pdu pdu{kServiceSearchAttributeRequest, transaction, {}};
  Bytes uuids, ids;
  for (const Uuid& uuid : request.pattern) AppendUuid(uuids, uuid);
  de::AppendSequence(pdu.parameters, uuids);
  Put16(pdu.parameters, request.maximumByteCount);
  for (const Range& r : request.attributes) {
    // A range packs its first id into the high half, so 0x0100 to 0x0102 goes out as 0x01000102. A
    // range of one id takes the shorter 16-bit form.
    if (r.first == r.last) AppendUint16(ids, r.first);
    else de::AppendFixed(ids, SDP_TYPE_UINT, 2, (uint32_t)r.first << 16 | r.last);
  }
  de::AppendSequence(pdu.parameters, ids);
  AppendContinuation(pdu.parameters, request.continuation);
  return pdu;
}

Pdu Response(uint16_t transaction, const SearchAttributeResponse& response) {
  Pdu pdu{kServiceSearchAttributeResponse, transaction, {}};
  // The count has 16 bits. Serve keeps each part within the requested byte count, which is itself
  // a 16-bit field.
  Put16(pdu.parameters, (uint16_t)response.attributeLists.size());
  pdu.parameters.insert(pdu.parameters.end(), response.attributeLists.begin(), response.attributeLists.end());
  AppendContinuation(pdu.parameters, response.continuation);
  return pdu;
}

Pdu Error(uint16_t transaction, uint16_t code) {
  Pdu pdu{kErrorResponse, transaction, {}};
  Put16(pdu.parameters, code);
  return pdu;
}

// Walks through the parameters with rest, which drops each field once it is read. The first breach
// of the layout or limits ends the walk with a syntax error, so a request is returned only when it
// is complete.
ParsedRequest ParseRequest(const Pdu& pdu) {
  if (pdu.id != kServiceSearchAttributeRequest) return {.error = kInvalidSyntax};
  Span rest(pdu.parameters);
  SearchAttributeRequest request;
  auto pattern = SequenceAt(rest);
  if (!pattern || pattern->empty() || pattern->size() > kMaximumPatternUuids) return {.error = kInvalidSyntax};
  for (auto& e : *pattern) {
    auto uuid = UuidAt(e.whole);
    if (!uuid) return {.error = kInvalidSyntax};
    request.pattern.push_back(*uuid);
  }
  // SequenceAt has just succeeded on the same octets, so this element is known to be present.
  rest = rest.subspan(de::ElementAt(rest)->whole.size());
  if (rest.size() < 2) return {.error = kInvalidSyntax};
  request.maximumByteCount = Get16(rest, 0);
  if (request.maximumByteCount < kMinimumByteCount) return {.error = kInvalidSyntax};
  rest = rest.subspan(2);
  auto ids = SequenceAt(rest);
  if (!ids || ids->empty()) return {.error = kInvalidSyntax};
  for (auto& e : *ids) {
    // v is read only in the branches that have first established two or four octets of data.
    const uint8_t* v = e.data().data();
    if (de::IsUint16(e)) {
      uint16_t id = (uint16_t)de::ReadBigEndian(v, 2);
      // A single id is kept as a range of one, so that later code has just one form to match.
      request.attributes.push_back({id, id});
    } else if (e.header.type == SDP_TYPE_UINT && e.header.dataSize == 4 &&
               de::ReadBigEndian(v, 2) <= de::ReadBigEndian(v + 2, 2)) {
      // The condition above has checked that the range is not reversed; first and last may be
      // equal.
      request.attributes.push_back({(uint16_t)de::ReadBigEndian(v, 2), (uint16_t)de::ReadBigEndian(v + 2, 2)});
    } else {
      return {.error = kInvalidSyntax};
    }
  }
  rest = rest.subspan(de::ElementAt(rest)->whole.size());
  // The state must reach the end of the parameters, so stray octets after it refuse the request
  // too.
  auto continuation = ContinuationAt(rest);
  if (!continuation) return {.error = kInvalidSyntax};
  request.continuation = std::move(*continuation);
  return {std::move(request), 0};
}

std::optional<SearchAttributeResponse> ParseResponse(const Pdu& pdu) {
  Span rest(pdu.parameters);
  if (pdu.id != kServiceSearchAttributeResponse || rest.size() < 2) return std::nullopt;
  size_t count = Get16(rest, 0);
  // Compared with what is left after the count field, so that the subspan below starts within the
  // parameters.
  if (rest.size() - 2 < count) return std::nullopt;
  auto continuation = ContinuationAt(rest.subspan(2 + count));
  if (!continuation) return std::nullopt;
  return SearchAttributeResponse{Bytes(rest.begin() + 2, rest.begin() + 2 + count), std::move(*continuation)};
}

std::optional<uint16_t> ParseError(const Pdu& pdu) {
  // An error response may carry error information after its code.
  if (pdu.id != kErrorResponse || pdu.parameters.size() < 2) return std::nullopt;
  return Get16(pdu.parameters, 0);
}

// ---- Records

std::optional<Uuid> UuidAt(Span element) {
  auto e = de::ElementAt(element);
  if (!e || e->header.type != SDP_TYPE_UUID) return std::nullopt;
  Span data = e->data();
  switch (data.size()) {
    case 2:
    case 4:
      // Short forms are widened onto the base UUID, so the 16-bit, 32-bit and 128-bit forms of one
      // number compare as equal.
      return Uuid::assigned((uint32_t)de::ReadBigEndian(data.data(), (ULONG)data.size()));
    case 16: {
      Uuid uuid;
      std::copy(data.begin(), data.end(), uuid.bytes.begin());
      return uuid;
    }
    default:
      return std::nullopt;
  }
}

// Builds a record as a sequence of alternating ids and values. SDP wants the ids in ascending
// order, and the steps below follow it, so a new attribute has to be inserted at its place by id.
Bytes EncodeRecord(const SdpService& service, uint32_t handle) {
  Bytes attributes;
  Bytes value;
  de::AppendFixed(value, SDP_TYPE_UINT, 2, handle);
  AppendAttribute(attributes, SDP_ATTRIB_RECORD_HANDLE, value);
  value.clear();
  AppendUuid(value, service.serviceClass);
  AppendAttribute(attributes, SDP_ATTRIB_CLASS_ID_LIST, Sequence({value}));
  if (service.psm) {
    Bytes l2cap, psm;
    AppendUuid(l2cap, Uuid::assigned(L2CAP_PROTOCOL_UUID16));
    AppendUint16(psm, *service.psm);
    // The outer sequence is the protocol stack and the inner one its L2CAP layer with the PSM.
    // PsmOf expects this same nesting.
    AppendAttribute(attributes, SDP_ATTRIB_PROTOCOL_DESCRIPTOR_LIST, Sequence({Sequence({l2cap, psm})}));
  }
  if (!service.name.empty()) {
    Bytes language, encoding, base, name;
    AppendUint16(language, LANGUAGE_EN_US);
    AppendUint16(encoding, CHARACTER_ENCODING_UTF_8);
    AppendUint16(base, LANG_DEFAULT_ID);
    // Clients find the name at this base id plus an offset, so the list and the name are written
    // together or not at all.
    AppendAttribute(attributes, SDP_ATTRIB_LANG_BASE_ATTRIB_ID_LIST, Sequence({language, encoding, base}));
    de::AppendVariable(name, SDP_TYPE_STRING, Span((const uint8_t*)service.name.data(), service.name.size()));
    AppendAttribute(attributes, LANG_DEFAULT_ID + STRING_NAME_OFFSET, name);
  }
  Bytes record;
  de::AppendSequence(record, attributes);
  return record;
}

// Gives nothing when the record does not match the pattern, but an empty sequence when it matches
// and no attribute lies in the ranges. The two differ for the caller, which still adds the empty
// one to its answer.
std::optional<Bytes> AttributeList(Span record, std::span<const Uuid> pattern, std::span<const Range> ranges) {
  auto top = de::ElementAt(record);
  if (!top || top->header.type != SDP_TYPE_SEQUENCE) return std::nullopt;
  std::vector<Uuid> uuids;
  // Depth 1, because the record's own sequence is already opened.
  CollectUuids(top->data(), uuids, 1);
  // Every wanted UUID must occur somewhere in the record, in no set order or place. An empty
  // pattern matches any record.
  for (const Uuid& wanted : pattern)
    if (std::find(uuids.begin(), uuids.end(), wanted) == uuids.end()) return std::nullopt;
  Bytes content;
  auto pairs = de::Children(*top);
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    if (!de::IsUint16(pairs[i])) return std::nullopt;
    uint16_t attribute = (uint16_t)de::ReadBigEndian(pairs[i].data().data(), 2);
    // The record's attributes are tested against the ranges, not the other way round, so
    // overlapping ranges copy an attribute once and the record's order is kept.
    if (std::any_of(ranges.begin(), ranges.end(), [&](auto& r) { return attribute >= r.first && attribute <= r.last; })) {
      content.insert(content.end(), pairs[i].whole.begin(), pairs[i].whole.end());
      content.insert(content.end(), pairs[i + 1].whole.begin(), pairs[i + 1].whole.end());
    }
  }
  Bytes list;
  de::AppendSequence(list, content);
  return list;
}

// Takes what it recognises and does not fail: unexpected input leaves fields unset, while the raw
// octets are kept in any case. Each attribute also gets a text form, including those no field
// exists for.
SdpFoundRecord ReadRecord(Span attributeList) {
  SdpFoundRecord found;
  found.attributeList.assign(attributeList.begin(), attributeList.end());
  auto top = de::ElementAt(attributeList);
  if (!top || top->header.type != SDP_TYPE_SEQUENCE) return found;
  auto pairs = de::Children(*top);
  // Stops at the first id that is not a 16-bit number and keeps the pairs before it; a last id
  // without a value is ignored.
  for (size_t i = 0; i + 1 < pairs.size() && de::IsUint16(pairs[i]); i += 2) {
    uint16_t id = (uint16_t)de::ReadBigEndian(pairs[i].data().data(), 2);
    const de::Element& value = pairs[i + 1];
    Span data = value.data();
    found.attributes.push_back({id, ElementText(value, 1)});
    if (id == SDP_ATTRIB_RECORD_HANDLE && value.header.type == SDP_TYPE_UINT && data.size() == 4) {
      found.handle = (uint32_t)de::ReadBigEndian(data.data(), 4);
    } else if (id == SDP_ATTRIB_CLASS_ID_LIST && value.header.type == SDP_TYPE_SEQUENCE) {
      auto classes = de::Children(value);
      // Only the first class becomes the service class; the others still show in the attribute's
      // text.
      if (!classes.empty()) found.serviceClass = UuidAt(classes[0].whole);
    } else if (id == SDP_ATTRIB_PROTOCOL_DESCRIPTOR_LIST) {
      found.psm = PsmOf(value);
    } else if (id == LANG_DEFAULT_ID + STRING_NAME_OFFSET && value.header.type == SDP_TYPE_STRING) {
      found.name.assign(data.begin(), data.end());
    }
  }
  return found;
}

std::optional<std::vector<SdpFoundRecord>> ReadAttributeLists(Span lists) {
  auto children = SequenceAt(lists);
  // The second test can use the element because the first has shown that there is one. It refuses
  // octets after the outer sequence.
  if (!children || de::ElementAt(lists)->whole.size() != lists.size()) return std::nullopt;
  std::vector<SdpFoundRecord> found;
  for (const auto& list : *children) found.push_back(ReadRecord(list.whole));
  return found;
}

// ---- A client's transaction

Search RunSearch(SearchAttributeRequest request, uint16_t& transaction, size_t serverMtu, size_t maximumLists,
                 const std::function<Answer(const Bytes& pdu)>& exchange) {
  using End = Search::End;
  Search search;
  do {
    // Each part has its own transaction number, so a late answer to an earlier part is not taken
    // for this one. The counter is the caller's and runs on from search to search.
    ++transaction;
    Bytes octets = Encode(Request(transaction, request));
    // A PDU longer than the server's MTU is refused here, as a real stack refuses to send it.
    if (octets.size() > serverMtu) return {End::TooLong};
    Answer answer = exchange(octets);
    // Any failure returns the end alone; lists gathered from earlier parts are dropped.
    if (answer.result == Answer::Result::NotOpen) return {End::NotOpen};
    if (answer.result == Answer::Result::NoAnswer) return {End::NoAnswer};
    auto parsed = ParsePdu(answer.pdu);
    if (!parsed || parsed->transaction != transaction) return {End::BadResponse};
    // Tested before the response is parsed, since ParseResponse would give nothing for an error
    // and the refusal would pass for a bad response.
    if (ParseError(*parsed)) return {End::Refused};
    auto response = ParseResponse(*parsed);
    // A part longer than asked for, or a continuation that brings nothing, is not an answer.
    if (!response || response->attributeLists.size() > request.maximumByteCount ||
        (response->attributeLists.empty() && !response->continuation.empty()) ||
        search.lists.size() + response->attributeLists.size() > maximumLists)
      return {End::BadResponse};
    // A part may end in the middle of an element, so the octets are only joined here, not read.
    // The loop must end: every part with a continuation brings at least one octet, and the total
    // may not pass maximumLists.
    search.lists.insert(search.lists.end(), response->attributeLists.begin(), response->attributeLists.end());
    // Only the continuation changes; the pattern and ranges are sent again as they were, because
    // the server recomputes its answer from them.
    request.continuation = std::move(response->continuation);
  } while (!request.continuation.empty());
  return search;
}

// ---- A device's server

std::vector<Bytes> EncodeRecords(const std::vector<SdpService>& services) {
  std::vector<Bytes> records;
  // A handle follows from the position in the list: the third service gets kFirstRecordHandle + 2.
  // Reordering the services therefore changes their handles.
  for (size_t i = 0; i < services.size(); ++i) records.push_back(EncodeRecord(services[i], (uint32_t)(kFirstRecordHandle + i)));
  return records;
}

Bytes SearchAttributeLists(const Database& database, std::span<const Uuid> pattern, std::span<const Range> ranges) {
  // A scripted answer goes out as it is, whatever the pattern and ranges ask for.
  if (database.scripted) return *database.scripted;
  Bytes lists;
  // Records that do not match add nothing; if none match, the answer is an empty sequence and not
  // an error.
  for (const Bytes& record : database.records)
    if (auto list = AttributeList(record, pattern, ranges)) lists.insert(lists.end(), list->begin(), list->end());
  Bytes response;
  de::AppendSequence(response, lists);
  return response;
}

Bytes Serve(Span octets, const Database& database, uint16_t mtu) {
  auto pdu = ParsePdu(octets);
  // The transaction is echoed if the octets reach that far, so the client can still match the
  // error to its request; otherwise it is 0.
  if (!pdu) return Encode(Error(octets.size() >= 3 ? Get16(octets, 1) : 0, kInvalidPduSize));
  // This server offers the combined search alone; any other PDU is a request it cannot take.
  auto parsed = ParseRequest(*pdu);
  if (!parsed.request) return Encode(Error(pdu->transaction, parsed.error));
  const SearchAttributeRequest& request = *parsed.request;
  // The whole answer is worked out again for each part; the state names where the part starts.
  Bytes whole = SearchAttributeLists(database, request.pattern, request.attributes);
  size_t offset = 0;
  if (!request.continuation.empty()) {
    const Bytes& state = request.continuation;
    if (state.size() != kStateSize) return Encode(Error(pdu->transaction, kInvalidContinuationState));
    offset = (size_t)de::ReadBigEndian(state.data(), 4);
    // An offset of 0 is refused because this server never hands it out: a continuation follows
    // only a part of at least one octet. The stored total catches an answer whose size has changed
    // since.
    if (de::ReadBigEndian(state.data() + 4, 4) != whole.size() || offset == 0 || offset >= whole.size())
      return Encode(Error(pdu->transaction, kInvalidContinuationState));
  }
  // Header, byte count, continuation length and state take 5 + 2 + 1 + 8 = 16 octets, so an MTU of
  // 48 leaves 32. Room for the state is kept even in the last part, and the comparison stops the
  // subtraction from wrapping.
  size_t fits = mtu > kHeaderSize + 2 + 1 + kStateSize ? mtu - (kHeaderSize + 2 + 1 + kStateSize) : 0;
  // With an answer of 100 octets, 32 that fit and a large byte count, the parts are 32, 32, 32 and
  // 4 octets, starting at 0, 32, 64 and 96.
  size_t part = std::min({(size_t)request.maximumByteCount, fits, whole.size() - offset});
  // Without this, an MTU with no room would yield an empty part that continues at the same offset,
  // and the client would get no further.
  if (!part && offset < whole.size()) return Encode(Error(pdu->transaction, kInsufficientResources));
  SearchAttributeResponse response{Bytes(whole.begin() + offset, whole.begin() + offset + part), {}};
  // The last part carries no state, which is how the client knows that the answer is complete.
  if (offset + part < whole.size()) response.continuation = State((uint32_t)(offset + part), (uint32_t)whole.size());
  return Encode(Response(pdu->transaction, response));
}

}  // namespace air::sdp
