// The stop sequences: sleep and wake, orderly and surprise removal, with an application that
// keeps requests parked and lets go when it is told to, and with L2CAP channels open.
#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "ferrow.h"
#include "ferrow_fixture.h"
#include "l2cap_fixture.h"
#include "polite_application.h"
#include "traffic_application.h"

namespace ferrowtest {
namespace {

using Stop = FerrowTest;

TEST_F(Stop, SleepWithAPoliteApplicationReleasesEverythingAndWakeRestores) {
  for (USHORT psm : {0x1001, 0x1003}) {
    L2CAP_PSM_RECORD record{L2CAP_PSM_SELECTOR_REGISTER, psm, 0};
    ASSERT_EQ(callRecord(IOCTL_L2CAP_REGISTER_PSM, record).status, STATUS_SUCCESS);
  }
  app->close(handle);
  PoliteApplication polite(machine(), 2, 1);
  machine().sleep();  // returns once the application has let go
  polite.join();
  for (auto& r : polite.reads_) EXPECT_EQ(r->wait()->status, STATUS_CANCELLED);
  EXPECT_EQ(polite.exits_.front()->wait()->status, STATUS_CANCELLED);
  // Queued while asleep, the refused requests came back when the handle closed.
  for (NTSTATUS s : polite.refusedWhileStopping()) EXPECT_TRUE(s == STATUS_UNSUCCESSFUL || s == STATUS_CANCELLED) << NtStatusName(s);
  EXPECT_EQ(machine().bluetooth().count(BRB_UNREGISTER_PSM), 2u);
  EXPECT_EQ(machine().bluetooth().count(BRB_L2CA_UNREGISTER_SERVER), 1u);

  machine().wake();
  EXPECT_EQ(machine().bluetooth().count(BRB_L2CA_REGISTER_SERVER), 2u);
  ASSERT_EQ(app->openInterface(GUID_FERROW_DEVICE_INTERFACE, handle), STATUS_SUCCESS);
  auto parked = read();
  EXPECT_FALSE(parked->done());  // accepted again after the restart
  parked->cancel();
}

// A request the queue stop finds neither parked nor completed, because it is still on its way
// to its list or slot, is completed as cancelled when it gets there: parked, it would keep the
// sleep waiting for ever (nothing acknowledges it, and the handshake that would complete it comes
// after the stop). The request is caught on its way at a paused fault point.
struct OnItsWay {
  const char* name;
  ULONG code;
  std::vector<uint8_t> input;
  size_t outputLength;
  const char* pausePoint;
};

class StopCatchesARequestOnItsWay : public FerrowTest, public testing::WithParamInterface<OnItsWay> {};

TEST_P(StopCatchesARequestOnItsWay, IsCompletedAsCancelledAndTheSleepGoesOn) {
  const OnItsWay& c = GetParam();
  machine().faults().arm(c.pausePoint, {.count = 1, .pause = true});
  // The driver's dispatch runs on the sender's thread, which the pause holds.
  std::shared_ptr<io::PendingIo> request;
  std::thread sender([&] { request = app->ioctlAsync(handle, c.code, c.input, c.outputLength); });
  ASSERT_TRUE(machine().faults().waitForPaused(c.pausePoint, 1, std::chrono::seconds(10)));

  std::thread sleeper([&] { machine().sleep(); });
  auto device = machine().pnp().resolve(machine().pnp().interfacePaths(GUID_FERROW_DEVICE_INTERFACE).front());
  ASSERT_TRUE(device);
  EXPECT_TRUE(device->waitForStopCalls(1, std::chrono::seconds(10)));  // looked for it, found nothing
  machine().faults().resume(c.pausePoint);
  sender.join();
  auto r = request->wait(std::chrono::seconds(10));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, STATUS_CANCELLED);
  sleeper.join();

