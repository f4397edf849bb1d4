// The L2CAP data path: writes forwarded to the stack, the repeat readers' data records, a write
// cancelled in flight or caught by its channel's close, concurrent writes, and a reader failure that
// closes the channel.
#include <algorithm>
#include <atomic>
#include <numeric>
#include <random>
#include <set>
#include <thread>

#include "ferrow.h"
#include "l2cap_fixture.h"

namespace ferrowtest {
namespace {

class L2capData : public L2capTest {
 protected:
  // What a reader's end leaves to see once everything has settled: the transfers sent, and no
  // submission that found the reader stopping or its channel no longer connected.
  void expectReadersEndedWith(size_t transfers) {
    EXPECT_EQ(brbs(BRB_L2CA_ACL_TRANSFER), transfers);
    EXPECT_FALSE(logged("L2capRepeatReaderSubmitF failed, for Stopping > 0"));
    EXPECT_FALSE(logged("L2capRepeatReaderSubmitF failed, for ConnectionStateIs NOT Connected"));
    EXPECT_FALSE(logged("Unsuccessful XXXXXXXXXXXXXXXXXXX"));
  }
};

// The same both ways for a channel the application opened and one it accepted.
class L2capDataBothWays : public L2capTest, public testing::WithParamInterface<bool> {};

TEST_P(L2capDataBothWays, BytesArriveEndToEndAndDataIsCutToTheRoomOfTheRead) {
  air::ChannelId id = 0;
  L2CAP_CHANNEL_KEY key;
  if (GetParam()) {
    key = accept(id);
  } else {
    key = open();
    auto found = peer->waitForChannel(kPsm);
    ASSERT_TRUE(found);
    id = *found;
  }
  auto r = write(key, Text("hello, peer"));
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 11u);
  ASSERT_TRUE(peer->waitForReceived(id, 1));
  EXPECT_EQ(peer->received(id).at(0), Text("hello, peer"));
  auto sent = machine().bluetooth().submissions(BRB_L2CA_ACL_TRANSFER);
  auto out = std::find_if(sent.begin(), sent.end(), [](auto& b) { return b.template as<_BRB_L2CA_ACL_TRANSFER>().TransferFlags == 0; });
  ASSERT_NE(out, sent.end());
  EXPECT_EQ(out->as<_BRB_L2CA_ACL_TRANSFER>().BufferSize, 11u);

  // Zero bytes go out as a zero-length transfer.
  r = write(key, {});
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 0u);

  peer->send(id, Text("hello, application"));
  Item item = next();
  ASSERT_EQ(item.type, UPSTREAM_L2CAP_DATA);
  auto itemKey = As<L2CAP_CHANNEL_KEY>(item.body);
  EXPECT_EQ(itemKey.ChannelHandle, key.ChannelHandle);
  EXPECT_EQ(itemKey.Role, key.Role);
  EXPECT_EQ(itemKey.RemoteAddress, kPeer);
  EXPECT_EQ(item.data(sizeof(L2CAP_CHANNEL_KEY)), Text("hello, application"));

  // The reader was resubmitted: more data arrives; a read with room for 5 data bytes gets 5.
  peer->send(id, Text("0123456789"));
  Item cut = next(sizeof(UPSTREAM_HEADER) + sizeof(L2CAP_CHANNEL_KEY) + 5);
  ASSERT_EQ(cut.type, UPSTREAM_L2CAP_DATA);
  EXPECT_EQ(cut.data(sizeof(L2CAP_CHANNEL_KEY)), Text("01234"));

  EXPECT_EQ(disconnect(key).status, STATUS_SUCCESS);
  EXPECT_EQ(nextState().State, ULONG(ConnectionStateDisconnected));
  EXPECT_FALSE(logged("Unsuccessful XXXXXXXXXXXXXXXXXXX"));
}

INSTANTIATE_TEST_SUITE_P(Channels, L2capDataBothWays, testing::Bool(),
                         [](const auto& info) { return info.param ? "Accepted" : "Opened"; });

