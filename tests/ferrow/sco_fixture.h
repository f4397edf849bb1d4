// A booted machine with the driver started and one remote device in range that takes SCO and
// eSCO links; helpers that speak as the application.
#pragma once

#include <cstring>
#include <vector>

#include "ferrow.h"
#include "l2cap_fixture.h"

namespace ferrowtest {

constexpr BTH_ADDR kHeadset = 0x0000AABBCCDD0005ULL;

// The request is zeroed first, so fields not set here are sent as 0 and tests can compare the
// echoed record byte by byte. 8000 bytes a second is one 64 kbit/s voice channel.
inline SCO_OPEN_REQUEST ScoOpen(BTH_ADDR to = kHeadset, USHORT packetType = SCO_HV3, ULONG readBuffer = 256) {
  SCO_OPEN_REQUEST r{};
  r.RemoteAddress = to;
  r.TransmitBandwidth = 8000;
  r.ReceiveBandwidth = 8000;
  r.MaxLatency = 0xFFFF;
  r.PacketType = packetType;
  r.ContentFormat = SCO_VS_SETTING_DEFAULT;
  r.RetransmissionEffort = SCO_RETRANSMISSION_DONT_CARE;
  r.ReadBufferSize = readBuffer;
  return r;
}

// The address and channel handle come from the indication and tie the answer to the pending
// request.
inline SCO_CONNECT_RESPONSE ScoAnswer(const SCO_CONNECT_INDICATION& indication, UCHAR code, ULONG readBuffer = 256) {
  SCO_CONNECT_RESPONSE r{};
  r.RemoteAddress = indication.RemoteAddress;
  r.ChannelHandle = indication.ChannelHandle;
  r.ReadBufferSize = readBuffer;
  r.TransmitBandwidth = 8000;
  r.ReceiveBandwidth = 8000;
  r.MaxLatency = 0xFFFF;
  // One type for each kind of link, eSCO and SCO, so the same answer fits whichever the headset
  // asked for.
  r.PacketType = SCO_EV3 | SCO_HV3;
  r.ContentFormat = SCO_VS_SETTING_DEFAULT;
  r.RetransmissionEffort = SCO_RETRANSMISSION_DONT_CARE;
  r.ResponseCode = code;
  return r;
}

class ScoTest : public L2capTest {
 protected:
  void SetUp() override {
    L2capTest::SetUp();
    // A failed ASSERT in the base returns from the base's SetUp alone. Without this check the next
    // line would go on with a machine that may not be ready.
    if (HasFatalFailure()) return;
    headset = machine().air().addDevice({.address = kHeadset, .name = "Headset"});
  }

  SCO_SERVER_REGISTRATION registerServer(BTH_ADDR address = kHeadset) {
    auto r = callRecord(IOCTL_SCO_REGISTER_SERVER, SCO_SERVER_REGISTRATION{address, 0});
    // The helpers that return a value use EXPECT, because ASSERT works only in functions returning
    // void. After a failure they carry on, and the caller may see follow-up errors.
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    return As<SCO_SERVER_REGISTRATION>(r.output);
  }

  // Takes the next item, whatever it is, and fails if it is not a state record. Each call
  // therefore also checks that nothing else came in between.
  SCO_CONNECTION_STATE_RECORD nextScoState() {
    Item item = next();
    EXPECT_EQ(item.type, UPSTREAM_SCO_CONNECTION_STATE);
    EXPECT_EQ(item.body.size(), sizeof(SCO_CONNECTION_STATE_RECORD));
    return As<SCO_CONNECTION_STATE_RECORD>(item.body);
  }

  // The headset asks for a link; returns the indication the application received.
  SCO_CONNECT_INDICATION incomingSco(air::ScoId& id, bool esco) {
    // The callers register a server first, which is what brings the request to the application.
    // The id is the headset's name for the link; the driver's is the ChannelHandle in the
    // indication.
    id = headset->connectSco(esco);
    Item item = next();
    EXPECT_EQ(item.type, UPSTREAM_SCO_CONNECT_INDICATION);
    EXPECT_EQ(item.body.size(), sizeof(SCO_CONNECT_INDICATION));
    return As<SCO_CONNECT_INDICATION>(item.body);
  }

  // Returns after the Connected record has been read, so the key is ready for use and the queue is
  // past that record.
  SCO_CONNECTION_STATE_RECORD openSco(const SCO_OPEN_REQUEST& request = ScoOpen()) {
    auto r = callRecord(IOCTL_SCO_OPEN_REMOTE_CONNECTION, request);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, sizeof(SCO_OPEN_REQUEST));
    auto state = nextScoState();
    EXPECT_EQ(state.State, ULONG(ConnectionStateConnected));
    return state;
  }

  // The headset asks for a link and the application accepts it.
  SCO_CONNECTION_STATE_RECORD acceptSco(air::ScoId& id, bool esco = true) {
    // The order is fixed: the server brings the request, the request's indication supplies the
    // handle, and the answer needs that handle.
    registerServer();
    auto indication = incomingSco(id, esco);
    auto r = callRecord(IOCTL_SCO_SEND_CONNECT_RESPONSE, ScoAnswer(indication, SCO_RESPONSE_ACCEPT), 0);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 0u);
    auto state = nextScoState();
    EXPECT_EQ(state.State, ULONG(ConnectionStateConnected));
    // The record shows the driver's side only. Waiting for the headset's side lets callers send
    // voice or hang up at once.
    EXPECT_TRUE(headset->waitForScoState(id, air::ChannelState::Open));
    return state;
  }

  // Builds header, data and padding in one buffer. bufLength counts the data alone, so 30 bytes
  // with extra 5 give bufLength 30 and 35 bytes behind the header.
  static std::vector<uint8_t> ScoWriteRecord(const SCO_LINK_KEY& key, const std::vector<uint8_t>& data,
                                             size_t extra = 0) {
    SCO_WRITE_HEADER header{};
    header.Key = key;
    header.bufLength = ULONG(data.size());
    std::vector<uint8_t> input(sizeof header + data.size() + extra);
    std::memcpy(input.data(), &header, sizeof header);
    std::copy(data.begin(), data.end(), input.begin() + sizeof header);
    return input;
  }
  io::IoResult writeSco(const SCO_LINK_KEY& key, const std::vector<uint8_t>& data) {
    return call(IOCTL_SCO_WRITE_CHANNEL, ScoWriteRecord(key, data), 0);
  }
  // Returns while the write is pending, so a test can overlap several writes or cancel one. Each
  // result is collected with wait().
  std::shared_ptr<io::PendingIo> writeScoAsync(const SCO_LINK_KEY& key, const std::vector<uint8_t>& data) {
    return app->ioctlAsync(handle, IOCTL_SCO_WRITE_CHANNEL, ScoWriteRecord(key, data), 0);
  }
  // A marker item: the next item the application reads is this one only if nothing else came first.
  void nothingElseUpstream() {
    L2CAP_SERVER_INDICATION marker{1, 2, {}, 3};
    // Puts the marker straight into the delivery path with a type the SCO code under test is not
    // expected to send. It vouches for what was delivered before this call, so it belongs after
    // the last expected record.
    Deliver2AppF(nullptr, UPSTREAM_PAIR_DEVICE, &marker, sizeof marker, nullptr, 0);
    EXPECT_EQ(next().type, UPSTREAM_PAIR_DEVICE);
  }

  io::IoResult disconnectSco(const SCO_LINK_KEY& key) { return callRecord(IOCTL_SCO_DISCONNECT_CHANNEL, key); }

  std::shared_ptr<air::Device> headset;
};

}  // namespace ferrowtest
