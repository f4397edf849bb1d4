// L2CAP at the stack: registration, channels both ways, transfers, echo and the remote side.
#include <algorithm>
#include <thread>

#include "stack_client.h"

namespace bth_test {
namespace {

using air::ChannelState;
using air::Listen;

class StackL2capTest : public StackTest {};

// A PSM of 0 asks the stack to choose, and registerPsm writes the choice back into its argument.
// The choice moves from 0x1001 to 0x1003 and skips 0x1002, because a valid PSM has an odd low byte
// and an even high byte.
TEST_F(StackL2capTest, PsmRegistrationChoosesDynamicPsmsAndCountsRegistrations) {
  USHORT psm = 0;
  EXPECT_EQ(registerPsm(psm), STATUS_SUCCESS);
  EXPECT_EQ(psm, 0x1001);
  psm = 0;
  EXPECT_EQ(registerPsm(psm), STATUS_SUCCESS);
  EXPECT_EQ(psm, 0x1003);  // the next free one
  psm = 0x1003;
  EXPECT_EQ(registerPsm(psm), STATUS_SUCCESS);  // twice: two registrations
  // Breaks both rules for a PSM: the low byte 0x02 is even and the high byte 0x01 is odd.
  USHORT invalid = 0x0102;
  EXPECT_EQ(registerPsm(invalid), STATUS_INVALID_PARAMETER);

  BRB brb;
  // 0x1003 was registered twice, first by the stack's choice and then by number, so two removals
  // succeed and the third finds nothing.
  for (NTSTATUS expected : {STATUS_SUCCESS, STATUS_SUCCESS, STATUS_NOT_FOUND}) {
    init(brb, BRB_UNREGISTER_PSM);
    brb.BrbPsm.Psm = 0x1003;
    EXPECT_EQ(client->submit(&brb), expected);
  }
}

// Follows one incoming channel through its life: the peer connects, the server gets an indication,
// the driver answers with a response BRB and later closes. Both a PSM and a server are registered
// first, since the PSM decides whether the connect is let through and the server receives the
// indication.
TEST_F(StackL2capTest, RemoteConnectReachesTheServerOfARegisteredPsmOnly) {
  USHORT psm = 0x1001;
  ASSERT_EQ(registerPsm(psm), STATUS_SUCCESS);
  PVOID server = registerServer();
  EXPECT_NE(server, nullptr);

  auto refused = peer->connect(0x1005);  // not registered
  EXPECT_TRUE(peer->waitForState(refused, ChannelState::Refused));

  auto id = peer->connect(0x1001);
  ASSERT_TRUE(indications.waitFor(1));
  auto e = indications.last();
  EXPECT_EQ(e.code, IndicationRemoteConnect);
  EXPECT_EQ(e.irql, DISPATCH_LEVEL);
  EXPECT_EQ(e.l2cap.BtAddress, kPeer);
  EXPECT_EQ(e.l2cap.Parameters.Connect.Request.PSM, 0x1001);
  EXPECT_NE(e.l2cap.ConnectionHandle, nullptr);
  EXPECT_EQ(indications.all().size(), 1u);

  BRB brb;
  init(brb, BRB_L2CA_OPEN_CHANNEL_RESPONSE);
  brb.BrbL2caOpenChannel.BtAddress = kPeer;
  // The handle from the indication names the waiting request, and later the open channel: the same
  // value is passed to close.
  brb.BrbL2caOpenChannel.ChannelHandle = e.l2cap.ConnectionHandle;
  brb.BrbL2caOpenChannel.Response = CONNECT_RSP_RESULT_SUCCESS;
  brb.BrbL2caOpenChannel.ConfigIn.Flags = CFG_MTU;
  // Min, preferred and max. The preferred 1024 is what the peer is told and what InResults
  // reports.
  brb.BrbL2caOpenChannel.ConfigIn.Mtu = {48, 1024, 2048};
  EXPECT_EQ(client->submit(&brb), STATUS_SUCCESS);
  EXPECT_TRUE(peer->waitForState(id, ChannelState::Open));
  EXPECT_EQ(peer->localConfig(id).mtu, 1024);
  EXPECT_EQ(brb.BrbL2caOpenChannel.InResults.Params.Mtu, 1024);
  EXPECT_EQ(brb.BrbL2caOpenChannel.OutResults.Params.Mtu, 672);  // the peer's default
  EXPECT_EQ(close(e.l2cap.ConnectionHandle), STATUS_SUCCESS);
  EXPECT_TRUE(peer->waitForState(id, ChannelState::Closed));
  unregisterServer(server);
}

struct ResponseCase {
  USHORT response;
  NTSTATUS status;
  ChannelState peerSees;
};
class StackOpenResponse : public StackTest, public testing::WithParamInterface<ResponseCase> {};

// Answers the same request twice. The first answer is the parameter; the second is a success
// response, whose status shows whether the request was still there.
TEST_P(StackOpenResponse, AnswersThePeer) {
  USHORT psm = 0x1001;
  ASSERT_EQ(registerPsm(psm), STATUS_SUCCESS);
  PVOID server = registerServer();
  auto id = peer->connect(0x1001);
  ASSERT_TRUE(indications.waitFor(1));
  PVOID handle = indications.last().l2cap.ConnectionHandle;
  BRB brb;
  init(brb, BRB_L2CA_OPEN_CHANNEL_RESPONSE);
  brb.BrbL2caOpenChannel.BtAddress = kPeer;
  brb.BrbL2caOpenChannel.ChannelHandle = handle;
  brb.BrbL2caOpenChannel.Response = GetParam().response;
  EXPECT_EQ(client->submit(&brb), GetParam().status);
  EXPECT_TRUE(peer->waitForState(id, GetParam().peerSees));
  // A pending answer keeps the request open: a later response still answers it. Anything else
  // has ended it.
  brb.BrbL2caOpenChannel.Response = CONNECT_RSP_RESULT_SUCCESS;
  // Two answers leave the request waiting: pending, and one the stack refuses as invalid. After
  // the others the handle is gone, so the second answer gets STATUS_INVALID_HANDLE and there is no
  // channel to close.
  bool stillOpen = GetParam().response == CONNECT_RSP_RESULT_PENDING || GetParam().status == STATUS_INVALID_PARAMETER;
  EXPECT_EQ(client->submit(&brb), stillOpen ? STATUS_SUCCESS : STATUS_INVALID_HANDLE);
  if (stillOpen) {
    EXPECT_TRUE(peer->waitForState(id, ChannelState::Open));
    EXPECT_EQ(close(handle), STATUS_SUCCESS);
  }
  unregisterServer(server);
}

// The last case is a BRB whose PSM field was filled in: Psm and Response share storage, so 0x1001
// is read as a response code. The stack refuses it as an invalid parameter, and the peer stays in
// Connecting.
INSTANTIATE_TEST_SUITE_P(
    Results, StackOpenResponse,
    testing::Values(ResponseCase{CONNECT_RSP_RESULT_PENDING, STATUS_RETRY, ChannelState::Pending},
                    ResponseCase{CONNECT_RSP_RESULT_NO_RESOURCES, STATUS_CONNECTION_REFUSED, ChannelState::Refused},
                    ResponseCase{CONNECT_RSP_RESULT_SECURITY_BLOCK, STATUS_CONNECTION_REFUSED, ChannelState::Refused},
                    ResponseCase{0x1001, STATUS_INVALID_PARAMETER, ChannelState::Connecting}));

struct OpenCase {
  const char* name;
  std::function<void(air::Device&)> script;
  NTSTATUS status;
};
class StackOpen : public StackTest, public testing::WithParamInterface<OpenCase> {};

TEST_P(StackOpen, EndsAsThePeerAnswers) {
  // Keeps the NeverAnswers case short: its open ends when this time runs out.
  stack().setAnswerTimeout(std::chrono::milliseconds(200));
  GetParam().script(*peer);
  BRB brb;
  NTSTATUS status;
  PVOID channel = open(0x1001, brb, &status);
  EXPECT_EQ(status, GetParam().status);
  if (channel) {
    EXPECT_EQ(close(channel), STATUS_SUCCESS);
  }
  // Holds for the failed opens too: a refused or timed-out open leaves no channel in the stack.
  EXPECT_EQ(stack().channels(), 0u);
}

// A peer that refuses and one that has no listener give the same status, while silence and absence
// have their own. OutOfRange does listen, so its failure comes from the range.
INSTANTIATE_TEST_SUITE_P(
    Peers, StackOpen,
    testing::Values(OpenCase{"Accepts", [](air::Device& d) { d.listen(0x1001, Listen::Accept); }, STATUS_SUCCESS},
                    OpenCase{"Refuses", [](air::Device& d) { d.listen(0x1001, Listen::Refuse); }, STATUS_CONNECTION_REFUSED},
                    OpenCase{"DoesNotListen", [](air::Device&) {}, STATUS_CONNECTION_REFUSED},
                    OpenCase{"NeverAnswers", [](air::Device& d) { d.listen(0x1001, Listen::Pending); }, STATUS_IO_TIMEOUT},
                    OpenCase{"OutOfRange", [](air::Device& d) { d.listen(0x1001); d.goOutOfRange(); },
                             STATUS_DEVICE_NOT_CONNECTED}),
    [](const auto& info) { return std::string(info.param.name); });

// The two directions are settled separately. OutResults is what the driver may send, limited by
// the peer; InResults describes what the peer may send, with the default MTU here because ConfigIn
// was left unset.
TEST_F(StackL2capTest, NegotiatedConfigurationAndMtuEnforcement) {
  peer->listen(0x1001);
  peer->setL2capConfig({.mtu = 100, .flushTimeout = 200});
  BRB brb;
  init(brb, BRB_L2CA_OPEN_CHANNEL);
  brb.BrbL2caOpenChannel.BtAddress = kPeer;
  brb.BrbL2caOpenChannel.Psm = 0x1001;
  brb.BrbL2caOpenChannel.ConfigOut.Flags = CFG_MTU | CFG_FLUSH;
  brb.BrbL2caOpenChannel.ConfigOut.Mtu = {200, 400, 800};  // the peer takes only 100
  brb.BrbL2caOpenChannel.ConfigOut.FlushTO = {0, 50, 0xFFFF};
  EXPECT_EQ(client->submit(&brb), STATUS_REQUEST_NOT_ACCEPTED);

  // The peer's 100 lies below the first minimum of 200, so that open failed. With the minimum
  // lowered to 48, 100 falls within 48 to 800 and is used, although 400 was preferred.
  brb.BrbL2caOpenChannel.ConfigOut.Mtu = {48, 400, 800};
  PVOID channel = nullptr;
  {
    auto sent = client->send(&brb);
    ASSERT_EQ(sent->wait(), STATUS_SUCCESS);
    channel = brb.BrbL2caOpenChannel.ChannelHandle;
  }
  const auto& out = brb.BrbL2caOpenChannel.OutResults.Params;
  const auto& in = brb.BrbL2caOpenChannel.InResults.Params;
  EXPECT_EQ(out.Mtu, 100);
  EXPECT_EQ(out.FlushTO, 50);
  EXPECT_EQ(in.Mtu, L2CAP_DEFAULT_MTU);
  EXPECT_EQ(in.FlushTO, 200);

  auto id = peer->waitForChannel(0x1001);
  ASSERT_TRUE(id);
  // One byte more than the outgoing MTU of 100. The first packet the peer receives is the one of
  // 100 bytes, so the refused write sent nothing.
  std::vector<UCHAR> data(101, 0x5A);
  BRB write;
  transfer(write, channel, ACL_TRANSFER_DIRECTION_OUT, data.data(), 101);
  EXPECT_EQ(client->submit(&write), STATUS_INVALID_PARAMETER);
  transfer(write, channel, ACL_TRANSFER_DIRECTION_OUT, data.data(), 100);
  EXPECT_EQ(client->submit(&write), STATUS_SUCCESS);
  EXPECT_EQ(write.BrbL2caAclTransfer.BufferSize, 100u);
  ASSERT_TRUE(peer->waitForReceived(*id, 1));
  EXPECT_EQ(peer->received(*id)[0], Bytes(100, 0x5A));
  EXPECT_EQ(close(channel), STATUS_SUCCESS);
}

// A packet keeps its boundary: one longer than the buffer ends its first transfers with
// STATUS_BUFFER_OVERFLOW and what is still to come, the last piece with success.
TEST_F(StackL2capTest, APacketLongerThanTheBufferEndsEachPieceButTheLastWithOverflow) {
  peer->listen(0x1001);
  peer->setDataMode(air::DataMode::Echo);
  BRB brb;
  PVOID channel = open(0x1001, brb);
  auto id = *peer->waitForChannel(0x1001);
  Bytes data(10);
  for (int i = 0; i < 10; ++i) data[i] = (UCHAR)i;
  peer->send(id, data);
  peer->send(id, {'n'});
  UCHAR buffer[4];
  struct Piece {
    NTSTATUS status;
    ULONG size;
    ULONG remaining;
    Bytes bytes;
  };
  // The 10-byte packet goes through the 4-byte buffer as 4, 4 and 2 bytes, with 6, 2 and 0
  // remaining. The third read has room for two more bytes but does not take the n, since a read
  // stays within one packet.
  for (const Piece& piece : {Piece{STATUS_BUFFER_OVERFLOW, 4, 6, {0, 1, 2, 3}}, Piece{STATUS_BUFFER_OVERFLOW, 4, 2, {4, 5, 6, 7}},
                             Piece{STATUS_SUCCESS, 2, 0, {8, 9}}, Piece{STATUS_SUCCESS, 1, 0, {'n'}}}) {
    BRB read;
    transfer(read, channel, ACL_TRANSFER_DIRECTION_IN | ACL_SHORT_TRANSFER_OK, buffer, sizeof buffer);
    EXPECT_EQ(client->submit(&read), piece.status);
    EXPECT_EQ(read.BrbL2caAclTransfer.BufferSize, piece.size);
    EXPECT_EQ(read.BrbL2caAclTransfer.RemainingBufferSize, piece.remaining);
    EXPECT_EQ(Bytes(buffer, buffer + read.BrbL2caAclTransfer.BufferSize), piece.bytes);
  }

  // An echo device sends back what it gets.
  UCHAR hello[] = {'h', 'i'};
  BRB write, read;
  transfer(write, channel, ACL_TRANSFER_DIRECTION_OUT, hello, 2);
  EXPECT_EQ(client->submit(&write), STATUS_SUCCESS);
  transfer(read, channel, ACL_TRANSFER_DIRECTION_IN | ACL_SHORT_TRANSFER_OK, buffer, sizeof buffer);
  EXPECT_EQ(client->submit(&read), STATUS_SUCCESS);
  EXPECT_EQ(Bytes(buffer, buffer + read.BrbL2caAclTransfer.BufferSize), Bytes({'h', 'i'}));
  EXPECT_EQ(close(channel), STATUS_SUCCESS);
}

// Without ACL_SHORT_TRANSFER_OK a shorter packet fails the transfer and waits for the next one; a
// packet that fills the buffer exactly is taken either way.
TEST_F(StackL2capTest, AShortPacketFailsATransferThatDoesNotAcceptOne) {
  peer->listen(0x1001);
  BRB brb;
  PVOID channel = open(0x1001, brb);
  auto id = *peer->waitForChannel(0x1001);
  peer->send(id, {1, 2, 3});
  peer->send(id, {4, 5, 6, 7});
  UCHAR buffer[4] = {};
  BRB read;
  // Three bytes for a buffer of four, without the short flag: the read fails, moves nothing and
  // reports the 3 bytes that wait. The packet stays at the head of the queue, so the next read
  // gets it before {4, 5, 6, 7}.
  transfer(read, channel, ACL_TRANSFER_DIRECTION_IN, buffer, sizeof buffer);
  EXPECT_EQ(client->submit(&read), STATUS_INVALID_BUFFER_SIZE);
  EXPECT_EQ(read.BrbL2caAclTransfer.BufferSize, 0u);
  EXPECT_EQ(read.BrbL2caAclTransfer.RemainingBufferSize, 3u);
  transfer(read, channel, ACL_TRANSFER_DIRECTION_IN | ACL_SHORT_TRANSFER_OK, buffer, sizeof buffer);
  EXPECT_EQ(client->submit(&read), STATUS_SUCCESS);
  EXPECT_EQ(Bytes(buffer, buffer + read.BrbL2caAclTransfer.BufferSize), (Bytes{1, 2, 3}));
  transfer(read, channel, ACL_TRANSFER_DIRECTION_IN, buffer, sizeof buffer);
  EXPECT_EQ(client->submit(&read), STATUS_SUCCESS);
  EXPECT_EQ(Bytes(buffer, buffer + read.BrbL2caAclTransfer.BufferSize), (Bytes{4, 5, 6, 7}));
  EXPECT_EQ(close(channel), STATUS_SUCCESS);
}

// A packet that arrives while a read waits is read where it arrived; what that read does not
// take, a piece past its buffer or a packet it refuses as short, waits for the next read.
TEST_F(StackL2capTest, WhatAWaitingReadLeavesOfAnArrivingPacketGoesToTheNextRead) {
  peer->listen(0x1001);
  BRB brb;
  PVOID channel = open(0x1001, brb);
  auto id = *peer->waitForChannel(0x1001);
  struct Case {
    ULONG flags;
    Bytes packet;
    NTSTATUS status;
    ULONG size;
    ULONG remaining;
    Bytes rest;
  };
  // Counts the transfers submitted in this test, two per case, because waitForSubmissions compares
  // with the total: it waits for 1 in the first case and 3 in the second.
  size_t submitted = 0;
  for (const Case& c : {Case{ACL_SHORT_TRANSFER_OK, {0, 1, 2, 3, 4, 5}, STATUS_BUFFER_OVERFLOW, 4, 2, {4, 5}},
                        Case{0, {1, 2, 3}, STATUS_INVALID_BUFFER_SIZE, 0, 3, {1, 2, 3}}}) {
    UCHAR buffer[4] = {};
    BRB read;
    transfer(read, channel, ACL_TRANSFER_DIRECTION_IN | c.flags, buffer, sizeof buffer);
    auto waiting = client->send(&read);
    // The read must be in the stack before the peer sends. Otherwise the packet could be queued
    // first, and the test would cover the path of a late read instead.
    ASSERT_TRUE(stack().waitForSubmissions(BRB_L2CA_ACL_TRANSFER, ++submitted));
    peer->send(id, c.packet);
    EXPECT_EQ(waiting->wait(), c.status);
    EXPECT_EQ(read.BrbL2caAclTransfer.BufferSize, c.size);
    EXPECT_EQ(read.BrbL2caAclTransfer.RemainingBufferSize, c.remaining);
    EXPECT_EQ(Bytes(buffer, buffer + c.size), Bytes(c.packet.begin(), c.packet.begin() + c.size));
    transfer(read, channel, ACL_TRANSFER_DIRECTION_IN | ACL_SHORT_TRANSFER_OK, buffer, sizeof buffer);
    EXPECT_EQ(client->submit(&read), STATUS_SUCCESS);
    ++submitted;
    EXPECT_EQ(Bytes(buffer, buffer + read.BrbL2caAclTransfer.BufferSize), c.rest);
  }
  EXPECT_EQ(close(channel), STATUS_SUCCESS);
}

TEST_F(StackL2capTest, InFlightIncomingTransferCanBeCancelled) {
  peer->listen(0x1001);
  BRB brb;
  PVOID channel = open(0x1001, brb);
  UCHAR buffer[16];
  BRB read;
  transfer(read, channel, ACL_TRANSFER_DIRECTION_IN | ACL_SHORT_TRANSFER_OK, buffer, sizeof buffer);
  auto sent = client->send(&read);
  // Makes sure that the cancel meets a read already waiting in the stack.
  ASSERT_TRUE(stack().waitForSubmissions(BRB_L2CA_ACL_TRANSFER, 1));
  EXPECT_FALSE(sent->done());
  sent->irp->cancel();
  EXPECT_EQ(sent->wait(), STATUS_CANCELLED);
  EXPECT_EQ(read.BrbHeader.Status, STATUS_CANCELLED);
  // Data that arrives afterwards waits for the next read.
  peer->send(*peer->waitForChannel(0x1001), {1, 2, 3});
  // The BRB and the buffer can be used again because the cancelled request has ended. All 3 bytes
  // arrive, so the cancelled read took none of them.
  transfer(read, channel, ACL_TRANSFER_DIRECTION_IN | ACL_SHORT_TRANSFER_OK, buffer, sizeof buffer);
  EXPECT_EQ(client->submit(&read), STATUS_SUCCESS);
  EXPECT_EQ(read.BrbL2caAclTransfer.BufferSize, 3u);
  EXPECT_EQ(close(channel), STATUS_SUCCESS);
  EXPECT_EQ(stack().pending(), 0u);
}

// Whatever order the two completions then run in, the packets went to the reads in the order
// both arrived.
TEST_F(StackL2capTest, PacketsGoToThePendingReadsInArrivalOrder) {
  peer->listen(0x1001);
  BRB brb;
  PVOID channel = open(0x1001, brb);
  auto id = *peer->waitForChannel(0x1001);
  for (int round = 0; round < 20; ++round) {
    UCHAR first[4] = {}, second[4] = {};
    BRB readFirst, readSecond;
    transfer(readFirst, channel, ACL_TRANSFER_DIRECTION_IN | ACL_SHORT_TRANSFER_OK, first, sizeof first);
    transfer(readSecond, channel, ACL_TRANSFER_DIRECTION_IN | ACL_SHORT_TRANSFER_OK, second, sizeof second);
    auto a = client->send(&readFirst);
    // Waiting between the two sends fixes the order of the reads. The log grows by two per round,
    // so round 3 waits for 7 and then 8, and its packets carry the bytes 6 and 7.
    ASSERT_TRUE(stack().waitForSubmissions(BRB_L2CA_ACL_TRANSFER, size_t(2 * round + 1)));
    auto b = client->send(&readSecond);
    ASSERT_TRUE(stack().waitForSubmissions(BRB_L2CA_ACL_TRANSFER, size_t(2 * round + 2)));
    peer->send(id, {UCHAR(2 * round)});
    peer->send(id, {UCHAR(2 * round + 1)});
    EXPECT_EQ(b->wait(), STATUS_SUCCESS);
    EXPECT_EQ(a->wait(), STATUS_SUCCESS);
    EXPECT_EQ(first[0], UCHAR(2 * round));
    EXPECT_EQ(second[0], UCHAR(2 * round + 1));
  }
  EXPECT_EQ(close(channel), STATUS_SUCCESS);
}

// Three writes wait in the stack in the order a, b, c. The middle one is cancelled while held, so
// it ends before the release and does not reach the peer; the release lets the other two go in
// their original order.
TEST_F(StackL2capTest, HeldOutgoingTransfersAreCancelledUnsentOrReleasedInOrder) {
  peer->listen(0x1001);
  BRB brb;
  PVOID channel = open(0x1001, brb);
  auto id = *peer->waitForChannel(0x1001);
  stack().holdSubmissions(BRB_L2CA_ACL_TRANSFER);
  UCHAR a[] = {'a'}, b[] = {'b'}, c[] = {'c'};
  BRB first, second, third;
  transfer(first, channel, ACL_TRANSFER_DIRECTION_OUT, a, 1);
  transfer(second, channel, ACL_TRANSFER_DIRECTION_OUT, b, 1);
  transfer(third, channel, ACL_TRANSFER_DIRECTION_OUT, c, 1);
  auto one = client->send(&first, "a");
  auto two = client->send(&second, "b");
  auto three = client->send(&third, "c");
  // All three must be held before the cancel, or b might still be on its way in and the count of 2
  // below would be uncertain.
  ASSERT_TRUE(stack().waitForHeldSubmissions(BRB_L2CA_ACL_TRANSFER, 3));
  two->irp->cancel();
  EXPECT_EQ(two->wait(), STATUS_CANCELLED);
  EXPECT_EQ(second.BrbHeader.Status, STATUS_CANCELLED);
  two->irp->cancel();  // a second cancel finds nothing to do: completed once (the verifier says so)
  EXPECT_EQ(stack().heldSubmissions(BRB_L2CA_ACL_TRANSFER), 2u);
  EXPECT_FALSE(one->done());
  stack().releaseSubmissions(BRB_L2CA_ACL_TRANSFER);
  EXPECT_EQ(one->wait(), STATUS_SUCCESS);
  EXPECT_EQ(three->wait(), STATUS_SUCCESS);
  ASSERT_TRUE(peer->waitForReceived(id, 2));
  // Sent in the order they arrived; their completions may then run on either processor.
  EXPECT_EQ(peer->received(id), (std::vector<Bytes>{{'a'}, {'c'}}));
  auto events = timeline.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], "b STATUS_CANCELLED");
  // The cancelled write has to come first. The other two may complete in either order, so they are
  // sorted before the comparison.
  std::sort(events.begin() + 1, events.end());
  EXPECT_EQ(events, (std::vector<std::string>{"b STATUS_CANCELLED", "a STATUS_SUCCESS", "c STATUS_SUCCESS"}));
  EXPECT_EQ(stack().heldSubmissions(BRB_L2CA_ACL_TRANSFER), 0u);
  EXPECT_EQ(close(channel), STATUS_SUCCESS);
  EXPECT_EQ(stack().pending(), 0u);
}

