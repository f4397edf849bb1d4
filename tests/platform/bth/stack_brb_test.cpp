// The stack's handling of BRBs as such: the length check, the profile driver interface, the
// submission log, holds and faults.
#include "stack_client.h"

namespace bth_test {
namespace {

class StackBrbTest : public StackTest {};

TEST_F(StackBrbTest, ProfileInterfaceAllocatesWithTheCallersTagAndInitialises) {
  PBRB brb = client->profile.BthAllocateBrb(BRB_L2CA_PING, kTag);
  ASSERT_NE(brb, nullptr);
  EXPECT_EQ(brb->BrbHeader.Type, BRB_L2CA_PING);
  EXPECT_EQ(brb->BrbHeader.Length, sizeof(_BRB_L2CA_PING));
  EXPECT_EQ(brb->BrbHeader.Version, BRB_HEADER_VERSION);
  auto blocks = machine().kernel().poolBlocks();
  // The pool's block list is searched for the BRB's own address, which shows that the caller's tag
  // is on the allocation itself.
  EXPECT_TRUE(std::any_of(blocks.begin(), blocks.end(), [&](auto& b) { return b.address == brb && b.tag == kTag; }));
  // Reuse turns the same memory into a BRB of another type, and Length must follow the new type,
  // because the stack refuses a BRB whose Length does not match.
  client->profile.BthReuseBrb(brb, BRB_SCO_GET_CHANNEL_INFO);
  EXPECT_EQ(brb->BrbHeader.Length, sizeof(_BRB_SCO_GET_CHANNEL_INFO));
  client->profile.BthFreeBrb(brb);

  machine().faults().arm("BthAllocateBrb");
  EXPECT_EQ(client->profile.BthAllocateBrb(BRB_L2CA_PING, kTag), nullptr);
}

TEST_F(StackBrbTest, InterfaceQueriesCheckTypeSizeAndVersion) {
  auto lower = stack().localServiceDevice();
  BTHDDI_SDP_NODE_INTERFACE node{};
  BTHDDI_SDP_PARSE_INTERFACE parse{};
  BTH_PROFILE_DRIVER_INTERFACE profile{};
  EXPECT_EQ(lower->queryInterface(GUID_BTHDDI_SDP_NODE_INTERFACE, sizeof node, 0x100, &node.Interface, nullptr), STATUS_SUCCESS);
  EXPECT_NE(node.SdpCreateNodeTree, nullptr);
  EXPECT_EQ(lower->queryInterface(GUID_BTHDDI_SDP_PARSE_INTERFACE, sizeof parse, 0x100, &parse.Interface, nullptr), STATUS_SUCCESS);
  EXPECT_NE(parse.SdpGetNextElement, nullptr);
  // The refusals tell the cases apart: a size of 40 instead of sizeof profile is an invalid
  // parameter, while version 0x300 or an unknown GUID is not supported.
  EXPECT_EQ(lower->queryInterface(GUID_BTHDDI_PROFILE_DRIVER_INTERFACE, 40, 0x200, &profile.Interface, nullptr),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(lower->queryInterface(GUID_BTHDDI_PROFILE_DRIVER_INTERFACE, sizeof profile, 0x300, &profile.Interface, nullptr),
            STATUS_NOT_SUPPORTED);
  EXPECT_EQ(lower->queryInterface(GUID{1, 2, 3, {}}, sizeof profile, 0x200, &profile.Interface, nullptr), STATUS_NOT_SUPPORTED);
}

// Every type of the table is refused when its length is one short, without being processed.
class StackLengthCheck : public StackTest, public testing::WithParamInterface<BRB_TYPE> {};

// Both a byte too few and 8 bytes too many are refused, so Length has to match the type exactly.
// The status must appear in the header as well as in the request.
TEST_P(StackLengthCheck, WrongLengthIsRefused) {
  BRB brb;
  init(brb, GetParam());
  ULONG length = brb.BrbHeader.Length;
  brb.BrbHeader.Length = length - 1;
  EXPECT_EQ(client->submit(&brb), STATUS_INVALID_BUFFER_SIZE);
  EXPECT_EQ(brb.BrbHeader.Status, STATUS_INVALID_BUFFER_SIZE);
  brb.BrbHeader.Length = length + 8;
  EXPECT_EQ(client->submit(&brb), STATUS_INVALID_BUFFER_SIZE);
  // Refused BRBs are logged too. The first record still holds length - 1 although the header has
  // since been set to length + 8, so the log keeps its own copy.
  auto records = stack().submissions(GetParam());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].length, length - 1);
  EXPECT_EQ(records[0].status, STATUS_INVALID_BUFFER_SIZE);
}

INSTANTIATE_TEST_SUITE_P(
    EveryType, StackLengthCheck,
    testing::Values(BRB_HCI_GET_LOCAL_BD_ADDR, BRB_L2CA_REGISTER_SERVER, BRB_L2CA_UNREGISTER_SERVER, BRB_L2CA_OPEN_CHANNEL,
                    BRB_L2CA_OPEN_CHANNEL_RESPONSE, BRB_L2CA_CLOSE_CHANNEL, BRB_L2CA_ACL_TRANSFER, BRB_L2CA_PING,
                    BRB_REGISTER_PSM, BRB_UNREGISTER_PSM, BRB_SCO_REGISTER_SERVER, BRB_SCO_UNREGISTER_SERVER,
                    BRB_SCO_OPEN_CHANNEL, BRB_SCO_OPEN_CHANNEL_RESPONSE, BRB_SCO_CLOSE_CHANNEL, BRB_SCO_TRANSFER,
                    BRB_SCO_GET_CHANNEL_INFO),
    [](const auto& info) { return std::string(bth::BrbTypeName(info.param)); });

TEST_F(StackBrbTest, UnknownTypeIsNotSupported) {
  BRB brb{};
  brb.BrbHeader.Type = 0x0106;
  // The full size of the union, so that the type and not a short length is the reason for the
  // refusal.
  brb.BrbHeader.Length = sizeof(BRB);
  EXPECT_EQ(client->submit(&brb), STATUS_NOT_SUPPORTED);
}

TEST_F(StackBrbTest, LocalAddressCompletesAtDispatchAndIsRecorded) {
  BRB brb;
  init(brb, BRB_HCI_GET_LOCAL_BD_ADDR);
  // The two readings bracket the submission, and the logged time must lie between them; the log
  // has to use the same steady clock.
  auto before = std::chrono::steady_clock::now();
  auto sent = client->send(&brb);
  EXPECT_EQ(sent->wait(), STATUS_SUCCESS);
  auto after = std::chrono::steady_clock::now();
  // Completion arrives at DISPATCH_LEVEL, so a driver's completion routine may not block or touch
  // paged memory.
  EXPECT_EQ(sent->irql(), DISPATCH_LEVEL);
  EXPECT_EQ(brb.BrbGetLocalBdAddress.BtAddress, kLocal);
  auto records = stack().submissions(BRB_HCI_GET_LOCAL_BD_ADDR);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].status, STATUS_SUCCESS);
  EXPECT_EQ(records[0].bytes.size(), sizeof(_BRB_GET_LOCAL_BD_ADDR));
  EXPECT_GE(records[0].submitted, before);
  EXPECT_LE(records[0].submitted, after);
}

