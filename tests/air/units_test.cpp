// The units of the air, byte for byte as the Bluetooth core specification lays them out (the
// expected octets are written by hand), segmentation and reassembly, the btsnoop file, and what a
// link running on these units does: negotiation, refusal, silence and loss.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <unistd.h>

#include "air/air.h"
#include "air/btsnoop.h"
#include "air/hci.h"
#include "air/l2cap.h"
#include "air/sdp.h"
#include "hex_bytes.h"

namespace {

using air::Bytes;
namespace hci = air::hci;
namespace l2cap = air::l2cap;

// A row of the encoding tables: what a builder returned, and the type and octets it must have. The
// octets begin at the opcode, the event code or the handle; the indicator octet that names the
// packet's kind is not among them, it is the first octet of a capture record.
struct Encoded {
  const char* what;
  hci::Packet packet;
  hci::PacketType type;
  Bytes bytes;
};

// Multi-octet fields go out least significant octet first, so opcode 0x0405 is 05 04 and the
// address 0x001BDC0E0C40 is 40 0C 0E DC 1B 00. The third octet of a command and the second of an
// event count the parameters that follow: Create Connection has 6 of address, 2 of packet types, 1
// of repetition mode, 1 reserved, 2 of clock offset and 1 for the role switch, 13 in all.
TEST(HciUnits, AreEncodedByteForByteAsControllersSendThem) {
  constexpr uint64_t kAddress = 0x001BDC0E0C40ULL;
  // In the ACL row the boundary flag 2 lies above the 12-bit handle: 0x2 << 12 | 0x0ABC is 0x2ABC,
  // sent as BC 2A. An ACL length takes two octets, where commands and events have one.
  const Encoded rows[] = {
      {"Create Connection: address LSB first, DM/DH packets, R1, role switch",
       hci::CreateConnection(kAddress), hci::PacketType::Command,
       {0x05, 0x04, 13, 0x40, 0x0C, 0x0E, 0xDC, 0x1B, 0x00, 0x18, 0xCC, 0x01, 0x00, 0x00, 0x00, 0x01}},
      {"Disconnect", hci::Disconnect(0x0042, 0x13), hci::PacketType::Command, {0x06, 0x04, 3, 0x42, 0x00, 0x13}},
      {"Accept Connection Request", hci::AcceptConnectionRequest(kAddress), hci::PacketType::Command,
       {0x09, 0x04, 7, 0x40, 0x0C, 0x0E, 0xDC, 0x1B, 0x00, 0x01}},
      {"Command Status", hci::CommandStatus(0x00, 0x0405), hci::PacketType::Event, {0x0F, 4, 0x00, 0x01, 0x05, 0x04}},
      {"Connection Request: class of device in three octets, ACL",
       hci::ConnectionRequest(kAddress, 0x5A020C), hci::PacketType::Event,
       {0x04, 10, 0x40, 0x0C, 0x0E, 0xDC, 0x1B, 0x00, 0x0C, 0x02, 0x5A, 0x01}},
      {"Connection Complete", hci::ConnectionComplete(0x00, 0x0001, kAddress), hci::PacketType::Event,
       {0x03, 11, 0x00, 0x01, 0x00, 0x40, 0x0C, 0x0E, 0xDC, 0x1B, 0x00, 0x01, 0x00}},
      {"Disconnection Complete", hci::DisconnectionComplete(0x0001, 0x08), hci::PacketType::Event,
       {0x05, 4, 0x00, 0x01, 0x00, 0x08}},
      {"Number Of Completed Packets", hci::NumberOfCompletedPackets(0x0001, 3), hci::PacketType::Event,
       {0x13, 5, 0x01, 0x01, 0x00, 0x03, 0x00}},
      {"ACL: handle with the boundary flag in bits 12-13", hci::Acl(0x0ABC, hci::kFirstFlushable, Bytes{1, 2}),
       hci::PacketType::Acl, {0xBC, 0x2A, 0x02, 0x00, 1, 2}},
  };
  // The trace names the row in a failure message; without it a failed comparison would not tell
  // which packet was wrong.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.packet.type, row.type);
    EXPECT_EQ(row.packet.bytes, row.bytes);
  }
}

