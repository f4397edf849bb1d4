// The I/O and PnP managers: buffer rules, power and removal sequences, handles and exits.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "probe_fixture.h"

namespace probe {
namespace {

using Io = ProbeTest;

std::vector<std::string> Only(const std::vector<std::string>& events, std::initializer_list<const char*> prefixes) {
  std::vector<std::string> kept;
  for (const std::string& e : events)
    for (const char* p : prefixes)
      if (e.rfind(p, 0) == 0) kept.push_back(e);
  return kept;
}

std::vector<uint8_t> Ulong(ULONG value) {
  std::vector<uint8_t> bytes(4);
  std::memcpy(bytes.data(), &value, 4);
  return bytes;
}

struct CopyBack {
  ULONG code;
  ULONG information;
  size_t expectFilled;  // bytes of the driver's 0xAB the caller sees
  size_t initial = 16;  // of the caller's 0xEE, zeros after them
};
class Buffers : public ProbeTest, public testing::WithParamInterface<CopyBack> {};

TEST_P(Buffers, TheCallerSeesWhatTheMethodPromises) {
  const CopyBack& c = GetParam();
  std::vector<uint8_t> initial(c.initial, 0xEE);
  auto r = app->ioctl(handle, c.code, Ulong(c.information), 16, initial);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, c.information);
  std::vector<uint8_t> expected(16, 0);
  std::fill_n(expected.begin(), c.initial, 0xEE);
  std::fill_n(expected.begin(), c.expectFilled, 0xAB);
  EXPECT_EQ(r.output, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Methods, Buffers,
    testing::Values(CopyBack{kFill, 0, 0}, CopyBack{kFill, 3, 3}, CopyBack{kFill, 16, 16},
                    // Copied back over part of the initial bytes, and past them.
                    CopyBack{kFill, 2, 2, 4}, CopyBack{kFill, 8, 8, 4},
                    // Out-direct: the driver wrote into the caller's own buffer.
                    CopyBack{kFillDirect, 3, 16}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// The system buffer holds the input and zeros after it, whatever an earlier request of the same
// size left in the memory it reuses.
TEST_F(Io, TheSystemBufferHoldsTheInputThenZeros) {
  ASSERT_EQ(app->ioctl(handle, kFill, Ulong(16), 16).status, STATUS_SUCCESS);  // 0xAB over 16 bytes
  auto r = app->ioctl(handle, kPeek, std::vector<uint8_t>{1, 2, 3}, 16);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  ASSERT_EQ(r.information, 16u);
  std::vector<uint8_t> expected(16, 0);
  expected[0] = 1, expected[1] = 2, expected[2] = 3;
  EXPECT_EQ(r.output, expected);
}

TEST_F(Io, InformationPastTheOutputBufferIsReportedAndCut) {
  auto r = app->ioctl(handle, kFill, Ulong(100), 16);
  EXPECT_EQ(r.information, 16u);
  expectViolation("completion information exceeds the output buffer");
}

TEST_F(Io, ShortInputIsRefusedByTheFramework) {
  auto r = app->ioctl(handle, kFill, {}, 16);  // no input where the driver needs four bytes
  EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(r.information, 0u);
}

TEST_F(Io, SleepStopsHeldRequestsWithTheirFlagsAndWakeResumesThem) {
  auto parked = start(kPark);  // cancelable
  auto held = start(kHold);    // not cancelable
  ASSERT_TRUE(WaitForEvent("held"));
  ClearEvents();

  machine().sleep();
  // Both requests are stopped, the cancelable one with the flag saying so, before the suspend.
  auto sleep = Only(Events(), {"stop:", "SelfManagedIoSuspend", "D0Exit"});
  ASSERT_EQ(sleep.size(), 4u);
  std::sort(sleep.begin(), sleep.begin() + 2);
  EXPECT_EQ(sleep, (std::vector<std::string>{"stop:0x1", "stop:0x10000001", "SelfManagedIoSuspend", "D0Exit:4"}));
  EXPECT_FALSE(parked->done());

  ClearEvents();
  machine().wake();
  EXPECT_EQ(Events(), (std::vector<std::string>{"D0Entry:4", "SelfManagedIoRestart", "resume", "resume"}));
  EXPECT_EQ(parked->wait()->status, STATUS_CANCELLED);
  EXPECT_EQ(held->wait()->status, STATUS_CANCELLED);
}

TEST_F(Io, RequestsSentWhileAsleepWaitInTheQueueUntilWake) {
  machine().sleep();
  uint8_t payload[3] = {1, 2, 3};
  auto echo = app->ioctlAsync(handle, kEcho, payload, 3);
  EXPECT_FALSE(echo->done());  // the probe completes it inline once it is delivered
  machine().wake();
  auto r = echo->wait();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, STATUS_SUCCESS);
  EXPECT_EQ(r->output, (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(Io, AnExitingApplicationHasItsRequestsCancelledBeforeItsHandlesClose) {
  auto first = start(kPark);
  auto second = start(kPark);
  ClearEvents();
  app->exit();
  EXPECT_EQ(Only(Events(), {"cancel", "file-"}),
            (std::vector<std::string>{"cancel", "cancel", "file-cleanup", "file-close"}));
  EXPECT_EQ(first->wait()->status, STATUS_CANCELLED);
  EXPECT_EQ(second->wait()->status, STATUS_CANCELLED);
}

// An exit cancels requests one at a time, each on a reference of its own: while it waits in one
// cancel routine, another request may be completed and let go by everyone else (its caller had
// dropped it; the dispatch of the other returned), and the exit must still find it whole.
TEST_F(Io, AnExitKeepsTheRequestsItCancelsWhileOthersCompleteThem) {
  auto first = start(kPark);
  auto dispatch = std::async(std::launch::async, [&] { return app->ioctl(handle, kCompleteWhenReleased, {}, 0); });
  ASSERT_TRUE(WaitForEvent("dispatch-waiting"));
  app->ioctlAsync(handle, kPark, {}, 0);  // nobody but the driver keeps it
  BlockCancelRoutine(true);
  auto exit = std::async(std::launch::async, [&] { app->exit(); });
  ASSERT_TRUE(WaitForEvent("cancel-blocked"));
  ReleaseDispatch();
  EXPECT_EQ(dispatch.get().status, STATUS_SUCCESS);
  EXPECT_EQ(call(kCompleteOne).status, STATUS_SUCCESS);  // the first, whose cancel routine has it
  EXPECT_EQ(call(kCompleteOne).status, STATUS_SUCCESS);  // the unkept one
  ReleaseCancel();
  exit.get();
  EXPECT_EQ(first->wait()->status, STATUS_CANCELLED);
  EXPECT_EQ(app->outstanding(), 0u);
  EXPECT_EQ(Only(Events(), {"cancel", "file-cl"}),
            (std::vector<std::string>{"cancel", "cancel-blocked", "file-cleanup", "file-close"}));
}

TEST_F(Io, CloseWaitsForTheHandlesOutstandingRequests) {
  auto parked = start(kPark);
  ASSERT_EQ(app->close(handle), STATUS_SUCCESS);
  EXPECT_EQ(Only(Events(), {"file-"}), (std::vector<std::string>{"file-create", "file-cleanup"}));
  parked->cancel();
  EXPECT_TRUE(WaitForEvent("file-close"));
  EXPECT_EQ(app->ioctl(handle, kEcho, {}, 0).status, STATUS_INVALID_HANDLE);
}

// The handle's last request completes inside its cleanup callback: the close comes after the
// cleanup has returned, never in the middle of it (the file object would be deleted under it).
TEST_F(Io, ARequestCompletedDuringTheCleanupDoesNotCloseTheFileUnderIt) {
  auto held = start(kHold);
  ASSERT_TRUE(WaitForEvent("held"));
  CompleteHeldAtCleanup(true);
  ASSERT_EQ(app->close(handle), STATUS_SUCCESS);
  EXPECT_EQ(held->wait()->status, STATUS_CANCELLED);
  EXPECT_EQ(Only(Events(), {"file-"}),
            (std::vector<std::string>{"file-create", "file-cleanup", "file-cleanup-end", "file-close"}));
}

struct Removal {
  bool surprise;
  std::vector<std::string> sequence;
};
class Removals : public ProbeTest, public testing::WithParamInterface<Removal> {};

TEST_P(Removals, RunTheCallbacksInTheFrameworksOrderAndUnloadTheDriver) {
  app.reset();
  ClearEvents();
  if (GetParam().surprise) machine().pnp().surpriseRemoveNode(kInstance);
  else ASSERT_EQ(machine().pnp().removeNode(kInstance), STATUS_SUCCESS);
  EXPECT_EQ(Events(), GetParam().sequence);
  EXPECT_FALSE(machine().pnp().driverLoaded("Probe"));
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, Removals,
    testing::Values(Removal{false, {"QueryRemove", "SelfManagedIoSuspend", "D0Exit:5", "SelfManagedIoFlush",
                                    "SelfManagedIoCleanup", "unload", "driver-cleanup"}},
                    Removal{true, {"SurpriseRemoval", "SelfManagedIoSuspend", "D0Exit:5", "SelfManagedIoFlush",
                                   "SelfManagedIoCleanup", "unload", "driver-cleanup"}}),
    [](const auto& info) { return info.param.surprise ? "Surprise" : "Orderly"; });

// The framework takes the requests waiting in a sleeping device's queue out of it to cancel them
// (the removal's purge, a handle's cleanup). One the application cancels in that moment has its
// cancel routine find nothing in the queue: the framework must still complete it, once. The
// first request's completion cancels the last while the framework is between the two.
enum class TakeOut { SurpriseRemovalPurge, HandleCleanup };
class CancelWhileTakenOut : public ProbeTest, public testing::WithParamInterface<TakeOut> {};

TEST_P(CancelWhileTakenOut, TheRequestIsStillCompletedOnce) {
  machine().sleep();
  auto first = start(kEcho);
  auto last = start(kEcho);
  ASSERT_FALSE(first->done());
  first->onCompletion([&](const io::IoResult&) { last->cancel(); });
  if (GetParam() == TakeOut::SurpriseRemovalPurge) machine().pnp().surpriseRemoveNode(kInstance);
  else ASSERT_EQ(app->close(handle), STATUS_SUCCESS);
  EXPECT_EQ(first->wait(std::chrono::seconds(10))->status, STATUS_CANCELLED);
  auto r = last->wait(std::chrono::seconds(10));
  ASSERT_TRUE(r) << "the cancelled request was never completed";
  EXPECT_EQ(r->status, STATUS_CANCELLED);
}

INSTANTIATE_TEST_SUITE_P(QueueTakeOuts, CancelWhileTakenOut,
                         testing::Values(TakeOut::SurpriseRemovalPurge, TakeOut::HandleCleanup),
                         [](const auto& info) {
                           return info.param == TakeOut::SurpriseRemovalPurge ? "SurpriseRemovalPurge" : "HandleCleanup";
                         });

TEST_F(Io, ARemovedDeviceWithAnOpenHandleGoesWhenTheHandleCloses) {
  machine().pnp().surpriseRemoveNode(kInstance);
  EXPECT_TRUE(machine().pnp().driverLoaded("Probe"));  // the open handle keeps the device
  EXPECT_EQ(app->ioctl(handle, kEcho, {}, 0).status, STATUS_DELETE_PENDING);
  ASSERT_EQ(app->close(handle), STATUS_SUCCESS);
  EXPECT_FALSE(machine().pnp().driverLoaded("Probe"));
  auto events = Events();
  EXPECT_LT(std::find(events.begin(), events.end(), "file-close"), std::find(events.begin(), events.end(), "unload"));
}

// The handle's last request completes inside its dispatch after the handle was closed and its
// device removed: the close, and the unload it allows, wait until the dispatch has returned.
TEST_F(Io, AClosedHandlesLastRequestCompletedInItsDispatchClosesTheFileAfterTheDispatchReturns) {
  auto dispatch = std::async(std::launch::async, [&] { return app->ioctl(handle, kCompleteWhenReleased, {}, 0); });
  ASSERT_TRUE(WaitForEvent("dispatch-waiting"));
  ASSERT_EQ(app->close(handle), STATUS_SUCCESS);
  auto removal = std::async(std::launch::async, [&] { machine().pnp().surpriseRemoveNode(kInstance); });
  bool removed = removal.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  ReleaseDispatch();
  removal.get();
  EXPECT_TRUE(removed);
  EXPECT_EQ(dispatch.get().status, STATUS_SUCCESS);
  EXPECT_FALSE(machine().pnp().driverLoaded("Probe"));
  auto events = Events();
  auto at = [&](const char* event) { return std::find(events.begin(), events.end(), event) - events.begin(); };
  EXPECT_LT(at("dispatch-returns"), at("file-close"));
  EXPECT_LT(at("file-close"), at("unload"));
  EXPECT_LT(at("unload"), std::ssize(events));
}

// The last request of a closed handle completes from a DPC once the device is gone: the close,
// and the unload it allows, come at PASSIVE_LEVEL, never inside the DPC.
TEST_F(Io, AClosedHandlesLastRequestCompletedFromADpcClosesTheFileAtPassiveLevel) {
  CompleteFromDpcAtPurge(true);
  auto held = start(kHold);
  ASSERT_TRUE(WaitForEvent("held"));
  ASSERT_EQ(app->close(handle), STATUS_SUCCESS);
  machine().pnp().surpriseRemoveNode(kInstance);
  auto done = held->wait();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, STATUS_SUCCESS);
  ASSERT_TRUE(WaitForEvent("unload"));
  auto events = Events();
  EXPECT_NE(std::find(events.begin(), events.end(), "close-irql:0"), events.end());
}

TEST_F(Io, PackagesBindPresentAndFutureNodesAndUninstallUnloads) {
  ASSERT_EQ(machine().pnp().addNode("PROBE\\Node\\1&0&2", {kHardwareId}, bus), STATUS_SUCCESS);
  EXPECT_EQ(machine().pnp().interfacePaths(kInterface).size(), 2u);
  app.reset();
  ASSERT_EQ(machine().uninstallPackage("probe.inf"), STATUS_SUCCESS);
  EXPECT_FALSE(machine().pnp().driverLoaded("Probe"));
  EXPECT_EQ(machine().pnp().interfacePaths(kInterface).size(), 0u);

  ClearEvents();
  ASSERT_EQ(machine().installPackageText("probe.inf", kInf), STATUS_SUCCESS);  // binds both nodes again
  EXPECT_TRUE(machine().pnp().driverLoaded("Probe"));
  auto events = Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "SelfManagedIoInit"), 2);
}

TEST_F(Io, InterfacePathsNameTheNodeAndTheInterface) {
  auto paths = machine().pnp().interfacePaths(kInterface);
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0], "\\??\\PROBE#Node#1&0&1#{6c1f3a10-2b7e-4d58-9a11-3e550f72a401}");
}

TEST_F(Io, UnknownPathsAndClosedHandlesAreRefused) {
  io::Handle other;
  EXPECT_EQ(app->open("\\??\\NOSUCH#{0}", other), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(app->ioctl(12345, kEcho, {}, 0).status, STATUS_INVALID_HANDLE);
  EXPECT_EQ(app->close(12345), STATUS_INVALID_HANDLE);
}

// The node goes and comes back while an application keeps opening its interface: each open finds
// the device whole or finds nothing (ThreadSanitizer watches the node's device change hands).
TEST_F(Io, ANodeReaddedWhileAnApplicationOpensItIsFoundWholeOrNotAtAll) {
  ASSERT_EQ(app->close(handle), STATUS_SUCCESS);
  std::atomic<bool> done{false};
  std::thread pnp([&] {
    for (int i = 0; i < 30; ++i) {
      EXPECT_EQ(machine().pnp().removeNode(kInstance), STATUS_SUCCESS);
      EXPECT_EQ(machine().pnp().addNode(kInstance, {kHardwareId}, bus), STATUS_SUCCESS);
    }
    done = true;
  });
  while (!done) {
    io::Handle h;
    NTSTATUS status = app->openInterface(kInterface, h);
    if (status == STATUS_SUCCESS) EXPECT_EQ(app->close(h), STATUS_SUCCESS);
    else EXPECT_TRUE(status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_DELETE_PENDING) << NtStatusName(status);
  }
  pnp.join();
  ASSERT_EQ(app->openInterface(kInterface, handle), STATUS_SUCCESS);
  EXPECT_EQ(app->ioctl(handle, kEcho, {}, 0).status, STATUS_SUCCESS);
}

using NoQueue = testsupport::MachineTest;

TEST_F(NoQueue, ControlRequestsToADeviceWithoutAQueueFailBeforeReachingTheDriver) {
  ClearEvents();
  SkipQueue(true);
  machine().linkDriver(kBinary, DriverEntry);
  ASSERT_EQ(machine().installPackageText("probe.inf", kInf), STATUS_SUCCESS);
  ASSERT_EQ(machine().pnp().addNode(kInstance, {kHardwareId}, std::make_shared<FakeBus>()), STATUS_SUCCESS);
  auto app = machine().application();
  io::Handle handle;
  ASSERT_EQ(app->openInterface(kInterface, handle), STATUS_SUCCESS);
  EXPECT_EQ(app->ioctl(handle, kEcho, {}, 0).status, STATUS_INVALID_DEVICE_REQUEST);
  SkipQueue(false);
}

}  // namespace
}  // namespace probe