  // The marks are lowered at the restart: the same request parks again.
  machine().wake();
  auto again = app->ioctlAsync(handle, c.code, c.input, c.outputLength);
  EXPECT_FALSE(again->wait(std::chrono::milliseconds(0)));
  again->cancel();
  EXPECT_EQ(again->wait()->status, STATUS_CANCELLED);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, StopCatchesARequestOnItsWay,
    testing::Values(OnItsWay{"DriverExit", IOCTL_WAIT_DRIVER_EXIT, {}, 0, "pool:ifg3"},
                    OnItsWay{"RemoteInfo", IOCTL_GET_REMOTE_INFO, {}, 272, "WdfRequestRetrieveOutputBuffer"},
                    OnItsWay{"ContinuedRead", IOCTL_CONTINUED_READ, Bytes(CONTI_READ_REQUEST{1024, 0}), 1024, "pool:ifg3"}),
    [](const auto& info) { return info.param.name; });

TEST_F(Stop, WithoutADriverExitTheStopDoesNotWaitForHandles) {
  // The handle stays open across the sleep.
  machine().sleep();
  machine().wake();
  EXPECT_EQ(call(IOCTL_GET_LOCAL_ADDRESS, {}, 8).status, STATUS_SUCCESS);
}

TEST_F(Stop, AServerTheSleepCouldNotWithdrawIsKeptAtWakeAndWithdrawnAtRemoval) {
  // The stack refuses the sleep's withdrawal of the L2CAP server; registering again at wake
  // would leave that registration, and the device reference it holds, for ever.
  machine().faults().arm("brb:BRB_L2CA_UNREGISTER_SERVER", {.count = 1});
  machine().sleep();
  EXPECT_EQ(machine().bluetooth().count(BRB_L2CA_UNREGISTER_SERVER), 1u);
  machine().wake();
  EXPECT_EQ(machine().bluetooth().count(BRB_L2CA_REGISTER_SERVER), 1u);
  EXPECT_EQ(call(IOCTL_GET_LOCAL_ADDRESS, {}, 8).status, STATUS_SUCCESS);
  // The removal at the end withdraws it: no device reference is left (the fixture's verifier).
}

TEST_F(Stop, AWithdrawalWhoseRequestCannotBeReusedStillReachesTheStack) {
  // A removal has no later chance to withdraw the server and its device reference.
  machine().faults().arm("WdfRequestReuse", {.count = -1});
  EXPECT_EQ(machine().bluetooth().disableLocalService(true), STATUS_SUCCESS);
  EXPECT_EQ(machine().bluetooth().count(BRB_L2CA_UNREGISTER_SERVER), 1u);
  machine().faults().clear();
}

// Without a DriverExit nobody tells the application to cancel its reads: the handshake of a
// removal completes them itself instead of waiting for them (a sleep's queue stop takes them
// before the handshake runs).
class StopWithoutADriverExit : public FerrowTest, public testing::WithParamInterface<bool> {};

TEST_P(StopWithoutADriverExit, CompletesTheParkedReadsAndDoesNotWaitForThem) {
  const bool surprise = GetParam();
  std::vector<std::shared_ptr<io::PendingIo>> reads{read(), read()};
  auto removal = std::async(std::launch::async, [&] { return machine().bluetooth().disableLocalService(surprise); });
  const bool finished = removal.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!finished)
    for (auto& r : reads) r->cancel();  // what a broken driver waits for, so that the test ends
  ASSERT_TRUE(finished) << "the removal waited for reads nobody was told to cancel";
  EXPECT_EQ(removal.get(), STATUS_SUCCESS);
  for (auto& r : reads) {
    auto done = r->wait(std::chrono::seconds(10));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, STATUS_CANCELLED);
    EXPECT_EQ(done->information, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Removals, StopWithoutADriverExit, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Surprise" : "Orderly"; });

TEST_F(Stop, ASlotRequestParkedAtSleepIsCancelledAtWakeAndItsSlotEmptied) {
  auto parked = app->ioctlAsync(handle, IOCTL_GET_REMOTE_INFO, {}, 272);
  machine().sleep();
  EXPECT_FALSE(parked->done());
  machine().wake();
  auto r = parked->wait();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, STATUS_CANCELLED);
  auto again = app->ioctlAsync(handle, IOCTL_GET_REMOTE_INFO, {}, 272);
  EXPECT_FALSE(again->done());
  again->cancel();
}

TEST_F(Stop, QueryRemoveThenRemovalReleasesOnceAtCleanup) {
  L2CAP_PSM_RECORD record{L2CAP_PSM_SELECTOR_REGISTER, 0x1001, 0};
  ASSERT_EQ(callRecord(IOCTL_L2CAP_REGISTER_PSM, record).status, STATUS_SUCCESS);
  app.reset();
  // The one withdrawal is the cleanup's, after D0Exit; the suspend before it, which finds the
  // node removing, withdraws nothing.
  machine().faults().arm("brb:BRB_UNREGISTER_PSM", {.count = 1, .pause = true});
  std::thread remover([&] { EXPECT_EQ(machine().bluetooth().disableLocalService(), STATUS_SUCCESS); });
  ASSERT_TRUE(machine().faults().waitForPaused("brb:BRB_UNREGISTER_PSM", 1, std::chrono::seconds(10)));
  EXPECT_NE(ReadULongAcquire((ULONG*)&_gGlobalInfo->DevicePowerState), ULONG(WdfPowerDeviceD0));
  machine().faults().resume("brb:BRB_UNREGISTER_PSM");
  remover.join();
  EXPECT_EQ(machine().bluetooth().count(BRB_UNREGISTER_PSM), 1u);
  EXPECT_EQ(machine().bluetooth().count(BRB_L2CA_UNREGISTER_SERVER), 1u);
  EXPECT_FALSE(machine().pnp().driverLoaded("Velmoran"));
}

TEST_F(Stop, SurpriseRemovalWithReadsParkedCompletesEverything) {
  app->close(handle);
  PoliteApplication polite(machine(), 3, 1);
  std::thread remover([&] { machine().bluetooth().disableLocalService(true); });
  polite.join();
  remover.join();
  for (auto& r : polite.reads_) EXPECT_EQ(r->wait()->status, STATUS_CANCELLED);
  EXPECT_FALSE(machine().pnp().driverLoaded("Velmoran"));
}

// A write held at the stack does not hold up a stop: a power-down acknowledges it where it is and
// closes its channel, a removal cancels it through the stack. It completes once, with the
// stack's status and no bytes (the verifier reports a second completion or a stalled stop).
struct WriteAtAStop {
  const char* name;
  enum { Sleep, Removal, SurpriseRemoval } stop;
  NTSTATUS status;  // the write's
};

class StopWithAWriteAtTheStack : public L2capTest, public testing::WithParamInterface<WriteAtAStop> {};

TEST_P(StopWithAWriteAtTheStack, FinishesAndTheWriteCompletesOnce) {
  const WriteAtAStop& c = GetParam();
  auto key = open();
  auto pending = heldWrite(key, Text("held"));
  switch (c.stop) {
    case WriteAtAStop::Sleep:
      machine().sleep();
      EXPECT_FALSE(pending->done());  // acknowledged, still at the stack
      EXPECT_EQ(machine().bluetooth().channels(), 0u);
      machine().bluetooth().releaseSubmissions(BRB_L2CA_ACL_TRANSFER);
      break;
    case WriteAtAStop::Removal:
      EXPECT_EQ(machine().bluetooth().disableLocalService(), STATUS_SUCCESS);
      break;
    case WriteAtAStop::SurpriseRemoval:
      EXPECT_EQ(machine().bluetooth().disableLocalService(true), STATUS_SUCCESS);
      break;
  }
  auto r = pending->wait();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, c.status) << NtStatusName(r->status);
  EXPECT_EQ(r->information, 0u);
  if (c.stop == WriteAtAStop::Sleep) {
    machine().wake();
    // The handle stayed open across the sleep, so the channel's end was kept for it.
    auto closed = nextState();
    EXPECT_EQ(closed.State, ULONG(ConnectionStateDisconnected));
    EXPECT_EQ(closed.Key.ChannelHandle, key.ChannelHandle);
    EXPECT_EQ(write(open(), Text("after the wake")).status, STATUS_SUCCESS);
  }
}