TEST_F(L2capData, WritesThatFindNoConnectedChannelFailWithoutReachingTheStack) {
  L2CAP_CHANNEL_KEY unknown{0, 0, 0x1234, kPeer};
  auto r = write(unknown, Text("x"));
  EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(r.information, 0u);
  EXPECT_TRUE(logged("L2capWriteReadChannelF failed, for connection NOT found"));
  EXPECT_TRUE(logged("L2capWriteReadChannelF failed"));

  machine().bluetooth().holdSubmissions(BRB_L2CA_OPEN_CHANNEL);
  EXPECT_EQ(callRecord(IOCTL_L2CAP_OPEN_REMOTE_CONNECTION, OpenRequest()).status, STATUS_SUCCESS);
  ASSERT_TRUE(machine().bluetooth().waitForHeldSubmissions(BRB_L2CA_OPEN_CHANNEL, 1));
  r = write(L2CAP_CHANNEL_KEY{}, Text("x"));  // the connecting channel's key
  EXPECT_EQ(r.status, STATUS_CONNECTION_DISCONNECTED);
  EXPECT_EQ(r.information, 0u);
  EXPECT_TRUE(logged("L2capWriteReadChannelF failed, for ConnectionStateIs NOT Connected"));
  EXPECT_EQ(brbs(BRB_L2CA_ACL_TRANSFER), 0u);
  machine().bluetooth().releaseSubmissions(BRB_L2CA_OPEN_CHANNEL);
  EXPECT_EQ(nextState().State, ULONG(ConnectionStateConnected));
}

// Hundreds of channels to one device, opened and accepted: each key reaches its own channel
// (writes and disconnects), and a key that differs from a channel's in any field reaches none.
TEST_F(L2capData, AmongManyChannelsEachKeyReachesOnlyItsOwnChannel) {
  constexpr int kChannels = 300;
  registerPsm();
  std::vector<std::pair<L2CAP_CHANNEL_KEY, air::ChannelId>> channels;
  for (int i = 0; i < kChannels; ++i) {
    air::ChannelId id = 0;
    L2CAP_CHANNEL_KEY key;
    if (i % 3 == 0) {
      auto indication = incoming(id);
      ASSERT_EQ(callRecord(IOCTL_L2CAP_SEND_CONNECT_RESPONSE, Response(indication, L2CAP_RESPONSE_ACCEPT), 0).status,
                STATUS_SUCCESS);
      auto state = nextState();
      ASSERT_EQ(state.State, ULONG(ConnectionStateConnected));
      key = state.Key;
    } else {
      key = open();
      auto found = peer->waitForChannel(kPsm);
      ASSERT_TRUE(found);
      id = *found;
    }
    channels.emplace_back(key, id);
  }
  std::mt19937 shuffle(7);
  std::vector<int> order(kChannels);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), shuffle);
  for (int i : order) ASSERT_EQ(write(channels[i].first, Text("to " + std::to_string(i))).status, STATUS_SUCCESS);
  for (int i = 0; i < kChannels; ++i) {
    ASSERT_TRUE(peer->waitForReceived(channels[i].second, 1));
    EXPECT_EQ(peer->received(channels[i].second), std::vector<std::vector<uint8_t>>{Text("to " + std::to_string(i))});
  }

  const size_t transfers = brbs(BRB_L2CA_ACL_TRANSFER);
  for (int i : {0, 1, kChannels - 1}) {
    L2CAP_CHANNEL_KEY otherRole = channels[i].first, otherHandle = channels[i].first, otherAddress = channels[i].first;
    otherRole.Role ^= 1;
    otherHandle.ChannelHandle += 0x100000;
    otherAddress.RemoteAddress ^= 1;
    for (const auto& key : {otherRole, otherHandle, otherAddress}) {
      EXPECT_EQ(write(key, Text("stray")).status, STATUS_UNSUCCESSFUL);
      EXPECT_EQ(disconnect(key).status, STATUS_UNSUCCESSFUL);
    }
  }
  EXPECT_EQ(brbs(BRB_L2CA_ACL_TRANSFER), transfers);

  std::shuffle(order.begin(), order.end(), shuffle);
  for (int i : order) {
    ASSERT_EQ(disconnect(channels[i].first).status, STATUS_SUCCESS);
    auto state = nextState();
    EXPECT_EQ(state.State, ULONG(ConnectionStateDisconnected));
    EXPECT_EQ(std::memcmp(&state.Key, &channels[i].first, sizeof state.Key), 0);
    EXPECT_TRUE(peer->waitForState(channels[i].second, air::ChannelState::Closed));
    EXPECT_EQ(disconnect(channels[i].first).status, STATUS_UNSUCCESSFUL);
  }
}