// Each command is encoded, compared with the hand-written octets and parsed back, so a mistake
// made the same way in the encoder and the parser still shows. A command is code, identifier, two
// octets of length, then data: the configuration request's 12 octets are the channel (2), the
// flags (2) and two options of 4 each.
TEST(L2capUnits, SignallingCommandsAndOptionsAreEncodedAndParsedBack) {
  struct Row {
    const char* what;
    l2cap::Command command;
    Bytes bytes;
  };
  const Row rows[] = {
      {"connection request", l2cap::ConnectionRequest(1, 0x1003, 0x0040), {0x02, 1, 4, 0, 0x03, 0x10, 0x40, 0x00}},
      {"pending connection response", l2cap::ConnectionResponse(2, 0x0041, 0x0040, 1, 0),
       {0x03, 2, 8, 0, 0x41, 0, 0x40, 0, 1, 0, 0, 0}},
      {"configuration request with MTU and flush time-out",
       l2cap::ConfigureRequest(3, 0x0041, {.mtu = 0xFFFF, .flushTimeout = 0x0200}),
       {0x04, 3, 12, 0, 0x41, 0, 0, 0, 0x01, 2, 0xFF, 0xFF, 0x02, 2, 0x00, 0x02}},
      {"configuration response", l2cap::ConfigureResponse(3, 0x0040, 0), {0x05, 3, 6, 0, 0x40, 0, 0, 0, 0, 0}},
      {"disconnection request", l2cap::DisconnectionRequest(4, 0x0041, 0x0040), {0x06, 4, 4, 0, 0x41, 0, 0x40, 0}},
      {"echo request", l2cap::EchoRequest(5, Bytes{'h', 'i'}), {0x08, 5, 2, 0, 'h', 'i'}},
      {"command reject, not understood", l2cap::CommandReject(6, 0), {0x01, 6, 2, 0, 0, 0}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Bytes encoded = l2cap::Encode(row.command);
    EXPECT_EQ(encoded, row.bytes);
    auto parsed = l2cap::ParseCommands(encoded);
    ASSERT_TRUE(parsed);
    // The size is asserted before the first element is read, and it shows that the parser finds no
    // second command in the octets of one.
    ASSERT_EQ(parsed->size(), 1u);
    EXPECT_EQ((*parsed)[0].data, row.command.data);
  }
  // The basic frame header is the length and then the channel, two octets each. The length counts
  // the payload alone: one octet here, though the frame has five.
  EXPECT_EQ(l2cap::Frame(0x0001, Bytes{9}), (Bytes{1, 0, 1, 0, 9}));

  // Untrusted octets: a command longer than its frame, an option longer than its data, an MTU
  // option of the wrong length; an unknown option that is not a hint is reported.
  EXPECT_FALSE(l2cap::ParseCommands(Bytes{0x08, 1, 5, 0, 'a'}));
  // The option says 4 octets and 1 follows.
  EXPECT_FALSE(l2cap::ParseOptions(Bytes{0x01, 4, 0xFF}));
  // The option is whole here, but an MTU takes two octets and this one says 1.
  EXPECT_FALSE(l2cap::ParseOptions(Bytes{0x01, 1, 0xFF}));
  bool unknown = false;
  // Bit 0x80 of an option's type marks a hint, which a receiver may pass over. The list holds type
  // 0x09 twice, as a hint and then as a plain option: parsing succeeds, and the second one is what
  // must set `unknown`. The caller can then refuse the option without treating the request as
  // malformed.
  ASSERT_TRUE(l2cap::ParseOptions(Bytes{0x80 | 0x09, 1, 0, 0x09, 1, 0}, &unknown));
  EXPECT_TRUE(unknown);
  // The header announces five octets of payload and one is there.
  EXPECT_FALSE(l2cap::ParseFrame(Bytes{5, 0, 0x40, 0, 1}));
}

// ---- SDP PDUs: the service-search-attribute transaction, error responses, continuation.

namespace sdp = air::sdp;
using testsupport::Hex;

// The application's service class, and its UUID element written out by hand.
const air::Uuid kServiceClass = {{0xBB, 0x55, 0x4E, 0x1C, 0xE5, 0xB9, 0x4A, 0x00,
                                  0xAE, 0x89, 0x6B, 0x4E, 0xF3, 0x17, 0x4B, 0x88}};
// Octet 0x1C is the element's descriptor: type 3 (UUID) in the upper five bits, size index 4
// (sixteen octets) in the lower three. Descriptor and value make 17 octets, which is why a
// sequence holding just this element starts with 35 11.
constexpr const char* kServiceClassElement = "1C BB554E1C E5B94A00 AE896B4E F3174B88";

// Requests, responses and an error go through the encoder and back. The two octets after the
// transaction count the parameters: in the first row 19 for the pattern, 2 for the byte count, 7
// for the attribute list and 1 for the empty continuation state, 29 or 0x1D.
TEST(SdpUnits, PdusAreEncodedOctetForOctetAndParsedBack) {
  sdp::SearchAttributeRequest whole{{kServiceClass}, 0x0288, {{0x0000, 0xFFFF}}, {}};
  // The two ranges take the two forms an attribute list allows: {4, 4} is a single ID and becomes
  // a UINT16 (09 0004), while 0x0100 to 0x0102 becomes one UINT32 with the first ID in its upper
  // half (0A 01000102).
  sdp::SearchAttributeRequest continued{{air::Uuid::assigned(0x1101)}, 7, {{4, 4}, {0x0100, 0x0102}}, Hex("0102030405060708")};
  struct Row {
    const char* what;
    sdp::Pdu pdu;
    std::string bytes;
  };
  // A continuation state is one octet of length and then that many octets, so an empty state is
  // still the octet 00 and is never left out.
  const Row rows[] = {
      {"request: UUID128 pattern, byte count, the range of every ID as one UINT32, no continuation",
       sdp::Request(0x0001, whole), "06 0001 001D  35 11 " + std::string(kServiceClassElement) + "  0288  35 05 0A 0000FFFF  00"},
      {"request: an assigned number as UUID16, a single ID as UINT16, a continuation state",
       sdp::Request(0x0102, continued), "06 0102 001A  35 03 19 1101  0007  35 08 09 0004 0A 01000102  08 0102030405060708"},
      {"response: byte count, the lists as they are, no continuation",
       sdp::Response(0x0002, {Hex("35 01 09"), {}}), "07 0002 0006  0003 350109  00"},
      {"response cut short: continuation state",
       sdp::Response(0x0003, {Hex("35"), Hex("AABB")}), "07 0003 0006  0001 35  02 AABB"},
      {"error response", sdp::Error(0x0004, sdp::kInvalidContinuationState), "01 0004 0002  0005"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Bytes encoded = sdp::Encode(row.pdu);
    EXPECT_EQ(encoded, Hex(row.bytes));
    auto parsed = sdp::ParsePdu(encoded);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->id, row.pdu.id);
    EXPECT_EQ(parsed->transaction, row.pdu.transaction);
    EXPECT_EQ(parsed->parameters, row.pdu.parameters);
  }
  // The fields are read back from the built PDU, where the loop above compared just the raw
  // parameters. This request has two ranges and a continuation state, so the parser has to cross
  // both variable-length parts before it reaches the end.
  auto request = sdp::ParseRequest(sdp::Request(0x0102, continued)).request;
  ASSERT_TRUE(request);
  EXPECT_EQ(request->pattern, continued.pattern);
  EXPECT_EQ(request->maximumByteCount, 7);
  EXPECT_EQ(request->attributes, continued.attributes);
  EXPECT_EQ(request->continuation, continued.continuation);
  auto response = sdp::ParseResponse(*sdp::ParsePdu(Hex("07 0003 0006  0001 35  02 AABB")));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->attributeLists, Hex("35"));
  EXPECT_EQ(response->continuation, Hex("AABB"));
  EXPECT_EQ(sdp::ParseError(*sdp::ParsePdu(Hex("01 0004 0002 0005"))), sdp::kInvalidContinuationState);

  // Responses from a remote server are untrusted: a byte count past the data, a continuation
  // longer than sixteen octets or not ending the PDU, an error response without its code.
  for (const char* bad : {"07 0001 0005  0005 3500 00", "07 0001 0014  0000 11 0102030405060708090A0B0C0D0E0F1011",
                          "07 0001 0005  0000 00 00 00", "01 0001 0001  05"}) {
    SCOPED_TRACE(bad);
    auto pdu = sdp::ParsePdu(Hex(bad));
    // The outer length of these PDUs is right, so the header must parse. That places the refusals
    // below in the readers of the parameters and not in ParsePdu.
    ASSERT_TRUE(pdu);
    // Both readers are tried on each PDU: one refuses because the contents are wrong, the other
    // because the PDU is of another kind.
    EXPECT_FALSE(sdp::ParseResponse(*pdu));
    EXPECT_FALSE(sdp::ParseError(*pdu));
  }
  EXPECT_FALSE(sdp::ParsePdu(Hex("07 0001 0004  0000 00")));  // the parameter length says more
}

// A database of one described record, written out by hand (handle 0x00010000).
const std::vector<air::SdpService> kEcho = {{kServiceClass, 0x1001, "Echo"}};
// The answer to a search for every attribute of kEcho, 70 octets: the outer list (35 44) holds 68,
// the record in it (35 42) holds 66. Those are the handle (8), the service class (22), the
// protocol list with PSM 0x1001 (13), the language base (14) and the name "Echo" (9), each with
// its attribute ID. The tests below cut and index this string by offset, so a change in its length
// changes their numbers too.
std::string EchoLists() {
  return "35 44  35 42  09 0000 0A 00010000  09 0001 35 11 " + std::string(kServiceClassElement) +
         "  09 0004 35 08 35 06 19 0100 09 1001  09 0006 35 09 09 656E 09 006A 09 0100  09 0100 25 04 4563686F";
}

// Asks the server for the whole search, part after part, as a client does; every part is checked
// against the byte count and the MTU.
Bytes Collect(const sdp::Database& database, uint16_t maximum, uint16_t mtu, size_t& parts) {
  // The request keeps its pattern, byte count and range through the whole search; the loop
  // replaces the continuation state alone. `parts` is set for the caller, and on a failure it
  // holds the number of good parts before it.
  sdp::SearchAttributeRequest request{{kServiceClass}, maximum, {{0x0000, 0xFFFF}}, {}};
  Bytes lists;
  parts = 0;
  do {
    // Each part is asked with a transaction of its own, 0x10, 0x11 and so on, so an answer that
    // repeated an earlier transaction would be noticed.
    Bytes answer = sdp::Serve(sdp::Encode(sdp::Request(uint16_t(0x10 + parts), request)), database, mtu);
    EXPECT_LE(answer.size(), mtu);
    auto pdu = sdp::ParsePdu(answer);
    auto response = pdu ? sdp::ParseResponse(*pdu) : std::nullopt;
    // Stops here because the lines below read the response. The caller's comparison then fails
    // too, on the lists collected so far.
    if (!response) {
      ADD_FAILURE() << "not a response";
      break;
    }
    EXPECT_EQ(pdu->transaction, 0x10 + parts);
    EXPECT_LE(response->attributeLists.size(), maximum);
    lists.insert(lists.end(), response->attributeLists.begin(), response->attributeLists.end());
    // The state goes back just as the server gave it; the client does not look inside. An empty
    // state means the answer is complete and ends the loop. The bound of 100 parts keeps a server
    // that never finishes from hanging the test.
    request.continuation = response->continuation;
    ++parts;
  } while (!request.continuation.empty() && parts < 100);
  return lists;
}

