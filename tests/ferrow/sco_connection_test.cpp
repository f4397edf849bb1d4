// SCO links from open to close through the application interface: opened or accepted, refused,
// the channel information, the link key, closes that race opens and remote hang-ups, closes the
// stack fails, and the stop paths.
#include <functional>

#include "sco_fixture.h"

namespace ferrowtest {
namespace {

using ScoLink = ScoTest;

// Follows one link through its life: the open call, the Connected record with its key, a close by
// that key, the Disconnected record, and a repeated close that finds nothing. Each later step uses
// the key from the first record, so the order matters.
TEST_F(ScoLink, OpenReportsTheSettledLinkAndItsKeyClosesIt) {
  // Two packet types are offered here and the settled link reports one. The open BRB further down
  // carries SCO_HV1 | SCO_HV3 unchanged, while ChannelInfo.PacketType comes back as SCO_HV3.
  auto request = ScoOpen(kHeadset, SCO_HV1 | SCO_HV3);
  auto r = callRecord(IOCTL_SCO_OPEN_REMOTE_CONNECTION, request);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  // 32 is the size of SCO_OPEN_REQUEST: the call hands the whole request back unchanged.
  EXPECT_EQ(r.information, 32u);
  EXPECT_EQ(r.output, Bytes(request));
  auto state = nextScoState();
  // Both readers were sent before the record, after the channel information.
  EXPECT_EQ(brbs(BRB_SCO_TRANSFER), 2u);
  EXPECT_EQ(brbs(BRB_SCO_GET_CHANNEL_INFO), 1u);
  EXPECT_EQ(state.State, ULONG(ConnectionStateConnected));
  EXPECT_EQ(state.Key.Role, USHORT(CONNECTION_ROLE_CLIENT));
  EXPECT_EQ(state.Key.RemoteAddress, kHeadset);
  EXPECT_NE(state.Key.ChannelHandle, 0u);
  EXPECT_NE(state.Key.HciConnectionHandle, 0u);
  EXPECT_EQ(state.Key.HciConnectionHandle, state.ChannelInfo.HciConnectionHandle);
  EXPECT_EQ(state.ChannelInfo.LinkType, USHORT(ScoLinkType));
  EXPECT_EQ(state.ChannelInfo.PacketType, USHORT(SCO_HV3));
  EXPECT_EQ(state.ChannelInfo.TransmitBandwidth, 8000u);
  EXPECT_EQ(state.ChannelInfo.ReceivePacketLength, 30u);
  EXPECT_EQ(state.ChannelInfo.AirMode, UCHAR(SCO_AIR_MODE_CVSD));
  EXPECT_EQ(state.ChannelInfo.InfoFlags, ULONG(SCO_INFO_LINK_ESTABLISHED));

  auto open = machine().bluetooth().submissions(BRB_SCO_OPEN_CHANNEL).at(0).as<_BRB_SCO_OPEN_CHANNEL>();
  EXPECT_EQ(open.BtAddress, kHeadset);
  EXPECT_EQ(open.TransmitBandwidth, 8000u);
  EXPECT_EQ(open.MaxLatency, 0xFFFF);
  EXPECT_EQ(open.PacketType, USHORT(SCO_HV1 | SCO_HV3));
  EXPECT_EQ(open.ContentFormat, USHORT(SCO_VS_SETTING_DEFAULT));
  EXPECT_EQ(open.RetransmissionEffort, SCO_RETRANSMISSION_DONT_CARE);
  // ScoOpen sets neither of these two fields; the driver chooses them. SCO_CALLBACK_DISCONNECT
  // asks the stack to tell the driver when the link goes down, which the remote hang-up tests
  // depend on.
  EXPECT_EQ(open.ChannelFlags, 0u);
  EXPECT_EQ(open.CallbackFlags, ULONG(SCO_CALLBACK_DISCONNECT));

  auto d = disconnectSco(state.Key);
  EXPECT_EQ(d.status, STATUS_SUCCESS);
  EXPECT_EQ(d.information, 24u);
  auto closed = nextScoState();
  EXPECT_EQ(closed.State, ULONG(ConnectionStateDisconnected));
  EXPECT_EQ(closed.Key.ChannelHandle, state.Key.ChannelHandle);
  // ChannelHandle survives in the closing record so that the application can match it to its link,
  // while the HCI handle is cleared. The key to keep for calls is therefore the one from the
  // Connected record, because the HCI handle is compared in a lookup.
  EXPECT_EQ(closed.Key.HciConnectionHandle, 0u);
  EXPECT_TRUE(AllZero(Bytes(closed), 28, 72));
  EXPECT_EQ(brbs(BRB_SCO_CLOSE_CHANNEL), 1u);
  // A reader that fails logs this text, as AReadTheStackFailsClosesTheLink expects. An ordinary
  // close must end the readers without it.
  EXPECT_FALSE(logged("Unsuccessful XXXXXXXXXXXXXXXXXXX"));
  // The link is forgotten once closed, so the same key now fails, and no bytes are returned where
  // the first close returned the 24 of the key.
  auto again = disconnectSco(state.Key);
  EXPECT_EQ(again.status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(again.information, 0u);
  EXPECT_TRUE(logged("Disconnect SCO Channel Failed, for scoConnection NOT found"));
}

TEST_F(ScoLink, RefusedOpenReportsFailureOnceAndForgetsTheLink) {
  // Must come before the open, since the headset answers the request by this setting.
  headset->setAcceptsSco(false);
  auto r = callRecord(IOCTL_SCO_OPEN_REMOTE_CONNECTION, ScoOpen());
  // Success says that the open was started, not that the link is up. The outcome arrives later as
  // a state record, here ConnectFailed.
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  auto state = nextScoState();
  EXPECT_EQ(state.State, ULONG(ConnectionStateConnectFailed));
  EXPECT_EQ(state.Key.RemoteAddress, kHeadset);
  EXPECT_EQ(state.Key.HciConnectionHandle, 0u);
  EXPECT_TRUE(AllZero(Bytes(state), 28, 72));
  EXPECT_TRUE(logged("ScoRemoteConnectionCompletionF ---Unsuccessful XXXX, status --- 0xc0000236"));
  // The failed open has already removed the link, so its key finds nothing and no close is sent
  // for a channel that did not come up.
  EXPECT_EQ(disconnectSco(state.Key).status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(brbs(BRB_SCO_CLOSE_CHANNEL), 0u);
  // Makes the "once" in the test's name hold: a second failure record would be read here in place
  // of the marker.
  nothingElseUpstream();
}

TEST_F(ScoLink, AnAcceptedEscoRequestReportsItsTimingAndTheRemoteHangUpClosesIt) {
  air::ScoId id;
  // acceptSco registers the server, waits for the request, accepts it and fills in id, which the
  // test needs later to hang up from the headset's side.
  auto state = acceptSco(id, true);
  EXPECT_EQ(state.Key.Role, USHORT(CONNECTION_ROLE_SERVER));
  EXPECT_EQ(state.ChannelInfo.LinkType, USHORT(eScoLinkType));
  EXPECT_EQ(state.ChannelInfo.TransmissionInterval, 6);
  EXPECT_EQ(state.ChannelInfo.RetransmissionWindow, 2);
  // The answer to a connect request uses the same _BRB_SCO_OPEN_CHANNEL structure as an outgoing
  // open, so Response is read from that type.
  auto response = machine().bluetooth().submissions(BRB_SCO_OPEN_CHANNEL_RESPONSE).at(0).as<_BRB_SCO_OPEN_CHANNEL>();
  EXPECT_EQ(response.Response, SCO_CONNECT_RSP_RESPONSE_SUCCESS);
  EXPECT_EQ(response.BtAddress, kHeadset);

  headset->disconnectSco(id);
  auto closed = nextScoState();
  EXPECT_EQ(closed.State, ULONG(ConnectionStateDisconnected));
  EXPECT_EQ(closed.Key.ChannelHandle, state.Key.ChannelHandle);
  // A hang-up by the peer still makes the driver send its own close for the channel, and just one.
  // After that the key names no link.
  EXPECT_EQ(brbs(BRB_SCO_CLOSE_CHANNEL), 1u);
  EXPECT_EQ(disconnectSco(state.Key).status, STATUS_UNSUCCESSFUL);
}

// Response codes 0-3 are translated; anything above would go out as the BRB's default, success.
struct ResponseCase {
  const char* name;
  UCHAR code;
  NTSTATUS status;
  int sent;  // BRB_SCO_OPEN_CHANNEL_RESPONSE submitted
  UCHAR response;
};

class ScoResponse : public ScoTest, public testing::WithParamInterface<ResponseCase> {};

// A known refusal code goes to the stack as a response BRB and ends the link as ConnectFailed. An
// unknown code stops in the driver, so the headset is left waiting.
TEST_P(ScoResponse, IsTranslatedOrRefused) {
  const auto& c = GetParam();
  registerServer();
  air::ScoId id;
  auto indication = incomingSco(id, false);
  auto r = callRecord(IOCTL_SCO_SEND_CONNECT_RESPONSE, ScoAnswer(indication, c.code), 0);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.information, 0u);
  // Has to be an ASSERT: the code below reads the first submission and needs it to exist.
  ASSERT_EQ(brbs(BRB_SCO_OPEN_CHANNEL_RESPONSE), size_t(c.sent));
  if (!c.sent) {
    EXPECT_TRUE(logged("ScoSrvSendConnectResponseF failed "));
    // Nothing was sent, so from the headset's side the request is still open, neither accepted nor
    // refused.
    EXPECT_EQ(headset->scoState(id), air::ChannelState::Connecting);
    return;
  }
  auto sent = machine().bluetooth().submissions(BRB_SCO_OPEN_CHANNEL_RESPONSE).at(0).as<_BRB_SCO_OPEN_CHANNEL>();
  EXPECT_EQ(sent.Response, c.response);
  // The call itself succeeded because the refusal could be delivered; the application still gets a
  // ConnectFailed record for the link it turned down.
  EXPECT_EQ(nextScoState().State, ULONG(ConnectionStateConnectFailed));  // the refusal went out
  EXPECT_TRUE(headset->waitForScoState(id, air::ChannelState::Refused));
}

// The three refusals and the first code past the known range. Acceptance is covered by the tests
// that go through acceptSco.
INSTANTIATE_TEST_SUITE_P(Codes, ScoResponse,
                         testing::Values(ResponseCase{"NoResources", 1, STATUS_SUCCESS, 1, 0x0D},
                                         ResponseCase{"SecurityBlock", 2, STATUS_SUCCESS, 1, 0x0E},
                                         ResponseCase{"BadAddress", 3, STATUS_SUCCESS, 1, 0x0F},
                                         ResponseCase{"Unknown", 4, STATUS_INVALID_PARAMETER, 0, 0}),
                         [](const auto& info) { return info.param.name; });

// A key names a link only with every field right.
struct KeyCase {
  const char* name;
  // Alters a copy of a good key, so the untouched key remains for closing the link at the end.
  std::function<void(SCO_LINK_KEY&)> change;
};

class ScoKeyMismatch : public ScoTest, public testing::WithParamInterface<KeyCase> {};

// Close and write both look a link up by its key, so both are tried with the wrong one. The final
// close with the good key shows that the failed lookups left the link alone.
TEST_P(ScoKeyMismatch, FindsNoLink) {
  auto key = openSco().Key;
  auto wrong = key;
  GetParam().change(wrong);
  EXPECT_EQ(disconnectSco(wrong).status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(writeSco(wrong, {1, 2}).status, STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(logged("ScoWriteChannelF failed, for connection NOT found"));
  EXPECT_EQ(brbs(BRB_SCO_CLOSE_CHANNEL), 0u);
  // Reserved is not compared.
  key.Reserved = 0x55;
  EXPECT_EQ(disconnectSco(key).status, STATUS_SUCCESS);
  EXPECT_EQ(nextScoState().State, ULONG(ConnectionStateDisconnected));
}

// Each case alters one field by the smallest step and leaves the others right, so a lookup that
// skipped that field would find the link. The address ending in 5, for example, becomes the one
// ending in 4.
INSTANTIATE_TEST_SUITE_P(Fields, ScoKeyMismatch,
                         testing::Values(KeyCase{"Role", [](SCO_LINK_KEY& k) { k.Role ^= 1; }},
                                         KeyCase{"HciHandle", [](SCO_LINK_KEY& k) { k.HciConnectionHandle += 1; }},
                                         KeyCase{"Address", [](SCO_LINK_KEY& k) { k.RemoteAddress ^= 1; }}),
                         [](const auto& info) { return info.param.name; });

// Efforts the stack may report: the four known ones pass, any other reads as none.
class ScoEffort : public ScoTest, public testing::WithParamInterface<std::pair<uint32_t, ULONG>> {};

TEST_P(ScoEffort, IsReportedAsKnownOrNone) {
  air::ScoParameters p;
  // The first value is what the stack reports and the second what the application must see. It has
  // to be set before the open, because the link settles its parameters then.
  p.retransmissionEffort = GetParam().first;
  headset->setScoParameters(p);
  // SCO_EV3 is an eSCO packet type, and retransmission applies to eSCO links.
  EXPECT_EQ(openSco(ScoOpen(kHeadset, SCO_EV3)).ChannelInfo.RetransmissionEffort, GetParam().second);
}

// 3 lies just past the known 2, and 0x100 just past the known 0xFF. Both must come out as 0, while
// 2 and 0xFF pass unchanged.
INSTANTIATE_TEST_SUITE_P(Values, ScoEffort,
                         testing::Values(std::pair<uint32_t, ULONG>{3, 0}, std::pair<uint32_t, ULONG>{0xFF, 0xFF},
                                         std::pair<uint32_t, ULONG>{2, 2}, std::pair<uint32_t, ULONG>{0x100, 0}));

TEST_F(ScoLink, RemoteHangUpDuringTheApplicationsCloseStartsNoSecondClose) {
  air::ScoId id;
  auto key = acceptSco(id).Key;
  // Holding the close at the stack keeps the link in its closing state long enough for the hang-up
  // to arrive in the middle of it.
  machine().bluetooth().holdSubmissions(BRB_SCO_CLOSE_CHANNEL);
  EXPECT_EQ(disconnectSco(key).status, STATUS_SUCCESS);
  // Without this wait the hang-up could overtake the application's close, and the test would
  // exercise the plain remote hang-up instead.
  ASSERT_TRUE(machine().bluetooth().waitForHeldSubmissions(BRB_SCO_CLOSE_CHANNEL, 1));
  headset->disconnectSco(id);
  machine().bluetooth().releaseSubmissions(BRB_SCO_CLOSE_CHANNEL);
  EXPECT_EQ(nextScoState().State, ULONG(ConnectionStateDisconnected));
  EXPECT_EQ(brbs(BRB_SCO_CLOSE_CHANNEL), 1u);
  // Disconnect-all succeeds with no link left to close. The marker after it shows that it brought
  // no second Disconnected record.
  EXPECT_EQ(call(IOCTL_SCO_DISCONNECT_ALL).status, STATUS_SUCCESS);
  nothingElseUpstream();
}

// Asked while the open is at the stack: the open's completion sends the one close.
TEST_F(ScoLink, ACloseAskedWhileConnectingClosesTheLinkOnceItIsUp) {
  // The held open keeps the link in its connecting state. The wait below makes sure the link has
  // got that far before the close is asked for.
  machine().bluetooth().holdSubmissions(BRB_SCO_OPEN_CHANNEL);
  EXPECT_EQ(callRecord(IOCTL_SCO_OPEN_REMOTE_CONNECTION, ScoOpen()).status, STATUS_SUCCESS);
  ASSERT_TRUE(machine().bluetooth().waitForHeldSubmissions(BRB_SCO_OPEN_CHANNEL, 1));
  // Returns at once although the open is still held, so the close is only noted for now. Waiting
  // for the link here would block the test, because the release comes afterwards.
  auto all = call(IOCTL_SCO_DISCONNECT_ALL);
  EXPECT_EQ(all.status, STATUS_SUCCESS);
  EXPECT_EQ(all.information, 0u);
  machine().bluetooth().releaseSubmissions(BRB_SCO_OPEN_CHANNEL);
  auto state = nextScoState();
  // The first record is already Disconnected: the application is not told of a Connected state for
  // a link it has asked to close. The non-zero channel handle shows that the link did come up in
  // between.
  EXPECT_EQ(state.State, ULONG(ConnectionStateDisconnected));
  EXPECT_NE(state.Key.ChannelHandle, 0u);
  EXPECT_EQ(brbs(BRB_SCO_CLOSE_CHANNEL), 1u);
  // No transfer was submitted, so the readers are not started on a link that is about to be
  // closed.
  EXPECT_EQ(brbs(BRB_SCO_TRANSFER), 0u);
  nothingElseUpstream();
}

// A close the stack fails leaves the link to the stack's next word on it; the connection stays
// valid for that, and the removal does not wait for ever.
TEST_F(ScoLink, ACloseTheStackFailsEndsWhenThePeerHangsUpAndTheRemovalGoesOn) {
  air::ScoId id;
  auto key = acceptSco(id).Key;
  // Armed for one hit, so the first close fails and the one sent after the peer hangs up goes
  // through.
  machine().faults().arm("brb:BRB_SCO_CLOSE_CHANNEL", {.count = 1, .status = STATUS_UNSUCCESSFUL});
  EXPECT_EQ(disconnectSco(key).status, STATUS_SUCCESS);
  // The application is told Disconnected even though the stack failed the close, and it gets this
  // record before the peer hangs up.
  EXPECT_EQ(nextScoState().State, ULONG(ConnectionStateDisconnected));
  EXPECT_TRUE(logged("ScoConnectionObjectRemoteDisconnectCompletionF -------Unsuccessful"));
  // Voice arriving on a link the application considers closed must do no harm while the connection
  // object is still alive.
  headset->sendSco(id, {1, 2, 3});
  headset->disconnectSco(id);
  // The second close answers the peer's hang-up. It must be seen before the removal starts, or the
  // removal could be what sent it.
  EXPECT_TRUE(machine().bluetooth().waitForSubmissions(BRB_SCO_CLOSE_CHANNEL, 2));
  app.reset();
  ASSERT_EQ(machine().bluetooth().disableLocalService(), STATUS_SUCCESS);
}

// Failures on the way up: the link is closed right after it came up and the application sees
// only that it is disconnected.
struct SetupFault {
  const char* name;
  // Where the fault strikes: a BRB sent to the stack or a framework call.
  const char* point;
  int skip;  // hits that pass first (the connection's own control request)
  const char* message;
};

class ScoSetupFault : public ScoTest, public testing::WithParamInterface<SetupFault> {};

// The stack opens the link, then a later setup step fails. The driver sends the close itself and
// reports Disconnected, with no Connected record before it.
TEST_P(ScoSetupFault, ClosesTheLinkAndReportsOnlyDisconnected) {
  // Armed before the open, because the setup steps run on their own once the open completes.
  machine().faults().arm(GetParam().point, {.count = 1, .status = STATUS_INSUFFICIENT_RESOURCES, .skip = GetParam().skip});
  EXPECT_EQ(callRecord(IOCTL_SCO_OPEN_REMOTE_CONNECTION, ScoOpen()).status, STATUS_SUCCESS);
  auto state = nextScoState();
  EXPECT_EQ(state.State, ULONG(ConnectionStateDisconnected));
  EXPECT_TRUE(logged(GetParam().message)) << GetParam().message;
  EXPECT_EQ(brbs(BRB_SCO_CLOSE_CHANNEL), 1u);
  nothingElseUpstream();
}

// The cases follow the setup in depth: channel information, a reader's buffer, a reader's request.
// WdfRequestCreate skips one hit because the connection makes its own request first; hit 1 passes
// and hit 2, for a reader, fails. With no skip the connection itself could not be created, which
// is the next test.
INSTANTIATE_TEST_SUITE_P(
    Points, ScoSetupFault,
    testing::Values(SetupFault{"ChannelInfoRefused", "brb:BRB_SCO_GET_CHANNEL_INFO", 0, "BthSendBrbSynchronouslyF failed"},
                    SetupFault{"ReaderBuffer", "WdfMemoryCreate", 0, "ScoRepeatReaderInitializeF failed, for WdfMemoryCreateF failed"},
                    SetupFault{"ReaderRequest", "WdfRequestCreate", 1, "ScoStartContinuousReadF failed, for InitializedReadersCount < 2"}),
    [](const auto& info) { return info.param.name; });

// A connection that cannot be created: nothing listed, sent or reported.
TEST_F(ScoLink, AConnectionThatCannotBeCreatedFailsTheOpenAndSendsNothing) {
  // Each fault is used up by one open, so the second round gets past the spin lock and fails at
  // the request.
  for (const char* point : {"WdfSpinLockCreate", "WdfRequestCreate"}) {
    machine().faults().arm(point, {.count = 1});
    auto r = callRecord(IOCTL_SCO_OPEN_REMOTE_CONNECTION, ScoOpen());
    EXPECT_EQ(r.status, STATUS_INSUFFICIENT_RESOURCES) << point;
    EXPECT_EQ(r.information, 0u);
  }
  EXPECT_TRUE(logged("ScoCliOpenRemoteConnectionF failed, for ScoConnectionObjectCreateF failed"));
  // Covers both rounds: the connection object is created before anything goes to the stack.
  EXPECT_EQ(brbs(BRB_SCO_OPEN_CHANNEL), 0u);
  nothingElseUpstream();
}

TEST_F(ScoLink, ReleaseAllASleepAndTheRemovalCloseEveryLinkAndWithdrawEveryServer) {
  openSco();
  // With an outgoing link and no server registered, this closes the link and withdraws nothing.
  // That is why the server count further down is 1 and not 2.
  EXPECT_EQ(call(IOCTL_RELEASE_ALL).status, STATUS_SUCCESS);
  EXPECT_EQ(nextScoState().State, ULONG(ConnectionStateDisconnected));
  EXPECT_EQ(brbs(BRB_SCO_CLOSE_CHANNEL), 1u);

  air::ScoId id;
  acceptSco(id);
  app.reset();  // nothing to hold the sleep up
  machine().sleep();
  // Counts run over the whole test: one close from the release above and one from the sleep.
  EXPECT_EQ(brbs(BRB_SCO_CLOSE_CHANNEL), 2u);
  EXPECT_EQ(brbs(BRB_SCO_UNREGISTER_SERVER), 1u);
  EXPECT_TRUE(headset->waitForScoState(id, air::ChannelState::Closed));
  machine().wake();
  // After the sleep there is no link or server left to take down, and the removal must still
  // succeed.
  ASSERT_EQ(machine().bluetooth().disableLocalService(true), STATUS_SUCCESS);
}

}  // namespace
}  // namespace ferrowtest