INSTANTIATE_TEST_SUITE_P(Stops, StopWithAWriteAtTheStack,
                         // Released after the sleep closed its channel, the write finds no channel.
                         testing::Values(WriteAtAStop{"Sleep", WriteAtAStop::Sleep, STATUS_INVALID_HANDLE},
                                         WriteAtAStop{"Removal", WriteAtAStop::Removal, STATUS_CANCELLED},
                                         WriteAtAStop{"SurpriseRemoval", WriteAtAStop::SurpriseRemoval, STATUS_CANCELLED}),
                         [](const auto& info) { return info.param.name; });

// A write the queue stop looked for before it was sent is not sent after it: held at the stack it
// would keep the sleep waiting. It is caught on its way at a paused fault point.
using StopWithAWriteOnItsWay = L2capTest;

TEST_F(StopWithAWriteOnItsWay, IsCompletedAsCancelledAndTheSleepGoesOn) {
  auto key = open();
  machine().bluetooth().holdSubmissions(BRB_L2CA_ACL_TRANSFER);
  machine().faults().arm("WdfRequestRetrieveInputBuffer", {.count = 1, .pause = true});
  std::shared_ptr<io::PendingIo> pending;
  std::thread sender([&] { pending = writeAsync(key, Text("on its way")); });
  ASSERT_TRUE(machine().faults().waitForPaused("WdfRequestRetrieveInputBuffer", 1, std::chrono::seconds(10)));
  std::thread sleeper([&] { machine().sleep(); });
  auto device = machine().pnp().resolve(machine().pnp().interfacePaths(GUID_FERROW_DEVICE_INTERFACE).front());
  ASSERT_TRUE(device);
  EXPECT_TRUE(device->waitForStopCalls(1, std::chrono::seconds(10)));
  machine().faults().resume("WdfRequestRetrieveInputBuffer");
  sender.join();
  sleeper.join();
  auto r = pending->wait(std::chrono::seconds(10));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, STATUS_CANCELLED);
  EXPECT_EQ(r->information, 0u);
  EXPECT_EQ(machine().bluetooth().heldSubmissions(BRB_L2CA_ACL_TRANSFER), 0u);
  EXPECT_TRUE(logged("L2capWriteReadChannelF failed, for the queue is stopping"));
  machine().bluetooth().releaseSubmissions(BRB_L2CA_ACL_TRANSFER);
}