// A cancel racing the release: each transfer ends once, and is on the air exactly when it succeeded.
TEST_F(StackL2capTest, CancelRacingTheReleaseOfAHeldTransferCompletesItOnce) {
  peer->listen(0x1001);
  BRB brb;
  PVOID channel = open(0x1001, brb);
  auto id = *peer->waitForChannel(0x1001);
  constexpr int kRounds = 50;
  int sent = 0;
  for (int i = 0; i < kRounds; ++i) {
    // Hold again in each round, so that the new write waits in the stack until the two threads
    // race for it.
    stack().holdSubmissions(BRB_L2CA_ACL_TRANSFER);
    UCHAR byte = UCHAR(i);
    BRB write;
    transfer(write, channel, ACL_TRANSFER_DIRECTION_OUT, &byte, 1);
    auto request = client->send(&write);
    ASSERT_TRUE(stack().waitForHeldSubmissions(BRB_L2CA_ACL_TRANSFER, 1));
    std::thread canceller([&] { request->irp->cancel(); });
    stack().releaseSubmissions(BRB_L2CA_ACL_TRANSFER);
    // Join before the round ends: the thread uses request by reference, and the write's BRB and
    // byte are locals of the loop body. The wait below keeps these two alive until the stack is
    // done with them.
    canceller.join();
    NTSTATUS status = request->wait();
    ASSERT_TRUE(status == STATUS_SUCCESS || status == STATUS_CANCELLED) << NtStatusName(status);
    if (status == STATUS_SUCCESS) ++sent;
  }
  EXPECT_EQ(close(channel), STATUS_SUCCESS);
  EXPECT_TRUE(peer->waitForState(id, air::ChannelState::Closed));
  // A write sent but reported as cancelled would make the peer's count larger than sent; one
  // reported as successful but not sent would make it smaller.
  EXPECT_EQ(peer->received(id).size(), size_t(sent));
  EXPECT_EQ(stack().pending(), 0u);
}