TEST_F(StackBrbTest, FaultsFailAtSubmissionOrInCompletion) {
  // A brb: fault fails the request before it is processed, which is why the address is still 0
  // afterwards.
  machine().faults().arm("brb:BRB_HCI_GET_LOCAL_BD_ADDR", {.status = STATUS_DEVICE_NOT_READY});
  BRB brb;
  init(brb, BRB_HCI_GET_LOCAL_BD_ADDR);
  EXPECT_EQ(client->submit(&brb), STATUS_DEVICE_NOT_READY);
  EXPECT_EQ(brb.BrbGetLocalBdAddress.BtAddress, 0u);

  // A completion fault leaves the operation undone: the PSM is not registered.
  machine().faults().arm("brb-complete:BRB_REGISTER_PSM", {.status = STATUS_INSUFFICIENT_RESOURCES});
  USHORT psm = 0x1001;
  EXPECT_EQ(registerPsm(psm), STATUS_INSUFFICIENT_RESOURCES);
  // Unregistering is how the test sees that nothing was registered: STATUS_NOT_FOUND instead of
  // success.
  init(brb, BRB_UNREGISTER_PSM);
  brb.BrbPsm.Psm = 0x1001;
  EXPECT_EQ(client->submit(&brb), STATUS_NOT_FOUND);
}

TEST_F(StackBrbTest, HeldCompletionsWaitForTheirRelease) {
  stack().holdCompletions(BRB_REGISTER_PSM);
  BRB first, second;
  init(first, BRB_REGISTER_PSM);
  init(second, BRB_REGISTER_PSM);
  auto a = client->send(&first, "first");
  auto b = client->send(&second, "second");
  // Wait until both are held; without this, done() could be false just because the request had not
  // got that far.
  ASSERT_TRUE(stack().waitForHeld(BRB_REGISTER_PSM, 2));
  EXPECT_FALSE(a->done());
  a->irp->cancel();  // a held completion is no longer cancellable: the stack has done the work
  EXPECT_FALSE(a->done());
  stack().releaseCompletions(BRB_REGISTER_PSM);
  // Both BRBs are locals of this test, so both requests must have ended before it returns.
  EXPECT_EQ(a->wait(), STATUS_SUCCESS);
  EXPECT_EQ(b->wait(), STATUS_SUCCESS);
  EXPECT_EQ(timeline.events(), (std::vector<std::string>{"first STATUS_SUCCESS", "second STATUS_SUCCESS"}));
  EXPECT_EQ(stack().pending(), 0u);
}

}  // namespace
}  // namespace bth_test