// The number of parts follows from the 70 octets. At 16 octets a part there are four full parts
// and one of 6; at 7 there are exactly ten. With an MTU of 48, 16 octets go to the PDU header (5),
// the byte count (2) and a continuation state of eight octets with its length (9), which leaves
// 32: parts of 32, 32 and 6.
TEST(SdpServer, CutsTheAnswerAtTheByteCountOrTheMtuAndContinuesWhereItStopped) {
  const std::optional<Bytes> none;
  const auto echo = sdp::EncodeRecords(kEcho);
  // `echo` and `none` are named variables declared before the database, so they last as long as it
  // is used, whether it copies them or refers to them.
  sdp::Database database{echo, none};
  struct Row {
    const char* what;
    // `maximum` is the byte count the client asks for, `mtu` the limit on the whole answer PDU;
    // the smaller allowance decides where a part is cut.
    uint16_t maximum, mtu;
    size_t parts;
  };
  // 70 octets of attribute lists.
  const Row rows[] = {
      {"all in one PDU", 0xFFFF, 672, 1},
      {"the byte count the client asked for", 16, 672, 5},
      {"the smallest byte count", 7, 672, 10},
      {"the MTU leaves 32 octets a PDU", 0xFFFF, 48, 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    size_t parts = 0;
    EXPECT_EQ(Collect(database, row.maximum, row.mtu, parts), Hex(EchoLists()));
    EXPECT_EQ(parts, row.parts);
  }
  // Only the attributes asked for; a record that does not match is left out.
  const std::vector<air::SdpService> two = {{air::Uuid::assigned(0x1101), 0x0003, "Serial"}, {kServiceClass, 0x1005, ""}};
  const auto records = sdp::EncodeRecords(two);
  sdp::Database both{records, none};
  // The range 0x0004 to 0x0004 asks for the protocol list alone. The first record has class 0x1101
  // and must not appear, so one record of 13 octets is left, holding PSM 0x1005.
  sdp::SearchAttributeRequest psms{{kServiceClass}, 0xFFFF, {{0x0004, 0x0004}}, {}};
  auto answer = sdp::ParseResponse(*sdp::ParsePdu(sdp::Serve(sdp::Encode(sdp::Request(1, psms)), both, 672)));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->attributeLists, Hex("35 0F  35 0D 09 0004 35 08 35 06 19 0100 09 1005"));
  // A scripted database sends its octets whatever they are.
  const std::optional<Bytes> scripted = Hex("35 05 01");
  // The scripted octets are not a valid element: 35 05 announces five octets and one follows. They
  // must still come back unchanged, which lets a test play a faulty server.
  size_t parts = 0;
  EXPECT_EQ(Collect({echo, scripted}, 0xFFFF, 672, parts), Hex("35 05 01"));
}

// Every request here must get an error response, not silence. The rows differ in which rule they
// break: lengths that disagree with the data give the PDU size error, a well-framed request with
// bad contents gives the syntax error, and a well-formed request with a state that does not belong
// to this answer gives the continuation error.
TEST(SdpServer, AnswersWhatItCannotTakeWithTheErrorCode) {
  const std::optional<Bytes> none;
  const auto echo = sdp::EncodeRecords(kEcho);
  sdp::Database database{echo, none};
  const std::string pattern = "35 11 " + std::string(kServiceClassElement);
  // The state of the second part of the whole 70 octets, and variants of it.
  const std::string state16 = "08 00000010 00000046";
  // A state of this server is two 32-bit numbers: the offset where the next part starts and the
  // length of the whole answer. In `state16` they are 0x10 and 0x46, offset 16 of 70.
  struct Row {
    const char* what;
    std::string request;
    uint16_t transaction;
    uint16_t error;
  };
  // The first row is too short to hold a transaction, so its error carries 0; the others get their
  // own 7 back. Limits are tried just past the edge: thirteen UUIDs where twelve are allowed, a
  // byte count of 6 where 7 is the least, a state of 17 octets where 16 is the most. In the last
  // two rows the length is 71 and not 70, or the offset is 70, where nothing is left to send.
  const Row rows[] = {
      {"shorter than a header", "06 00", 0, sdp::kInvalidPduSize},
      {"parameter length past the data", "06 0007 0020 " + pattern, 7, sdp::kInvalidPduSize},
      {"parameter length short of the data", "06 0007 0001 3500 00", 7, sdp::kInvalidPduSize},
      {"a PDU this server does not take", "02 0007 0008 35 03 19 1101 0010 00", 7, sdp::kInvalidSyntax},
      {"a response sent to the server", "07 0007 0003 0000 00", 7, sdp::kInvalidSyntax},
      {"pattern not a sequence", "06 0007 000B 19 1101 0010 35 03 09 0004 00", 7, sdp::kInvalidSyntax},
      {"empty pattern", "06 0007 000A 35 00 0010 35 03 09 0004 00", 7, sdp::kInvalidSyntax},
      {"pattern of an ID", "06 0007 000D 35 03 09 1101 0010 35 03 09 0004 00", 7, sdp::kInvalidSyntax},
      {"thirteen UUIDs",
       "06 0007 0031 35 27 191101 191101 191101 191101 191101 191101 191101 191101 191101 191101 191101 191101 191101"
       " 0010 35 03 09 0004 00",
       7, sdp::kInvalidSyntax},
      {"byte count under seven", "06 0007 000D 35 03 19 1101 0006 35 03 09 0004 00", 7, sdp::kInvalidSyntax},
      {"reversed range", "06 0007 000F 35 03 19 1101 0010 35 05 0A 00050004 00", 7, sdp::kInvalidSyntax},
      {"empty ID list", "06 0007 000A 35 03 19 1101 0010 35 00 00", 7, sdp::kInvalidSyntax},
      {"an ID of eight octets", "06 0007 0013 35 03 19 1101 0010 35 09 0B 0000000000000004 00", 7, sdp::kInvalidSyntax},
      {"no continuation state", "06 0007 000C 35 03 19 1101 0010 35 03 09 0004", 7, sdp::kInvalidSyntax},
      {"continuation state longer than sixteen",
       "06 0007 001E 35 03 19 1101 0010 35 03 09 0004 11 0102030405060708090A0B0C0D0E0F1011", 7, sdp::kInvalidSyntax},
      {"a byte after the continuation state", "06 0007 000E 35 03 19 1101 0010 35 03 09 0004 00 00", 7,
       sdp::kInvalidSyntax},
      {"a continuation state this server did not give", "06 0007 001D " + pattern + " 0010 35 03 09 0004 02 0010", 7,
       sdp::kInvalidContinuationState},
      {"a state for another answer's length",
       "06 0007 0025 " + pattern + " 0010 35 05 0A 0000FFFF 08 00000010 00000047", 7, sdp::kInvalidContinuationState},
      {"a state past the end", "06 0007 0025 " + pattern + " 0010 35 05 0A 0000FFFF 08 00000046 00000046", 7,
       sdp::kInvalidContinuationState},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The MTU of 672 is far more than an error response needs, so it has no part in these
    // outcomes.
    auto pdu = sdp::ParsePdu(sdp::Serve(Hex(row.request), database, 672));
    ASSERT_TRUE(pdu);
    EXPECT_EQ(pdu->transaction, row.transaction);
    EXPECT_EQ(sdp::ParseError(*pdu), row.error);
  }
  // The same state, for the answer it came from, is taken.
  auto next = sdp::ParsePdu(sdp::Serve(Hex("06 0007 0025 " + pattern + " 0010 35 05 0A 0000FFFF " + state16), database, 672));
  ASSERT_TRUE(next);
  auto part = sdp::ParseResponse(*next);
  ASSERT_TRUE(part);
  Bytes lists = Hex(EchoLists());
  // The request asks for 16 octets from offset 16, so the part must be octets 16 to 31 of the full
  // answer: the offset in the state is where sending resumes.
  EXPECT_EQ(part->attributeLists, Bytes(lists.begin() + 16, lists.begin() + 32));
}

