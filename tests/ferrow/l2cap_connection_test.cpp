// L2CAP channels from open to close: opened by the application or accepted from the peer, state
// records, the list rule, closes that race opens and remote disconnects, and closes that fail.
#include <future>
#include <set>

#include "ferrow.h"
#include "l2cap_fixture.h"

namespace ferrowtest {
namespace {

using L2capConnection = L2capTest;

TEST_F(L2capConnection, OpenReportsNegotiatedResultsAfterBothReadersAndCloseReportsDisconnected) {
  peer->setL2capConfig({.mtu = 900, .flushTimeout = 0x0100});
  auto request = OpenRequest(0x00010000u | kPsm);
  request.ConfigIn.Flags = CFG_MTU;
  request.ConfigIn.Mtu = {48, 1000, 2000, 0};
  request.ConfigOut.LinkTO = 0x1234;
  auto r = callRecord(IOCTL_L2CAP_OPEN_REMOTE_CONNECTION, request);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 80u);
  EXPECT_EQ(r.output, Bytes(request));

  // The configuration exchange came first, while the open was under way.
  EXPECT_EQ(next().type, UPSTREAM_L2CAP_CONFIG_REQUEST);
  EXPECT_EQ(next().type, UPSTREAM_L2CAP_CONFIG_RESPONSE);
  Item item = next();
  ASSERT_EQ(item.type, UPSTREAM_L2CAP_CONNECTION_STATE);
  // Both readers were sent before the record.
  EXPECT_EQ(brbs(BRB_L2CA_ACL_TRANSFER), 2u);
  auto state = As<L2CAP_CONNECTION_STATE_RECORD>(item.body);
  EXPECT_EQ(state.State, ULONG(ConnectionStateConnected));
  EXPECT_EQ(state.Psm, 0x00010000u | kPsm);
  EXPECT_EQ(state.Key.Role, ULONG(CONNECTION_ROLE_CLIENT));
  EXPECT_EQ(state.Key.RemoteAddress, kPeer);
  EXPECT_NE(state.Key.ChannelHandle, 0u);
  EXPECT_EQ(state.OutResults.Params.Mtu, 900);
  EXPECT_EQ(state.InResults.Params.Mtu, 1000);
  EXPECT_EQ(state.InResults.Params.FlushTO, 0x0100);
  EXPECT_EQ(state.OutResults.Params.Flags, ULONG(CFG_MTU | CFG_FLUSH));

  auto open = machine().bluetooth().submissions(BRB_L2CA_OPEN_CHANNEL).at(0).as<_BRB_L2CA_OPEN_CHANNEL>();
  EXPECT_EQ(open.Psm, kPsm);
  EXPECT_EQ(open.BtAddress, kPeer);
  EXPECT_EQ(open.CallbackFlags, ULONG(CALLBACK_DISCONNECT));
  EXPECT_EQ(open.IncomingQueueDepth, 50);
  EXPECT_EQ(open.ConfigOut.LinkTO, 0x1234);
  EXPECT_EQ(open.ConfigIn.Mtu.Preferred, 1000);

  auto d = disconnect(state.Key);
  EXPECT_EQ(d.status, STATUS_SUCCESS);
  EXPECT_EQ(d.information, 24u);
  auto closed = nextState();
  EXPECT_EQ(closed.State, ULONG(ConnectionStateDisconnected));
  EXPECT_EQ(closed.Key.ChannelHandle, state.Key.ChannelHandle);
  EXPECT_EQ(closed.Psm, 0x00010000u | kPsm);
  EXPECT_TRUE(AllZero(Bytes(closed), 32, 128));
  EXPECT_EQ(brbs(BRB_L2CA_CLOSE_CHANNEL), 1u);
  auto close = machine().bluetooth().submissions(BRB_L2CA_CLOSE_CHANNEL).at(0).as<_BRB_L2CA_CLOSE_CHANNEL>();
  EXPECT_EQ((ULONGLONG)(ULONG_PTR)close.ChannelHandle, state.Key.ChannelHandle);
  EXPECT_EQ(close.BtAddress, kPeer);
  // Cancelled readers are no failure.
  EXPECT_FALSE(logged("Unsuccessful XXXXXXXXXXXXXXXXXXX"));

