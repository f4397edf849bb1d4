// Request semantics of the framework: cancellation races, completion rules, deferred cleanup and
// sends to the device below.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "probe_fixture.h"

namespace probe {
namespace {

using Requests = ProbeTest;

// An absent event gets events.size(), so it counts as later than the recorded ones: with "held"
// and "mark-begin" alone, "cancel" gives 2.
size_t IndexOf(const std::vector<std::string>& events, const std::string& event) {
  return std::find(events.begin(), events.end(), event) - events.begin();
}

TEST_F(Requests, MarkingAnAlreadyCancelledRequestRunsItsCancelRoutineAtOnce) {
  auto held = start(kHold);
  // The request must have reached the driver first, so that the cancel finds it held and not yet
  // marked.
  ASSERT_TRUE(WaitForEvent("held"));
  held->cancel();  // nothing is marked yet: only the cancel flag is set
  EXPECT_FALSE(held->done());

  EXPECT_EQ(call(kMarkHeld).status, STATUS_SUCCESS);

  auto result = held->wait();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, STATUS_CANCELLED);
  auto events = Events();
  // "cancel" between the two mark events shows that the routine ran inside the marking call, not
  // after it returned.
  EXPECT_LT(IndexOf(events, "mark-begin"), IndexOf(events, "cancel"));
  EXPECT_LT(IndexOf(events, "cancel"), IndexOf(events, "mark-end"));
}

TEST_F(Requests, UnmarkReturnsCancelledOnceTheCancelRoutineHasBegun) {
  BlockCancelRoutine(true);
  auto held = start(kHold);
  ASSERT_TRUE(WaitForEvent("held"));
  ASSERT_EQ(call(kMarkHeld).status, STATUS_SUCCESS);

  // The cancel routine blocks until ReleaseCancel, so the cancel needs a thread of its own; on
  // this one it would never reach that call.
  std::thread canceller([&] { held->cancel(); });
  ASSERT_TRUE(WaitForEvent("cancel-blocked"));
  // The routine has begun but not finished, so this unmark is certain to come too late.
  auto unmark = call(kUnmarkHeld, {}, sizeof(NTSTATUS));
  ReleaseCancel();
  canceller.join();

  // There are two statuses: unmark.status tells whether the control call itself worked, and the
  // output bytes carry what the unmark returned.
  ASSERT_EQ(unmark.status, STATUS_SUCCESS);
  NTSTATUS unmarkStatus;
  std::memcpy(&unmarkStatus, unmark.output.data(), sizeof unmarkStatus);
  EXPECT_EQ(unmarkStatus, STATUS_CANCELLED);
  auto result = held->wait();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, STATUS_CANCELLED);  // completed by the cancel routine, once
}

TEST_F(Requests, CompleterRacingCancellerCompletesEachRequestExactlyOnce) {
  constexpr int kRounds = 300;
  int completed = 0, cancelled = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto parked = start(kPark);
    std::thread canceller([&] { parked->cancel(); });
    // Its status is ignored, since either thread may win; the outcome is read from the parked
    // request alone.
    std::thread completer([&] { call(kCompleteOne); });
    canceller.join();
    completer.join();
    auto result = parked->wait();
    ASSERT_TRUE(result) << "round " << i;
    ASSERT_TRUE(result->status == STATUS_SUCCESS || result->status == STATUS_CANCELLED) << NtStatusName(result->status);
    (result->status == STATUS_SUCCESS ? completed : cancelled)++;
  }
  EXPECT_EQ(completed + cancelled, kRounds);
  EXPECT_EQ(app->outstanding(), 0u);
  // A second completion would be a verifier finding, which fails the test at teardown.
}

struct Bait {
  ULONG code;
  const char* rule;
};
class RequestBait : public ProbeTest, public testing::WithParamInterface<Bait> {};

// The call's own status doesn't matter here. expectViolation takes the expected finding out, so
// that TearDown fails only on further ones.
TEST_P(RequestBait, IsReportedByTheVerifier) {
  call(GetParam().code);
  expectViolation(GetParam().rule);
}