TEST(AclSegmentation, CutsAtTheBufferSizeAndReassemblesWhatArrivesWhole) {
  Bytes payload(2500);
  // A pattern and not a constant, so that pieces joined in the wrong order show. It repeats every
  // 256 octets and 1021 is not a multiple of that, so the first two pieces differ.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 7);
  Bytes frame = l2cap::Frame(0x0040, payload);
  auto packets = hci::Segment(0x0001, frame, 1021, hci::kFirstFlushable);
  ASSERT_EQ(packets.size(), 3u);  // 2504 octets: 1021 + 1021 + 462
  std::vector<uint8_t> flags;
  // A reassembler keeps the frame in progress between calls, so the packets of a frame must go to
  // the same object, in order.
  hci::Reassembler joiner;
  std::optional<Bytes> whole;
  for (size_t i = 0; i < packets.size(); ++i) {
    auto acl = hci::ParseAcl(packets[i].bytes);
    ASSERT_TRUE(acl);
    flags.push_back(acl->boundary);
    EXPECT_LE(acl->data.size(), 1021u);
    // `add` gives nothing while the frame is incomplete and the whole frame with its last packet.
    // The end is known from the length in the L2CAP header, since a continuing packet carries no
    // mark of being the last.
    whole = joiner.add(*acl);
    EXPECT_EQ(whole.has_value(), i == packets.size() - 1);
  }
  EXPECT_EQ(flags, (std::vector<uint8_t>{hci::kFirstFlushable, hci::kContinuing, hci::kContinuing}));
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, frame);

  // A new start abandons an incomplete frame; a stray continuation is dropped; an ACL packet
  // whose length field disagrees with its size is not a packet.
  hci::Reassembler other;
  // packets[1] is a continuation with no frame open: the first drop.
  EXPECT_FALSE(other.add(*hci::ParseAcl(packets[1].bytes)));
  EXPECT_FALSE(other.add(*hci::ParseAcl(packets[0].bytes)));
  auto small = hci::Segment(0x0001, l2cap::Frame(0x0040, Bytes{1}), 1021, hci::kFirstFlushable);
  // packets[0] left a frame open, and this start abandons it, the second drop. The one-octet frame
  // fits in a single packet and comes out at once, with nothing of the old frame in it.
  EXPECT_EQ(other.add(*hci::ParseAcl(small[0].bytes)), l2cap::Frame(0x0040, Bytes{1}));
  EXPECT_EQ(other.dropped(), 2u);
  // Handle 1 with flag 2 is a good header, but it announces five octets of data and one is there.
  EXPECT_FALSE(hci::ParseAcl(Bytes{0x01, 0x20, 0x05, 0x00, 1}));

  // Following the packets of a frame held elsewhere makes the same calls.
  hci::Reassembler follower;
  // `follow` tells whether a frame is complete and gives no octets, for a caller that holds them
  // itself. The same sequence as above must lead to the same decisions: a stray continuation, then
  // a start abandoned by a shorter frame.
  EXPECT_FALSE(follower.follow(*hci::ParseAcl(packets[1].bytes)));
  EXPECT_FALSE(follower.follow(*hci::ParseAcl(packets[0].bytes)));
  EXPECT_TRUE(follower.follow(*hci::ParseAcl(small[0].bytes)));
  for (size_t i = 0; i < packets.size(); ++i)
    EXPECT_EQ(follower.follow(*hci::ParseAcl(packets[i].bytes)), i == packets.size() - 1);
  // A 1500-octet payload makes a frame of 1504, cut into 1021 and 483. Its second piece is then
  // fed in as the end of the 2504-octet frame: 2525 octets would be more than the header
  // announced, so the frame is dropped, the third drop after the two above.
  auto longer = hci::Segment(0x0001, l2cap::Frame(0x0040, Bytes(1500)), 1021, hci::kFirstFlushable);
  EXPECT_FALSE(follower.follow(*hci::ParseAcl(packets[0].bytes)));
  EXPECT_FALSE(follower.follow(*hci::ParseAcl(packets[1].bytes)));
  EXPECT_FALSE(follower.follow(*hci::ParseAcl(longer[1].bytes)));  // 2042 + 483 octets: more than it said
  EXPECT_EQ(follower.dropped(), 3u);
}

// The file is checked in two ways: the 16 octets of its header against literal values, which do
// not depend on the project's own reader, and the records through ReadBtsnoop.
TEST(Btsnoop, WritesTheHeaderAndOneRecordPerPacketWithDirectionAndKind) {
  auto path = (std::filesystem::temp_directory_path() / ("units-" + std::to_string(getpid()) + ".btsnoop")).string();
  std::string error;
  {
    // The writer lives in this inner block, so it is gone before the file is opened for reading
    // below.
    auto writer = air::BtsnoopWriter::create(path, error);
    ASSERT_TRUE(writer) << error;
    writer->write(air::Direction::Sent, hci::Disconnect(1, 0x13));
    writer->write(air::Direction::Received, hci::Acl(1, hci::kFirstFlushable, Bytes{7}));
  }
  std::FILE* file = std::fopen(path.c_str(), "rb");
  ASSERT_TRUE(file);
  Bytes head(16);
  ASSERT_EQ(std::fread(head.data(), 1, head.size(), file), 16u);
  std::fclose(file);
  // Eight octets of magic, then the version and the datalink type as 32-bit numbers, most
  // significant octet first, unlike HCI fields. 0x03EA is 1002, HCI with the H4 indicator, so each
  // record's data starts with the octet that names the packet's kind.
  EXPECT_EQ(head, (Bytes{'b', 't', 's', 'n', 'o', 'o', 'p', 0, 0, 0, 0, 1, 0, 0, 0x03, 0xEA}));
  auto records = air::ReadBtsnoop(path);
  std::filesystem::remove(path);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 2u);
  // In the flags, bit 0 is set for a received packet and bit 1 for a command or event. A sent
  // command is therefore 2 and a received data packet 1.
  EXPECT_EQ((*records)[0].flags, 0x2u);  // sent, command
  EXPECT_EQ((*records)[0].data, (Bytes{0x01, 0x06, 0x04, 3, 1, 0, 0x13}));
  EXPECT_EQ((*records)[1].flags, 0x1u);  // received, data
  // Six octets: the indicator, four of ACL header and one of data.
  EXPECT_EQ((*records)[1].originalLength, 6u);
  // Microseconds since year 0: 2020-01-01 is 63745056000 s after it.
  EXPECT_GT((*records)[0].timestamp, 63745056000LL * 1000000);
  // A file that cannot be created gives no writer and leaves the reason in `error`.
  EXPECT_FALSE(air::BtsnoopWriter::create("/nonexistent/dir/x.btsnoop", error));
  EXPECT_FALSE(error.empty());
}

// ---- A link running on the units, with the local radio's side played by the test.

struct Quiet : air::RadioListener {
  // One entry per onData call, so the tests can check that a packet arrives whole and not in
  // pieces.
  std::vector<air::Bytes> data;
  std::vector<air::ChannelId> disconnects;
  int linkLost = 0;
  void onConnectRequest(air::Address, air::ChannelId, uint16_t, air::L2capConfig) override {}
  // The span does not own its octets, so they are copied for checks made after the call has
  // returned.
  void onData(air::Address, air::ChannelId, std::span<const uint8_t> d) override { data.emplace_back(d.begin(), d.end()); }
  void onDisconnect(air::Address, air::ChannelId id) override { disconnects.push_back(id); }
  void onConfigRequest(air::Address, air::ChannelId, air::L2capConfig) override {}
  void onScoConnectRequest(air::Address, air::ScoId, bool) override {}
  void onScoData(air::Address, air::ScoId, std::span<const uint8_t>) override {}
  void onScoDisconnect(air::Address, air::ScoId) override {}
  void onLinkLost(air::Address) override { ++linkLost; }
  void onPairingChanged(air::Address) override {}
};

constexpr air::Address kDevice = 0x001BDC0E0C40ULL;

// A medium with a local radio, a capture and one device that states an MTU of 100 and listens on
// PSM 0x1003. The tests act on both ends, then read from the radio what was delivered and from the
// capture what crossed between host and controller.
class LinkTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process number keeps test processes that run at the same time from writing to the same
    // file.
    path = (std::filesystem::temp_directory_path() / ("link-" + std::to_string(getpid()) + ".btsnoop")).string();
    std::string error;
    medium->attach(0xA1B2C3D4E5F6ULL, &radio);
    // The capture starts before the device exists and before any connection, so a test finds its
    // traffic from the first packet on. Tests rely on this when they count packets or look at the
    // order.
    ASSERT_TRUE(medium->startCapture(path, error)) << error;
    device = medium->addDevice({.address = kDevice, .name = "EchoBox", .l2cap = {.mtu = 100}});
    device->listen(0x1003);
  }
  void TearDown() override { std::filesystem::remove(path); }
  // The capture so far, as (flags, octets) per record.
  std::vector<air::BtsnoopRecord> records() {
    // Reading ends the capture, so a test calls this after the traffic it wants to look at; what
    // happens later is not recorded.
    medium->stopCapture();
    return *air::ReadBtsnoop(path);
  }
  std::shared_ptr<air::Air> medium = air::Air::create();
  Quiet radio;
  std::shared_ptr<air::Device> device;
  std::string path;
};

