// The air on its own: how simulated devices answer the local radio and what reaches its listener.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "air/air.h"

namespace {

using air::Air;

// Records what the air tells the local radio.
struct Recorder : air::RadioListener {
  // Guards events. add takes it for each append, and code that reads events while callbacks could
  // still arrive has to take it too, as the last AirTest case does.
  std::mutex mutex;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
  }
  // The PSM is written in decimal, so a connect to 0x1001 shows up in events as connect 4097.
  void onConnectRequest(air::Address, air::ChannelId, uint16_t psm, air::L2capConfig) override {
    add("connect " + std::to_string(psm));
  }
  // Keeps the length and not the bytes: an echo of the packet {4} becomes data 1.
  void onData(air::Address, air::ChannelId, std::span<const uint8_t> data) override { add("data " + std::to_string(data.size())); }
  void onDisconnect(air::Address, air::ChannelId) override { add("disconnect"); }
  void onConfigRequest(air::Address, air::ChannelId, air::L2capConfig c) override { add("config " + std::to_string(c.mtu)); }
  void onScoConnectRequest(air::Address, air::ScoId, bool esco) override { add(esco ? "esco" : "sco"); }
  void onScoData(air::Address, air::ScoId, std::span<const uint8_t>) override { add("sco data"); }
  void onScoDisconnect(air::Address, air::ScoId) override { add("sco disconnect"); }
  void onLinkLost(air::Address) override { add("link lost"); }
  void onPairingChanged(air::Address) override { add("pairing"); }
};

constexpr air::Address kDevice = 0x112233445566ULL;

class AirTest : public testing::Test {
 protected:
  void SetUp() override {
    medium->attach(0xA1B2C3D4E5F6ULL, &recorder);
    device = medium->addDevice({.address = kDevice, .name = "Headset"});
  }
  std::shared_ptr<Air> medium = Air::create();
  Recorder recorder;
  std::shared_ptr<air::Device> device;
};

// Runs a local connect for each outcome: 0x1001 accepts, 0x1003 stays pending, 0x1005 has no
// listen entry and is refused, and address 0x999 belongs to no device.
TEST_F(AirTest, ConnectOutcomesFollowTheScript) {
  device->listen(0x1001, air::Listen::Accept);
  device->listen(0x1003, air::Listen::Pending);
  device->setL2capConfig({.mtu = 128});
  auto accepted = medium->connect(kDevice, 0x1001, {});
  EXPECT_EQ(accepted.outcome, Air::Outcome::Accepted);
  EXPECT_EQ(accepted.remote.mtu, 128);
  EXPECT_EQ(device->state(accepted.id), air::ChannelState::Open);
  EXPECT_EQ(medium->connect(kDevice, 0x1003, {}).outcome, Air::Outcome::NoAnswer);
  EXPECT_EQ(medium->connect(kDevice, 0x1005, {}).outcome, Air::Outcome::Refused);
  EXPECT_EQ(medium->connect(0x999, 0x1001, {}).outcome, Air::Outcome::Unreachable);

  EXPECT_TRUE(medium->transmit(accepted.id, {1, 2, 3}));
  EXPECT_EQ(device->received(accepted.id), (std::vector<air::Bytes>{{1, 2, 3}}));
  // Before this switch the device just stores what it receives. From here on it also sends it
  // back, so {4} produces the single data event expected at the end, while {1, 2, 3} produced
  // none.
  device->setDataMode(air::DataMode::Echo);
  EXPECT_TRUE(medium->transmit(accepted.id, {4}));
  // PSM 0x1001 is still set to accept, yet the connect after this is Unreachable: range counts
  // before the listen script.
  device->goOutOfRange();
  EXPECT_FALSE(medium->transmit(accepted.id, {5}));
  EXPECT_EQ(medium->connect(kDevice, 0x1001, {}).outcome, Air::Outcome::Unreachable);
  EXPECT_EQ(recorder.events, (std::vector<std::string>{"data 1", "link lost"}));
}

TEST_F(AirTest, DeviceActionsReachTheListener) {
  auto id = device->connect(0x1001);
  // Result 0 accepts the connect. It has to come before the send and the configure, which need an
  // open channel.
  medium->answer(id, 0, {});
  device->send(id, {9, 9});
  device->configure(id, {.mtu = 300});
  device->disconnect(id);
  device->send(id, {1});  // closed: nothing more
  device->connectSco(true);
  device->pair();
  EXPECT_EQ(recorder.events, (std::vector<std::string>{"connect 4097", "data 2", "config 300", "disconnect", "esco", "pairing"}));

  air::Bytes response;
  EXPECT_EQ(medium->ping(kDevice, {1, 2}, response), Air::PingOutcome::Answered);
  EXPECT_EQ(response, (air::Bytes{1, 2}));
  // A ping left unanswered does not count, so pingsAnswered stays at 1 from the first one.
  device->setAnswersPing(false);
  EXPECT_EQ(medium->ping(kDevice, {1}, response), Air::PingOutcome::NoAnswer);
  EXPECT_EQ(device->pingsAnswered(), 1);
}

TEST(Uuid, AssignedNumbersStandForBaseFormUuids) {
  // The number lands in the first 32-bit group, 00000100, and the other groups are the fixed
  // Bluetooth base. assignedNumber reverses this and gives nullopt when the UUID has no 16-bit
  // form.
  air::Uuid l2cap = air::Uuid::assigned(0x0100);
  EXPECT_EQ(l2cap.text(), "00000100-0000-1000-8000-00805f9b34fb");
  EXPECT_EQ(l2cap.assignedNumber(), 0x0100);
  air::Uuid other = l2cap;
  other.bytes[15] ^= 1;  // not of the base form
  EXPECT_EQ(other.assignedNumber(), std::nullopt);
  // Start again from the good UUID; with byte 15 still altered, the next check would pass without
  // testing byte 1.
  other = l2cap;
  // Makes the first group 00010100, which is 0x10100 and too large for 16 bits.
  other.bytes[1] = 1;  // a 32-bit value has no 16-bit number
  EXPECT_EQ(other.assignedNumber(), std::nullopt);
}

TEST_F(AirTest, ADeviceSearchesTheLocalDatabaseWhileInRangeAndAttached) {
  medium->setLocalSdpRecords({air::sdp::EncodeRecord({air::Uuid::assigned(0x1101), 0x1001, "Port"}, 0x10000)});
  auto found = device->searchSdp(air::Uuid::assigned(0x1101));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].handle, 0x10000u);
  EXPECT_EQ(found[0].psm, 0x1001);
  EXPECT_EQ(found[0].name, "Port");
  EXPECT_TRUE(device->searchSdp(air::Uuid::assigned(0x1102)).empty());
  device->goOutOfRange();
  EXPECT_TRUE(device->searchSdp(air::Uuid::assigned(0x1101)).empty());
  // Back in range first, so that the empty result after detach comes from the detached radio and
  // not from the distance.
  device->comeIntoRange();
  medium->detach();
  EXPECT_TRUE(device->searchSdp(air::Uuid::assigned(0x1101)).empty());
  // The local radio's SDP server took the channels to PSM 1: its listener heard of none, only of
  // the device going away.
  std::lock_guard lock(recorder.mutex);
  EXPECT_EQ(recorder.events, std::vector<std::string>{"link lost"});
}

}  // namespace
