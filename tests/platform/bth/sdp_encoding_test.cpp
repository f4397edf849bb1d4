// Tree to stream and back: the bytes are written by hand from the data-element rules (descriptor
// = type << 3 | size index; big-endian values; 8/16/32-bit length prefixes), never taken from
// the encoder.
#include "sdp_test_support.h"

namespace sdp_test {
namespace {

// Every node type, added out of ID order; the stream lists the attributes in ascending order.
Bytes EveryTypeRecord() {
  // The outer length 0x93 is 147, the sum of the five attributes with their 3-byte IDs: 8 + 30 +
  // 12 + 80 + 17. Changing any value means recounting its container and this byte.
  return Hex(
      "35 93"
      "09 0000 0A 00010002"
      "09 0001 35 19 1C BB554E1CE5B94A00AE896B4EF3174B88 19 1101 1A 00011234"
      "09 0100 25 07 4F7276617365 6C"
      "09 0200 35 4B"
      "   00"                                        // nil
      "   28 01"                                     // boolean TRUE
      "   08 AB  09 1234  0A DEADBEEF  0B 0102030405060708"
      "   0C 1112131415161718 191A1B1C1D1E1F20"    // UINT128
      "   10 FE  11 FED4  12 FFFEEE90  13 FFFFFFFFFFFFFFFE"
      "   14 FFFFFFFFFFFFFFFF FFFFFFFFFFFFFFFF"    // INT128 -1
      "09 0300 3D 0C 45 08 687474703A2F2F78 35 00"); // alternative { URL "http://x", empty sequence }
}

// Attributes go in as 0x0300, 0x0200, 0x0000, 0x0100, 0x0001 and must come out ascending, so the
// order of the Add calls is part of the test.
TEST_F(SdpTest, EveryNodeTypeEncodesByteExactInAttributeOrder) {
  Tree tree(node.SdpCreateNodeTree(kTag));
  ASSERT_TRUE(tree);
  char url[] = "http://x";
  // An alternative differs from a sequence in its descriptor alone: type 7 gives 7 << 3 | 5 =
  // 0x3D, where a sequence gives 0x35.
  PSDP_NODE alternative = node.SdpCreateNodeAlternative(kTag);
  ASSERT_EQ(node.SdpAppendNodeToContainerNode(alternative, node.SdpCreateNodeUrl(url, 8, kTag)), STATUS_SUCCESS);
  ASSERT_EQ(node.SdpAppendNodeToContainerNode(alternative, node.SdpCreateNodeSequence(kTag)), STATUS_SUCCESS);
  Add(tree.get(), 0x0300, alternative);

  // The initializer names the low half first, while the stream carries the high half first, so
  // 0x11 is the first value byte on the wire.
  SDP_ULARGE_INTEGER_16 u128{0x191A1B1C1D1E1F20ull, 0x1112131415161718ull};
  SDP_LARGE_INTEGER_16 minusOne{~0ull, -1};
  // Negative values are two's complement at the width of their node: -300 becomes FED4 in 16 bits
  // and -70000 becomes FFFEEE90 in 32.
  Add(tree.get(), 0x0200,
      Sequence({node.SdpCreateNodeNil(kTag), node.SdpCreateNodeBoolean(TRUE, kTag),
                node.SdpCreateNodeUint8(0xAB, kTag), node.SdpCreateNodeUint16(0x1234, kTag),
                node.SdpCreateNodeUint32(0xDEADBEEF, kTag), node.SdpCreateNodeUint64(0x0102030405060708ull, kTag),
                node.SdpCreateNodeUint128(&u128, kTag), node.SdpCreateNodeInt8(-2, kTag),
                node.SdpCreateNodeInt16(-300, kTag), node.SdpCreateNodeInt32(-70000, kTag),
                node.SdpCreateNodeInt64(-2, kTag), node.SdpCreateNodeInt128(&minusOne, kTag)}));
  Add(tree.get(), 0x0000, node.SdpCreateNodeUint32(0x00010002, kTag));
  // The length passed with the string is 7, without the terminating zero, and the stream holds
  // just those 7 characters.
  char name[] = "Orvasel";
  Add(tree.get(), 0x0100, node.SdpCreateNodeString(name, 7, kTag));
  Add(tree.get(), 0x0001,
      Sequence({node.SdpCreateNodeUuid128(&kServiceClass, kTag), node.SdpCreateNodeUuid16(0x1101, kTag),
                node.SdpCreateNodeUuid32(0x00011234, kTag)}));

  EXPECT_EQ(Encode(tree.get()), EveryTypeRecord());
}

// Built the way a profile driver builds its service record, with the same calls in the same order.
TEST_F(SdpTest, PublishedRecordEncodesByteExactAndValidates) {
  Tree tree(node.SdpCreateNodeTree(kTag));
  PSDP_NODE classes = node.SdpCreateNodeSequence(kTag);
  // The sequence joins the tree while still empty and is filled afterwards. Container lengths
  // therefore have to reflect the children present when the tree is encoded, not those present
  // when it was attached.
  Add(tree.get(), 0x0001, classes);
  node.SdpAppendNodeToContainerNode(classes, node.SdpCreateNodeUuid128(&kServiceClass, kTag));
  PSDP_NODE protocols = node.SdpCreateNodeSequence(kTag);
  Add(tree.get(), 0x0004, protocols);
  PSDP_NODE l2cap = node.SdpCreateNodeSequence(kTag);
  node.SdpAppendNodeToContainerNode(protocols, l2cap);
  node.SdpAppendNodeToContainerNode(l2cap, node.SdpCreateNodeUuid16(0x0100, kTag));
  node.SdpAppendNodeToContainerNode(l2cap, node.SdpCreateNodeUint16(0x1001, kTag));
  PSDP_NODE sdp = node.SdpCreateNodeSequence(kTag);
  node.SdpAppendNodeToContainerNode(protocols, sdp);
  node.SdpAppendNodeToContainerNode(sdp, node.SdpCreateNodeUuid16(0x0001, kTag));
  PSDP_NODE languages = node.SdpCreateNodeSequence(kTag);
  Add(tree.get(), 0x0006, languages);
  // A language entry is three 16-bit values: the code "en", the character set number 106 for
  // UTF-8, and the base 0x0100 from which the IDs of the text attributes below are counted.
  for (USHORT v : {0x656E, 0x006A, 0x0100})
    node.SdpAppendNodeToContainerNode(languages, node.SdpCreateNodeUint16(v, kTag));
  char name[] = "Orvasel";
  Add(tree.get(), 0x0100, node.SdpCreateNodeString(name, 7, kTag));
  Add(tree.get(), 0x0101, node.SdpCreateNodeString(name, 7, kTag));

  Bytes bytes = Encode(tree.get());
  EXPECT_EQ(bytes, PublishedRecord());
  // The error position is optional: validation accepts null for it.
  ExactStream stream(bytes);
  EXPECT_EQ(parse.SdpValidateStream(stream.data(), stream.size(), nullptr), STATUS_SUCCESS);
}

// A node whose fields were changed by hand into something the encoding cannot carry.
TEST_F(SdpTest, TreeToStreamRefusesNodesTheEncodingCannotCarry) {
  char text[] = "abc";
  struct Corruption {
    PSDP_NODE value;
    // Applied to a node that a create function has just built correctly, so the one changed field
    // is the sole reason for refusal.
    void (*apply)(PSDP_NODE);
  } cases[] = {
      {node.SdpCreateNodeUint8(1, kTag), [](PSDP_NODE n) { n->hdr.Type = 9; }},
      {node.SdpCreateNodeUint16(1, kTag), [](PSDP_NODE n) { n->hdr.SpecificType = SDP_ST_UUID16; }},
      {node.SdpCreateNodeUuid16(1, kTag), [](PSDP_NODE n) { n->hdr.SpecificType = 0x0330; }},
      {node.SdpCreateNodeString(text, 3, kTag), [](PSDP_NODE n) { n->u.string = nullptr; }},
  };
  for (const Corruption& c : cases) {
    Tree tree(node.SdpCreateNodeTree(kTag));
    Add(tree.get(), 0x0000, c.value);
    // Runs after Add, so the node enters the tree intact and it is the encoder that has to notice
    // the damage.
    c.apply(c.value);
    EXPECT_TRUE(Encode(tree.get(), STATUS_INVALID_PARAMETER).empty());
  }
}

// The shortest length prefix that holds the size, for the string and for the record around it.
struct PrefixCase {
  // Characters in the string, not bytes in the record.
  ULONG length;
  const char* recordHeader;
  const char* stringHeader;
};
class SdpLengthPrefix : public SdpTest, public testing::WithParamInterface<PrefixCase> {};

TEST_P(SdpLengthPrefix, IsTheShortestThatFits) {
  const PrefixCase& c = GetParam();
  // For length 0 the vector is empty and data() may be null, so that case also needs a zero-length
  // string to be accepted.
  std::vector<char> text(c.length, 'x');
  Tree tree(node.SdpCreateNodeTree(kTag));
  Add(tree.get(), 0x0000, node.SdpCreateNodeString(text.data(), c.length, kTag));
  // Record content is the 3-byte ID, the string's own prefix and its characters. At 250 that is 3
  // + 2 + 250 = 255, which still fits one length byte; at 251 it is 256 and the record moves to a
  // 16-bit length while the string keeps its 8-bit one.
  Bytes expected = Concat({Hex(c.recordHeader), Hex("09 0000"), Hex(c.stringHeader), Bytes(c.length, 'x')});
  EXPECT_EQ(Encode(tree.get()), expected);
}

// The two prefixes grow at different lengths, so both sides of each step are listed. At 65535 the
// string still fits 16 bits, but the record holds 3 + 3 + 65535 = 65541 bytes and needs 32.
INSTANTIATE_TEST_SUITE_P(Boundaries, SdpLengthPrefix,
                         testing::Values(PrefixCase{0, "35 05", "25 00"},
                                         PrefixCase{250, "35 FF", "25 FA"},           // record content 255
                                         PrefixCase{251, "36 0100", "25 FB"},         // record content 256
                                         PrefixCase{255, "36 0104", "25 FF"},
                                         PrefixCase{256, "36 0106", "26 0100"},
                                         PrefixCase{65535, "37 00010005", "26 FFFF"},
                                         PrefixCase{65536, "37 00010008", "27 00010000"}),
                         [](const auto& info) { return "Length" + std::to_string(info.param.length); });

// Stream to tree to stream gives the same bytes; prefixes longer than needed come back shortest.
struct RoundTripCase {
  // Becomes part of the test name, so it must be unique here and made of letters and digits.
  const char* name;
  Bytes input;
  // Equals the input unless the input uses longer prefixes than it needs.
  Bytes output;
};
class SdpRoundTrip : public SdpTest, public testing::WithParamInterface<RoundTripCase> {};

TEST_P(SdpRoundTrip, StreamTreeStream) {
  Tree tree = Decode(GetParam().input);
  ASSERT_TRUE(tree);
  EXPECT_EQ(Encode(tree.get()), GetParam().output);
}

// In LongPrefixes the content shrinks from 10 bytes to 8: the inner sequence and the string each
// save one prefix byte, and the record's own prefix drops from four bytes to one.
INSTANTIATE_TEST_SUITE_P(
    Records, SdpRoundTrip,
    testing::Values(RoundTripCase{"EveryType", EveryTypeRecord(), EveryTypeRecord()},
                    RoundTripCase{"Published", PublishedRecord(), PublishedRecord()},
                    RoundTripCase{"Empty", Hex("35 00"), Hex("35 00")},
                    // A boolean keeps the byte that was sent.
                    RoundTripCase{"BooleanByte", Hex("35 05 09 0007 28 02"), Hex("35 05 09 0007 28 02")},
                    RoundTripCase{"LongPrefixes", Hex("37 0000000A 09 0007 3E 0004 26 0001 41"),
                                  Hex("35 08 09 0007 3D 03 25 01 41")}),
    [](const auto& info) { return std::string(info.param.name); });

// What a reader of the tree sees: types, specific types, sizes and values.
TEST_F(SdpTest, DecodedNodesCarryTypesAndValues) {
  Tree tree = Decode(EveryTypeRecord());
  ASSERT_TRUE(tree);
  PSDP_NODE values = nullptr;
  ASSERT_EQ(parse.SdpFindAttributeInTree(tree.get(), 0x0200, &values), STATUS_SUCCESS);
  ASSERT_EQ(values->hdr.Type, SDP_TYPE_SEQUENCE);
  auto v = Children(values);
  // Stops the test before the fixed indexes below could run past the end. They follow the order of
  // the values in EveryTypeRecord, so inserting one there shifts them.
  ASSERT_EQ(v.size(), 12u);
  EXPECT_EQ(v[0]->hdr.Type, SDP_TYPE_NIL);
  EXPECT_EQ(v[1]->hdr.Type, SDP_TYPE_BOOLEAN);
  EXPECT_EQ(v[1]->u.boolean, TRUE);
  EXPECT_EQ(v[3]->hdr.SpecificType, SDP_ST_UINT16);
  EXPECT_EQ(v[3]->DataSize, 2u);
  EXPECT_EQ(v[3]->u.uint16, 0x1234);
  EXPECT_EQ(v[6]->hdr.SpecificType, SDP_ST_UINT128);
  EXPECT_EQ(v[6]->u.uint128.HighPart, 0x1112131415161718ull);
  EXPECT_EQ(v[6]->u.uint128.LowPart, 0x191A1B1C1D1E1F20ull);
  EXPECT_EQ(v[8]->hdr.SpecificType, SDP_ST_INT16);
  // The sign must survive decoding: FED4 has to read as -300, not as 65236.
  EXPECT_EQ(v[8]->u.int16, -300);
  EXPECT_EQ(v[9]->u.int32, -70000);
  EXPECT_EQ(v[11]->u.int128.HighPart, -1);

  PSDP_NODE classes = nullptr;
  ASSERT_EQ(parse.SdpFindAttributeInTree(tree.get(), 0x0001, &classes), STATUS_SUCCESS);
  auto uuids = Children(classes);
  ASSERT_EQ(uuids.size(), 3u);
  EXPECT_EQ(uuids[0]->hdr.SpecificType, SDP_ST_UUID128);
  EXPECT_TRUE(uuids[0]->u.uuid128 == kServiceClass);
  EXPECT_EQ(uuids[1]->u.uuid16, 0x1101);
  EXPECT_EQ(uuids[2]->hdr.SpecificType, SDP_ST_UUID32);
  EXPECT_EQ(uuids[2]->u.uuid32, 0x00011234u);

  PSDP_NODE name = nullptr;
  ASSERT_EQ(parse.SdpFindAttributeInTree(tree.get(), 0x0100, &name), STATUS_SUCCESS);
  EXPECT_EQ(name->hdr.Type, SDP_TYPE_STRING);
  // Built from pointer and DataSize, so the check does not depend on a terminating zero after the
  // characters.
  EXPECT_EQ(std::string(name->u.string, name->DataSize), "Orvasel");
}

// The value readers take big-endian bytes; the swaps turn host order into wire order and back.
TEST_F(SdpTest, ValueReadersAndSwapsFollowWireOrder) {
  Bytes wire = Hex("BB554E1CE5B94A00AE896B4EF3174B88");
  GUID uuid{};
  // A GUID keeps its first three fields as integers in host order and its last eight as plain
  // bytes, so only the first three are reversed on a little-endian machine.
  parse.SdpRetrieveUuid128(wire.data(), &uuid);
  EXPECT_TRUE(uuid == kServiceClass);
  GUID swapped{};
  parse.SdpByteSwapUuid128(&kServiceClass, &swapped);
  // After a swap the object holds wire bytes rather than a usable number, hence the comparison of
  // raw memory.
  EXPECT_EQ(0, std::memcmp(&swapped, wire.data(), sizeof swapped));

  Bytes number = Hex("0102030405060708 090A0B0C0D0E0F10");
  SDP_ULARGE_INTEGER_16 u128{};
  parse.SdpRetrieveUint128(number.data(), &u128);
  EXPECT_EQ(u128.HighPart, 0x0102030405060708ull);
  EXPECT_EQ(u128.LowPart, 0x090A0B0C0D0E0F10ull);
  SDP_ULARGE_INTEGER_16 swapped128{};
  // Swapping the bytes within each half would not be enough: the low half comes first in memory,
  // so the halves must change places as well.
  parse.SdpByteSwapUint128(&u128, &swapped128);
  EXPECT_EQ(0, std::memcmp(&swapped128, number.data(), sizeof swapped128));

  ULONGLONG u64 = 0, swapped64 = 0;
  // Reads just the first 8 of the 16 bytes in number.
  parse.SdpRetrieveUint64(number.data(), &u64);
  EXPECT_EQ(u64, 0x0102030405060708ull);
  parse.SdpByteSwapUint64(u64, &swapped64);
  EXPECT_EQ(0, std::memcmp(&swapped64, number.data(), 8));
}

}  // namespace
}  // namespace sdp_test
