// A booted machine with the driver started and one remote device in range that accepts channels
// on kPsm and records what it receives; helpers that speak as the application.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "ferrow_fixture.h"

namespace ferrowtest {

constexpr BTH_ADDR kPeer = 0x0000AABBCCDD0001ULL;
constexpr USHORT kPsm = 0x1001;

// One upstream item: its type and what follows the header (record, then data).
struct Item {
  USHORT type = 0;
  std::vector<uint8_t> body;
  std::vector<uint8_t> data(size_t recordLength) const {
    return std::vector<uint8_t>(body.begin() + std::min(recordLength, body.size()), body.end());
  }
};

inline bool AllZero(const std::vector<uint8_t>& bytes, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

inline std::vector<uint8_t> Text(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

inline L2CAP_OPEN_REQUEST OpenRequest(ULONG psm = kPsm, ULONG readBuffer = 1024, BTH_ADDR to = kPeer) {
  L2CAP_OPEN_REQUEST r{};
  r.RemoteAddress = to;
  r.Psm = psm;
  r.ReadBufferSize = readBuffer;
  return r;
}

inline L2CAP_CONNECT_RESPONSE Response(const L2CAP_SERVER_INDICATION& indication, USHORT selector,
                                       ULONG readBuffer = 1024) {
  L2CAP_CONNECT_RESPONSE r{};
  r.RemoteAddress = indication.RemoteAddress;
  r.Psm = indication.Psm;
  r.ChannelHandle = indication.ChannelHandle;
  r.ReadBufferSize = readBuffer;
  r.ResponseSelector = selector;
  return r;
}

class L2capTest : public FerrowTest {
 protected:
  void SetUp() override {
    FerrowTest::SetUp();
    if (HasFatalFailure()) return;
    peer = machine().air().addDevice({.address = kPeer, .name = "Peer"});
    peer->listen(kPsm, air::Listen::Accept);
  }

  // The next item upstream, read with a read of `room` bytes.
  Item next(ULONG room = 4096) {
    auto r = read(room)->wait();
    if (!r || r->status != STATUS_SUCCESS || r->information < 4) {
      ADD_FAILURE() << "no upstream item";
      return {};
    }
    auto header = As<UPSTREAM_HEADER>(r->output);
    EXPECT_EQ(r->information, 4u + header.Length);
    return Item{header.Type, std::vector<uint8_t>(r->output.begin() + 4, r->output.begin() + 4 + header.Length)};
  }

  // The next state record. Every open brings its configuration exchange first (records 4 and 5);
  // they are passed over here.
  L2CAP_CONNECTION_STATE_RECORD nextState() {
    Item item = next();
    while (item.type == UPSTREAM_L2CAP_CONFIG_REQUEST || item.type == UPSTREAM_L2CAP_CONFIG_RESPONSE) item = next();
    EXPECT_EQ(item.type, UPSTREAM_L2CAP_CONNECTION_STATE);
    EXPECT_EQ(item.body.size(), sizeof(L2CAP_CONNECTION_STATE_RECORD));
    return As<L2CAP_CONNECTION_STATE_RECORD>(item.body);
  }

  // Opens a channel to the peer and returns its key once connected.
  L2CAP_CHANNEL_KEY open(ULONG psm = kPsm) {
    auto r = callRecord(IOCTL_L2CAP_OPEN_REMOTE_CONNECTION, OpenRequest(psm));
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    auto state = nextState();
    EXPECT_EQ(state.State, ULONG(ConnectionStateConnected));
    return state.Key;
  }

  void registerPsm(USHORT psm = kPsm) {
    L2CAP_PSM_RECORD record{L2CAP_PSM_SELECTOR_REGISTER, psm, 0};
    ASSERT_EQ(callRecord(IOCTL_L2CAP_REGISTER_PSM, record).status, STATUS_SUCCESS);
  }

  // The peer connects; returns the indication the application received.
  L2CAP_SERVER_INDICATION incoming(air::ChannelId& id) {
    id = peer->connect(kPsm);
    Item item = next();
    EXPECT_EQ(item.type, UPSTREAM_L2CAP_CONNECT_INDICATION);
    return As<L2CAP_SERVER_INDICATION>(item.body);
  }

  // The peer opens a channel and the application accepts it.
  L2CAP_CHANNEL_KEY accept(air::ChannelId& id) {
    registerPsm();
    auto indication = incoming(id);
    auto r = callRecord(IOCTL_L2CAP_SEND_CONNECT_RESPONSE, Response(indication, L2CAP_RESPONSE_ACCEPT), 0);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 0u);
    auto state = nextState();
    EXPECT_EQ(state.State, ULONG(ConnectionStateConnected));
    EXPECT_TRUE(peer->waitForState(id, air::ChannelState::Open));
    return state.Key;
  }

  static std::vector<uint8_t> WriteRecord(const L2CAP_CHANNEL_KEY& key, const std::vector<uint8_t>& data) {
    L2CAP_WRITEREAD_HEADER header{};
    header.Key = key;
    header.bufLength = ULONG(data.size());
    // Sized once: GCC 12 misreads an insert after the header as out of bounds.
    std::vector<uint8_t> input(sizeof header + data.size());
    std::memcpy(input.data(), &header, sizeof header);
    std::copy(data.begin(), data.end(), input.begin() + sizeof header);
    return input;
  }
  io::IoResult write(const L2CAP_CHANNEL_KEY& key, const std::vector<uint8_t>& data) {
    auto input = WriteRecord(key, data);
    return call(IOCTL_L2CAP_WRITE_READ_CHANNEL, input, input.size());
  }
  std::shared_ptr<io::PendingIo> writeAsync(const L2CAP_CHANNEL_KEY& key, const std::vector<uint8_t>& data) {
    auto input = WriteRecord(key, data);
    return app->ioctlAsync(handle, IOCTL_L2CAP_WRITE_READ_CHANNEL, input, input.size());
  }

  // Outgoing transfers wait at the stack from now on, cancellable; the write is one of them.
  std::shared_ptr<io::PendingIo> heldWrite(const L2CAP_CHANNEL_KEY& key, const std::vector<uint8_t>& data) {
    machine().bluetooth().holdSubmissions(BRB_L2CA_ACL_TRANSFER);
    auto pending = writeAsync(key, data);
    EXPECT_TRUE(machine().bluetooth().waitForHeldSubmissions(BRB_L2CA_ACL_TRANSFER, 1));
    return pending;
  }

  io::IoResult disconnect(const L2CAP_CHANNEL_KEY& key) { return callRecord(IOCTL_L2CAP_DISCONNECT_CHANNEL, key); }

  size_t brbs(USHORT type) { return machine().bluetooth().count(type); }

  std::shared_ptr<air::Device> peer;
};

}  // namespace ferrowtest
