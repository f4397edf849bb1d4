// Untrusted streams: every malformed stream is refused with a clear status, nothing is read past
// its end (each stream sits in a heap block of its exact size, under AddressSanitizer), and a
// failed conversion leaves no tree and no pool behind.
#include "sdp_test_support.h"

namespace sdp_test {
namespace {

struct MalformedCase {
  const char* name;
  Bytes bytes;
  ULONG_PTR errorByte;  // offset of the element at fault
};
class SdpMalformedStream : public SdpTest, public testing::WithParamInterface<MalformedCase> {};

TEST_P(SdpMalformedStream, IsRefusedByValidationAndConversion) {
  const MalformedCase& c = GetParam();
  ExactStream stream(c.bytes);
  ULONG_PTR errorByte = ~0ull;
  EXPECT_EQ(parse.SdpValidateStream(stream.data(), stream.size(), &errorByte), STATUS_INVALID_NETWORK_RESPONSE);
  EXPECT_EQ(errorByte, c.errorByte);
  NTSTATUS status = STATUS_SUCCESS;
  Tree tree = Decode(c.bytes, &status);
  EXPECT_EQ(status, STATUS_INVALID_NETWORK_RESPONSE);
}

// The walker never returns an element that does not fit, and stops.
TEST_P(SdpMalformedStream, WalkerStaysInsideTheStream) {
  ExactStream stream(GetParam().bytes);
  PUCHAR element = nullptr;
  ULONG size = 0;
  for (ULONG steps = 0; steps <= stream.size(); ++steps) {
    parse.SdpGetNextElement(stream.data(), stream.size(), element, &element, &size, nullptr, nullptr);
    if (!element) {
      EXPECT_EQ(size, 0u);
      return;
    }
    ASSERT_GE(element, stream.data());
    ASSERT_LE(element + size, stream.data() + stream.size());
  }
  FAIL() << "the walk did not end";
}

Bytes Filler(size_t n) { return Bytes(n, 0x00); }

INSTANTIATE_TEST_SUITE_P(
    Streams, SdpMalformedStream,
    testing::Values(
        // Truncated and overlong lengths
        MalformedCase{"DescriptorWithoutLength", Hex("35"), 0},
        MalformedCase{"Truncated16BitLength", Hex("36 00"), 0},
        MalformedCase{"Truncated32BitLength", Hex("37 000000"), 0},
        MalformedCase{"LengthPastEnd", Hex("35 05 09 0001"), 0},
        MalformedCase{"HugeLength", Hex("37 FFFFFFFF 00"), 0},
        MalformedCase{"ChildPastItsContainer", Hex("35 02 09 0001"), 2},
        MalformedCase{"TruncatedUuid128", Hex("1C 0102"), 0},
        MalformedCase{"TruncatedValueAtEnd", Hex("35 00 09 00"), 2},
        MalformedCase{"StringPastEnd", Hex("26 0100 41"), 0},
        // Size indexes the type does not allow, and reserved types
        MalformedCase{"NilWithData", Hex("01"), 0},
        MalformedCase{"BooleanOfTwoBytes", Hex("29 0000"), 0},
        MalformedCase{"Uuid8Bit", Hex("18 00"), 0},
        MalformedCase{"Uuid64Bit", Hex("1B 0102030405060708"), 0},
        MalformedCase{"IntegerWithLengthPrefix", Hex("0D 01 00"), 0},
        MalformedCase{"StringWithFixedSize", Hex("20 41"), 0},
        MalformedCase{"SequenceWithFixedSize", Concat({Hex("34"), Filler(16)}), 0},
        MalformedCase{"ReservedType9", Hex("48 00"), 0},
        MalformedCase{"ReservedType31", Hex("F8"), 0},
        MalformedCase{"BadElementDeepInside", Hex("35 07 09 0001 35 02 01 00"), 7}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SdpTest, MissingStreamOrOutputIsAnInvalidParameter) {
  ExactStream stream(Hex("35 00"));
  PSDP_TREE_ROOT_NODE tree = nullptr;
  EXPECT_EQ(parse.SdpValidateStream(nullptr, 2, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(parse.SdpValidateStream(stream.data(), 0, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(parse.SdpConvertStreamToTree(stream.data(), 0, &tree, kTag), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(parse.SdpConvertStreamToTree(stream.data(), stream.size(), nullptr, kTag), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(tree, nullptr);
}

// Well-formed streams that are not one record: validation accepts them (a search response is
// not a record either), conversion to a record tree refuses them.
struct NotARecordCase {
  const char* name;
  Bytes bytes;
};
class SdpNotARecord : public SdpTest, public testing::WithParamInterface<NotARecordCase> {};

TEST_P(SdpNotARecord, ValidatesButDoesNotConvert) {
  ExactStream stream(GetParam().bytes);
  EXPECT_EQ(parse.SdpValidateStream(stream.data(), stream.size(), nullptr), STATUS_SUCCESS);
  NTSTATUS status = STATUS_SUCCESS;
  Tree tree = Decode(GetParam().bytes, &status);
  EXPECT_EQ(status, STATUS_INVALID_NETWORK_RESPONSE);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, SdpNotARecord,
    testing::Values(NotARecordCase{"NotASequence", Hex("09 0001")},
                    NotARecordCase{"Alternative", Hex("3D 00")},
                    NotARecordCase{"TwoTopLevelElements", Hex("35 00 35 00")},
                    NotARecordCase{"IdWithoutValue", Hex("35 03 09 0001")},
                    NotARecordCase{"IdIsUint8", Hex("35 04 08 01 08 02")},
                    NotARecordCase{"IdIsUint32", Hex("35 07 0A 00000001 08 02")},
                    NotARecordCase{"IdsDescending", Hex("35 0A 09 0002 08 00 09 0001 08 00")},
                    NotARecordCase{"IdRepeated", Hex("35 0A 09 0001 08 00 09 0001 08 00")}),
    [](const auto& info) { return std::string(info.param.name); });

// `levels` sequences, each inside the one before.
Bytes Nested(int levels) {
  Bytes bytes;
  for (int i = 0; i < levels; ++i) {
    bytes.push_back(0x35);
    bytes.push_back((UCHAR)(2 * (levels - 1 - i)));
  }
  return bytes;
}

// Containers may nest 32 deep, counting the record's own sequence; one more is refused whether
// it comes from a remote device or from a tree.
class SdpNesting : public SdpTest, public testing::WithParamInterface<int> {};

TEST_P(SdpNesting, BoundIsThirtyTwoLevels) {
  const int levels = GetParam();
  const bool allowed = levels <= SDP_MAX_NESTING_DEPTH;
  const NTSTATUS streamStatus = allowed ? STATUS_SUCCESS : STATUS_INVALID_NETWORK_RESPONSE;

  ExactStream plain(Nested(levels));
  ULONG_PTR errorByte = 0;
  EXPECT_EQ(parse.SdpValidateStream(plain.data(), plain.size(), &errorByte), streamStatus);
  if (!allowed) {
    EXPECT_EQ(errorByte, 2u * SDP_MAX_NESTING_DEPTH);
  }

  // A record whose value holds the rest of the levels.
  Bytes inner = Nested(levels - 1);
  Bytes record = Concat({Hex("35"), Bytes{(UCHAR)(3 + inner.size())}, Hex("09 0000"), inner});
  NTSTATUS status = STATUS_SUCCESS;
  Tree decoded = Decode(record, &status);
  EXPECT_EQ(status, streamStatus);

  // The same record as a tree, grown downwards one container at a time.
  Tree tree(node.SdpCreateNodeTree(kTag));
  PSDP_NODE innermost = node.SdpCreateNodeSequence(kTag);
  Add(tree.get(), 0x0000, innermost);
  for (int i = 2; i < levels; ++i) {
    PSDP_NODE next = node.SdpCreateNodeSequence(kTag);
    ASSERT_EQ(node.SdpAppendNodeToContainerNode(innermost, next), STATUS_SUCCESS);
    innermost = next;
  }
  Bytes encoded = Encode(tree.get(), allowed ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER);
  if (allowed) {
    EXPECT_EQ(encoded, record);
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, SdpNesting, testing::Values(32, 33));

// Every allocation of a conversion can fail; each failure is reported and leaves nothing behind
// (the fixture checks the pool).
TEST_F(SdpTest, PoolExhaustionAtAnyNodeFailsCleanly) {
  ExactStream stream(PublishedRecord());
  int failures = 0;
  for (int skip = 0;; ++skip) {
    machine().faults().arm("pool:what", {.count = 1, .skip = skip});
    PSDP_TREE_ROOT_NODE tree = nullptr;
    NTSTATUS status = parse.SdpConvertStreamToTree(stream.data(), stream.size(), &tree, kTag);
    machine().faults().disarm("pool:what");
    if (NT_SUCCESS(status)) {
      parse.SdpFreeTree(tree);
      break;
    }
    ASSERT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
    ASSERT_EQ(tree, nullptr);
    ++failures;
  }
  EXPECT_EQ(failures, 20);  // the root, 5 attribute IDs, 14 nodes of values

  Tree tree = Decode(PublishedRecord());
  machine().faults().arm("pool:what");
  PUCHAR out = reinterpret_cast<PUCHAR>(1);
  ULONG size = 1;
  EXPECT_EQ(parse.SdpConvertTreeToStream(tree.get(), &out, &size, kTag), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(size, 0u);
  PSDP_NODE value = node.SdpCreateNodeNil(kTag);  // the ID node is what fails
  machine().faults().arm("pool:what");
  EXPECT_EQ(node.SdpAddAttributeToTree(tree.get(), 0x0200, value, kTag), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(node.SdpFreeTree(reinterpret_cast<PSDP_TREE_ROOT_NODE>(value)), STATUS_SUCCESS);
  machine().faults().arm("pool:what");
  EXPECT_EQ(node.SdpCreateNodeSequence(kTag), nullptr);
}

}  // namespace
}  // namespace sdp_test
