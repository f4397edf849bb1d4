// Shared pieces of the SDP library tests: a booted machine, the two interfaces as a driver gets
// them, and byte helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "bth/sdp.h"
#include "hex_bytes.h"
#include "machine_test.h"
#include "nt/host.h"
#include "sdp_library.h"

namespace sdp_test {

using Bytes = std::vector<UCHAR>;

using testsupport::Hex;

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// A heap block of exactly the stream's size, so that AddressSanitizer catches any read past it.
class ExactStream {
 public:
  explicit ExactStream(const Bytes& bytes) : size_((ULONG)bytes.size()), data_(new UCHAR[bytes.size()]) {
    std::copy(bytes.begin(), bytes.end(), data_.get());
  }
  PUCHAR data() const { return data_.get(); }
  ULONG size() const { return size_; }

 private:
  ULONG size_;
  std::unique_ptr<UCHAR[]> data_;
};

struct TreeFree {
  void operator()(PSDP_TREE_ROOT_NODE tree) const { bth::sdp::SdpFreeTree(tree); }
};
using Tree = std::unique_ptr<SDP_TREE_ROOT_NODE, TreeFree>;

inline constexpr ULONG kTag = POOL_TAG('w', 'h', 'a', 't');

// {BB554E1C-E5B9-4A00-AE89-6B4EF3174B88}
inline constexpr GUID kServiceClass = {0xBB554E1C, 0xE5B9, 0x4A00, {0xAE, 0x89, 0x6B, 0x4E, 0xF3, 0x17, 0x4B, 0x88}};

// The machine's teardown fails the test on any verifier finding and on any pool left allocated.
class SdpTest : public testsupport::MachineTest {
 protected:
  SdpTest() {
    SdpFillNodeInterface(&node);
    SdpFillParseInterface(&parse);
  }

  // Tree to bytes through the parse interface; the stream is freed as a driver frees it.
  Bytes Encode(PSDP_TREE_ROOT_NODE tree, NTSTATUS expected = STATUS_SUCCESS) {
    PUCHAR stream = nullptr;
    ULONG size = 0;
    EXPECT_EQ(parse.SdpConvertTreeToStream(tree, &stream, &size, kTag), expected);
    if (!stream) return {};
    Bytes bytes(stream, stream + size);
    ExFreePoolWithTag(stream, 0);
    return bytes;
  }

  Tree Decode(const Bytes& bytes, NTSTATUS* status = nullptr) {
    ExactStream stream(bytes);
    PSDP_TREE_ROOT_NODE tree = nullptr;
    NTSTATUS s = parse.SdpConvertStreamToTree(stream.data(), stream.size(), &tree, kTag);
    if (status) {
      *status = s;
    } else {
      EXPECT_EQ(s, STATUS_SUCCESS);
    }
    if (!NT_SUCCESS(s)) {
      EXPECT_EQ(tree, nullptr);
    }
    return Tree(tree);
  }

  PSDP_NODE Sequence(std::initializer_list<PSDP_NODE> children) {
    PSDP_NODE seq = node.SdpCreateNodeSequence(kTag);
    for (PSDP_NODE child : children) EXPECT_EQ(node.SdpAppendNodeToContainerNode(seq, child), STATUS_SUCCESS);
    return seq;
  }

  void Add(PSDP_TREE_ROOT_NODE tree, USHORT id, PSDP_NODE value) {
    ASSERT_EQ(node.SdpAddAttributeToTree(tree, id, value, kTag), STATUS_SUCCESS);
  }

  BTHDDI_SDP_NODE_INTERFACE node{};
  BTHDDI_SDP_PARSE_INTERFACE parse{};
};

// Children of a container node, in order.
inline std::vector<PSDP_NODE> Children(PSDP_NODE container) {
  std::vector<PSDP_NODE> children;
  for (PLIST_ENTRY e = container->u.sequence.Flink; e != &container->u.sequence; e = e->Flink)
    children.push_back(CONTAINING_RECORD(e, SDP_NODE, hdr.Link));
  return children;
}

// The record a profile driver publishes for its service on PSM 0x1001, written by hand from the
// data-element rules: ServiceClassIDList, ProtocolDescriptorList (L2CAP with the PSM, then SDP),
// LanguageBaseAttributeIDList, ServiceName and ServiceDescription.
inline Bytes PublishedRecord() {
  return Hex(
      "35 4E"
      "09 0001 35 11 1C BB554E1C E5B9 4A00 AE89 6B4EF3174B88"
      "09 0004 35 0D 35 06 19 0100 09 1001 35 03 19 0001"
      "09 0006 35 09 09 656E 09 006A 09 0100"
      "09 0100 25 07 4F7276617365 6C"
      "09 0101 25 07 4F7276617365 6C");
}

}  // namespace sdp_test