TEST_F(StackL2capTest, RemoteDisconnectIsIndicatedBeforeThePendingTransfersEnd) {
  peer->listen(0x1001);
  // Puts the indications on the same timeline as the completions, so that their relative order can
  // be compared. Set before the open, which is why the open's own exchange is in the list too.
  channelIndications.timeline = &timeline;
  BRB brb;
  PVOID channel = open(0x1001, brb);
  UCHAR one[8], two[8];
  BRB readOne, readTwo;
  transfer(readOne, channel, ACL_TRANSFER_DIRECTION_IN | ACL_SHORT_TRANSFER_OK, one, sizeof one);
  transfer(readTwo, channel, ACL_TRANSFER_DIRECTION_IN | ACL_SHORT_TRANSFER_OK, two, sizeof two);
  // Both requests carry the same label, so either may complete first without changing the expected
  // list.
  auto a = client->send(&readOne, "read");
  auto b = client->send(&readTwo, "read");
  ASSERT_TRUE(stack().waitForSubmissions(BRB_L2CA_ACL_TRANSFER, 2));
  // This is indication 3 in the list below. It has to come before both reads end, so that a driver
  // already knows of the disconnect when its reads fail.
  peer->disconnect(*peer->waitForChannel(0x1001));
  EXPECT_EQ(a->wait(), STATUS_CONNECTION_DISCONNECTED);
  EXPECT_EQ(b->wait(), STATUS_CONNECTION_DISCONNECTED);
  // The open's configuration exchange (4, 5) came before it completed.
  EXPECT_EQ(timeline.events(), (std::vector<std::string>{"indication 4", "indication 5", "indication 3",
                                                         "read STATUS_CONNECTION_DISCONNECTED",
                                                         "read STATUS_CONNECTION_DISCONNECTED"}));
  auto e = channelIndications.last();
  EXPECT_EQ(e.l2cap.ConnectionHandle, channel);
  EXPECT_EQ(e.l2cap.Parameters.Disconnect.Reason, L2capDisconnectRequest);
  EXPECT_FALSE(e.l2cap.Parameters.Disconnect.CloseNow);

  BRB write;
  // The handle outlives the disconnect until the driver closes it: a write still gets
  // STATUS_CONNECTION_DISCONNECTED, and STATUS_INVALID_HANDLE comes after the close.
  transfer(write, channel, ACL_TRANSFER_DIRECTION_OUT, one, 1);
  EXPECT_EQ(client->submit(&write), STATUS_CONNECTION_DISCONNECTED);
  EXPECT_EQ(close(channel), STATUS_SUCCESS);  // the driver still closes its side
  EXPECT_EQ(close(channel), STATUS_INVALID_HANDLE);
}