TEST_F(L2capData, AWriteTheStackFailsCompletesWithItsStatus) {
  auto key = open();
  // Longer than the peer's MTU.
  auto r = write(key, std::vector<uint8_t>(700, 0x5A));
  EXPECT_EQ(r.status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(r.information, 0u);
  EXPECT_TRUE(logged("L2capReadWriteCompletionF ----Unsuccessful XXXXXXXXX"));
}

TEST_F(L2capData, AWriteCancelledInFlightCompletesOnceUnsentAndTheChannelCarriesOn) {
  auto key = open();
  auto id = peer->waitForChannel(kPsm);
  ASSERT_TRUE(id);
  auto held = heldWrite(key, Text("never sent"));
  EXPECT_FALSE(held->done());
  held->cancel();
  auto r = held->wait();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, STATUS_CANCELLED);
  EXPECT_EQ(r->information, 0u);  // nothing was sent
  EXPECT_EQ(loggedCount("L2capReadWriteCompletionF ----STATUS_CANCELLED"), 1u);
  // A release after the cancel finds nothing left to send.
  machine().bluetooth().releaseSubmissions(BRB_L2CA_ACL_TRANSFER);

  auto after = write(key, Text("after"));
  EXPECT_EQ(after.status, STATUS_SUCCESS);
  EXPECT_EQ(after.information, 5u);
  ASSERT_TRUE(peer->waitForReceived(*id, 1));
  EXPECT_EQ(peer->received(*id), std::vector<air::Bytes>{Text("after")});
  // The cancel did not close the channel: the application's close is the first to end it.
  EXPECT_EQ(disconnect(key).status, STATUS_SUCCESS);
  EXPECT_EQ(nextState().State, ULONG(ConnectionStateDisconnected));
  EXPECT_EQ(peer->received(*id).size(), 1u);
}

// A write still at the stack when its channel closes (asked by the application or by the peer):
// the close does not wait for it, the channel is reported closed once, and the write, released
// afterwards, ends once with the stack's failure and nothing sent.
class L2capWriteDuringClose : public L2capTest, public testing::WithParamInterface<bool> {};

TEST_P(L2capWriteDuringClose, EndsOnceWithTheStacksFailure) {
  bool remote = GetParam();
  auto key = open();
  auto id = peer->waitForChannel(kPsm);
  ASSERT_TRUE(id);
  auto held = heldWrite(key, Text("late"));
  if (remote) peer->disconnect(*id);
  else EXPECT_EQ(disconnect(key).status, STATUS_SUCCESS);
  auto state = nextState();
  EXPECT_EQ(state.State, ULONG(ConnectionStateDisconnected));
  EXPECT_EQ(state.Key.ChannelHandle, key.ChannelHandle);
  EXPECT_FALSE(held->done());
  machine().bluetooth().releaseSubmissions(BRB_L2CA_ACL_TRANSFER);
  auto r = held->wait();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, STATUS_INVALID_HANDLE);  // the stack no longer knows the channel
  EXPECT_EQ(r->information, 0u);
  EXPECT_TRUE(logged("L2capReadWriteCompletionF ----Unsuccessful XXXXXXXXX"));
  EXPECT_TRUE(peer->received(*id).empty());
  EXPECT_EQ(brbs(BRB_L2CA_CLOSE_CHANNEL), 1u);
  EXPECT_EQ(disconnect(key).status, STATUS_UNSUCCESSFUL);
}

