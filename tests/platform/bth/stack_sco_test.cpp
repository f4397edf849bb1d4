// SCO at the stack: servers, links both ways, transfers and the link's parameters.
#include "stack_client.h"

namespace bth_test {
namespace {

using air::ChannelState;

// Indications arrive in two separate recorders: a server's go to `indications`, an open channel's
// to `channelIndications`. A test can therefore wait for the first entry in each without counting
// events of the other kind.
class StackScoTest : public StackTest {
 protected:
  // Returns whatever handle the BRB holds after submission, whether or not the registration
  // succeeded. The handle is meaningful only when the expected status is a success, so callers
  // that expect a failure drop it.
  PVOID registerScoServer(BTH_ADDR address, ULONG filter, NTSTATUS expected = STATUS_SUCCESS) {
    BRB brb;
    init(brb, BRB_SCO_REGISTER_SERVER);
    brb.BrbScoRegisterServer.BtAddress = address;
    brb.BrbScoRegisterServer.IndicationFilter = filter;
    brb.BrbScoRegisterServer.IndicationCallback = Indications::Sco;
    brb.BrbScoRegisterServer.IndicationCallbackContext = &indications;
    EXPECT_EQ(client->submit(&brb), expected);
    return brb.BrbScoRegisterServer.ServerHandle;
  }
  // Serves BRB_SCO_OPEN_CHANNEL and BRB_SCO_OPEN_CHANNEL_RESPONSE, which share the
  // BrbScoOpenChannel member. For a response the caller must still set ChannelHandle and Response;
  // for an outgoing link ChannelHandle is filled in by the stack.
  void prepare(BRB& brb, BRB_TYPE type) {
    init(brb, type);
    auto& o = brb.BrbScoOpenChannel;
    o.BtAddress = kPeer;
    // Bandwidth is in octets per second: 8000 * 8 bits = 64 kb/s in each direction.
    o.TransmitBandwidth = o.ReceiveBandwidth = 8000;
    o.MaxLatency = SCO_MAX_LATENCY_DONT_CARE;
    o.PacketType = SCO_PKT_ALL;
    o.ContentFormat = SCO_VS_SETTING_DEFAULT;
    o.RetransmissionEffort = SCO_RETRANSMISSION_DONT_CARE;
    o.CallbackFlags = SCO_CALLBACK_DISCONNECT;
    o.Callback = Indications::Sco;
    o.CallbackContext = &channelIndications;
  }
  NTSTATUS closeSco(PVOID handle) {
    BRB brb;
    init(brb, BRB_SCO_CLOSE_CHANNEL);
    brb.BrbScoCloseChannel.BtAddress = kPeer;
    brb.BrbScoCloseChannel.ChannelHandle = handle;
    return client->submit(&brb);
  }
  // Only fills in the BRB, so that the caller can choose between submit, which waits, and send,
  // which does not. The buffer must outlive the request. BufferSize is the capacity going in and
  // the transferred length coming out, so a BRB has to be filled in again before it is reused.
  void scoTransfer(BRB& brb, PVOID handle, ULONG flags, void* buffer, ULONG size) {
    init(brb, BRB_SCO_TRANSFER);
    brb.BrbScoTransfer.BtAddress = kPeer;
    brb.BrbScoTransfer.ChannelHandle = handle;
    brb.BrbScoTransfer.TransferFlags = flags;
    brb.BrbScoTransfer.Buffer = buffer;
    brb.BrbScoTransfer.BufferSize = size;
  }
};

TEST_F(StackScoTest, ServerRegistrationChecksItsArguments) {
  registerScoServer(0, SCO_INDICATION_VALID_FLAGS, STATUS_INVALID_PARAMETER);
  // An otherwise good address, so the refusal can only come from the filter bit outside
  // SCO_INDICATION_VALID_FLAGS.
  registerScoServer(kPeer, 0x10, STATUS_INVALID_PARAMETER);
  PVOID server = registerScoServer(kPeer, SCO_INDICATION_SCO_REQUEST);
  EXPECT_NE(server, nullptr);
  registerScoServer(kPeer, SCO_INDICATION_SCO_REQUEST, STATUS_OBJECT_NAME_COLLISION);
  BRB brb;
  // The first pass also shows that the colliding registration left the original server in place;
  // the second shows that its handle is gone once unregistered.
  for (NTSTATUS expected : {STATUS_SUCCESS, STATUS_INVALID_HANDLE}) {
    init(brb, BRB_SCO_UNREGISTER_SERVER);
    brb.BrbScoUnregisterServer.BtAddress = kPeer;
    brb.BrbScoUnregisterServer.ServerHandle = server;
    EXPECT_EQ(client->submit(&brb), expected);
  }
}

TEST_F(StackScoTest, IncomingLinkIsIndicatedAcceptedAndCarriesData) {
  air::ScoParameters odd;
  odd.retransmissionEffort = 3;  // no such effort; the stack passes it on
  odd.packetType = SCO_EV3;
  // Set before either connection attempt, since these values are what the accepted link must
  // report further down.
  peer->setScoParameters(odd);
  PVOID server = registerScoServer(kPeer, SCO_INDICATION_ESCO_REQUEST);
  auto refused = peer->connectSco(false);  // the server takes eSCO requests only
  // Waiting for the refusal before connecting again keeps the two attempts apart, so the first
  // indication has to belong to the eSCO request.
  EXPECT_TRUE(peer->waitForScoState(refused, ChannelState::Refused));
  auto id = peer->connectSco(true);
  ASSERT_TRUE(indications.waitFor(1));
  auto e = indications.last();
  EXPECT_EQ(e.code, ScoIndicationRemoteConnect);
  EXPECT_EQ(e.sco.Parameters.Connect.Request.LinkType, eScoLinkType);
  EXPECT_EQ(e.sco.BtAddress, kPeer);

  BRB brb;
  prepare(brb, BRB_SCO_OPEN_CHANNEL_RESPONSE);
  // The handle delivered with the indication names the link from here on: the response, the
  // information query, the transfers and the close all use it.
  brb.BrbScoOpenChannel.ChannelHandle = e.sco.ConnectionHandle;
  brb.BrbScoOpenChannel.Response = SCO_CONNECT_RSP_RESPONSE_SUCCESS;
  EXPECT_EQ(client->submit(&brb), STATUS_SUCCESS);
  EXPECT_TRUE(peer->waitForScoState(id, ChannelState::Open));

  PBRB info = client->profile.BthAllocateBrb(BRB_SCO_GET_CHANNEL_INFO, kTag);
  info->BrbScoGetChannelInfo.BtAddress = kPeer;
  info->BrbScoGetChannelInfo.ChannelHandle = e.sco.ConnectionHandle;
  EXPECT_EQ(client->submit(info), STATUS_SUCCESS);
  // A reference into the allocated BRB, not a copy, so it must not be used after BthFreeBrb.
  const auto& i = info->BrbScoGetChannelInfo;
  EXPECT_EQ(i.InfoFlags, SCO_INFO_LINK_ESTABLISHED);
  EXPECT_EQ((ULONG)i.RetransmissionEffort, 3u);
  EXPECT_EQ(i.LinkType, eScoLinkType);
  EXPECT_EQ(i.PacketType, SCO_EV3);
  EXPECT_EQ(i.TransmissionInterval, 6);
  EXPECT_EQ(i.AirMode, SCO_AIR_MODE_CVSD);
  EXPECT_NE(i.HciConnectionHandle, 0u);
  client->profile.BthFreeBrb(info);

  UCHAR voice[] = {1, 2, 3, 4};
  BRB write, read;
  scoTransfer(write, e.sco.ConnectionHandle, SCO_TRANSFER_DIRECTION_OUT, voice, 4);
  EXPECT_EQ(client->submit(&write), STATUS_SUCCESS);
  // Fatal on failure, because the next line indexes the first received packet.
  ASSERT_TRUE(peer->waitForScoReceived(id, 1));
  EXPECT_EQ(peer->scoReceived(id)[0], Bytes({1, 2, 3, 4}));
  UCHAR buffer[8];
  scoTransfer(read, e.sco.ConnectionHandle, SCO_TRANSFER_DIRECTION_IN, buffer, sizeof buffer);
  // send returns without waiting for completion, which lets the same thread supply the data that
  // the read needs. Three octets arrive for a buffer of eight, so the read ends short with
  // BufferSize 3.
  auto sent = client->send(&read);
  peer->sendSco(id, {9, 8, 7});
  EXPECT_EQ(sent->wait(), STATUS_SUCCESS);
  EXPECT_EQ(read.BrbScoTransfer.BufferSize, 3u);

  // The remote side hangs up: indication, then the waiting read ends; the close still succeeds.
  scoTransfer(read, e.sco.ConnectionHandle, SCO_TRANSFER_DIRECTION_IN, buffer, sizeof buffer);
  sent = client->send(&read);
  // Counts the transfers of this test so far: one write and two reads. Without this wait the
  // disconnect could overtake the second read, which would then not be pending when the link goes
  // down.
  ASSERT_TRUE(stack().waitForSubmissions(BRB_SCO_TRANSFER, 3));
  peer->disconnectSco(id);
  EXPECT_EQ(sent->wait(), STATUS_CONNECTION_DISCONNECTED);
  ASSERT_TRUE(channelIndications.waitFor(1));
  EXPECT_EQ(channelIndications.last().code, ScoIndicationRemoteDisconnect);
  EXPECT_EQ(closeSco(e.sco.ConnectionHandle), STATUS_SUCCESS);

  // No address is set this time; the server handle is enough to find the registration.
  BRB unregister;
  init(unregister, BRB_SCO_UNREGISTER_SERVER);
  unregister.BrbScoUnregisterServer.ServerHandle = server;
  EXPECT_EQ(client->submit(&unregister), STATUS_SUCCESS);
}

TEST_F(StackScoTest, RefusedIncomingLinkAndOutgoingLinks) {
  PVOID server = registerScoServer(kPeer, SCO_INDICATION_VALID_FLAGS);
  auto id = peer->connectSco(false);
  ASSERT_TRUE(indications.waitFor(1));
  BRB brb;
  prepare(brb, BRB_SCO_OPEN_CHANNEL_RESPONSE);
  brb.BrbScoOpenChannel.ChannelHandle = indications.last().sco.ConnectionHandle;
  brb.BrbScoOpenChannel.Response = SCO_CONNECT_RSP_RESPONSE_NO_RESOURCES;
  // The BRB reports the fate of the link, not of the request: turning the caller down works as
  // asked, yet completes with STATUS_CONNECTION_REFUSED.
  EXPECT_EQ(client->submit(&brb), STATUS_CONNECTION_REFUSED);
  EXPECT_TRUE(peer->waitForScoState(id, ChannelState::Refused));

  prepare(brb, BRB_SCO_OPEN_CHANNEL);
  brb.BrbScoOpenChannel.PacketType = SCO_HV3;  // SCO packets only: an SCO link
  EXPECT_EQ(client->submit(&brb), STATUS_SUCCESS);
  PVOID link = brb.BrbScoOpenChannel.ChannelHandle;
  PBRB info = client->profile.BthAllocateBrb(BRB_SCO_GET_CHANNEL_INFO, kTag);
  info->BrbScoGetChannelInfo.ChannelHandle = link;
  EXPECT_EQ(client->submit(info), STATUS_SUCCESS);
  EXPECT_EQ(info->BrbScoGetChannelInfo.LinkType, ScoLinkType);
  // An SCO link reports no transmission interval; its spacing follows from the HV packet type
  // instead.
  EXPECT_EQ(info->BrbScoGetChannelInfo.TransmissionInterval, 0);
  client->profile.BthFreeBrb(info);
  EXPECT_EQ(closeSco(link), STATUS_SUCCESS);
  // Closing locally releases the handle, unlike a hang-up by the remote side, after which one
  // close is still accepted.
  EXPECT_EQ(closeSco(link), STATUS_INVALID_HANDLE);

  peer->setAcceptsSco(false);
  prepare(brb, BRB_SCO_OPEN_CHANNEL);
  EXPECT_EQ(client->submit(&brb), STATUS_CONNECTION_REFUSED);
  // Comes last among the link checks because the device is not brought back. The server can still
  // be unregistered with the peer away.
  peer->goOutOfRange();
  prepare(brb, BRB_SCO_OPEN_CHANNEL);
  EXPECT_EQ(client->submit(&brb), STATUS_DEVICE_NOT_CONNECTED);

  BRB unregister;
  init(unregister, BRB_SCO_UNREGISTER_SERVER);
  unregister.BrbScoUnregisterServer.ServerHandle = server;
  EXPECT_EQ(client->submit(&unregister), STATUS_SUCCESS);
}


// What the two controllers settle, as the channel information reports it: an SCO link on the
// longest HV packet allowed at 64 kb/s, an eSCO link with the device's timing, or an SCO link when
// the device has no eSCO; the air mode follows the content format.
struct Settled {
  // Becomes part of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  // The first four fields are inputs: the packet types offered here may be several bits, while
  // `packetType` below is the single one settled on.
  USHORT packetTypes;
  USHORT contentFormat;
  bool deviceHasEsco;
  SCO_LINK_TYPE linkType;
  USHORT packetType;
  // In slots; 0 for an SCO link, in which case the test derives the spacing from the packet type.
  UCHAR interval;
  // Octets per packet in both directions, consistent with 8000 octets per second: HV3 carries 30
  // every 6 slots (3.75 ms), HV1 10 every 2 (1.25 ms), and the eSCO row 60 every 12 (7.5 ms).
  USHORT packetLength;
  UCHAR airMode;
};

class StackScoSettles : public StackScoTest, public testing::WithParamInterface<Settled> {};

TEST_P(StackScoSettles, TheLinkAndStreamsAtItsRate) {
  const Settled& c = GetParam();
  // Set for every row, including those that end as SCO. There the interval of 12 and the length of
  // 60 must not show up in the channel information.
  air::ScoParameters esco;
  esco.packetType = SCO_EV3;
  esco.transmissionInterval = 12;
  esco.retransmissionWindow = 4;
  esco.receivePacketLength = esco.transmitPacketLength = 60;
  esco.transmitBandwidth = esco.receiveBandwidth = 8000;
  peer->setScoParameters(esco);
  peer->setSupportsEsco(c.deviceHasEsco);
  BRB brb;
  prepare(brb, BRB_SCO_OPEN_CHANNEL);
  brb.BrbScoOpenChannel.PacketType = c.packetTypes;
  brb.BrbScoOpenChannel.ContentFormat = c.contentFormat;
  ASSERT_EQ(client->submit(&brb), STATUS_SUCCESS);
  PVOID link = brb.BrbScoOpenChannel.ChannelHandle;
  PBRB info = client->profile.BthAllocateBrb(BRB_SCO_GET_CHANNEL_INFO, kTag);
  info->BrbScoGetChannelInfo.ChannelHandle = link;
  ASSERT_EQ(client->submit(info), STATUS_SUCCESS);
  const auto& i = info->BrbScoGetChannelInfo;
  EXPECT_EQ(i.LinkType, c.linkType);
  EXPECT_EQ(i.PacketType, c.packetType);
  EXPECT_EQ(i.TransmissionInterval, c.interval);
  EXPECT_EQ(i.TransmitPacketLength, c.packetLength);
  EXPECT_EQ(i.ReceivePacketLength, c.packetLength);
  EXPECT_EQ(i.TransmitBandwidth, 8000u);
  EXPECT_EQ(i.AirMode, c.airMode);
  EXPECT_NE(i.HciConnectionHandle, 0u);
  client->profile.BthFreeBrb(info);

  // At the link's rate: ten packets take at least nine intervals (2 slots per HV1 ... 6 per HV3).
  auto id = *peer->waitForSco();
  std::vector<air::Bytes> packets;
  // Each packet is filled with its own index, so the first octet read back tells which packet it
  // was.
  for (uint8_t n = 0; n < 10; ++n) packets.push_back(air::Bytes(c.packetLength, n));
  auto start = std::chrono::steady_clock::now();
  // Streaming ends before the first read is submitted, so the stack has to hold all ten packets
  // until they are fetched.
  EXPECT_EQ(peer->streamSco(id, packets, air::ScoPace::LinkRate), 10u);
  auto slots = c.linkType == eScoLinkType ? c.interval : (c.packetType == SCO_HV3 ? 6 : c.packetType == SCO_HV2 ? 4 : 2);
  // A slot is 625 microseconds, and ten packets have nine gaps: 67.5 ms at 12 slots, 33.75 ms for
  // HV3, 11.25 ms for HV1. Only a lower bound is checked, so a slow machine does not fail the
  // test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(625 * slots * 9));
  // Packets keep their boundaries and order.
  for (uint8_t n = 0; n < 10; ++n) {
    // Larger than two of the longest packets, so packets run together would show up as a
    // BufferSize above the expected length.
    UCHAR buffer[128];
    BRB read;
    scoTransfer(read, link, SCO_TRANSFER_DIRECTION_IN, buffer, sizeof buffer);
    ASSERT_EQ(client->submit(&read), STATUS_SUCCESS);
    ASSERT_EQ(read.BrbScoTransfer.BufferSize, c.packetLength);
    EXPECT_EQ(buffer[0], n);
  }
  EXPECT_EQ(closeSco(link), STATUS_SUCCESS);
  EXPECT_EQ(peer->streamSco(id, packets, air::ScoPace::AsFastAsPossible), 0u);  // closed
}

// The last two rows offer the same packet types and differ in whether the device has eSCO: with it
// the link takes EV3, without it the offer falls back to HV3. The first row offers HV1 and HV3 to
// a device that has eSCO and still gets SCO, since no EV packet was offered.
INSTANTIATE_TEST_SUITE_P(
    Links, StackScoSettles,
    testing::Values(
        Settled{"ScoHv3Cvsd", SCO_HV1 | SCO_HV3, SCO_VS_SETTING_DEFAULT, true, ScoLinkType, SCO_HV3, 0, 30, SCO_AIR_MODE_CVSD},
        Settled{"ScoHv1Only", SCO_HV1, SCO_VS_SETTING_DEFAULT, true, ScoLinkType, SCO_HV1, 0, 10, SCO_AIR_MODE_CVSD},
        Settled{"EscoTransparent", SCO_HV3 | SCO_EV3, SCO_VS_AIR_CODING_FORMAT_TRANSPARENT, true, eScoLinkType, SCO_EV3, 12,
                60, SCO_AIR_MODE_TRANSPARENT},
        Settled{"EscoAskedOfAnScoOnlyDevice", SCO_HV3 | SCO_EV3, SCO_VS_SETTING_DEFAULT, false, ScoLinkType, SCO_HV3, 0, 30,
                SCO_AIR_MODE_CVSD}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace bth_test