TEST_F(StackL2capTest, GoingOutOfRangeDropsChannelsAndWaitingOpens) {
  // Far longer than the test needs, so the waiting open ends through the lost range and not
  // through a timeout.
  stack().setAnswerTimeout(std::chrono::seconds(30));
  peer->listen(0x1001);
  peer->listen(0x1003, Listen::Pending);
  BRB brb, pendingOpen;
  PVOID channel = open(0x1001, brb);
  init(pendingOpen, BRB_L2CA_OPEN_CHANNEL);
  pendingOpen.BrbL2caOpenChannel.BtAddress = kPeer;
  pendingOpen.BrbL2caOpenChannel.Psm = 0x1003;
  auto waiting = client->send(&pendingOpen);
  ASSERT_TRUE(stack().waitForSubmissions(BRB_L2CA_OPEN_CHANNEL, 2));
  peer->goOutOfRange();
  EXPECT_EQ(waiting->wait(), STATUS_DEVICE_NOT_CONNECTED);
  ASSERT_TRUE(channelIndications.waitFor(3));  // after the open's configuration exchange
  EXPECT_EQ(channelIndications.last().code, IndicationRemoteDisconnect);
  // A lost link gives HciDisconnect, where a disconnect by the peer gives L2capDisconnectRequest.
  EXPECT_EQ(channelIndications.last().l2cap.Parameters.Disconnect.Reason, HciDisconnect);
  EXPECT_EQ(close(channel), STATUS_SUCCESS);
}