// Each side states the largest packet it will receive. The device said 100 and the local side 200,
// so the limit on what the device may send is the local 200: 201 octets are refused and 200 pass,
// and the one entry in radio.data shows that nothing of the refused packet was delivered.
TEST_F(LinkTest, TheMtuIsWhatBothSidesStatedAndLongerPacketsAreRefusedBySender) {
  auto open = medium->connect(kDevice, 0x1003, {.mtu = 200});
  ASSERT_EQ(open.outcome, air::Air::Outcome::Accepted);
  EXPECT_EQ(open.remote.mtu, 100) << "the device's configuration request";
  EXPECT_EQ(device->localConfig(open.id).mtu, 200) << "the local side's configuration request";
  EXPECT_FALSE(device->send(open.id, Bytes(201, 1)));
  EXPECT_TRUE(device->send(open.id, Bytes(200, 2)));
  ASSERT_EQ(radio.data.size(), 1u);
  EXPECT_EQ(radio.data[0], Bytes(200, 2));
  // A long packet crosses in pieces of the ACL buffer size and arrives whole.
  auto bigger = medium->connect(kDevice, 0x1003, {.mtu = 4000});
  // Echo mode is switched on after the first part, whose packet counts would otherwise be open to
  // echoes. From here the 3000 octets sent come back as the second entry of radio.data.
  device->setDataMode(air::DataMode::Echo);
  device->setL2capConfig({.mtu = 4000});
  Bytes long_(3000, 0x5A);
  EXPECT_TRUE(medium->transmit(bigger.id, long_));
  ASSERT_EQ(radio.data.size(), 2u);
  EXPECT_EQ(radio.data[1], long_);
  // Counts the ACL records that the host sent: the first octet is the indicator and bit 0 of the
  // flags is clear.
  size_t aclFromHost = 0;
  for (auto& r : records())
    if (r.data[0] == uint8_t(hci::PacketType::Acl) && !(r.flags & 1)) ++aclFromHost;
  // 3004 octets of frame: three ACL packets; the signalling packets before it, one each.
  EXPECT_GE(aclFromHost, 3u);
}

// Silence must end in NoAnswer for a connection and for a ping, not in a wait without end. The
// last ping shows that the switch can be turned back and the device answers again.
TEST_F(LinkTest, ADeviceThatStopsAnsweringSignallingLeavesRequestsUnanswered) {
  device->setAnswersSignalling(false);
  EXPECT_EQ(medium->connect(kDevice, 0x1003, {}).outcome, air::Air::Outcome::NoAnswer);
  air::Bytes response;
  EXPECT_EQ(medium->ping(kDevice, {1}, response), air::Air::PingOutcome::NoAnswer);
  device->setAnswersSignalling(true);
  EXPECT_EQ(medium->ping(kDevice, {1}, response), air::Air::PingOutcome::Answered);
}

// Two channels are opened on one ACL link to show that the loss closes both but is reported to the
// radio once, for the link and not for each channel.
TEST_F(LinkTest, LinkLossEndsEveryChannelAndTheControllerReportsTheTimeout) {
  auto a = medium->connect(kDevice, 0x1003, {});
  auto b = medium->connect(kDevice, 0x1003, {});
  device->goOutOfRange();
  EXPECT_EQ(device->state(a.id), air::ChannelState::Closed);
  EXPECT_EQ(device->state(b.id), air::ChannelState::Closed);
  EXPECT_FALSE(medium->transmit(a.id, {1}));
  EXPECT_EQ(radio.linkLost, 1);
  auto all = records();
  ASSERT_FALSE(all.empty());
  // The capture ends with the controller's Disconnection Complete: event 0x05 with four
  // parameters, status 0, handle 0x0001 and the time-out as reason. The transmission refused above
  // has left no packet after it.
  EXPECT_EQ(all.back().data, (Bytes{0x04, 0x05, 4, 0x00, 0x01, 0x00, hci::kConnectionTimeout}));
}

// The signalling commands of a capture's ACL packets, in order: (direction, code).
std::vector<std::pair<bool, uint8_t>> Signalling(const std::vector<air::BtsnoopRecord>& all) {
  std::vector<std::pair<bool, uint8_t>> out;
  for (auto& r : all) {
    if (r.data[0] != uint8_t(hci::PacketType::Acl)) continue;
    // The first octet of a record is the indicator, which the parser does not take.
    auto acl = hci::ParseAcl(std::span(r.data).subspan(1));
    auto frame = acl ? l2cap::ParseFrame(acl->data) : std::nullopt;
    // An ACL packet that does not hold a whole frame is passed over; signalling commands are short
    // enough to arrive in one. Just the first octet of the payload is taken, so a frame carrying
    // several commands would count as its first. The flag in the pair is true for received
    // packets.
    if (frame && frame->cid == l2cap::kSignallingCid) out.push_back({(r.flags & 1) != 0, frame->payload[0]});
  }
  return out;
}

// The device's own connection request comes first and stays unanswered, because Quiet ignores it.
// That leaves three commands: the request, the unknown 0x7F and the local side's reject.
TEST_F(LinkTest, TheLocalSideRejectsACommandItDoesNotUnderstand) {
  device->connect(0x1001);
  device->signal(0x7F, {1, 2});
  auto codes = Signalling(records());
  ASSERT_EQ(codes.size(), 3u);
  EXPECT_EQ(codes[1], std::make_pair(true, uint8_t(0x7F)));
  EXPECT_EQ(codes[2], std::make_pair(false, uint8_t(l2cap::kCommandReject)));
}

TEST_F(LinkTest, AChannelsLifeIsTheSignallingExchangeInOrder) {
  auto open = medium->connect(kDevice, 0x1003, {});
  ASSERT_EQ(open.outcome, air::Air::Outcome::Accepted);
  medium->close(open.id);
  auto all = records();
  // Connect, configure both ways, disconnect; then the idle link ends.
  std::vector<uint8_t> codes;
  for (auto [received, code] : Signalling(all)) codes.push_back(code);
  // The connection request and response (02 03), a configuration request and response for each
  // direction (04 05 twice), then the disconnection (06 07). Both configurations are needed before
  // a channel is open for data.
  EXPECT_EQ(codes, (std::vector<uint8_t>{0x02, 0x03, 0x04, 0x05, 0x04, 0x05, 0x06, 0x07}));
  // data[0] is the indicator, so the event code is data[1].
  EXPECT_EQ(all.back().data[1], hci::kDisconnectionComplete);
}

}  // namespace

// ---- Synchronous links: their units, and what a link running on them does.

