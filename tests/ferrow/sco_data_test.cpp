// Voice over an SCO link through the application interface: writes, the readers' data records,
// and the failures that close a link.
#include "sco_fixture.h"

namespace ferrowtest {
namespace {

using ScoData = ScoTest;

// Covers both directions on one link: five packets from the headset, read back as data records,
// then one write that must reach the headset byte for byte.
TEST_F(ScoData, VoiceGoesBothWaysInOrderWithTheLinksKey) {
  air::ScoId id;
  auto key = acceptSco(id).Key;
  // All five are sent before the first is read, each filled with its own number, so a lost,
  // repeated or swapped packet shows in the comparison below.
  for (uint8_t n = 0; n < 5; ++n) headset->sendSco(id, air::Bytes(60, n));
  for (uint8_t n = 0; n < 5; ++n) {
    Item item = next();
    ASSERT_EQ(item.type, UPSTREAM_SCO_DATA);
    EXPECT_EQ(As<SCO_LINK_KEY>(item.body).HciConnectionHandle, key.HciConnectionHandle);
    // The whole key heads each data record, and the voice bytes start right after it, at
    // sizeof(SCO_LINK_KEY).
    EXPECT_EQ(std::memcmp(item.body.data(), &key, sizeof key), 0);
    EXPECT_EQ(item.data(sizeof(SCO_LINK_KEY)), std::vector<uint8_t>(60, n));
  }
  std::vector<uint8_t> voice(60);
  // Gives every byte its own value, from 0 to 59 * 3 = 177, which still fits a byte, so shifted or
  // exchanged bytes are noticed.
  for (size_t i = 0; i < voice.size(); ++i) voice[i] = uint8_t(i * 3);
  auto w = writeSco(key, voice);
  EXPECT_EQ(w.status, STATUS_SUCCESS);
  EXPECT_EQ(w.information, 60u);
  // The write can complete before the headset has taken the data, hence the wait before looking.
  ASSERT_TRUE(headset->waitForScoReceived(id, 1));
  EXPECT_EQ(headset->scoReceived(id)[0], voice);
  // The readers resubmit meanwhile: the write is the one outgoing transfer.
  size_t outgoing = 0;
  for (const auto& record : machine().bluetooth().submissions(BRB_SCO_TRANSFER)) {
    auto sent = record.as<_BRB_SCO_TRANSFER>();
    if (sent.TransferFlags != SCO_TRANSFER_DIRECTION_OUT) continue;
    ++outgoing;
    EXPECT_EQ(sent.BtAddress, kHeadset);
    EXPECT_EQ(sent.BufferSize, 60u);
  }
  EXPECT_EQ(outgoing, 1u);
}

// bufLength against the record: exactly what follows goes out, extra bytes are ignored, none is
// a transfer of 0 bytes.
struct WriteLength {
  const char* name;
  size_t data;
  // Bytes appended after the data and not counted in bufLength. In ExtraIgnored the record has 35
  // bytes after its header, bufLength says 30, and 30 go out.
  size_t extra;
};

class ScoWriteLength : public ScoTest, public testing::WithParamInterface<WriteLength> {};

TEST_P(ScoWriteLength, SendsExactlyBufLength) {
  auto key = openSco().Key;
  auto input = ScoWriteRecord(key, std::vector<uint8_t>(GetParam().data, 7), GetParam().extra);
  auto r = call(IOCTL_SCO_WRITE_CHANNEL, input, 0);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  // Counts the voice bytes alone; the header in front of them is left out.
  EXPECT_EQ(r.information, GetParam().data);
  size_t outgoing = 0;
  for (const auto& record : machine().bluetooth().submissions(BRB_SCO_TRANSFER)) {
    auto sent = record.as<_BRB_SCO_TRANSFER>();
    // The readers use the same BRB for incoming voice, so the direction flag has to sort them out.
    if (sent.TransferFlags != SCO_TRANSFER_DIRECTION_OUT) continue;
    ++outgoing;
    EXPECT_EQ(sent.BufferSize, GetParam().data);
  }
  EXPECT_EQ(outgoing, 1u);
}

INSTANTIATE_TEST_SUITE_P(Lengths, ScoWriteLength,
                         testing::Values(WriteLength{"Exact", 30, 0}, WriteLength{"ExtraIgnored", 30, 5},
                                         WriteLength{"Empty", 0, 0}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ScoData, WritesOverlapAndACancelledOneReportsNothingSent) {
  auto key = openSco().Key;
  // Both readers are already at the stack when openSco returns, so the three submissions held from
  // here on are the writes.
  machine().bluetooth().holdSubmissions(BRB_SCO_TRANSFER);
  auto first = writeScoAsync(key, std::vector<uint8_t>(30, 1));
  auto second = writeScoAsync(key, std::vector<uint8_t>(20, 2));
  auto third = writeScoAsync(key, std::vector<uint8_t>(10, 3));
  ASSERT_TRUE(machine().bluetooth().waitForHeldSubmissions(BRB_SCO_TRANSFER, 3));
  third->cancel();
  // The cancelled write must complete while the other two are still held: it depends neither on
  // the stack's release nor on the writes ahead of it.
  auto cancelled = third->wait();
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->status, STATUS_CANCELLED);
  EXPECT_EQ(cancelled->information, 0u);
  machine().bluetooth().releaseSubmissions(BRB_SCO_TRANSFER);
  // The lengths differ, so each result shows that its own write was completed and not its
  // neighbour's.
  EXPECT_EQ(first->wait()->information, 30u);
  EXPECT_EQ(second->wait()->information, 20u);
  // A cancelled write is not treated as a failure worth logging.
  EXPECT_FALSE(logged("ScoWriteCompletionF ----Unsuccessful XXXXXXXXX"));
}

TEST_F(ScoData, AWriteToALinkBeingClosedIsRefused) {
  air::ScoId id;
  auto key = acceptSco(id).Key;
  // Keeps the link in its closing state, where it still exists but must take no more data.
  machine().bluetooth().holdSubmissions(BRB_SCO_CLOSE_CHANNEL);
  EXPECT_EQ(disconnectSco(key).status, STATUS_SUCCESS);
  ASSERT_TRUE(machine().bluetooth().waitForHeldSubmissions(BRB_SCO_CLOSE_CHANNEL, 1));
  // Taken before the write, since the readers have already submitted transfers of their own;
  // equality afterwards means the write did not reach the stack.
  size_t transfers = brbs(BRB_SCO_TRANSFER);
  auto r = writeSco(key, {1, 2, 3});
  EXPECT_FALSE(NT_SUCCESS(r.status));
  EXPECT_EQ(r.information, 0u);
  EXPECT_EQ(brbs(BRB_SCO_TRANSFER), transfers);
  machine().bluetooth().releaseSubmissions(BRB_SCO_CLOSE_CHANNEL);
  EXPECT_EQ(nextScoState().State, ULONG(ConnectionStateDisconnected));
}

TEST_F(ScoData, AReadTheStackFailsClosesTheLink) {
  air::ScoId id;
  auto key = acceptSco(id).Key;
  // The next reader sent is refused. Its failure is handled in its turn, after the transfer the
  // other reader has at the stack: the second packet goes up, then the link closes.
  machine().faults().arm("brb:BRB_SCO_TRANSFER", {.count = 1, .status = STATUS_UNSUCCESSFUL});
  // This packet completes one reader, whose resubmission then meets the fault. The other reader is
  // still at the stack and takes {7, 8}, so both packets arrive before the close.
  headset->sendSco(id, {4, 5, 6});
  Item first = next();
  ASSERT_EQ(first.type, UPSTREAM_SCO_DATA);
  EXPECT_EQ(first.data(sizeof(SCO_LINK_KEY)), (std::vector<uint8_t>{4, 5, 6}));
  headset->sendSco(id, {7, 8});
  Item second = next();
  ASSERT_EQ(second.type, UPSTREAM_SCO_DATA);
  EXPECT_EQ(second.data(sizeof(SCO_LINK_KEY)), (std::vector<uint8_t>{7, 8}));
  auto closed = nextScoState();
  EXPECT_EQ(closed.State, ULONG(ConnectionStateDisconnected));
  EXPECT_EQ(closed.Key.ChannelHandle, key.ChannelHandle);
  // The same text must stay out of the log on an ordinary close.
  EXPECT_TRUE(logged("Unsuccessful XXXXXXXXXXXXXXXXXXX"));
  EXPECT_TRUE(headset->waitForScoState(id, air::ChannelState::Closed));
}

}  // namespace
}  // namespace ferrowtest