// Follows the peer's settings through three requests: MTU 500 comes with the open, 300 is
// accepted, and 60 is rejected by the hook. Each request produces two indications, the request and
// the response, so the waits below are for 4 and then 6 in total.
TEST_F(StackL2capTest, ConfigurationRequestsAreIndicatedAndAnswered) {
  peer->listen(0x1001);
  peer->setL2capConfig({.mtu = 500, .flushTimeout = 0x0200});
  BRB brb;
  PVOID channel = open(0x1001, brb);
  auto id = *peer->waitForChannel(0x1001);
  // The exchange that comes with the open, indicated before it completed.
  ASSERT_EQ(channelIndications.all().size(), 2u);
  auto initial = channelIndications.all();
  EXPECT_EQ(initial[0].code, IndicationRemoteConfigRequest);
  EXPECT_EQ(initial[0].l2cap.ConnectionHandle, channel);
  EXPECT_EQ(initial[0].l2cap.Parameters.ConfigRequest.RequestedParams.Mtu, 500);
  EXPECT_EQ(initial[0].l2cap.Parameters.ConfigRequest.RequestedParams.FlushTO, 0x0200);
  EXPECT_EQ(initial[1].code, IndicationRemoteConfigResponse);
  EXPECT_EQ(initial[1].l2cap.Parameters.ConfigResponse.CurrentParams.Mtu, L2CAP_DEFAULT_MTU);
  EXPECT_TRUE(peer->configAnswers(id).empty()) << "its answer went with the connect";

  // The driver answers by writing Response in the parameters while the indication runs. Left
  // alone, as for 300, the answer is CONFIG_STATUS_SUCCESS.
  channelIndications.hook = [](INDICATION_CODE code, PINDICATION_PARAMETERS p) {
    if (code == IndicationRemoteConfigRequest && p->Parameters.ConfigRequest.RequestedParams.Mtu == 60)
      p->Parameters.ConfigRequest.Response = CONFIG_STATUS_REJECT;
  };
  peer->configure(id, {.mtu = 300, .flushTimeout = 0xFFFF});
  ASSERT_TRUE(channelIndications.waitFor(4));
  auto all = channelIndications.all();
  EXPECT_EQ(all[2].code, IndicationRemoteConfigRequest);
  EXPECT_EQ(all[2].l2cap.Parameters.ConfigRequest.RequestedParams.Mtu, 300);
  EXPECT_EQ(all[2].l2cap.Parameters.ConfigRequest.CurrentParams.Mtu, 500);
  EXPECT_EQ(all[3].code, IndicationRemoteConfigResponse);
  peer->configure(id, {.mtu = 60});
  ASSERT_TRUE(channelIndications.waitFor(6));
  EXPECT_EQ(peer->configAnswers(id), (std::vector<uint16_t>{CONFIG_STATUS_SUCCESS, CONFIG_STATUS_REJECT}));
  // The accepted request set the outgoing MTU; the rejected one did not.
  std::vector<UCHAR> data(300);
  BRB write;
  // 300 bytes are just within the accepted MTU. Had the rejected 60 been taken over, this write
  // would fail with STATUS_INVALID_PARAMETER.
  transfer(write, channel, ACL_TRANSFER_DIRECTION_OUT, data.data(), 300);
  EXPECT_EQ(client->submit(&write), STATUS_SUCCESS);
  EXPECT_EQ(close(channel), STATUS_SUCCESS);
}

