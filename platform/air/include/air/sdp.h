// SDP units on the channel to PSM 1: the PDUs of the service-search-attribute transaction and the
// error response, with their continuation state; and a device's side of it: records encoded from
// their descriptions, attribute lists cut from them for a search, and the server that answers
// one request PDU. PDU fields are big-endian; patterns, ID lists and attribute lists are data
// elements. Parsing takes untrusted octets: every length is checked.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace air {

// A UUID as SDP carries it: its 16 bytes in the order of its text form. Bluetooth's 16-bit
// assigned numbers stand for UUIDs of the base form 0000xxxx-0000-1000-8000-00805F9B34FB.
struct Uuid {
  std::array<uint8_t, 16> bytes{};
  static Uuid assigned(uint32_t number);  // a 16- or 32-bit value in the base form
  std::optional<uint16_t> assignedNumber() const;  // the number of a base-form UUID
  std::string text() const;                        // "bb554e1c-e5b9-4a00-ae89-6b4ef3174b88"
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

// One record of a device's SDP database, described by what it offers rather than by its bytes:
// the SDP server encodes it (service class, L2CAP protocol descriptor, language base, name).
struct SdpService {
  Uuid serviceClass;
  std::optional<uint16_t> psm;  // none: the record has no protocol descriptor list
  std::string name;             // empty: the record has no name
};

// A record that a search of an SDP server returned.
struct SdpFoundRecord {
  uint32_t handle = 0;  // its ServiceRecordHandle
  std::vector<uint8_t> attributeList;  // the attribute list as the server sent it
  // What it announces: the first service class, the L2CAP PSM of its first protocol descriptor,
  // its name; a part the record does not carry stays empty.
  std::optional<Uuid> serviceClass;
  std::optional<uint16_t> psm;
  std::string name;
  // Every attribute, in ID order, with its value written out ("{UUID16 0x0100, UINT16 0x1001}").
  std::vector<std::pair<uint16_t, std::string>> attributes;
};

}  // namespace air