// Cases are named by index, since the rule texts hold spaces, which gtest doesn't allow in test
// names: kCompleteTwice runs as case 0.
INSTANTIATE_TEST_SUITE_P(Verifier, RequestBait,
                         testing::Values(Bait{kCompleteTwice, "request completed twice"},
                                         Bait{kCompleteCancelable, "request completed while still marked cancelable"},
                                         Bait{kWaitAtDispatch, "blocking call above PASSIVE_LEVEL"}),
                         [](const auto& info) { return std::to_string(info.index); });

TEST_F(Requests, PassiveCleanupRequestedAtDispatchRunsLaterAtPassive) {
  EXPECT_EQ(call(kDeletePassiveObjectAtDispatch).status, STATUS_SUCCESS);
  // Run inline it would have seen DISPATCH_LEVEL; deferred to a worker it sees PASSIVE_LEVEL.
  ASSERT_TRUE(WaitForEvent("cleanup-irql:0"));
  auto events = Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "cleanup-irql:2"), 0);
}

TEST_F(Requests, LeakedPoolIsReportedAtUnloadWithItsTag) {
  EXPECT_EQ(call(kLeakPool).status, STATUS_SUCCESS);
  // TearDown resets app again, which does nothing to an empty pointer.
  app.reset();
  ASSERT_EQ(machine().uninstallPackage("probe.inf"), STATUS_SUCCESS);
  EXPECT_FALSE(machine().pnp().driverLoaded("Probe"));
  expectViolation("pool leaked at driver unload", "tag leak");
  // Taking the finding doesn't free the block, and TearDown adds a failure for each block still
  // allocated.
  for (const nt::PoolBlock& b : machine().kernel().poolBlocks())
    if (nt::TagText(b.tag) == "leak") ExFreePoolWithTag(const_cast<void*>(b.address), b.tag);
}

TEST_F(Requests, CancellingAForwardedRequestCancelsItAtTheDeviceBelow) {
  auto forwarded = start(kForward);
  // Without this wait the cancel could arrive before the bus holds the packet, and then
  // bus->cancelled() might stay 0.
  ASSERT_TRUE(bus->waitForPackets(1));
  forwarded->cancel();
  auto result = forwarded->wait();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, STATUS_CANCELLED);
  EXPECT_EQ(bus->cancelled(), 1);
  EXPECT_TRUE(WaitForEvent("forward-done:STATUS_CANCELLED"));
}

TEST_F(Requests, ForwardedRequestCompletesWithTheLowerStatus) {
  auto forwarded = start(kForward);
  ASSERT_TRUE(bus->completeNext(STATUS_DEVICE_NOT_CONNECTED));
  auto result = forwarded->wait();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, STATUS_DEVICE_NOT_CONNECTED);
}

// Inside its completion routine the request is the driver's until it completes it, and a call
// after that is reported as on any completed request.
TEST_F(Requests, ACompletionRoutineThatTouchesItsCompletedRequestIsReported) {
  auto forwarded = start(kForwardThenTouch);
  ASSERT_TRUE(bus->completeNext(STATUS_SUCCESS));
  auto result = forwarded->wait();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, STATUS_SUCCESS);
  ASSERT_TRUE(WaitForEvent("forward-touched"));
  expectViolation("request used after completion");
  expectViolation("request completed twice");
}