// The driver refuses the configuration while its open is under way: the open fails and the
// channel goes, at the stack and on the air.
TEST_F(StackL2capTest, AConfigurationRefusedDuringTheOpenFailsIt) {
  peer->listen(0x1001);
  // Installed before the open, because the peer's configuration is indicated while the open is
  // still pending.
  channelIndications.hook = [](INDICATION_CODE code, PINDICATION_PARAMETERS p) {
    if (code == IndicationRemoteConfigRequest) p->Parameters.ConfigRequest.Response = CONFIG_STATUS_REJECT;
  };
  BRB brb;
  NTSTATUS status = STATUS_PENDING;
  EXPECT_EQ(open(0x1001, brb, &status), nullptr);
  EXPECT_EQ(status, STATUS_REQUEST_NOT_ACCEPTED);
  EXPECT_EQ(stack().channels(), 0u);
  EXPECT_FALSE(peer->waitForChannel(0x1001, std::chrono::milliseconds(0)));
}

struct PingCase {
  const char* name;
  std::function<void(air::Device&)> script;
  NTSTATUS status;
  UCHAR responseLength;
};
class StackPing : public StackTest, public testing::WithParamInterface<PingCase> {};

TEST_P(StackPing, AnswersAsThePeerDoes) {
  stack().setAnswerTimeout(std::chrono::milliseconds(200));
  GetParam().script(*peer);
  PBRB brb = client->profile.BthAllocateBrb(BRB_L2CA_PING, kTag);
  brb->BrbL2caPing.BtAddress = kPeer;
  brb->BrbL2caPing.DataLength = 3;
  std::memcpy(brb->BrbL2caPing.Data, "abc", 3);
  EXPECT_EQ(client->submit(brb), GetParam().status);
  EXPECT_EQ(brb->BrbL2caPing.ResponseLength, GetParam().responseLength);
  // Just the Echoes case has length 3, and there the bytes must be the ones sent.
  if (GetParam().responseLength == 3) {
    EXPECT_EQ(std::memcmp(brb->BrbL2caPing.Response, "abc", 3), 0);
  }
  client->profile.BthFreeBrb(brb);
}