namespace air::sdp {

using Bytes = std::vector<uint8_t>;

enum PduId : uint8_t {
  kErrorResponse = 0x01,
  kServiceSearchAttributeRequest = 0x06,
  kServiceSearchAttributeResponse = 0x07,
};

// Error codes of an error response.
enum ErrorCode : uint16_t {
  kInvalidVersion = 0x0001,
  kInvalidRecordHandle = 0x0002,
  kInvalidSyntax = 0x0003,
  kInvalidPduSize = 0x0004,
  kInvalidContinuationState = 0x0005,
  kInsufficientResources = 0x0006,
};

inline constexpr size_t kHeaderSize = 5;             // PDU id, transaction id, parameter length
inline constexpr size_t kMaximumPatternUuids = 12;
inline constexpr size_t kMaximumContinuation = 16;  // octets of continuation information
inline constexpr uint16_t kMinimumByteCount = 0x0007;
// What a response PDU needs besides its attribute lists: the header, the byte count and the
// continuation state at its longest.
inline constexpr size_t kResponseOverhead = kHeaderSize + 2 + 1 + kMaximumContinuation;

struct Pdu {
  uint8_t id = 0;
  uint16_t transaction = 0;
  Bytes parameters;
};
Bytes Encode(const Pdu& pdu);
// Nothing unless the octets are one header and exactly the parameters it announces.
std::optional<Pdu> ParsePdu(std::span<const uint8_t> octets);

// An attribute ID range; a single ID is a range of one.
struct Range {
  uint16_t first = 0x0000;
  uint16_t last = 0xFFFF;
  friend bool operator==(const Range&, const Range&) = default;
};

struct SearchAttributeRequest {
  std::vector<Uuid> pattern;
  uint16_t maximumByteCount = 0xFFFF;
  std::vector<Range> attributes;
  Bytes continuation;  // empty on the first request of a transaction
};

struct SearchAttributeResponse {
  Bytes attributeLists;  // this PDU's part of the sequence of per-record attribute lists
  Bytes continuation;    // empty on the last part
};

Pdu Request(uint16_t transaction, const SearchAttributeRequest& request);
Pdu Response(uint16_t transaction, const SearchAttributeResponse& response);
Pdu Error(uint16_t transaction, uint16_t code);

// A request's fields, or the error code a server answers it with.
struct ParsedRequest {
  std::optional<SearchAttributeRequest> request;
  uint16_t error = 0;
};
ParsedRequest ParseRequest(const Pdu& pdu);
// Nothing when the PDU is not a well-formed response of its kind.
std::optional<SearchAttributeResponse> ParseResponse(const Pdu& pdu);
std::optional<uint16_t> ParseError(const Pdu& pdu);

// ---- A client's transaction

// How one request PDU fared on the channel: the answer's octets, no answer, or no open channel.
struct Answer {
  enum class Result { Answered, NoAnswer, NotOpen } result = Result::NotOpen;
  Bytes pdu;
};

// How a whole search ended: the attribute lists, or why not. TooLong: the request PDU is longer
// than the server takes (nothing was sent); Refused: an error response; BadResponse: an answer
// that is not the response to the request, or more than the client holds.
struct Search {
  enum class End { Whole, TooLong, NotOpen, NoAnswer, Refused, BadResponse } end = End::Whole;
  Bytes lists;
};

// Runs one service-search-attribute transaction: the request, then the request again with each
// response's continuation state until the attribute lists are whole. `transaction` counts the
// channel's PDUs; `exchange` sends one request PDU and returns what came back.
Search RunSearch(SearchAttributeRequest request, uint16_t& transaction, size_t serverMtu, size_t maximumLists,
                 const std::function<Answer(const Bytes& pdu)>& exchange);

// ---- Records

// The UUID of a UUID element at the start of the octets.
std::optional<Uuid> UuidAt(std::span<const uint8_t> element);

// The record for a described service, with its handle: ServiceRecordHandle, ServiceClassIDList,
// ProtocolDescriptorList {{L2CAP, PSM}}, LanguageBaseAttributeIDList and ServiceName, each only
// when the description has what it needs.
Bytes EncodeRecord(const SdpService& service, uint32_t handle);

// The attribute list of a record whose UUIDs include every UUID of the pattern: the pairs whose
// ID lies in one of the ranges. Nothing when the record does not match or is not a record.
std::optional<Bytes> AttributeList(std::span<const uint8_t> record, std::span<const Uuid> pattern,
                                   std::span<const Range> ranges);

// What one attribute list announces, and every attribute written out.
SdpFoundRecord ReadRecord(std::span<const uint8_t> attributeList);
// The records of a whole search's attribute lists; nothing when they are not a sequence of lists.
std::optional<std::vector<SdpFoundRecord>> ReadAttributeLists(std::span<const uint8_t> lists);

// ---- A device's server

// The handle of a device's first record: SDP servers count up from here (0 is the server's own).
inline constexpr uint32_t kFirstRecordHandle = 0x00010000;

// The records of a device's database, encoded from their descriptions with handles counted up.
std::vector<Bytes> EncodeRecords(const std::vector<SdpService>& services);

// What the server searches: encoded records, or octets it sends as the attribute lists of every
// search instead, however they are formed.
struct Database {
  std::span<const Bytes> records;
  const std::optional<Bytes>& scripted;
};

// The attribute lists of a whole search: a sequence of the matching records' lists, in the
// database's order.
Bytes SearchAttributeLists(const Database& database, std::span<const Uuid> pattern, std::span<const Range> ranges);

// The server's answer to one request PDU on a channel whose receiving side takes `mtu` octets:
// the response, cut at the smaller of the requested byte count and what the MTU leaves, with the
// continuation state that asks for the rest; or an error response.
Bytes Serve(std::span<const uint8_t> request, const Database& database, uint16_t mtu);

}  // namespace air::sdp