namespace {

// The same address as kDevice, for the functions that build and read units.
constexpr uint64_t kAddress = 0x001BDC0E0C40ULL;
// EV3 allowed, no EDR eSCO; 64 kb/s each way, 10 ms, CVSD from 16-bit linear, power-saving retries.
const hci::SyncParameters kVoice{8000, 8000, 0x000A, 0x0060, 0x01, 0x03C8};

// In kVoice the bandwidth 8000 is 0x1F40, sent as 40 1F 00 00. Setup has 17 octets of parameters:
// handle 2, two bandwidths of 4, latency 2, voice setting 2, effort 1, packet types 2. Accept puts
// the six octets of the address where the handle was and so has 21. A failed completion keeps all
// its 17 octets, with zeros for the link that did not come up.
TEST(SyncUnits, AreEncodedByteForByteAsControllersSendThem) {
  const Encoded rows[] = {
      {"Setup Synchronous Connection: ACL handle, bandwidths, latency, voice setting, effort, types",
       hci::SetupSynchronousConnection(0x0001, kVoice), hci::PacketType::Command,
       {0x28, 0x04, 17, 0x01, 0x00, 0x40, 0x1F, 0, 0, 0x40, 0x1F, 0, 0, 0x0A, 0x00, 0x60, 0x00, 0x01, 0xC8, 0x03}},
      {"Accept Synchronous Connection Request: the address in place of the handle",
       hci::AcceptSynchronousConnection(kAddress, kVoice), hci::PacketType::Command,
       {0x29, 0x04, 21, 0x40, 0x0C, 0x0E, 0xDC, 0x1B, 0x00, 0x40, 0x1F, 0, 0, 0x40, 0x1F, 0, 0, 0x0A, 0x00, 0x60, 0x00,
        0x01, 0xC8, 0x03}},
      {"Reject Synchronous Connection Request: limited resources",
       hci::RejectSynchronousConnection(kAddress, 0x0D), hci::PacketType::Command,
       {0x2A, 0x04, 7, 0x40, 0x0C, 0x0E, 0xDC, 0x1B, 0x00, 0x0D}},
      {"Connection Request for an eSCO link, class of device of a headset",
       hci::ConnectionRequest(kAddress, 0x240404, hci::kLinkEsco), hci::PacketType::Event,
       {0x04, 10, 0x40, 0x0C, 0x0E, 0xDC, 0x1B, 0x00, 0x04, 0x04, 0x24, 0x02}},
      {"Synchronous Connection Complete: eSCO every 6 slots, window 2, 60-octet packets, CVSD",
       hci::SynchronousConnectionComplete({0x00, 0x0002, kAddress, hci::kLinkEsco, 6, 2, 60, 60, 0x02}),
       hci::PacketType::Event,
       {0x2C, 17, 0x00, 0x02, 0x00, 0x40, 0x0C, 0x0E, 0xDC, 0x1B, 0x00, 0x02, 6, 2, 60, 0, 60, 0, 0x02}},
      {"Synchronous Connection Complete: failed, unsupported remote feature",
       hci::SynchronousConnectionComplete({.status = 0x1A, .address = kAddress, .linkType = hci::kLinkEsco}),
       hci::PacketType::Event,
       {0x2C, 17, 0x1A, 0x00, 0x00, 0x40, 0x0C, 0x0E, 0xDC, 0x1B, 0x00, 0x02, 0, 0, 0, 0, 0, 0, 0}},
      {"SCO data: the handle's 12 bits, the status flag in bits 12-13, one octet of length",
       hci::Sco(0x0ABC, 0x2, Bytes{1, 2, 3}), hci::PacketType::Sco, {0xBC, 0x2A, 3, 1, 2, 3}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.packet.type, row.type);
    EXPECT_EQ(row.packet.bytes, row.bytes);
  }
}

// Builders and readers are set against each other here; the fixed octets are checked in the test
// above. Where a structure holds several numbers they mostly differ, as 12, 4, 60 and 30 in `up`,
// so that two fields swapped on one side would show.
TEST(SyncUnits, AreReadBackAsTheyWereWritten) {
  auto setup = hci::ParseSetupSynchronousConnection(hci::SetupSynchronousConnection(0x0123, kVoice).bytes);
  ASSERT_TRUE(setup);
  EXPECT_EQ(setup->aclHandle, 0x0123);
  EXPECT_EQ(setup->parameters, kVoice);
  auto accept = hci::ParseAcceptSynchronousConnection(hci::AcceptSynchronousConnection(kAddress, kVoice).bytes);
  ASSERT_TRUE(accept);
  EXPECT_EQ(accept->address, kAddress);
  EXPECT_EQ(accept->parameters, kVoice);
  auto reject = hci::ParseRejectSynchronousConnection(hci::RejectSynchronousConnection(kAddress, 0x0F).bytes);
  ASSERT_TRUE(reject);
  EXPECT_EQ(reject->address, kAddress);
  EXPECT_EQ(reject->reason, 0x0F);
  auto request = hci::ParseConnectionRequest(hci::ConnectionRequest(kAddress, 0x240404, hci::kLinkSco).bytes);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->address, kAddress);
  EXPECT_EQ(request->classOfDevice, 0x240404u);
  EXPECT_EQ(request->linkType, hci::kLinkSco);
  const hci::SyncComplete up{0x00, 0x0EFF, kAddress, hci::kLinkEsco, 12, 4, 60, 30, 0x03};
  EXPECT_EQ(hci::ParseSynchronousConnectionComplete(hci::SynchronousConnectionComplete(up).bytes), up);
  auto down = hci::ParseDisconnectionComplete(hci::DisconnectionComplete(0x0042, 0x13).bytes);
  ASSERT_TRUE(down);
  EXPECT_EQ(down->handle, 0x0042);
  EXPECT_EQ(down->reason, 0x13);
  auto packet = hci::Sco(0x0FFF, 0x3, Bytes(255, 7));  // the header is a view of it
  // The largest values the header can carry: a handle of twelve set bits, a status of two, and 255
  // octets, the most a one-octet length can state. A mask one bit too narrow would show here.
  auto sco = hci::ParseSco(packet.bytes);
  ASSERT_TRUE(sco);
  EXPECT_EQ(sco->handle, 0x0FFF);
  EXPECT_EQ(sco->status, 0x3);
  EXPECT_EQ(Bytes(sco->data.begin(), sco->data.end()), Bytes(255, 7));
}

// Untrusted octets: every reader refuses a packet of another kind or whose lengths disagree.
TEST(SyncUnits, MalformedOrForeignPacketsAreNotRead) {
  auto setup = hci::SetupSynchronousConnection(1, kVoice).bytes;
  auto complete = hci::SynchronousConnectionComplete({.handle = 2, .address = kAddress}).bytes;
  // Takes octets off the end and leaves the length field as it was, so the two disagree.
  auto cut = [](Bytes b, size_t n) {
    b.resize(b.size() - n);
    return b;
  };
  // `at` is where the length field is: index 2 in a command, after the two-octet opcode, and 1 in
  // an event. With the length made to agree, a reader that compared just the length field with the
  // size would accept the packet; it also has to know how many parameters its packet needs.
  auto relabel = [](Bytes b, size_t at, uint8_t length) {  // the length field agrees, the parameters are short
    b.pop_back();
    b[at] = length;
    return b;
  };
  using Reader = std::function<bool(std::span<const uint8_t>)>;
  // The readers return different types. Reduced to whether they read anything, they fit in one
  // table.
  const Reader readSetup = [](auto b) { return hci::ParseSetupSynchronousConnection(b).has_value(); };
  const Reader readAccept = [](auto b) { return hci::ParseAcceptSynchronousConnection(b).has_value(); };
  const Reader readReject = [](auto b) { return hci::ParseRejectSynchronousConnection(b).has_value(); };
  const Reader readRequest = [](auto b) { return hci::ParseConnectionRequest(b).has_value(); };
  const Reader readComplete = [](auto b) { return hci::ParseSynchronousConnectionComplete(b).has_value(); };
  const Reader readDown = [](auto b) { return hci::ParseDisconnectionComplete(b).has_value(); };
  const Reader readSco = [](auto b) { return hci::ParseSco(b).has_value(); };
  struct Row {
    const char* what;
    Reader read;
    Bytes bytes;
  };
  const Row rows[] = {
      {"setup one octet shorter than its length field says", readSetup, cut(setup, 1)},
      {"setup with one octet of parameters too few, its length field agreeing", readSetup, relabel(setup, 2, 16)},
      {"setup with an octet beyond its parameters", readSetup, [&] { auto b = setup; b.push_back(0); return b; }()},
      {"a setup read as an accept", readAccept, setup},
      {"a reject without its reason", readReject, relabel(hci::RejectSynchronousConnection(kAddress, 0x0D).bytes, 2, 6)},
      {"a command shorter than its header", readSetup, Bytes{0x28, 0x04}},
      {"nothing at all", readComplete, Bytes{}},
      {"a connection request without its link type", readRequest,
       relabel(hci::ConnectionRequest(kAddress, 0, hci::kLinkEsco).bytes, 1, 9)},
      {"a complete one octet short", readComplete, cut(complete, 1)},
      {"a complete read as a disconnection complete", readDown, complete},
      {"a disconnection complete read as a synchronous connection complete", readComplete,
       hci::DisconnectionComplete(2, 0x13).bytes},
      {"SCO data shorter than its length says", readSco, Bytes{0x01, 0x00, 5, 1, 2}},
      {"SCO data longer than its length says", readSco, Bytes{0x01, 0x00, 1, 1, 2}},
      {"SCO data without its length", readSco, Bytes{0x01, 0x00}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_FALSE(row.read(row.bytes));
  }
  // The same packets unspoilt must be read, or the refusals above could come from readers that
  // refuse everything.
  EXPECT_TRUE(readSetup(setup)) << "the unspoilt packet reads";
  EXPECT_TRUE(readComplete(complete)) << "the unspoilt packet reads";
}

// A block of 150 octets goes out as 64, 64 and 22. An empty block still makes one packet, with no
// data, so the callback runs once and not zero times.
TEST(SyncUnits, VoiceIsCutAtTheScoBufferSizeAndWhatFitsStaysOnePacket) {
  struct Row {
    const char* what;
    size_t length;
    std::vector<size_t> packets;
  };
  const Row rows[] = {
      {"a 60-octet voice packet", 60, {60}},
      {"exactly the buffer", 64, {64}},
      {"longer than the buffer", 150, {64, 64, 22}},
      {"nothing", 0, {0}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Bytes data(row.length);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
    std::vector<size_t> sizes;
    Bytes joined;
    // Each packet's data is appended inside the callback, and the joined octets must equal the
    // input: the sizes alone would not show octets repeated or lost.
    hci::ForEachScoPacket(0x0002, data, hci::kScoBufferSize, [&](const hci::ScoHeader& p) {
      EXPECT_EQ(p.handle, 0x0002);
      sizes.push_back(p.data.size());
      joined.insert(joined.end(), p.data.begin(), p.data.end());
    });
    EXPECT_EQ(sizes, row.packets);
    EXPECT_EQ(joined, data);
  }
}

// The local radio's side of synchronous links, played by the test.
struct VoiceRadio : Quiet {
  std::vector<std::pair<air::ScoId, bool>> requests;  // (link, eSCO)
  std::vector<air::Bytes> voice;
  std::vector<air::ScoId> hungUp;
  // Requests are noted and not answered, so a test decides when to accept or reject, and may let
  // the device withdraw first. Callbacks not overridden here keep what Quiet does, among them the
  // count of lost links.
  void onScoConnectRequest(air::Address, air::ScoId id, bool esco) override { requests.push_back({id, esco}); }
  void onScoData(air::Address, air::ScoId, std::span<const uint8_t> d) override { voice.emplace_back(d.begin(), d.end()); }
  void onScoDisconnect(air::Address, air::ScoId id) override { hungUp.push_back(id); }
};

class SyncLinkTest : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    // Attached after the base fixture has attached its own radio at the same address. From then on
    // the tests look for events in voiceRadio, not in `radio`.
    medium->attach(0xA1B2C3D4E5F6ULL, &voiceRadio);
  }
  // The packets of a capture of one kind, without their indicator.
  static std::vector<Bytes> Of(const std::vector<air::BtsnoopRecord>& all, hci::PacketType type, uint16_t code) {
    // The result holds copies, so it stays good after the records are gone; callers pass the
    // temporary that records() returns.
    std::vector<Bytes> out;
    for (auto& r : all) {
      Bytes packet(r.data.begin() + 1, r.data.end());
      // A command is matched by its two-octet opcode, an event by its one-octet code, so `code`
      // means one or the other according to `type`.
      bool match = r.data[0] == uint8_t(type) &&
                   (type == hci::PacketType::Command ? hci::Get16(packet, 0) == code : packet[0] == code);
      if (match) out.push_back(packet);
    }
    return out;
  }
  VoiceRadio voiceRadio;
};