// A 60-byte answer still succeeds but is cut to MAX_L2CAP_PING_DATA_LENGTH. An empty answer and a
// silent peer both give length 0, and the status tells them apart.
INSTANTIATE_TEST_SUITE_P(
    Peers, StackPing,
    testing::Values(PingCase{"Echoes", [](air::Device&) {}, STATUS_SUCCESS, 3},
                    PingCase{"AnswersTooMuch", [](air::Device& d) { d.setPingResponse(Bytes(60, 1)); }, STATUS_SUCCESS,
                             MAX_L2CAP_PING_DATA_LENGTH},
                    PingCase{"AnswersNothing", [](air::Device& d) { d.setPingResponse(Bytes{}); }, STATUS_SUCCESS, 0},
                    PingCase{"Silent", [](air::Device& d) { d.setAnswersPing(false); }, STATUS_IO_TIMEOUT, 0},
                    PingCase{"Away", [](air::Device& d) { d.goOutOfRange(); }, STATUS_DEVICE_NOT_CONNECTED, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StackL2capTest, PairingIsIndicatedToServers) {
  PVOID server = registerServer();
  auto other = machine().air().addDevice({.address = 0x0000665544332211ULL, .name = "Other", .services = {0x1105}});
  other->pair();
  other->unpair();
  ASSERT_TRUE(indications.waitFor(2));
  auto all = indications.all();
  EXPECT_EQ(all[0].code, IndicationPairDevice);
  EXPECT_EQ(all[0].l2cap.BtAddress, 0x0000665544332211ULL);
  // PSM is the first word of the parameter union, which drivers read for pairing too, so it must
  // be 0 and not a leftover value.
  EXPECT_EQ(all[0].l2cap.Parameters.Connect.Request.PSM, 0);
  EXPECT_EQ(all[1].code, IndicationUnpairDevice);
  unregisterServer(server);
}

}  // namespace
}  // namespace bth_test