INSTANTIATE_TEST_SUITE_P(Closes, L2capWriteDuringClose, testing::Bool(),
                         [](const auto& info) { return info.param ? "ByThePeer" : "ByTheApplication"; });

// Every write carries its own BRB: writes from several threads on one device are all sent, each
// with its own bytes and length.
TEST_F(L2capData, ConcurrentWritesEachKeepTheirOwnBytes) {
  auto key = open();
  auto id = peer->waitForChannel(kPsm);
  ASSERT_TRUE(id);
  constexpr int kThreads = 4, kWrites = 50;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < kWrites; ++n) {
        std::string text = "t" + std::to_string(t) + "-" + std::to_string(n) + std::string(size_t(n % 7), '.');
        auto r = write(key, Text(text));
        if (r.status == STATUS_SUCCESS && r.information == text.size()) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads * kWrites);
  ASSERT_TRUE(peer->waitForReceived(*id, kThreads * kWrites));
  std::multiset<std::vector<uint8_t>> expected, received;
  for (int t = 0; t < kThreads; ++t)
    for (int n = 0; n < kWrites; ++n)
      expected.insert(Text("t" + std::to_string(t) + "-" + std::to_string(n) + std::string(size_t(n % 7), '.')));
  for (auto& bytes : peer->received(*id)) received.insert(bytes);
  EXPECT_EQ(received, expected);
}

// The stack hands a channel's packets to its two readers in arrival order, and their completions
// may run at the same time on the two processors: the application still gets the packets in
// that order. Rounds of numbered packets, each smaller than the stack's queue so none is dropped.
TEST_F(L2capData, PacketsReachTheApplicationInTheOrderTheyArrived) {
  open();
  auto id = peer->waitForChannel(kPsm);
  ASSERT_TRUE(id);
  constexpr uint32_t kRounds = 100, kPerRound = 20;
  std::vector<uint32_t> received;
  for (uint32_t round = 0; round < kRounds; ++round) {
    for (uint32_t i = 0; i < kPerRound; ++i) {
      uint32_t number = round * kPerRound + i;
      peer->send(*id, {uint8_t(number), uint8_t(number >> 8), uint8_t(number >> 16), uint8_t(number >> 24)});
    }
    for (uint32_t i = 0; i < kPerRound; ++i) {
      Item item = next();
      ASSERT_EQ(item.type, UPSTREAM_L2CAP_DATA);
      auto data = item.data(sizeof(L2CAP_CHANNEL_KEY));
      ASSERT_EQ(data.size(), 4u);
      received.push_back(As<uint32_t>(data));
    }
  }
  for (uint32_t n = 0; n < received.size(); ++n) ASSERT_EQ(received[n], n) << "packet " << n << " of " << received.size();
}

// A packet longer than the readers' buffer reaches the application once, cut to the buffer; its
// other pieces are not passed off as packets, the packets around it keep their bounds and the
// channel stays open.
TEST_F(L2capData, APacketLongerThanTheReadBufferGoesUpOnceCutToIt) {
  ASSERT_EQ(callRecord(IOCTL_L2CAP_OPEN_REMOTE_CONNECTION, OpenRequest(kPsm, 8)).status, STATUS_SUCCESS);
  auto state = nextState();
  ASSERT_EQ(state.State, ULONG(ConnectionStateConnected));
  auto id = peer->waitForChannel(kPsm);
  ASSERT_TRUE(id);
  for (const char* packet : {"before", "a packet longer than the buffer", "after"}) peer->send(*id, Text(packet));
  for (const char* expected : {"before", "a packet", "after"}) {
    Item item = next();
    ASSERT_EQ(item.type, UPSTREAM_L2CAP_DATA);
    EXPECT_EQ(item.data(sizeof(L2CAP_CHANNEL_KEY)), Text(expected));
  }
  EXPECT_TRUE(logged("RepeatReader --- packet longer than the read buffer, cut to 8 bytes"));
  EXPECT_FALSE(logged("Unsuccessful XXXXXXXXXXXXXXXXXXX"));
  EXPECT_EQ(disconnect(state.Key).status, STATUS_SUCCESS);
  EXPECT_EQ(nextState().State, ULONG(ConnectionStateDisconnected));
}