  // The first disconnect took it off the list.
  auto again = disconnect(state.Key);
  EXPECT_EQ(again.status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(again.information, 0u);
  EXPECT_TRUE(logged("Disconnect L2CAP Channel Failed, for l2capConnection NOT found"));
  EXPECT_EQ(brbs(BRB_L2CA_CLOSE_CHANNEL), 1u);
}

// The flow description's 22 bytes (a distinct value in every member), then the 2 bytes after it
// at the stack, written out by hand from the layout.
std::vector<uint8_t> FlowBytes(uint8_t first) {
  std::vector<uint8_t> bytes(24, 0);
  for (size_t i = 0; i < 22; ++i) bytes[i] = uint8_t(first + i);
  return bytes;
}

air::L2capFlow Flow(uint8_t first) {
  auto word = [&](int at) { return uint32_t(first + at) | uint32_t(first + at + 1) << 8 | uint32_t(first + at + 2) << 16 | uint32_t(first + at + 3) << 24; };
  return {.flags = first, .serviceType = uint8_t(first + 1), .tokenRate = word(2), .tokenBucketSize = word(6),
          .peakBandwidth = word(10), .latency = word(14), .delayVariation = word(18)};
}

std::vector<uint8_t> Slice(const std::vector<uint8_t>& bytes, size_t at, size_t length) {
  return {bytes.begin() + at, bytes.begin() + at + length};
}

// The peer's flow description goes from its configuration, through the stack, to the bytes of
// the application's records unpadded: the configuration request's requested and response
// parameters (Flow at 80 and 120), the response's current ones (at 40) and the state record's
// incoming results (at 96).
TEST_F(L2capConnection, ThePeersFlowDescriptionReachesTheRecordsByteForByte) {
  peer->setL2capConfig({.flow = Flow(0x01)});
  ASSERT_EQ(callRecord(IOCTL_L2CAP_OPEN_REMOTE_CONNECTION, OpenRequest()).status, STATUS_SUCCESS);
  Item initialRequest = next();
  ASSERT_EQ(initialRequest.type, UPSTREAM_L2CAP_CONFIG_REQUEST);
  EXPECT_EQ(Slice(initialRequest.body, 80, 24), FlowBytes(0x01));
  Item initialResponse = next();
  ASSERT_EQ(initialResponse.type, UPSTREAM_L2CAP_CONFIG_RESPONSE);
  EXPECT_EQ(Slice(initialResponse.body, 40, 24), FlowBytes(0x01));
  Item state = next();
  ASSERT_EQ(state.type, UPSTREAM_L2CAP_CONNECTION_STATE);
  ASSERT_EQ(state.body.size(), 128u);
  EXPECT_EQ(Slice(state.body, 96, 24), FlowBytes(0x01));
  EXPECT_EQ(As<ULONG>(state.body, 80), ULONG(CFG_MTU | CFG_FLUSH | CFG_QOS));
  EXPECT_EQ(Slice(state.body, 56, 24), std::vector<uint8_t>(24, 0)) << "no flow stated for the outgoing direction";

  auto id = peer->waitForChannel(kPsm);
  ASSERT_TRUE(id);
  peer->configure(*id, {.flow = Flow(0x31)});
  Item request = next();
  ASSERT_EQ(request.type, UPSTREAM_L2CAP_CONFIG_REQUEST);
  EXPECT_EQ(Slice(request.body, 80, 24), FlowBytes(0x31));
  EXPECT_EQ(Slice(request.body, 120, 24), FlowBytes(0x31)) << "the stack's answer accepts it";
  Item response = next();
  ASSERT_EQ(response.type, UPSTREAM_L2CAP_CONFIG_RESPONSE);
  EXPECT_EQ(Slice(response.body, 40, 24), FlowBytes(0x01));

  EXPECT_EQ(disconnect(As<L2CAP_CHANNEL_KEY>(state.body)).status, STATUS_SUCCESS);
  EXPECT_EQ(nextState().State, ULONG(ConnectionStateDisconnected));
}

// The connected record goes up only once both readers are at the stack: the second reader's
// submission is paused on its way there, on the thread of the open's completion.
TEST_F(L2capConnection, TheConnectedRecordWaitsForBothReaders) {
  auto parked = read();
  machine().faults().arm("brb:BRB_L2CA_ACL_TRANSFER", {.count = 1, .skip = 1, .pause = true});
  EXPECT_EQ(callRecord(IOCTL_L2CAP_OPEN_REMOTE_CONNECTION, OpenRequest()).status, STATUS_SUCCESS);
  ASSERT_TRUE(machine().faults().waitForPaused("brb:BRB_L2CA_ACL_TRANSFER", 1, std::chrono::seconds(10)));
  // The open's configuration exchange went up before its completion; nothing else may have.
  while (parked->done()) {
    auto r = parked->wait();
    ASSERT_TRUE(r);
    ASSERT_NE(As<UPSTREAM_HEADER>(r->output).Type, UPSTREAM_L2CAP_CONNECTION_STATE);
    parked = read();
  }
  machine().faults().resume("brb:BRB_L2CA_ACL_TRANSFER");
  auto r = parked->wait();
  ASSERT_TRUE(r);
  auto header = As<UPSTREAM_HEADER>(r->output);
  EXPECT_EQ(header.Type, UPSTREAM_L2CAP_CONNECTION_STATE);
  EXPECT_EQ(As<L2CAP_CONNECTION_STATE_RECORD>(r->output, sizeof(UPSTREAM_HEADER)).State, ULONG(ConnectionStateConnected));
  EXPECT_EQ(brbs(BRB_L2CA_ACL_TRANSFER), 2u);
}

TEST_F(L2capConnection, RefusedOpenReportsFailureAndForgetsTheChannel) {
  peer->listen(kPsm, air::Listen::Refuse);
  auto r = callRecord(IOCTL_L2CAP_OPEN_REMOTE_CONNECTION, OpenRequest(0x00020000u | kPsm));
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 80u);
  auto state = nextState();
  EXPECT_EQ(state.State, ULONG(ConnectionStateConnectFailed));
  EXPECT_EQ(state.Psm, 0x00020000u | kPsm);
  EXPECT_EQ(state.Key.RemoteAddress, kPeer);
  EXPECT_TRUE(AllZero(Bytes(state), 32, 128));
  EXPECT_TRUE(logged("L2capRemoteConnectionCompletionF ---Unsuccessful XXXX, status --- 0xc0000236"));
  EXPECT_EQ(disconnect(state.Key).status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(brbs(BRB_L2CA_CLOSE_CHANNEL), 0u);
}

TEST_F(L2capConnection, AnOpenTheStackCannotTakeFailsTheRequestWithoutARecord) {
  machine().faults().arm("brb:BRB_L2CA_OPEN_CHANNEL", {.count = 1, .status = STATUS_INSUFFICIENT_RESOURCES});
  auto r = callRecord(IOCTL_L2CAP_OPEN_REMOTE_CONNECTION, OpenRequest());
  // Refused by the stack in its completion: reported like a refused peer.
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(nextState().State, ULONG(ConnectionStateConnectFailed));

  machine().faults().arm("WdfRequestSend", {.count = 1, .status = STATUS_INSUFFICIENT_RESOURCES});
  r = callRecord(IOCTL_L2CAP_OPEN_REMOTE_CONNECTION, OpenRequest());
  EXPECT_EQ(r.status, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(r.information, 0u);
  EXPECT_TRUE(logged("L2capCliOpenRemoteConnectionF failed, for BthSendBrbAsyncF failed"));
  EXPECT_TRUE(logged("L2capCliOpenRemoteConnectionF failed"));
  // Nothing was listed: a close-all finds nothing to close.
  EXPECT_EQ(call(IOCTL_L2CAP_DISCONNECT_ALL).status, STATUS_SUCCESS);
  EXPECT_EQ(brbs(BRB_L2CA_CLOSE_CHANNEL), 0u);
}

// A connection object that cannot be made whole fails the request with the framework's status and
// leaves nothing behind: nothing listed, nothing sent, no state record, and its cleanup (which
// waits on the connection's events) finds them ready.
struct CreateFault {
  const char* name;
  const char* fault;
  bool accept;
  const char* message;
  const char* callerMessage;
};

class L2capCreateFault : public L2capTest, public testing::WithParamInterface<CreateFault> {};

TEST_P(L2capCreateFault, FailsTheRequestAndLeavesNothing) {
  const CreateFault& c = GetParam();
  io::IoResult r;
  if (c.accept) {
    registerPsm();
    air::ChannelId id = 0;
    auto indication = incoming(id);
    machine().faults().arm(c.fault, {.count = 1, .status = STATUS_NO_MEMORY});
    r = callRecord(IOCTL_L2CAP_SEND_CONNECT_RESPONSE, Response(indication, L2CAP_RESPONSE_ACCEPT), 0);
  } else {
    machine().faults().arm(c.fault, {.count = 1, .status = STATUS_NO_MEMORY});
    r = callRecord(IOCTL_L2CAP_OPEN_REMOTE_CONNECTION, OpenRequest());
  }
  EXPECT_EQ(r.status, STATUS_NO_MEMORY);
  EXPECT_EQ(r.information, 0u);
  EXPECT_TRUE(logged(c.message)) << c.message;
  EXPECT_TRUE(logged(c.callerMessage)) << c.callerMessage;
  EXPECT_EQ(brbs(BRB_L2CA_OPEN_CHANNEL) + brbs(BRB_L2CA_OPEN_CHANNEL_RESPONSE), 0u);
  EXPECT_EQ(call(IOCTL_L2CAP_DISCONNECT_ALL).status, STATUS_SUCCESS);
  EXPECT_EQ(brbs(BRB_L2CA_CLOSE_CHANNEL), 0u);
  // No state record came before this one.
  L2CAP_SERVER_INDICATION marker{1, 2, {}, 3};
  Deliver2AppF(nullptr, UPSTREAM_PAIR_DEVICE, &marker, sizeof marker, nullptr, 0);
  EXPECT_EQ(next().type, UPSTREAM_PAIR_DEVICE);
}

constexpr const char* kOpenCreateFailed = "L2capCliOpenRemoteConnectionF failed, for L2capConnectionObjectCreateF failed";
constexpr const char* kAcceptCreateFailed = "L2capSrvSendConnectResponseF failed, for L2capConnectionObjectCreateF failed";

INSTANTIATE_TEST_SUITE_P(
    Faults, L2capCreateFault,
    testing::Values(
        CreateFault{"OpenObject", "WdfObjectCreate", false, "L2capConnectionObjectCreateF Failed, for WdfObjectCreateF failed", kOpenCreateFailed},
        CreateFault{"OpenLock", "WdfSpinLockCreate", false, "L2capConnectionObjectCreateF Failed, for WdfSpinLockCreateF failed", kOpenCreateFailed},
        CreateFault{"OpenRequest", "WdfRequestCreate", false, "L2capConnectionObjectCreateF Failed, for WdfRequestCreateF failed", kOpenCreateFailed},
        CreateFault{"AcceptLock", "WdfSpinLockCreate", true, "L2capConnectionObjectCreateF Failed, for WdfSpinLockCreateF failed", kAcceptCreateFailed},
        CreateFault{"AcceptRequest", "WdfRequestCreate", true, "L2capConnectionObjectCreateF Failed, for WdfRequestCreateF failed", kAcceptCreateFailed}),
    [](const auto& info) { return info.param.name; });

// Bad records from the application: a clear status, nothing created and nothing sent.
struct BadInput {
  const char* name;
  bool response;
  USHORT selector;
  ULONG extraOptions;
  const char* message;
};

class L2capBadInput : public L2capTest, public testing::WithParamInterface<BadInput> {};

TEST_P(L2capBadInput, IsRefusedBeforeAnythingIsCreated) {
  const BadInput& c = GetParam();
  io::IoResult r;
  if (c.response) {
    L2CAP_SERVER_INDICATION indication{kPeer, kPsm, {}, 7};
    auto record = Response(indication, c.selector);
    record.ConfigOut.NumExtraOptions = c.extraOptions;
    r = callRecord(IOCTL_L2CAP_SEND_CONNECT_RESPONSE, record, 0);
  } else {
    auto record = OpenRequest();
    record.ConfigOut.NumExtraOptions = c.extraOptions;
    r = callRecord(IOCTL_L2CAP_OPEN_REMOTE_CONNECTION, record);
  }
  EXPECT_EQ(r.status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(r.information, 0u);
  EXPECT_TRUE(logged(c.message)) << c.message;
  EXPECT_EQ(brbs(BRB_L2CA_OPEN_CHANNEL) + brbs(BRB_L2CA_OPEN_CHANNEL_RESPONSE), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Records, L2capBadInput,
    testing::Values(BadInput{"SelectorFive", true, 5, 0, "L2capSrvSendConnectResponseF failed, for ResponseSelector 5 > 4"},
                    BadInput{"SelectorHuge", true, 0xFFFF, 0, "L2capSrvSendConnectResponseF failed, for ResponseSelector 65535 > 4"},
                    BadInput{"ResponseOptions", true, 0, 1, "L2capSrvSendConnectResponseF failed, for NumExtraOptions 1 without ExtraOptions"},
                    BadInput{"OpenOptions", false, 0, 3, "L2capCliOpenRemoteConnectionF failed, for NumExtraOptions 3 without ExtraOptions"}),
    [](const auto& info) { return info.param.name; });

// Every selector reaches the peer as its connect result; only acceptance connects.
struct Selector {
  const char* name;
  USHORT selector;
  USHORT result;
  ULONG state;
};

class L2capResponse : public L2capTest, public testing::WithParamInterface<Selector> {};

TEST_P(L2capResponse, SendsTheMappedResultAndReportsTheOutcome) {
  const Selector& c = GetParam();
  registerPsm();
  air::ChannelId id = 0;
  auto indication = incoming(id);
  EXPECT_EQ(indication.Psm, kPsm);
  auto record = Response(indication, c.selector);
  record.ResponseStatus = CONNECT_RSP_STATUS_AUTHORIZATION_PENDING;
  auto r = callRecord(IOCTL_L2CAP_SEND_CONNECT_RESPONSE, record, 0);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 0u);
  auto state = nextState();
  EXPECT_EQ(state.State, c.state);
  EXPECT_EQ(state.Psm, ULONG(kPsm));
  EXPECT_EQ(state.Key.Role, ULONG(CONNECTION_ROLE_SERVER));
  EXPECT_EQ(state.Key.ChannelHandle, indication.ChannelHandle);
  EXPECT_EQ(peer->answer(id), c.result);
  auto sent = machine().bluetooth().submissions(BRB_L2CA_OPEN_CHANNEL_RESPONSE).at(0).as<_BRB_L2CA_OPEN_CHANNEL>();
  EXPECT_EQ(sent.Response, c.result);
  EXPECT_EQ(sent.ResponseStatus, c.selector == L2CAP_RESPONSE_PENDING ? CONNECT_RSP_STATUS_AUTHORIZATION_PENDING : 0);
  EXPECT_EQ((ULONGLONG)(ULONG_PTR)sent.ChannelHandle, indication.ChannelHandle);
  if (c.state == ConnectionStateConnected) {
    EXPECT_EQ(disconnect(state.Key).status, STATUS_SUCCESS);
    EXPECT_EQ(nextState().State, ULONG(ConnectionStateDisconnected));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Selectors, L2capResponse,
    testing::Values(Selector{"Accept", 0, CONNECT_RSP_RESULT_SUCCESS, ConnectionStateConnected},
                    Selector{"NoResources", 1, CONNECT_RSP_RESULT_NO_RESOURCES, ConnectionStateConnectFailed},
                    Selector{"Pending", 2, CONNECT_RSP_RESULT_PENDING, ConnectionStateConnectFailed},
                    Selector{"PsmNegative", 3, CONNECT_RSP_RESULT_PSM_NEG, ConnectionStateConnectFailed},
                    Selector{"SecurityBlock", 4, CONNECT_RSP_RESULT_SECURITY_BLOCK, ConnectionStateConnectFailed}),
    [](const auto& info) { return info.param.name; });

// A close asked while the open is in flight is sent once the open completes; a failed open needs
// none. Either way the application hears the end once and the connection goes.
struct Race {
  const char* name;
  air::Listen listen;
  ULONG finalState;
  size_t closes;
};

class L2capCloseDuringOpen : public L2capTest, public testing::WithParamInterface<Race> {};

TEST_P(L2capCloseDuringOpen, EndsTheConnectionOnce) {
  const Race& c = GetParam();
  peer->listen(kPsm, c.listen);
  machine().bluetooth().holdSubmissions(BRB_L2CA_OPEN_CHANNEL);
  EXPECT_EQ(callRecord(IOCTL_L2CAP_OPEN_REMOTE_CONNECTION, OpenRequest()).status, STATUS_SUCCESS);
  ASSERT_TRUE(machine().bluetooth().waitForHeldSubmissions(BRB_L2CA_OPEN_CHANNEL, 1));
  // Until the open completes the channel's key carries no handle or address.
  auto d = disconnect(L2CAP_CHANNEL_KEY{});
  EXPECT_EQ(d.status, STATUS_SUCCESS);
  EXPECT_EQ(d.information, 24u);
  EXPECT_EQ(brbs(BRB_L2CA_CLOSE_CHANNEL), 0u);
  machine().bluetooth().releaseSubmissions(BRB_L2CA_OPEN_CHANNEL);
  auto state = nextState();
  EXPECT_EQ(state.State, c.finalState);
  EXPECT_TRUE(machine().bluetooth().waitForSubmissions(BRB_L2CA_CLOSE_CHANNEL, c.closes));
  EXPECT_EQ(brbs(BRB_L2CA_CLOSE_CHANNEL), c.closes);
  EXPECT_EQ(disconnect(state.Key).status, STATUS_UNSUCCESSFUL);
  if (c.closes) {
    EXPECT_EQ(machine().bluetooth().channels(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, L2capCloseDuringOpen,
    testing::Values(Race{"Accepted", air::Listen::Accept, ConnectionStateDisconnected, 1},
                    Race{"Refused", air::Listen::Refuse, ConnectionStateConnectFailed, 0}),
    [](const auto& info) { return info.param.name; });

// A close that fails at the stack, or cannot be sent, leaves the channel at the stack with the
// connection as its callback context. The application is told the channel is disconnected; the
// connection stays until the stack indicates the remote disconnect or the device goes, each of
// which sends the close once more. Then nothing is left, and the removal waits for nothing.
struct FailedClose {
  const char* name;
  const char* fault;
  bool peerHangsUp;
  size_t closesAtTheStack;  // the close the fault refused or failed, if it got there, and the last try
};

class L2capFailedClose : public L2capTest, public testing::WithParamInterface<FailedClose> {};

TEST_P(L2capFailedClose, KeepsTheConnectionUntilTheChannelIsGone) {
  const FailedClose& c = GetParam();
  auto key = open();
  auto id = peer->waitForChannel(kPsm);
  ASSERT_TRUE(id);
  machine().faults().arm(c.fault, {.count = 1, .status = STATUS_INSUFFICIENT_RESOURCES});
  EXPECT_EQ(disconnect(key).status, STATUS_SUCCESS);
  auto state = nextState();
  EXPECT_EQ(state.State, ULONG(ConnectionStateDisconnected));
  EXPECT_EQ(state.Key.ChannelHandle, key.ChannelHandle);
  EXPECT_EQ(disconnect(key).status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(machine().bluetooth().channels(), 1u);

  if (c.peerHangsUp) {
    // Both reach the connection's channel at the stack; the hang-up is indicated to it.
    peer->send(*id, Text("after the close"));
    peer->disconnect(*id);
    EXPECT_TRUE(machine().bluetooth().waitForSubmissions(BRB_L2CA_CLOSE_CHANNEL, c.closesAtTheStack));
  }
  // Nothing more was told about the channel.
  L2CAP_SERVER_INDICATION marker{1, 2, {}, 3};
  Deliver2AppF(nullptr, UPSTREAM_PAIR_DEVICE, &marker, sizeof marker, nullptr, 0);
  EXPECT_EQ(next().type, UPSTREAM_PAIR_DEVICE);

  app.reset();
  EXPECT_EQ(machine().bluetooth().disableLocalService(), STATUS_SUCCESS);
  EXPECT_FALSE(machine().pnp().driverLoaded("Velmoran"));
  EXPECT_EQ(brbs(BRB_L2CA_CLOSE_CHANNEL), c.closesAtTheStack);
  EXPECT_EQ(machine().bluetooth().channels(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, L2capFailedClose,
    testing::Values(FailedClose{"FailedThenPeerHangsUp", "brb-complete:BRB_L2CA_CLOSE_CHANNEL", true, 2},
                    FailedClose{"RefusedThenPeerHangsUp", "brb:BRB_L2CA_CLOSE_CHANNEL", true, 2},
                    FailedClose{"NotSentThenPeerHangsUp", "WdfRequestSend", true, 1},
                    FailedClose{"FailedThenRemoved", "brb-complete:BRB_L2CA_CLOSE_CHANNEL", false, 2},
                    FailedClose{"NotSentThenRemoved", "WdfRequestSend", false, 1}),
    [](const auto& info) { return info.param.name; });

// The removal's close is the last try: refused again, the connection goes all the same and the
// removal finishes, leaving the channel, and the device object it was given for it, to the stack.
// A channel's readers and its close send on memory objects made with the channel: with none to
// be had any more, data still arrives and the close still reaches the stack, so no channel is
// left behind holding the device.
TEST_F(L2capConnection, ReadsAndTheCloseNeedNoNewMemoryObject) {
  auto key = open();
  auto id = peer->waitForChannel(kPsm);
  ASSERT_TRUE(id);
  machine().faults().arm("WdfMemoryCreatePreallocated", {.count = -1});
  for (const char* text : {"first", "second", "third"}) {
    ASSERT_TRUE(peer->send(*id, Text(text)));
    Item item = next();
    ASSERT_EQ(item.type, UPSTREAM_L2CAP_DATA);
    EXPECT_EQ(item.data(sizeof(L2CAP_CHANNEL_KEY)), Text(text));
  }
  EXPECT_EQ(disconnect(key).status, STATUS_SUCCESS);
  EXPECT_EQ(nextState().State, ULONG(ConnectionStateDisconnected));
  EXPECT_EQ(brbs(BRB_L2CA_CLOSE_CHANNEL), 1u);
  EXPECT_TRUE(peer->waitForState(*id, air::ChannelState::Closed));
  machine().faults().disarm("WdfMemoryCreatePreallocated");
  app.reset();
  EXPECT_EQ(machine().bluetooth().disableLocalService(), STATUS_SUCCESS);
  EXPECT_EQ(machine().bluetooth().channels(), 0u);
}

TEST_F(L2capConnection, ASecondRefusalAtTheRemovalDoesNotHoldItUp) {
  auto key = open();
  machine().faults().arm("brb-complete:BRB_L2CA_CLOSE_CHANNEL", {.count = 2, .status = STATUS_INSUFFICIENT_RESOURCES});
  EXPECT_EQ(disconnect(key).status, STATUS_SUCCESS);
  EXPECT_EQ(nextState().State, ULONG(ConnectionStateDisconnected));
  app.reset();
  EXPECT_EQ(machine().bluetooth().disableLocalService(), STATUS_SUCCESS);
  EXPECT_FALSE(machine().pnp().driverLoaded("Velmoran"));
  EXPECT_EQ(brbs(BRB_L2CA_CLOSE_CHANNEL), 2u);
  EXPECT_EQ(machine().bluetooth().channels(), 1u);
  machine().shutdown();
  expectViolation("device object still referenced when its device went away");
}

// The hang-up and the failing close meet: whichever comes second sends the last close.
TEST_F(L2capConnection, AHangUpWhileTheCloseFailsEndsTheConnectionBeforeTheRemoval) {
  auto key = open();
  auto id = peer->waitForChannel(kPsm);
  ASSERT_TRUE(id);
  machine().bluetooth().holdSubmissions(BRB_L2CA_CLOSE_CHANNEL);
  machine().faults().arm("brb-complete:BRB_L2CA_CLOSE_CHANNEL", {.count = 1, .status = STATUS_INSUFFICIENT_RESOURCES});
  EXPECT_EQ(disconnect(key).status, STATUS_SUCCESS);
  ASSERT_TRUE(machine().bluetooth().waitForHeldSubmissions(BRB_L2CA_CLOSE_CHANNEL, 1));
  peer->disconnect(*id);
  machine().bluetooth().releaseSubmissions(BRB_L2CA_CLOSE_CHANNEL);
  EXPECT_EQ(nextState().State, ULONG(ConnectionStateDisconnected));
  EXPECT_TRUE(machine().bluetooth().waitForSubmissions(BRB_L2CA_CLOSE_CHANNEL, 2));
  app.reset();
  EXPECT_EQ(machine().bluetooth().disableLocalService(), STATUS_SUCCESS);
  EXPECT_EQ(brbs(BRB_L2CA_CLOSE_CHANNEL), 2u);
}

TEST_F(L2capConnection, RemoteDisconnectClosesTheChannelOnce) {
  auto key = open();
  auto id = peer->waitForChannel(kPsm);
  ASSERT_TRUE(id);
  peer->disconnect(*id);
  auto state = nextState();
  EXPECT_EQ(state.State, ULONG(ConnectionStateDisconnected));
  EXPECT_EQ(state.Key.ChannelHandle, key.ChannelHandle);
  EXPECT_EQ(brbs(BRB_L2CA_CLOSE_CHANNEL), 1u);
  EXPECT_EQ(disconnect(key).status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(machine().bluetooth().channels(), 0u);
}

TEST_F(L2capConnection, RemoteDisconnectDuringTheApplicationsCloseStartsNoSecondClose) {
  auto key = open();
  auto id = peer->waitForChannel(kPsm);
  ASSERT_TRUE(id);
  // The close waits at the stack undone, so the channel is still open there when the peer hangs
  // up, and the driver hears of it while its own close is in flight.
  machine().bluetooth().holdSubmissions(BRB_L2CA_CLOSE_CHANNEL);
  EXPECT_EQ(disconnect(key).status, STATUS_SUCCESS);
  ASSERT_TRUE(machine().bluetooth().waitForHeldSubmissions(BRB_L2CA_CLOSE_CHANNEL, 1));
  peer->disconnect(*id);
  ASSERT_TRUE(machine().bluetooth().waitForIndications(IndicationRemoteDisconnect, 1));
  EXPECT_EQ(brbs(BRB_L2CA_CLOSE_CHANNEL), 1u);
  machine().bluetooth().releaseSubmissions(BRB_L2CA_CLOSE_CHANNEL);
  EXPECT_EQ(nextState().State, ULONG(ConnectionStateDisconnected));
  EXPECT_EQ(brbs(BRB_L2CA_CLOSE_CHANNEL), 1u);
  // Exactly one record: a close-all now has nothing to tell and the next item is ours.
  EXPECT_EQ(call(IOCTL_L2CAP_DISCONNECT_ALL).status, STATUS_SUCCESS);
  L2CAP_SERVER_INDICATION marker{1, 2, {}, 3};
  Deliver2AppF(nullptr, UPSTREAM_PAIR_DEVICE, &marker, sizeof marker, nullptr, 0);
  EXPECT_EQ(next().type, UPSTREAM_PAIR_DEVICE);
}

TEST_F(L2capConnection, CloseAllClosesEveryChannelAndEmptiesTheList) {
  EXPECT_EQ(call(IOCTL_L2CAP_DISCONNECT_ALL).status, STATUS_SUCCESS);  // nothing listed
  std::vector<L2CAP_CHANNEL_KEY> keys;
  for (int i = 0; i < 3; ++i) keys.push_back(open());
  auto r = call(IOCTL_L2CAP_DISCONNECT_ALL);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 0u);
  std::set<ULONGLONG> closed;
  for (int i = 0; i < 3; ++i) {
    auto state = nextState();
    EXPECT_EQ(state.State, ULONG(ConnectionStateDisconnected));
    closed.insert(state.Key.ChannelHandle);
  }
  EXPECT_EQ(closed.size(), 3u);
  EXPECT_EQ(brbs(BRB_L2CA_CLOSE_CHANNEL), 3u);
  EXPECT_EQ(machine().bluetooth().channels(), 0u);
  for (auto& key : keys) EXPECT_EQ(disconnect(key).status, STATUS_UNSUCCESSFUL);
}

TEST_F(L2capConnection, ReleaseAllClosesChannelsToo) {
  open();
  EXPECT_EQ(call(IOCTL_RELEASE_ALL).status, STATUS_SUCCESS);
  EXPECT_EQ(nextState().State, ULONG(ConnectionStateDisconnected));
  EXPECT_EQ(machine().bluetooth().channels(), 0u);
}

// The application's close-all does not wait for the closes it starts: with an open held at the
// stack it completes at once, and the channel is closed when the open comes back.
class L2capCloseAllWithAnOpenInFlight : public L2capTest, public testing::WithParamInterface<ULONG> {};

TEST_P(L2capCloseAllWithAnOpenInFlight, CompletesAtOnce) {
  machine().bluetooth().holdSubmissions(BRB_L2CA_OPEN_CHANNEL);
  EXPECT_EQ(callRecord(IOCTL_L2CAP_OPEN_REMOTE_CONNECTION, OpenRequest()).status, STATUS_SUCCESS);
  ASSERT_TRUE(machine().bluetooth().waitForHeldSubmissions(BRB_L2CA_OPEN_CHANNEL, 1));
  // The dispatch runs on the sender's thread, where a close-all that waited would keep it.
  auto closeAll = std::async(std::launch::async, [&] { return call(GetParam()); });
  bool completed = closeAll.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  machine().bluetooth().releaseSubmissions(BRB_L2CA_OPEN_CHANNEL);
  EXPECT_TRUE(completed) << "the close-all waited for the open";
  auto r = closeAll.get();
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 0u);
  EXPECT_EQ(nextState().State, ULONG(ConnectionStateDisconnected));
  EXPECT_EQ(brbs(BRB_L2CA_CLOSE_CHANNEL), 1u);
  EXPECT_EQ(machine().bluetooth().channels(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Codes, L2capCloseAllWithAnOpenInFlight,
                         testing::Values(ULONG(IOCTL_L2CAP_DISCONNECT_ALL), ULONG(IOCTL_RELEASE_ALL)),
                         [](const auto& info) {
                           return info.param == IOCTL_L2CAP_DISCONNECT_ALL ? "DisconnectAll" : "ReleaseAll";
                         });

TEST_F(L2capConnection, ReadersThatCannotStartCloseTheChannelWithoutReportingItConnected) {
  auto r = callRecord(IOCTL_L2CAP_OPEN_REMOTE_CONNECTION, OpenRequest(kPsm, 0));
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(nextState().State, ULONG(ConnectionStateDisconnected));
  EXPECT_TRUE(logged("L2capRepeatReaderInitializeF failed, for WdfMemoryCreateF failed"));
  EXPECT_TRUE(logged("L2capStartContinuousReadF failed, for InitializedReadersCount < 2"));
  EXPECT_EQ(brbs(BRB_L2CA_CLOSE_CHANNEL), 1u);
  EXPECT_EQ(brbs(BRB_L2CA_ACL_TRANSFER), 0u);
  EXPECT_EQ(machine().bluetooth().channels(), 0u);
}

// The configuration exchange that comes with every open is indicated while the open is under
// way: its records come before the state record and carry the channel's key, which the driver
// learns from the indication before the open's completion tells it.
class L2capConfigurationDuringOpen : public L2capTest, public testing::WithParamInterface<bool> {};

TEST_P(L2capConfigurationDuringOpen, IsRecordedUnderTheChannelsKeyBeforeItIsConnected) {
  peer->setL2capConfig({.mtu = 700, .flushTimeout = 0x0300});
  if (GetParam()) {
    registerPsm();
    air::ChannelId id = 0;
    auto indication = incoming(id);
    ASSERT_EQ(callRecord(IOCTL_L2CAP_SEND_CONNECT_RESPONSE, Response(indication, L2CAP_RESPONSE_ACCEPT), 0).status,
              STATUS_SUCCESS);
  } else {
    ASSERT_EQ(callRecord(IOCTL_L2CAP_OPEN_REMOTE_CONNECTION, OpenRequest()).status, STATUS_SUCCESS);
  }
  Item request = next();
  ASSERT_EQ(request.type, UPSTREAM_L2CAP_CONFIG_REQUEST);
  Item response = next();
  ASSERT_EQ(response.type, UPSTREAM_L2CAP_CONFIG_RESPONSE);
  Item connected = next();
  ASSERT_EQ(connected.type, UPSTREAM_L2CAP_CONNECTION_STATE);
  auto state = As<L2CAP_CONNECTION_STATE_RECORD>(connected.body);
  EXPECT_EQ(state.State, ULONG(ConnectionStateConnected));
  EXPECT_NE(state.Key.ChannelHandle, 0u);
  EXPECT_EQ(state.Key.RemoteAddress, kPeer);
  for (const Item* item : {&request, &response}) {
    auto key = As<L2CAP_CHANNEL_KEY>(item->body);
    EXPECT_EQ(key.Role, state.Key.Role) << item->type;
    EXPECT_EQ(key.ChannelHandle, state.Key.ChannelHandle) << item->type;
    EXPECT_EQ(key.RemoteAddress, kPeer) << item->type;
  }
  auto req = As<L2CAP_CONFIG_REQUEST_RECORD>(request.body);
  EXPECT_EQ(req.RequestedParams.Mtu, 700);
  EXPECT_EQ(req.RequestedParams.FlushTO, 0x0300);
  EXPECT_EQ(req.Response, CONFIG_STATUS_SUCCESS);
  auto rsp = As<L2CAP_CONFIG_RESPONSE_RECORD>(response.body);
  EXPECT_EQ(rsp.CurrentParams.Mtu, state.InResults.Params.Mtu);
  EXPECT_EQ(rsp.Response, CONFIG_STATUS_SUCCESS);
  EXPECT_EQ(disconnect(state.Key).status, STATUS_SUCCESS);
  EXPECT_EQ(nextState().State, ULONG(ConnectionStateDisconnected));
}

INSTANTIATE_TEST_SUITE_P(Channels, L2capConfigurationDuringOpen, testing::Bool(),
                         [](const auto& info) { return info.param ? "Accepted" : "Opened"; });

TEST_F(L2capConnection, ConfigurationRequestAndResponseReachTheApplication) {
  air::ChannelId id = 0;
  auto key = accept(id);
  peer->configure(id, {.mtu = 500, .flushTimeout = 0x0200});
  Item request = next();
  ASSERT_EQ(request.type, UPSTREAM_L2CAP_CONFIG_REQUEST);
  ASSERT_EQ(request.body.size(), sizeof(L2CAP_CONFIG_REQUEST_RECORD));
  auto req = As<L2CAP_CONFIG_REQUEST_RECORD>(request.body);
  EXPECT_EQ(req.Key.ChannelHandle, key.ChannelHandle);
  EXPECT_EQ(req.Key.Role, ULONG(CONNECTION_ROLE_SERVER));
  EXPECT_EQ(req.RequestedParams.Mtu, 500);
  EXPECT_EQ(req.RequestedParams.FlushTO, 0x0200);
  EXPECT_EQ(req.ResponseParams.Mtu, 500);
  EXPECT_EQ(req.Response, CONFIG_STATUS_SUCCESS);
  EXPECT_TRUE(AllZero(request.body, 146, 152));
  Item response = next();
  ASSERT_EQ(response.type, UPSTREAM_L2CAP_CONFIG_RESPONSE);
  ASSERT_EQ(response.body.size(), sizeof(L2CAP_CONFIG_RESPONSE_RECORD));
  auto rsp = As<L2CAP_CONFIG_RESPONSE_RECORD>(response.body);
  EXPECT_EQ(rsp.Key.RemoteAddress, kPeer);
  EXPECT_EQ(rsp.CurrentParams.Mtu, 672);
  EXPECT_EQ(rsp.Response, CONFIG_STATUS_SUCCESS);
  // The driver leaves the answer to the stack.
  EXPECT_EQ(peer->configAnswers(id), std::vector<uint16_t>{CONFIG_STATUS_SUCCESS});
}

}  // namespace
}  // namespace ferrowtest