// One channel the application opened and one it accepted from the peer.
class StopWithChannels : public L2capTest {
 protected:
  void SetUp() override {
    L2capTest::SetUp();
    if (HasFatalFailure()) return;
    openedKey = open();
    auto found = peer->waitForChannel(kPsm);
    ASSERT_TRUE(found);
    opened = *found;
    acceptedKey = accept(accepted);
  }
  L2CAP_CHANNEL_KEY openedKey{}, acceptedKey{};
  air::ChannelId opened = 0, accepted = 0;
};

TEST_F(StopWithChannels, SleepClosesEveryChannelAndRegistrationAndWakeOpensNewOnes) {
  registerPsm(0x1003);  // with kPsm, registered to accept: two PSMs
  const size_t closesBefore = brbs(BRB_L2CA_CLOSE_CHANNEL);
  app->close(handle);
  PoliteApplication polite(machine(), 2, 1);
  machine().sleep();
  polite.join();
  for (auto& r : polite.reads_) EXPECT_EQ(r->wait()->status, STATUS_CANCELLED);
  EXPECT_EQ(polite.exits_.front()->wait()->status, STATUS_CANCELLED);
  EXPECT_EQ(brbs(BRB_L2CA_CLOSE_CHANNEL) - closesBefore, 2u);
  EXPECT_EQ(machine().bluetooth().channels(), 0u);
  for (air::ChannelId id : {opened, accepted}) EXPECT_TRUE(peer->waitForState(id, air::ChannelState::Closed));
  EXPECT_EQ(brbs(BRB_UNREGISTER_PSM), 2u);
  EXPECT_EQ(brbs(BRB_L2CA_UNREGISTER_SERVER), 1u);

  machine().wake();
  EXPECT_EQ(brbs(BRB_L2CA_REGISTER_SERVER), 2u);
  ASSERT_EQ(app->openInterface(GUID_FERROW_DEVICE_INTERFACE, handle), STATUS_SUCCESS);
  auto key = open();  // what the old channels reported as they closed went with the sleep
  auto fresh = peer->waitForChannel(kPsm);
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, opened);
  EXPECT_EQ(write(key, Text("after the wake")).status, STATUS_SUCCESS);
  ASSERT_TRUE(peer->waitForReceived(*fresh, 1));
  EXPECT_EQ(peer->received(*fresh).at(0), Text("after the wake"));
}