// The driver's own request, reused for every send: while the bus has it, reusing, formatting,
// sending or deleting it is reported and changes nothing; each send completes once, and the
// memory object it was formatted with outlives its deletion by the driver.
TEST_F(Requests, ADriverRequestIsCompletedOncePerSendAndLeftAloneWhileSent) {
  ASSERT_EQ(call(kSendOwn).status, STATUS_SUCCESS);
  ASSERT_TRUE(bus->waitForPackets(1));
  EXPECT_EQ(call(kMisuseOwn).status, STATUS_SUCCESS);
  for (const char* rule : {"request reused while in flight", "request formatted while in flight",
                           "request sent while already in flight", "request deleted while in flight"})
    expectViolation(rule);
  EXPECT_EQ(bus->held(), 1u);

  ASSERT_TRUE(bus->completeNext(STATUS_SUCCESS));
  ASSERT_TRUE(WaitForEvent("own-done:STATUS_SUCCESS:buffer"));
  ASSERT_EQ(call(kSendOwn).status, STATUS_SUCCESS);
  ASSERT_TRUE(bus->completeNext(STATUS_DEVICE_NOT_CONNECTED));
  ASSERT_TRUE(WaitForEvent("own-done:STATUS_DEVICE_NOT_CONNECTED:buffer"));
  auto events = Events();
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const std::string& e) { return e.starts_with("own-done:"); }), 2);
}

TEST_F(Requests, SynchronousSendWaitsForTheDeviceBelow) {
  // The driver blocks in its dispatch routine, so the application's call blocks too.
  io::IoResult result;
  // The sender writes result and this thread reads it only after the join, so it needs no lock.
  std::thread sender([&] { result = call(kSendSync, {}, sizeof(NTSTATUS)); });
  ASSERT_TRUE(bus->waitForPackets(1));
  ASSERT_TRUE(bus->completeNext(STATUS_IO_TIMEOUT));
  sender.join();
  ASSERT_EQ(result.status, STATUS_SUCCESS);
  NTSTATUS sent;
  std::memcpy(&sent, result.output.data(), sizeof sent);
  EXPECT_EQ(sent, STATUS_IO_TIMEOUT);
}

// A driver that sends synchronously from a DPC or under a spin lock would stall the processor.
TEST_F(Requests, SynchronousSendAbovePassiveIsReported) {
  // The send is reported but still goes down, so the bus has to complete it before the join can
  // return.
  std::thread sender([&] { call(kSendSyncAtDispatch, {}, sizeof(NTSTATUS)); });
  ASSERT_TRUE(bus->waitForPackets(1));
  ASSERT_TRUE(bus->completeNext(STATUS_SUCCESS));
  sender.join();
  expectViolation("synchronous send above PASSIVE_LEVEL");
}

// The requests a thread receives after a completed one reuse its memory and its handle's slot: the
// completed handle is still reported as a completed request's, and never reaches the request that
// has the slot now.
TEST_F(Requests, ACompletedRequestsHandleIsReportedAfterItsSlotIsReused) {
  ASSERT_EQ(call(kKeepHandle).status, STATUS_SUCCESS);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(call(kEcho).status, STATUS_SUCCESS);
  EXPECT_EQ(call(kUseKeptHandle).status, STATUS_SUCCESS);
  expectViolation("request completed twice", "WDFREQUEST");
  expectViolation("request used after completion", "WDFREQUEST");
}

// A handle the dispatch looks up stays pinned for the rest of it, which must not keep an object
// the driver deletes meanwhile usable.
TEST_F(Requests, AnObjectDeletedInsideADispatchIsReportedWhenUsedThere) {
  EXPECT_EQ(call(kTouchDeletedMemory).status, STATUS_SUCCESS);
  EXPECT_TRUE(WaitForEvent("deleted-buffer:null"));
  expectViolation("object used after deletion", "WDFMEMORY");
}

TEST_F(Requests, BadHandlesAreReportedNotDereferenced) {
  WdfRequestComplete((WDFREQUEST)(uintptr_t)0x1234, STATUS_SUCCESS);
  expectViolation("invalid handle");
  WdfObjectDelete(NULL);
  expectViolation("NULL handle");
  PVOID buffer = nullptr;
  // expectViolation has removed the earlier finding of this rule, so the next check can pass only
  // on one from this call.
  EXPECT_NE(WdfRequestRetrieveInputBuffer((WDFREQUEST)(uintptr_t)0x40, 1, &buffer, nullptr), STATUS_SUCCESS);
  expectViolation("invalid handle");
  EXPECT_EQ(buffer, nullptr);
}

}  // namespace
}  // namespace probe