// An application's read buffer size is the room of each reader's buffer in non-paged pool. No
// packet is longer than 64 KiB (the MTU is 16 bits), so a larger size would only tie up pool the
// application chose: the readers take no more than that, and the channel carries data as usual.
TEST_F(L2capData, AReadBufferSizeBeyondTheLongestPacketTakesNoMorePoolThanThatPacket) {
  ASSERT_EQ(callRecord(IOCTL_L2CAP_OPEN_REMOTE_CONNECTION, OpenRequest(kPsm, 64u << 20)).status, STATUS_SUCCESS);
  auto state = nextState();
  ASSERT_EQ(state.State, ULONG(ConnectionStateConnected));
  size_t readerBuffers = 0;
  for (const nt::PoolBlock& block : machine().kernel().poolBlocks()) {
    if (block.tag != POOL_TAG('w', 'h', 'a', 't') || block.size < 0x10000) continue;
    ADD_FAILURE() << block.size << " bytes at " << block.site();
    ++readerBuffers;
  }
  EXPECT_EQ(readerBuffers, 0u);
  auto id = peer->waitForChannel(kPsm);
  ASSERT_TRUE(id);
  peer->send(*id, Text("still carried"));
  Item item = next();
  ASSERT_EQ(item.type, UPSTREAM_L2CAP_DATA);
  EXPECT_EQ(item.data(sizeof(L2CAP_CHANNEL_KEY)), Text("still carried"));
}

// A reader told to stop ends with the transfer it had in flight: its data still goes up and it
// sends no other. The transfer's data waits at the stack (its completion held) while the
// application closes the channel, so the reader learns of the stop from its own mark, not from a
// failed submission on a channel that is no longer connected.
TEST_F(L2capData, AReaderToldToStopDeliversItsTransferAndSendsNoOther) {
  auto key = open();
  auto id = peer->waitForChannel(kPsm);
  ASSERT_TRUE(id);
  machine().bluetooth().holdCompletions(BRB_L2CA_ACL_TRANSFER);
  peer->send(*id, Text("in flight"));
  ASSERT_TRUE(machine().bluetooth().waitForHeld(BRB_L2CA_ACL_TRANSFER, 1));
  EXPECT_EQ(disconnect(key).status, STATUS_SUCCESS);
  EXPECT_EQ(nextState().State, ULONG(ConnectionStateDisconnected));
  machine().bluetooth().releaseCompletions(BRB_L2CA_ACL_TRANSFER);
  Item item = next();
  ASSERT_EQ(item.type, UPSTREAM_L2CAP_DATA);
  EXPECT_EQ(item.data(sizeof(L2CAP_CHANNEL_KEY)), Text("in flight"));
  app.reset();
  machine().shutdown();
  expectReadersEndedWith(2);
}

// Once the driver is stopping (a surprise removal's handshake, waiting for the application) the
// channel is still open and connected; a reader whose transfer completes then delivers it and
// sends no other.
TEST_F(L2capData, AReaderEndsOnceTheDriverStopsThoughItsChannelIsStillOpen) {
  open();
  auto id = peer->waitForChannel(kPsm);
  ASSERT_TRUE(id);
  auto parked = read();  // reads are refused once the driver is stopping
  auto exit = app->ioctlAsync(handle, IOCTL_WAIT_DRIVER_EXIT, {}, 0);
  std::thread removal([&] { machine().bluetooth().disableLocalService(true); });
  ASSERT_TRUE(exit->wait());
  peer->send(*id, Text("while stopping"));
  auto r = parked->wait();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, STATUS_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(r->output.begin() + 4 + sizeof(L2CAP_CHANNEL_KEY), r->output.begin() + r->information),
            Text("while stopping"));
  app.reset();  // lets the handshake go on: the channel is closed once the application is gone
  removal.join();
  expectReadersEndedWith(2);
}