// A query-remove closes the channels before the stop handshake: their state records reach the
// reads the application keeps parked before the DriverExit tells it to go. The closes wait at the
// stack until the DriverExit completes, which it must not do before them, or for half a second:
// a handshake that did not wait for the closes finds the reads still empty.
TEST_F(StopWithChannels, QueryRemoveReportsTheClosedChannelsBeforeTheHandshake) {
  app->close(handle);
  machine().bluetooth().holdSubmissions(BRB_L2CA_CLOSE_CHANNEL);
  PoliteApplication polite(machine(), 2, 1);
  std::thread remover([&] { EXPECT_EQ(machine().bluetooth().disableLocalService(), STATUS_SUCCESS); });
  EXPECT_TRUE(machine().bluetooth().waitForHeldSubmissions(BRB_L2CA_CLOSE_CHANNEL, 2));
  polite.exits_.front()->wait(std::chrono::milliseconds(500));
  machine().bluetooth().releaseSubmissions(BRB_L2CA_CLOSE_CHANNEL);
  polite.join();
  remover.join();
  EXPECT_EQ(polite.readsDoneWhenToldToGo, 2);
  std::set<ULONGLONG> closed;
  for (auto& read : polite.reads_) {
    auto r = read->wait();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, STATUS_SUCCESS);
    EXPECT_EQ(As<UPSTREAM_HEADER>(r->output).Type, UPSTREAM_L2CAP_CONNECTION_STATE);
    auto state = As<L2CAP_CONNECTION_STATE_RECORD>(r->output, sizeof(UPSTREAM_HEADER));
    EXPECT_EQ(state.State, ULONG(ConnectionStateDisconnected));
    closed.insert(state.Key.ChannelHandle);
  }
  EXPECT_EQ(closed, (std::set<ULONGLONG>{openedKey.ChannelHandle, acceptedKey.ChannelHandle}));
  EXPECT_EQ(machine().bluetooth().channels(), 0u);
}

// The peer streams on both channels and the application writes on both when the device is
// pulled: every request completes once (the verifier reports a second completion), the channels
// close and the driver unloads.
TEST_F(StopWithChannels, SurpriseRemovalWithTrafficInFlightCompletesEveryRequestOnce) {
  app->close(handle);
  TrafficApplication traffic(machine(), {openedKey, acceptedKey});
  std::atomic<bool> streaming{true};
  std::thread stream([&] {
    for (int n = 0; streaming; ++n) {
      peer->send(n % 2 ? opened : accepted, Text("from the peer"));
      std::this_thread::sleep_for(std::chrono::microseconds(200));  // a steady stream, not a flood
    }
  });
  EXPECT_TRUE(traffic.waitForTraffic(2, 20, 20)) << "no traffic in flight";
  EXPECT_EQ(machine().bluetooth().disableLocalService(true), STATUS_SUCCESS);
  traffic.join();
  streaming = false;
  stream.join();

  auto requests = traffic.requests();
  for (auto& r : requests) ASSERT_TRUE(r->wait()) << "a request was never completed";
  EXPECT_EQ(requests.front()->wait()->status, STATUS_CANCELLED);  // the DriverExit
  EXPECT_FALSE(machine().pnp().driverLoaded("Velmoran"));
  EXPECT_EQ(machine().bluetooth().channels(), 0u);
  for (air::ChannelId id : {opened, accepted}) EXPECT_TRUE(peer->waitForState(id, air::ChannelState::Closed));
}

}  // namespace
}  // namespace ferrowtest