constexpr uint16_t kHv3 = 0x0004, kEv3 = 0x0008;

// What the local host asks and what its controller reports when the local side opens a link: an
// eSCO link the device cannot take is asked again on HV packets; a refusal is final once SCO was
// refused too.
struct SetupCase {
  // Also the suffix of the test's name, so it must be unique in the list and made of letters and
  // digits.
  const char* name;
  bool deviceHasEsco;
  bool deviceAccepts;
  bool wantEsco;
  uint16_t packetTypes;
  std::vector<std::tuple<uint16_t, uint8_t, uint8_t>> attempts;  // (packet types asked, status, link type)
  air::Air::Outcome outcome;
};

// Joins the link fixture with the table's parameter, so each case gets a new medium, device and
// capture.
class SyncSetupTest : public SyncLinkTest, public testing::WithParamInterface<SetupCase> {};

// Each expected attempt must appear in the capture as one command and one completion, in order.
// The counts are asserted before the loop, because it indexes both lists by attempt.
TEST_P(SyncSetupTest, TheHostsCommandsAndItsControllersEventsFollowTheDevice) {
  const SetupCase& c = GetParam();
  device->setSupportsEsco(c.deviceHasEsco);
  device->setAcceptsSco(c.deviceAccepts);
  auto answer = medium->connectSco(kDevice, c.wantEsco, {.packetTypes = c.packetTypes});
  EXPECT_EQ(answer.outcome, c.outcome);
  auto all = records();
  auto setups = Of(all, hci::PacketType::Command, hci::kSetupSynchronousConnection);
  auto completes = Of(all, hci::PacketType::Event, hci::kSynchronousConnectionComplete);
  ASSERT_EQ(setups.size(), c.attempts.size());
  ASSERT_EQ(completes.size(), c.attempts.size());
  for (size_t i = 0; i < c.attempts.size(); ++i) {
    SCOPED_TRACE("attempt " + std::to_string(i));
    auto [types, status, linkType] = c.attempts[i];
    auto setup = hci::ParseSetupSynchronousConnection(setups[i]);
    auto complete = hci::ParseSynchronousConnectionComplete(completes[i]);
    ASSERT_TRUE(setup && complete);
    EXPECT_EQ(setup->aclHandle, 0x0001) << "on the device's ACL link";
    EXPECT_EQ(setup->parameters.packetTypes, types);
    EXPECT_EQ(complete->status, status);
    EXPECT_EQ(complete->linkType, linkType);
    EXPECT_EQ(complete->address, kDevice);
    // Just a successful completion has a handle to compare: it must be the one given to the
    // caller, and differ from the ACL link's 0x0001.
    if (status == hci::kSuccess) {
      EXPECT_EQ(complete->handle, answer.handle);
      EXPECT_NE(complete->handle, 0x0001) << "a handle of its own";
      EXPECT_EQ(answer.esco, linkType == hci::kLinkEsco);
    }
  }
  // The ACL link was paged for it; a link refused leaves it idle, and it ends.
  EXPECT_EQ(Of(all, hci::PacketType::Command, hci::kCreateConnection).size(), 1u);
  // A Disconnect command in the capture means that the host ended the ACL link itself. It must be
  // there exactly when the voice link did not come up.
  bool aclEnded = !Of(all, hci::PacketType::Command, hci::kDisconnect).empty();
  EXPECT_EQ(aclEnded, c.outcome != air::Air::Outcome::Accepted);
}

// The mask asked is the caller's packet types plus 0x03C0, the bits that exclude the EDR packets:
// HV3 | EV3 is 0x000C, which gives 0x03CC. The second attempt drops the EV types, leaving 0x0004
// and so 0x03C4. If the caller allowed no HV type, as with EV3 alone, all three are asked: 0x0007
// and so 0x03C7. A request for SCO has nothing to fall back on and is made once.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, SyncSetupTest,
    testing::Values(
        SetupCase{"EscoTaken", true, true, true, kHv3 | kEv3, {{0x03CC, 0x00, hci::kLinkEsco}}, air::Air::Outcome::Accepted},
        SetupCase{"NoEscoAskedAgainOnHv3", false, true, true, kHv3 | kEv3,
              {{0x03CC, hci::kUnsupportedRemoteFeature, hci::kLinkEsco}, {0x03C4, 0x00, hci::kLinkSco}},
              air::Air::Outcome::Accepted},
        SetupCase{"EvOnlyAskedAgainOnEveryHv", false, true, true, kEv3,
              {{0x03C8, hci::kUnsupportedRemoteFeature, hci::kLinkEsco}, {0x03C7, 0x00, hci::kLinkSco}},
              air::Air::Outcome::Accepted},
        SetupCase{"RefusedAsEscoAndAsSco", true, false, true, kHv3 | kEv3,
              {{0x03CC, hci::kRejectedLimitedResources, hci::kLinkEsco}, {0x03C4, hci::kRejectedLimitedResources, hci::kLinkSco}},
              air::Air::Outcome::Refused},
        SetupCase{"ScoRefusedOnce", true, false, false, kHv3, {{0x03C4, hci::kRejectedLimitedResources, hci::kLinkSco}},
              air::Air::Outcome::Refused}),
    [](const auto& info) { return info.param.name; });