// The application closes the channel while the open's completion is still initialising the
// readers (paused at the first reader's buffer): the stop is not lost for the readers counted
// after it. They start stopped and send nothing, rather than finding the channel closing.
TEST_F(L2capData, AStopWhileTheReadersAreInitialisedIsNotLost) {
  machine().faults().arm("WdfMemoryCreate", {.count = 1, .pause = true});
  ASSERT_EQ(callRecord(IOCTL_L2CAP_OPEN_REMOTE_CONNECTION, OpenRequest()).status, STATUS_SUCCESS);
  Item configuration = next();  // the exchange came before the completion: it names the channel
  ASSERT_EQ(configuration.type, UPSTREAM_L2CAP_CONFIG_REQUEST);
  ASSERT_TRUE(machine().faults().waitForPaused("WdfMemoryCreate", 1, std::chrono::seconds(10)));
  EXPECT_EQ(disconnect(As<L2CAP_CHANNEL_KEY>(configuration.body)).status, STATUS_SUCCESS);
  machine().faults().resume("WdfMemoryCreate");
  L2CAP_CONNECTION_STATE_RECORD state;
  do state = nextState();
  while (state.State != ULONG(ConnectionStateDisconnected) && !HasFailure());
  EXPECT_EQ(brbs(BRB_L2CA_CLOSE_CHANNEL), 1u);
  EXPECT_EQ(brbs(BRB_L2CA_ACL_TRANSFER), 0u);
  EXPECT_EQ(loggedCount("L2capRepeatReaderSubmitF failed, for Stopping > 0"), 2u);
  EXPECT_FALSE(logged("L2capRepeatReaderSubmitF failed, for ConnectionStateIs NOT Connected"));
}

TEST_F(L2capData, AFailedReaderTransferClosesTheChannel) {
  auto key = open();
  auto id = peer->waitForChannel(kPsm);
  ASSERT_TRUE(id);
  machine().faults().arm("brb-complete:BRB_L2CA_ACL_TRANSFER", {.count = 1, .status = STATUS_INSUFFICIENT_RESOURCES});
  peer->send(*id, Text("lost"));
  // The failed transfer left the packet to the other reader, which the close then ends.
  std::vector<Item> items{next(), next()};
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.type < b.type; });
  ASSERT_EQ(items[0].type, UPSTREAM_L2CAP_DATA);
  EXPECT_EQ(items[0].data(sizeof(L2CAP_CHANNEL_KEY)), Text("lost"));
  ASSERT_EQ(items[1].type, UPSTREAM_L2CAP_CONNECTION_STATE);
  auto state = As<L2CAP_CONNECTION_STATE_RECORD>(items[1].body);
  EXPECT_EQ(state.State, ULONG(ConnectionStateDisconnected));
  EXPECT_EQ(state.Key.ChannelHandle, key.ChannelHandle);
  EXPECT_TRUE(logged("Unsuccessful XXXXXXXXXXXXXXXXXXX"));
  EXPECT_EQ(brbs(BRB_L2CA_CLOSE_CHANNEL), 1u);
  EXPECT_EQ(disconnect(key).status, STATUS_UNSUCCESSFUL);
}

TEST_F(L2capData, ADataRecordThatCannotBeAllocatedIsLostAndTheReaderGoesOn) {
  auto key = open();
  auto id = peer->waitForChannel(kPsm);
  ASSERT_TRUE(id);
  auto parked = read();
  machine().faults().arm("pool:ifg3", {.count = 1});
  peer->send(*id, Text("dropped"));
  peer->send(*id, Text("kept"));
  auto r = parked->wait();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, STATUS_SUCCESS);
  auto header = As<UPSTREAM_HEADER>(r->output);
  EXPECT_EQ(header.Type, UPSTREAM_L2CAP_DATA);
  EXPECT_EQ(std::vector<uint8_t>(r->output.begin() + 4 + sizeof(L2CAP_CHANNEL_KEY), r->output.begin() + r->information),
            Text("kept"));
  EXPECT_TRUE(logged("failed, for Allocating pConn failed"));
  EXPECT_EQ(disconnect(key).status, STATUS_SUCCESS);
}

}  // namespace
}  // namespace ferrowtest
