// Building and reading trees: attribute order and lookup, the rules that keep a tree a tree, the
// element walker over search responses, and the interfaces as a driver receives them.
#include "sdp_test_support.h"

namespace sdp_test {
namespace {

// Decodes one record and asks the same tree for its five ids and for four it lacks. The missing
// ids lie below the first, in the gap between 0x0004 and 0x0006, just past the last, and at the
// top of the 16-bit range.
TEST_F(SdpTest, AttributeLookupFindsPresentIdsOnly) {
  Tree tree = Decode(PublishedRecord());
  for (USHORT id : {0x0001, 0x0004, 0x0006, 0x0100, 0x0101}) {
    PSDP_NODE value = nullptr;
    EXPECT_EQ(parse.SdpFindAttributeInTree(tree.get(), id, &value), STATUS_SUCCESS) << id;
    EXPECT_NE(value, nullptr);
  }
  PSDP_NODE protocols = nullptr;
  parse.SdpFindAttributeInTree(tree.get(), 0x0004, &protocols);
  // The list's 35 0D announces 13 bytes: eight for L2CAP (35 06 and six more) and five for SDP (35
  // 03 and three more), hence two children.
  EXPECT_EQ(Children(protocols).size(), 2u);
  for (USHORT id : {0x0000, 0x0005, 0x0102, 0xFFFF}) {
    // Starts non-null so that the null checked below must have been written by the failed lookup.
    PSDP_NODE value = reinterpret_cast<PSDP_NODE>(1);
    EXPECT_EQ(parse.SdpFindAttributeInTree(tree.get(), id, &value), STATUS_NOT_FOUND) << id;
    EXPECT_EQ(value, nullptr);
  }
}

// A refused node stays the caller's: it is still free-standing and SdpFreeTree takes it.
TEST_F(SdpTest, DuplicateIdAndLinkedValueAreRefusedAndTreeUnchanged) {
  Tree tree = Decode(PublishedRecord());
  PSDP_NODE duplicate = node.SdpCreateNodeUint16(7, kTag);
  EXPECT_EQ(node.SdpAddAttributeToTree(tree.get(), 0x0004, duplicate, kTag), STATUS_INVALID_PARAMETER);
  PSDP_NODE classes = nullptr;
  parse.SdpFindAttributeInTree(tree.get(), 0x0001, &classes);
  // 0x0002 is free, so only the value can cause this refusal: classes already hangs in the tree
  // under 0x0001.
  EXPECT_EQ(node.SdpAddAttributeToTree(tree.get(), 0x0002, classes, kTag), STATUS_INVALID_PARAMETER);
  // Encoding again and comparing all 80 bytes shows that neither refused call left a trace in the
  // tree.
  EXPECT_EQ(Encode(tree.get()), PublishedRecord());
  // The tree did not take the node, so it must be freed here, or the teardown would find its pool
  // still allocated.
  EXPECT_EQ(node.SdpFreeTree(reinterpret_cast<PSDP_TREE_ROOT_NODE>(duplicate)), STATUS_SUCCESS);
}

// Builds outer > inner > leaf, then tries the links that would give a node two parents, close a
// loop or go too deep. The refused calls must leave their nodes as they were, because the frees at
// the end rely on it.
TEST_F(SdpTest, AppendRefusesWhatWouldBreakTheTree) {
  PSDP_NODE outer = node.SdpCreateNodeSequence(kTag);
  PSDP_NODE inner = node.SdpCreateNodeAlternative(kTag);
  PSDP_NODE leaf = node.SdpCreateNodeUint8(1, kTag);
  ASSERT_EQ(node.SdpAppendNodeToContainerNode(outer, inner), STATUS_SUCCESS);
  ASSERT_EQ(node.SdpAppendNodeToContainerNode(inner, leaf), STATUS_SUCCESS);

  PSDP_NODE other = node.SdpCreateNodeSequence(kTag);
  EXPECT_EQ(node.SdpAppendNodeToContainerNode(other, leaf), STATUS_INVALID_PARAMETER);   // already in one
  EXPECT_EQ(node.SdpAppendNodeToContainerNode(leaf, other), STATUS_INVALID_PARAMETER);   // not a container
  // inner already hangs below outer, so this link would close a loop that no walk down the tree
  // could leave.
  EXPECT_EQ(node.SdpAppendNodeToContainerNode(inner, outer), STATUS_INVALID_PARAMETER);  // into itself
  EXPECT_EQ(node.SdpAppendNodeToContainerNode(outer, outer), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(node.SdpAppendNodeToContainerNode(nullptr, other), STATUS_INVALID_PARAMETER);
  // inner still belongs to outer. Freeing it alone would leave outer with a link to freed memory,
  // so a linked node is refused.
  EXPECT_EQ(node.SdpFreeTree(reinterpret_cast<PSDP_TREE_ROOT_NODE>(inner)), STATUS_INVALID_PARAMETER);

  // A subtree deeper than any stream may carry cannot be put into a container.
  PSDP_NODE deep = node.SdpCreateNodeSequence(kTag);
  PSDP_NODE bottom = deep;
  // deep is already the first level, so the loop starts at 1 and adds SDP_MAX_NESTING_DEPTH - 1
  // more. The chain is then exactly at the limit, and one container around it is one too many.
  for (int i = 1; i < SDP_MAX_NESTING_DEPTH; ++i) {
    PSDP_NODE next = node.SdpCreateNodeSequence(kTag);
    ASSERT_EQ(node.SdpAppendNodeToContainerNode(bottom, next), STATUS_SUCCESS);
    bottom = next;
  }
  EXPECT_EQ(node.SdpAppendNodeToContainerNode(other, deep), STATUS_INVALID_PARAMETER);

  // Three separate roots remain. Freeing outer also takes inner and leaf, and freeing deep takes
  // its whole chain.
  for (PSDP_NODE n : {outer, other, deep})
    EXPECT_EQ(node.SdpFreeTree(reinterpret_cast<PSDP_TREE_ROOT_NODE>(n)), STATUS_SUCCESS);
}

// One step of a walk: offset of the element in the stream, its size, type and specific type.
struct Step {
  ULONG offset;
  // Header and payload together: a sequence that starts with 35 4E counts 2 + 78 = 80.
  ULONG size;
  SDP_TYPE type;
  SDP_SPECIFICTYPE specificType;
};
struct WalkCase {
  const char* name;
  Bytes stream;
  // Empty when the very first call must already report the end.
  std::vector<Step> steps;
};
class SdpWalk : public SdpTest, public testing::WithParamInterface<WalkCase> {};

// Uses SdpGetNextElement as an iterator: null starts the walk, and each element returned is handed
// back as the position to go on from.
TEST_P(SdpWalk, YieldsEachElementThenNothing) {
  ExactStream stream(GetParam().stream);
  PUCHAR element = nullptr;
  for (const Step& expected : GetParam().steps) {
    ULONG size = 0;
    SDP_TYPE type{};
    SDP_SPECIFICTYPE specificType{};
    // element is passed by value as the old position and by address as the output, so one variable
    // carries the walk.
    parse.SdpGetNextElement(stream.data(), stream.size(), element, &element, &size, &type, &specificType);
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(element - stream.data(), expected.offset);
    EXPECT_EQ(size, expected.size);
    EXPECT_EQ(type, expected.type);
    EXPECT_EQ(specificType, expected.specificType);
  }
  // Starts at 1 so that the zero below must come from the call. The two type outputs are optional
  // and passed as null here.
  ULONG size = 1;
  parse.SdpGetNextElement(stream.data(), stream.size(), element, &element, &size, nullptr, nullptr);
  EXPECT_EQ(element, nullptr);
  EXPECT_EQ(size, 0u);
}

// The outer length 0x5B is 91: 80 bytes of published record and 11 of the second list (35 09 and
// nine more).
Bytes SearchResponse() {
  // Two attribute lists: the published record and a second one with only a ServiceName.
  return Concat({Hex("35 5B"), PublishedRecord(), Hex("35 09 09 0100 25 04 4E657874")});
}

// A sequence around the whole stream is entered, so SearchResponse starts at 2 and its second list
// at 2 + 80 = 82. A 16-bit length makes that header three bytes, so the walk starts at 3.
// TopLevelValues has no such wrapper and starts at 0. In the last case 35 05 claims five bytes
// where two are left, so the walk ends after the element at offset 2.
INSTANTIATE_TEST_SUITE_P(
    Streams, SdpWalk,
    testing::Values(
        WalkCase{"SearchResponse", SearchResponse(),
                 {{2, 80, SDP_TYPE_SEQUENCE, SDP_ST_NONE}, {82, 11, SDP_TYPE_SEQUENCE, SDP_ST_NONE}}},
        WalkCase{"EmptyResponse", Hex("35 00"), {}},
        WalkCase{"ResponseWith16BitLength", Hex("36 0004 35 00 3D 00"),
                 {{3, 2, SDP_TYPE_SEQUENCE, SDP_ST_NONE}, {5, 2, SDP_TYPE_ALTERNATIVE, SDP_ST_NONE}}},
        WalkCase{"TopLevelValues", Hex("09 1001 08 05 1A 00011234 28 01"),
                 {{0, 3, SDP_TYPE_UINT, SDP_ST_UINT16},
                  {3, 2, SDP_TYPE_UINT, SDP_ST_UINT8},
                  {5, 5, SDP_TYPE_UUID, SDP_ST_UUID32},
                  {10, 2, SDP_TYPE_BOOLEAN, SDP_ST_NONE}}},
        WalkCase{"StopsAtElementThatDoesNotFit", Hex("35 06 35 00 35 05 09 00"),
                 {{2, 2, SDP_TYPE_SEQUENCE, SDP_ST_NONE}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A profile driver's lookup: the first attribute list of a search response, as a tree, and the
// PSM in its protocol descriptor list.
TEST_F(SdpTest, FirstAttributeListOfResponseConvertsAndYieldsPsm) {
  ExactStream response(SearchResponse());
  PUCHAR element = nullptr;
  ULONG size = 0;
  parse.SdpGetNextElement(response.data(), response.size(), nullptr, &element, &size, nullptr, nullptr);
  // The 80 bytes include the list's own header, so element and size can go to the converter as
  // they are.
  ASSERT_EQ(size, 80u);
  PSDP_TREE_ROOT_NODE raw = nullptr;
  ASSERT_EQ(parse.SdpConvertStreamToTree(element, size, &raw, kTag), STATUS_SUCCESS);
  // Ownership passes to tree only after the conversion has succeeded, as raw is just the output
  // slot.
  Tree tree(raw);
  PSDP_NODE protocols = nullptr;
  ASSERT_EQ(parse.SdpFindAttributeInTree(tree.get(), 0x0004, &protocols), STATUS_SUCCESS);
  ASSERT_EQ(protocols->hdr.Type, SDP_TYPE_SEQUENCE);
  PSDP_NODE l2cap = Children(protocols).at(0);
  ASSERT_EQ(l2cap->hdr.Type, SDP_TYPE_SEQUENCE);
  auto fields = Children(l2cap);
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0]->hdr.Type, SDP_TYPE_UUID);
  // The stream holds 01 00, high byte first, while the tree holds the value in host order, so it
  // compares with a plain constant.
  EXPECT_EQ(fields[0]->u.uuid16, 0x0100);
  // SpecificType tells which union member is valid, so it is checked before uint16 is read.
  ASSERT_EQ(fields[1]->hdr.SpecificType, SDP_ST_UINT16);
  EXPECT_EQ(fields[1]->u.uint16, 0x1001);
}

TEST_F(SdpTest, WalkFromAnElementOutsideTheStreamYieldsNothing) {
  ExactStream response(SearchResponse());
  // A well-formed empty sequence, so only its address can make the walk refuse it.
  UCHAR elsewhere[2] = {0x35, 0x00};
  PUCHAR element = reinterpret_cast<PUCHAR>(1);
  ULONG size = 1;
  parse.SdpGetNextElement(response.data(), response.size(), elsewhere, &element, &size, nullptr, nullptr);
  EXPECT_EQ(element, nullptr);
  EXPECT_EQ(size, 0u);
}

TEST_F(SdpTest, InterfacesAreFilledForQueryInterface) {
  EXPECT_EQ(node.Interface.Size, sizeof(BTHDDI_SDP_NODE_INTERFACE));
  EXPECT_EQ(node.Interface.Version, 0x100);
  EXPECT_EQ(parse.Interface.Size, sizeof(BTHDDI_SDP_PARSE_INTERFACE));
  EXPECT_EQ(parse.Interface.Version, 0x100);
  // Every routine slot is set; only the reserved ones are empty.
  auto slots = [](const auto& iface, size_t routines) {
    // The routine pointers follow the common INTERFACE header, so the rest of the structure is
    // read as an array of pointers.
    auto first = reinterpret_cast<const PVOID*>(reinterpret_cast<const UCHAR*>(&iface) + sizeof(INTERFACE));
    size_t set = 0;
    // Adds one for each non-null slot, so a routine left unset lowers the sum and fails the
    // comparison with the expected total.
    for (size_t i = 0; i < (sizeof iface - sizeof(INTERFACE)) / sizeof(PVOID); ++i) set += first[i] != nullptr;
    EXPECT_EQ(set, routines);
  };
  slots(node, 23);
  slots(parse, 12);
  EXPECT_NE(node.Interface.InterfaceReference, nullptr);
  EXPECT_NE(parse.Interface.InterfaceDereference, nullptr);
}

}  // namespace
}  // namespace sdp_test