// Three links in one run: an eSCO link accepted and then ended by the device, a SCO link rejected,
// and a second eSCO link closed by the local side. The capture is read once at the end, so the
// lists below cover all three.
TEST_F(SyncLinkTest, AnsweringTheDevicesRequestsAndClosingBothWays) {
  device->connectSco(true);
  device->connectSco(false);
  ASSERT_EQ(voiceRadio.requests.size(), 2u);
  auto [escoId, esco] = voiceRadio.requests[0];
  auto [scoId, sco] = voiceRadio.requests[1];
  EXPECT_TRUE(esco);
  EXPECT_FALSE(sco);
  auto accepted = medium->acceptSco(escoId, {.packetTypes = kHv3 | kEv3});
  ASSERT_EQ(accepted.outcome, air::Air::Outcome::Accepted);
  EXPECT_TRUE(accepted.esco);
  medium->rejectSco(scoId, hci::kRejectedBadAddress);
  EXPECT_EQ(device->scoState(scoId), air::ChannelState::Refused);
  EXPECT_EQ(medium->acceptSco(scoId).outcome, air::Air::Outcome::Unreachable) << "no longer waiting";
  device->disconnectSco(escoId);
  EXPECT_EQ(voiceRadio.hungUp, std::vector<air::ScoId>{escoId});

  // A new link, closed by the local side: Disconnect on its own handle, then the idle ACL link's.
  device->connectSco(true);
  auto third = medium->acceptSco(voiceRadio.requests.back().first);
  ASSERT_EQ(third.outcome, air::Air::Outcome::Accepted);
  medium->closeSco(third.id);
  EXPECT_EQ(device->scoState(third.id), air::ChannelState::Closed);

  auto all = records();
  std::vector<uint8_t> requested;  // link types; each ACL link comes first, when the device needs one
  for (auto& e : Of(all, hci::PacketType::Event, hci::kConnectionRequest)) requested.push_back(hci::ParseConnectionRequest(e)->linkType);
  // ACL appears twice: with no synchronous link left the first ACL link ended, and the device had
  // to ask for a new one before its third request.
  EXPECT_EQ(requested, (std::vector<uint8_t>{hci::kLinkAcl, hci::kLinkEsco, hci::kLinkSco, hci::kLinkAcl, hci::kLinkEsco}));
  auto accepts = Of(all, hci::PacketType::Command, hci::kAcceptSynchronousConnection);
  ASSERT_EQ(accepts.size(), 2u);
  EXPECT_EQ(hci::ParseAcceptSynchronousConnection(accepts[0])->address, kDevice);
  auto rejects = Of(all, hci::PacketType::Command, hci::kRejectSynchronousConnection);
  ASSERT_EQ(rejects.size(), 1u);
  EXPECT_EQ(hci::ParseRejectSynchronousConnection(rejects[0])->reason, hci::kRejectedBadAddress);
  std::vector<std::pair<uint8_t, uint16_t>> completes;  // (status, handle)
  for (auto& e : Of(all, hci::PacketType::Event, hci::kSynchronousConnectionComplete)) {
    auto c = hci::ParseSynchronousConnectionComplete(e);
    completes.push_back({c->status, c->handle});
  }
  // The rejected request has a completion too, with the reject's reason as its status and handle
  // 0, since no link came up.
  EXPECT_EQ(completes, (std::vector<std::pair<uint8_t, uint16_t>>{
                           {0x00, accepted.handle}, {hci::kRejectedBadAddress, 0}, {0x00, third.handle}}));
  // The synchronous links end on their own handles; each ACL link, idle after them, ends too.
  std::vector<std::pair<uint16_t, uint8_t>> downs;  // (handle, reason)
  for (auto& e : Of(all, hci::PacketType::Event, hci::kDisconnectionComplete)) {
    auto d = hci::ParseDisconnectionComplete(e);
    downs.push_back({d->handle, d->reason});
  }
  // Two synchronous links and two ACL links went down. Entries 0 and 2 are the synchronous ones,
  // each before its ACL link, and the reason tells who ended it: the device for the first, the
  // local host for the third request's link.
  ASSERT_EQ(downs.size(), 4u);
  EXPECT_EQ(downs[0], std::make_pair(accepted.handle, hci::kRemoteUserTerminated));
  EXPECT_EQ(downs[2], std::make_pair(third.handle, hci::kLocalHostTerminated));
  // Four links ended and the device ended one of them, so the host sent three Disconnect commands.
  EXPECT_EQ(Of(all, hci::PacketType::Command, hci::kDisconnect).size(), 3u) << "the local side ended the other three";
}

// The request is withdrawn before the local side answers. The radio hears of it as a hang-up, the
// capture shows one completion with the remote side's reason as status, and a late accept finds
// nothing to take.
TEST_F(SyncLinkTest, ARequestTheDeviceWithdrawsEndsWithItsFailedCompletionAndCannotBeAccepted) {
  auto id = device->connectSco(true);
  device->disconnectSco(id);
  EXPECT_EQ(voiceRadio.hungUp, std::vector<air::ScoId>{id});
  EXPECT_EQ(medium->acceptSco(id).outcome, air::Air::Outcome::Unreachable);
  auto completes = Of(records(), hci::PacketType::Event, hci::kSynchronousConnectionComplete);
  ASSERT_EQ(completes.size(), 1u);
  EXPECT_EQ(hci::ParseSynchronousConnectionComplete(completes[0])->status, hci::kRemoteUserTerminated);
}

TEST_F(SyncLinkTest, VoiceKeepsItsPacketsAndTheirOrderBothWays) {
  auto link = medium->connectSco(kDevice, true, {.packetTypes = kHv3 | kEv3});
  ASSERT_EQ(link.outcome, air::Air::Outcome::Accepted);
  std::vector<Bytes> said, heard;
  for (uint8_t n = 0; n < 20; ++n) {
    said.push_back(Bytes(60, n));
    // The lengths run from 60 down to 41 and bit 0x80 marks the device's voice, so a packet
    // padded, joined with its neighbour, out of order or from the wrong side would show.
    heard.push_back(Bytes(60 - n, uint8_t(0x80 | n)));
  }
  for (auto& packet : said) EXPECT_TRUE(medium->transmitSco(link.id, packet));
  for (auto& packet : heard) device->sendSco(link.id, packet);
  EXPECT_EQ(device->scoReceived(link.id), said);
  EXPECT_EQ(voiceRadio.voice, heard);
  // More than the buffer takes goes out in pieces of it, in order.
  Bytes longer(150);
  for (size_t i = 0; i < longer.size(); ++i) longer[i] = uint8_t(i);
  EXPECT_TRUE(medium->transmitSco(link.id, longer));
  auto received = device->scoReceived(link.id);
  // 150 octets leave as 64, 64 and 22, so three packets follow the twenty before them: index 20 is
  // the first piece and 22 the last, from octet 128 on.
  ASSERT_EQ(received.size(), said.size() + 3);
  EXPECT_EQ(received[20], Bytes(longer.begin(), longer.begin() + 64));
  EXPECT_EQ(received[22], Bytes(longer.begin() + 128, longer.end()));

  // On the capture: SCO data packets on the link's handle, sent and received in the order they went.
  std::vector<std::pair<bool, Bytes>> packets;
  for (auto& r : records()) {
    if (r.data[0] != uint8_t(hci::PacketType::Sco)) continue;
    auto sco = hci::ParseSco(std::span(r.data).subspan(1));
    ASSERT_TRUE(sco);
    EXPECT_EQ(sco->handle, link.handle);
    EXPECT_EQ(sco->status, 0);
    // Here true means sent, the opposite of the pairs that Signalling returns.
    packets.push_back({!(r.flags & 1), Bytes(sco->data.begin(), sco->data.end())});
  }
  // Twenty said, twenty heard and the three pieces of the long one. The link is closed after the
  // capture was read, so its end is not among them.
  ASSERT_EQ(packets.size(), 43u);
  for (size_t n = 0; n < 20; ++n) {
    EXPECT_EQ(packets[n], std::make_pair(true, said[n]));
    EXPECT_EQ(packets[20 + n], std::make_pair(false, heard[n]));
  }
  EXPECT_EQ(packets[42].second.size(), 22u);
  // Once the link is closed nothing more goes.
  medium->closeSco(link.id);
  EXPECT_FALSE(medium->transmitSco(link.id, said[0]));
}

// The order matters to a host: the voice link runs over the ACL link, so its end is reported
// first, then that of handle 0x0001. Both carry the time-out as reason, and the radio is told of
// the loss once.
TEST_F(SyncLinkTest, LinkLossEndsTheSynchronousLinksBeforeTheAclLink) {
  auto link = medium->connectSco(kDevice, true, {.packetTypes = kHv3 | kEv3});
  ASSERT_EQ(link.outcome, air::Air::Outcome::Accepted);
  device->goOutOfRange();
  EXPECT_EQ(device->scoState(link.id), air::ChannelState::Closed);
  EXPECT_FALSE(medium->transmitSco(link.id, Bytes{1}));
  std::vector<uint16_t> handles;
  for (auto& e : Of(records(), hci::PacketType::Event, hci::kDisconnectionComplete)) {
    auto d = hci::ParseDisconnectionComplete(e);
    EXPECT_EQ(d->reason, hci::kConnectionTimeout);
    handles.push_back(d->handle);
  }
  EXPECT_EQ(handles, (std::vector<uint16_t>{link.handle, 0x0001}));
  EXPECT_EQ(voiceRadio.linkLost, 1);
}

}  // namespace
