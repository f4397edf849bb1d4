// The emulated kernel executive as a driver sees it: timers, DPCs, dispatcher objects, system
// threads, pool, spin locks, the registry, named devices, strings and the debug log. The test
// thread is a PASSIVE_LEVEL kernel thread of the booted machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "machine_test.h"
#include "nt/irp.h"
#include "nt/ntkernel.h"
#include "nt/spin_mutex.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// The first character lands in the lowest byte, so 'i', 'f', 'g', '0' gives 0x30676669. In
// little-endian memory the bytes then read "ifg0", which is the text the pool tests compare
// against.
constexpr ULONG kTag0 = POOL_TAG('i', 'f', 'g', '0');
constexpr ULONG kTag1 = POOL_TAG('i', 'f', 'g', '1');
// The fault tests arm this tag through the point name "pool:ifg3", which spells out these four
// characters. Change the tag and those strings together, or the armed point never matches an
// allocation.
constexpr ULONG kTag3 = POOL_TAG('i', 'f', 'g', '3');

// The sign carries meaning: negative is relative to now, and zero is already due, which makes a
// timer expire at once and a wait return without blocking. The value is in 100-ns units.
LARGE_INTEGER Due(LONGLONG value) {
  LARGE_INTEGER due;
  due.QuadPart = value;
  return due;
}

// A relative due time or timeout (negative, in 100-ns units).
LARGE_INTEGER Relative(std::chrono::nanoseconds delay) { return Due(-(LONGLONG)(delay.count() / 100)); }

// Matches the unit of KeQueryInterruptTime, so 50ms becomes 500000. Integer division drops a
// remainder below 100 ns.
LONGLONG Units(std::chrono::nanoseconds delay) { return delay.count() / 100; }

// The bounded default turns a signal that never comes into STATUS_TIMEOUT after 30 seconds instead
// of a hung test run. The wait is not alertable, so the tests expect just success, a time-out or
// an error for a bad object.
NTSTATUS Wait(PVOID object, std::chrono::nanoseconds timeout = 30s) {
  LARGE_INTEGER t = Relative(timeout);
  return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &t);
}

// A zero timeout tests the object and returns at once, so it is allowed at DISPATCH_LEVEL. It is
// still a real wait: when satisfied it consumes the signal of a synchronization event, unlike
// KeReadStateEvent.
NTSTATUS Poll(PVOID object) {
  LARGE_INTEGER zero = Due(0);
  return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &zero);
}

// Runs its function when the scope ends, so that nothing the platform still holds outlives the
// test's stack when an assertion returns early.
template <class F>
struct AtExit {
  // Locals are destroyed in reverse order, so declare the guard after the timers, DPCs and probes
  // its function touches. Declared before them, it would run once they were gone.
  F f;
  ~AtExit() { f(); }
};
// Lets a guard be written as AtExit name{[&] { ... }} without naming the lambda's type. Without
// the guide, C++17 does not deduce the type for an aggregate like this one.
template <class F>
AtExit(F) -> AtExit<F>;

// What a DPC saw when it ran. It reports through a host condition variable rather than a KEVENT,
// so that the timer and DPC tests do not depend on the events (nor on their race above).
struct DpcProbe {
  // Guards the fields below. Tests read irql, dpc, context and the arguments without it once
  // waitForRuns has returned, which holds only while no further run of the DPC can be under way.
  std::mutex mutex;
  std::condition_variable cv;
  int runs = 0;
  // A value no run records, so a probe that never ran cannot pass for one that ran at
  // PASSIVE_LEVEL, which is 0.
  KIRQL irql = 0xFF;
  PKDPC dpc = nullptr;
  PVOID context = nullptr;
  PVOID arg1 = nullptr;
  PVOID arg2 = nullptr;

  // Compares with at least count rather than equality, because a further run may slip in before
  // this thread wakes. A test that needs an exact number flushes the DPCs and then reads runCount.
  bool waitForRuns(int count) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 30s, [&] { return runs >= count; });
  }
  int runCount() {
    std::lock_guard lock(mutex);
    return runs;
  }
};

// The DPC's context must be a DpcProbe that outlives the run. Everything is written under the
// mutex that waitForRuns takes, so a waiter that sees the new count also sees the fields of that
// run. Notifying with the mutex held keeps a waiter from returning, and its probe from going,
// before the notify is done.
VOID RecordDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2) {
  auto* probe = static_cast<DpcProbe*>(DeferredContext);
  std::lock_guard lock(probe->mutex);
  probe->irql = KeGetCurrentIrql();
  probe->dpc = Dpc;
  probe->context = DeferredContext;
  probe->arg1 = SystemArgument1;
  probe->arg2 = SystemArgument2;
  ++probe->runs;
  probe->cv.notify_all();
}

// A one-shot gate a platform thread can be held at.
class Gate {
 public:
  // The flag changes under the mutex, so a thread that has just found the gate shut cannot miss
  // the notify on its way to sleep. The gate never shuts again: opening it twice does no harm, and
  // a thread arriving later walks through.
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Waits without a time limit, so whoever starts a thread that passes here must open the gate on
  // every path out of the test, early returns included.
  void pass() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Keeps both DPC threads inside a DPC routine until released, so that DPCs inserted meanwhile
// stay queued. The two blockers land on different processors because insertions from a
// non-DPC thread are spread round-robin.
class BlockedProcessors {
 public:
  // Queuing does not wait: when the constructor returns, the blockers may not have started yet.
  // Call allBlocked before inserting the DPC under test, or it may run instead of staying queued.
  BlockedProcessors() {
    for (KDPC& dpc : blockers_) {
      KeInitializeDpc(&dpc, &Block, this);
      KeInsertQueueDpc(&dpc, nullptr, nullptr);
    }
  }
  // The order matters. Flushing first would wait for blockers that nobody has released. The flush
  // then makes sure both Block calls have left the mutex and the condition variable before these
  // members are destroyed, and it also runs whatever was queued behind them.
  ~BlockedProcessors() {
    release();
    KeFlushQueuedDpcs();
  }
  bool allBlocked() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 30s, [&] { return started_ == 2; });
  }
  // May be called by the test and again by the destructor, as the flag just stays set.
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  // Waits on a host condition variable inside the DPC routine, which keeps its processor from
  // taking further DPCs. The wait gives up the mutex, so the second blocker can get in and raise
  // started_ to 2.
  static VOID Block(PKDPC, PVOID self, PVOID, PVOID) {
    auto* b = static_cast<BlockedProcessors*>(self);
    std::unique_lock lock(b->mutex_);
    ++b->started_;
    b->cv_.notify_all();
    b->cv_.wait(lock, [&] { return b->released_; });
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  int started_ = 0;
  bool released_ = false;
  // The queue refers to these objects while they wait to run, so they live in the class and are
  // released only after the destructor's flush.
  std::array<KDPC, 2> blockers_;
};

// ---------------------------------------------------------------------------------------------
class KernelTimers : public testsupport::MachineTest {};

// KeSetTimer and KeCancelTimer both return whether the timer was in the queue before the call. The
// sequence walks through never set, queued, re-armed, cancelled and expired, and checks that
// answer in each state.
TEST_F(KernelTimers, SetCancelAndReadStateFollowTheQueue) {
  KTIMER timer;
  KeInitializeTimer(&timer);
  // The test ends with the timer armed for an hour, and the kernel's queue would go on pointing
  // into this stack frame without the cancel.
  AtExit cancel{[&] { KeCancelTimer(&timer); }};

  EXPECT_FALSE(KeCancelTimer(&timer)) << "never set";
  EXPECT_FALSE(KeSetTimer(&timer, Relative(1h), nullptr)) << "fresh timer";
  EXPECT_TRUE(KeSetTimer(&timer, Relative(1h), nullptr)) << "re-armed while queued";
  EXPECT_FALSE(KeReadStateTimer(&timer));
  EXPECT_EQ(Poll(&timer), STATUS_TIMEOUT);
  EXPECT_TRUE(KeCancelTimer(&timer));
  EXPECT_FALSE(KeCancelTimer(&timer)) << "already cancelled";

  // Relative due times count in 100-ns units from the call.
  const ULONGLONG start = KeQueryInterruptTime();
  EXPECT_FALSE(KeSetTimer(&timer, Relative(50ms), nullptr)) << "a cancelled timer is not queued";
  ASSERT_EQ(Wait(&timer), STATUS_SUCCESS);
  // The start is read before the timer is set, so the measured time includes the whole delay: at
  // least 500000 units for 50 ms. There is no upper limit, since a loaded host may wake the test
  // late.
  EXPECT_GE((LONGLONG)(KeQueryInterruptTime() - start), Units(50ms));
  EXPECT_TRUE(KeReadStateTimer(&timer));
  EXPECT_EQ(Poll(&timer), STATUS_SUCCESS) << "a notification timer stays signalled";
  EXPECT_FALSE(KeCancelTimer(&timer)) << "already expired";

  EXPECT_FALSE(KeSetTimer(&timer, Relative(1h), nullptr)) << "an expired timer is not queued";
  EXPECT_FALSE(KeReadStateTimer(&timer)) << "setting the timer clears its signal";
}

// The DPC's context is the probe itself, so the routine can report into it, and comparing
// probe.context with its address checks that the pointer arrived unchanged.
TEST_F(KernelTimers, ExpiryRunsTheDpcAtDispatchWithItsContext) {
  DpcProbe probe;
  KDPC dpc;
  KeInitializeDpc(&dpc, &RecordDpc, &probe);
  KTIMER timer;
  KeInitializeTimer(&timer);
  AtExit cleanup{[&] {
    KeCancelTimer(&timer);
    // Cancelling stops an expiry still to come but not a DPC already queued or running. The flush
    // waits for that one, as it uses the probe and the DPC on this stack.
    KeFlushQueuedDpcs();
  }};

  EXPECT_FALSE(KeSetTimer(&timer, Relative(1ms), &dpc));
  ASSERT_TRUE(probe.waitForRuns(1));
  EXPECT_EQ(probe.irql, DISPATCH_LEVEL);
  EXPECT_EQ(probe.dpc, &dpc);
  EXPECT_EQ(probe.context, &probe);
  EXPECT_TRUE(KeReadStateTimer(&timer));
  // The DPC ran at DISPATCH_LEVEL on a processor's own thread, so the test thread's IRQL must be
  // what it was.
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(KernelTimers, ZeroDueTimeExpiresAtOnce) {
  DpcProbe probe;
  KDPC dpc;
  KeInitializeDpc(&dpc, &RecordDpc, &probe);
  KTIMER timer;
  KeInitializeTimer(&timer);
  AtExit cleanup{[&] {
    KeCancelTimer(&timer);
    KeFlushQueuedDpcs();
  }};

  EXPECT_FALSE(KeSetTimer(&timer, Due(0), &dpc));
  EXPECT_EQ(Wait(&timer), STATUS_SUCCESS);
  EXPECT_TRUE(probe.waitForRuns(1));
  // A second, unwanted run might still be queued after the first was seen. Flushing brings it in
  // before the exact count is checked.
  KeFlushQueuedDpcs();
  EXPECT_EQ(probe.runCount(), 1);
}

TEST_F(KernelTimers, OnceTheExpirySignalsTheTimerItsDpcIsQueuedForACancelAndFlushToFind) {
  // What a driver does before it frees a timer and its DPC: cancel, remove the DPC, flush. An
  // expiry still on its way to the DPC queue would run the DPC after that, in freed memory.
  DpcProbe probe;
  KDPC dpc;
  KeInitializeDpc(&dpc, &RecordDpc, &probe);
  KTIMER timer;
  KeInitializeTimer(&timer);
  // The gap between the signal and the queuing of the DPC would be tiny, so one pass could miss
  // it. The short due time and the many rounds give the race repeated chances to show.
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    int before = probe.runCount();
    KeSetTimer(&timer, Relative(20us), &dpc);
    ASSERT_EQ(Wait(&timer), STATUS_SUCCESS);
    EXPECT_FALSE(KeCancelTimer(&timer)) << "expired";
    // True means the DPC was still queued and now must not run. False means it has started or
    // finished, and the flush below waits for it.
    bool removed = KeRemoveQueueDpc(&dpc);
    KeFlushQueuedDpcs();
    // With 5 runs before the round, the count must be 5 if the DPC was removed and 6 if it was
    // not. Any other number means a run was lost, doubled or came too late for the flush.
    ASSERT_EQ(probe.runCount(), before + (removed ? 0 : 1)) << "the DPC ran after the flush, or never";
  }
}

TEST_F(KernelTimers, FreeingPoolThatHoldsAQueuedTimerIsReported) {
  auto* timer = static_cast<PKTIMER>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(KTIMER), kTag1));
  ASSERT_NE(timer, nullptr);
  KeInitializeTimer(timer);
  // An hour is far beyond the length of the test, so the timer is certain to be in the queue when
  // its memory is freed.
  KeSetTimer(timer, Relative(1h), nullptr);
  ExFreePoolWithTag(timer, kTag1);
  expectViolation("memory freed while it holds a queued timer or DPC", "queued timer");
}

// After reporting the free, the kernel takes the freed timer off its queue: the next timer
// operation must not walk into freed memory.
TEST_F(KernelTimers, TimersStillWorkAfterAFreedQueuedTimerWasReported) {
  auto* freed = static_cast<PKTIMER>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(KTIMER), kTag1));
  ASSERT_NE(freed, nullptr);
  KeInitializeTimer(freed);
  KeSetTimer(freed, Relative(1h), nullptr);
  // The tag is the right one, so the queued timer is the one thing about this free to report.
  ExFreePoolWithTag(freed, kTag1);
  expectViolation("memory freed while it holds a queued timer or DPC", "queued timer");

  KTIMER timer;
  KeInitializeTimer(&timer);
  AtExit cancel{[&] { KeCancelTimer(&timer); }};
  // Arming a second timer and waiting for its expiry makes the kernel use the timer queue after
  // the freed entry was taken out.
  EXPECT_FALSE(KeSetTimer(&timer, Due(0), nullptr));
  EXPECT_EQ(Wait(&timer), STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------------------------
class KernelDpcs : public testsupport::MachineTest {};

TEST_F(KernelDpcs, InsertFailsWhileQueuedAndSucceedsAgainAfterItRan) {
  DpcProbe probe;
  KDPC dpc;
  KeInitializeDpc(&dpc, &RecordDpc, &probe);
  DpcProbe removedProbe;
  KDPC removed;
  KeInitializeDpc(&removed, &RecordDpc, &removedProbe);
  // Only the addresses matter: four distinct pointers tell which insert's arguments the routine
  // was given.
  int one = 1, two = 2, three = 3, four = 4;
  {
    // With both processors held, the inserted DPC has nowhere to run, so "still queued" is a
    // certain state here and not a matter of timing.
    BlockedProcessors blocked;
    ASSERT_TRUE(blocked.allBlocked()) << "both DPC threads should be inside a blocking DPC";

    EXPECT_TRUE(KeInsertQueueDpc(&dpc, &one, &two));
    EXPECT_FALSE(KeInsertQueueDpc(&dpc, &three, &four)) << "still queued";

    // This DPC is inserted and removed while nothing can run it. Its probe is read at the end of
    // the test, after flushes that would have run it had it stayed queued.
    EXPECT_TRUE(KeInsertQueueDpc(&removed, nullptr, nullptr));
    EXPECT_TRUE(KeRemoveQueueDpc(&removed));
    EXPECT_FALSE(KeRemoveQueueDpc(&removed)) << "no longer queued";

    blocked.release();
    ASSERT_TRUE(probe.waitForRuns(1));
  }
  // The block above ended with a flush, so the run is complete and the probe's fields can be read
  // without its mutex.
  EXPECT_EQ(probe.arg1, &one) << "a refused insert keeps the queued arguments";
  EXPECT_EQ(probe.arg2, &two);
  EXPECT_EQ(probe.irql, DISPATCH_LEVEL);

  EXPECT_TRUE(KeInsertQueueDpc(&dpc, &three, &four)) << "it ran, so it can be queued again";
  ASSERT_TRUE(probe.waitForRuns(2));
  KeFlushQueuedDpcs();
  EXPECT_EQ(probe.runCount(), 2);
  EXPECT_EQ(probe.arg1, &three);
  EXPECT_EQ(removedProbe.runCount(), 0) << "a removed DPC does not run";
}

// Work a device queues for any processor (its completions), on a machine that spreads it.
class SpreadWork : public testsupport::MachineTest {
  // Set explicitly because the default depends on how many cores the host gives, and this test
  // needs the spreading on a small host too.
  machine::MachineOptions options() override { return {.anyProcessorWork = nt::AnyProcessorWork::Spread}; }
};

// It runs on both processors at once, even when queued from one DPC thread, where a plain queue
// keeps to that thread's processor: each of the two waits until the other runs too.
TEST_F(SpreadWork, WorkQueuedOnAnyProcessorRunsOnBothAtOnce) {
  std::mutex mutex;
  std::condition_variable cv;
  int running = 0;
  std::vector<bool> sawTheOther;
  // Each item counts itself and waits until the count is 2, and the count never goes down. Run one
  // after the other, the first would give up after 30 seconds and record false, then the second
  // would find 2 and record true. Only an overlap gives true twice.
  auto work = [&] {
    std::unique_lock lock(mutex);
    ++running;
    cv.notify_all();
    sawTheOther.push_back(cv.wait_for(lock, 30s, [&] { return running == 2; }));
    cv.notify_all();
  };
  // Both items are queued from inside one DPC, the case where plain queuing would put them on the
  // same processor.
  machine().kernel().queueAtDispatch([&] {
    machine().kernel().queueAtDispatchOnAnyProcessor(work);
    machine().kernel().queueAtDispatchOnAnyProcessor(work);
  });
  std::unique_lock lock(mutex);
  // Longer than the 30 seconds an item waits for its partner, so items that ran in turn can still
  // record their result before this frame and its locals go.
  ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return sawTheOther.size() == 2; }));
  EXPECT_EQ(sawTheOther, (std::vector<bool>{true, true}));
}

class LocalWork : public testsupport::MachineTest {
  // Set explicitly, as a host with two cores or more would spread the work by default.
  machine::MachineOptions options() override { return {.anyProcessorWork = nt::AnyProcessorWork::Local}; }
};

// On a machine that keeps it local, work a DPC queues for any processor runs on that DPC's
// processor once the DPC has returned, in the order queued; from a thread on no processor it still
// reaches one.
TEST_F(LocalWork, WorkQueuedOnAnyProcessorRunsAfterTheQueuingDpcOnItsProcessor) {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::thread::id>> ran;
  // The host thread's id stands for the processor, since a processor's DPCs run on one thread of
  // its own. Appending under the mutex makes the vector's order the order in which the items ran.
  auto record = [&](std::string what) {
    std::lock_guard lock(mutex);
    ran.emplace_back(std::move(what), std::this_thread::get_id());
    cv.notify_all();
  };
  auto& kernel = machine().kernel();
  kernel.queueAtDispatch([&] {
    kernel.queueAtDispatchOnAnyProcessor([&] { record("first"); });
    kernel.queueAtDispatchOnAnyProcessor([&] { record("second"); });
    // Recorded after both items are queued. Had either run inline or at once on another processor,
    // it could come before this entry.
    record("queuing DPC");
  });
  // This item may land on either processor and at any point in the sequence, so the check below
  // takes it out before comparing the order. All that is asked of it is that it runs, and not on
  // the test thread.
  kernel.queueAtDispatchOnAnyProcessor([&] { record("from the test thread"); });
  std::unique_lock lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return ran.size() == 4; }));
  std::vector<std::pair<std::string, std::thread::id>> fromTheDpc;
  for (auto& entry : ran)
    if (entry.first != "from the test thread") fromTheDpc.push_back(entry);
    else EXPECT_NE(entry.second, std::this_thread::get_id());
  ASSERT_EQ(fromTheDpc.size(), 3u);
  EXPECT_EQ(fromTheDpc[0].first, "queuing DPC");
  EXPECT_EQ(fromTheDpc[1].first, "first");
  EXPECT_EQ(fromTheDpc[2].first, "second");
  EXPECT_EQ(fromTheDpc[1].second, fromTheDpc[0].second);
  EXPECT_EQ(fromTheDpc[2].second, fromTheDpc[0].second);
}

// A machine booted on a thread allowed only some of this process's cores, which the machine's
// threads inherit.
class PinnedMachineTest : public testsupport::MachineTest {
 protected:
  // Skips when the process may run on fewer cores.
  void bootOn(int cores) {
    // Starts from what the process may use rather than from core 0, because a container or a CPU
    // set may exclude some cores and pinning to one of those would fail.
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    if (CPU_COUNT(&allowed) < cores)
      GTEST_SKIP() << "this process may run on " << CPU_COUNT(&allowed) << " core(s), fewer than the case needs";
    // Takes the lowest allowed cores. With cores 2, 3 and 5 allowed and two wanted, the set
    // becomes 2 and 3.
    CPU_ZERO(&pinned);
    for (int core = 0, taken = 0; core < CPU_SETSIZE && taken < cores; ++core)
      if (CPU_ISSET(core, &allowed)) {
        CPU_SET(core, &pinned);
        ++taken;
      }
    // Pinning is done on a thread of its own, which then boots the machine: threads it creates
    // inherit its affinity, while the test thread keeps its own. The join comes before machine_ is
    // looked at, so the two threads do not touch it at the same time.
    std::thread([&] {
      if (sched_setaffinity(0, sizeof pinned, &pinned) == 0) testsupport::MachineTest::SetUp();
    }).join();
    // Without a machine the pinning failed or the boot did. The check is fatal for this function
    // only, so a derived SetUp that goes on afterwards must test machine_ itself.
    ASSERT_TRUE(machine_) << "could not pin the booting thread";
  }
  void TearDown() override {
    // After a skip or a failed boot there is no machine to shut down.
    if (machine_) testsupport::MachineTest::TearDown();
  }
  // Kept after the boot so that a test can put a further thread on the same cores.
  cpu_set_t pinned;
};

// By default the machine spreads such work only when the host gives it two cores or more.
class HostCoresWork : public PinnedMachineTest, public ::testing::WithParamInterface<int> {
 protected:
  // The parameter is the number of cores the machine may use.
  void SetUp() override { bootOn(GetParam()); }
};

TEST_P(HostCoresWork, SpreadsOnlyOnTwoCoresOrMore) {
  // One core must give false and two must give true.
  EXPECT_EQ(machine().kernel().spreadsAnyProcessorWork(), GetParam() >= 2);
}
// There a woken thread would take the one core from the processor in the middle of its work.
TEST_P(HostCoresWork, HoldsTheWakeUpsOfDispatchWorkOnlyOnOneCore) {
  EXPECT_EQ(machine().kernel().holdsDispatchWakeUps(), GetParam() == 1);
}
// The two values on either side of the limit: one core holds wake-ups and does not spread, two
// cores spread and do not hold.
INSTANTIATE_TEST_SUITE_P(Cores, HostCoresWork, ::testing::Values(1, 2));

// Whether the thread is asleep in the host, in a futex wait, looked at until the deadline; nothing
// when the host does not tell.
std::optional<bool> AsleepInTheHost(pid_t tid, std::chrono::milliseconds timeout) {
  // Linux starts this file with the number of the system call the thread is blocked in, or with a
  // word when it is running. The word does not parse as a number, so the loop looks again.
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::ifstream file(path);
    long call = -1;
    // A file that cannot be opened means the host does not tell, which the caller turns into a
    // skip. A failed parse of an open file is not that case and goes on to the next look.
    if (!(file >> call) && !file.is_open()) return std::nullopt;
    if (call == SYS_futex) return true;
    // Checked after a look, so the state is read at least once even with a timeout of zero.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
}

// The threads a processor's work readies, on a machine that holds their wake-ups. The waiter is
// blocked on the event and asleep in the host before the work runs, so only its wake-up lets it go.
class HeldDispatchWakeUps : public PinnedMachineTest {
  // Held by choice of the test rather than through the default for one core, so these tests do not
  // depend on how that default is decided.
  machine::MachineOptions options() override { return {.dispatchWakeUps = nt::DispatchWakeUps::Held}; }

 protected:
  // Skips when the host does not tell whether the waiter sleeps.
  void SetUp() override {
    // The machine and the waiter share one core, where a woken waiter would get it from the host
    // within a time slice.
    bootOn(1);
    // A skip or a fatal failure in bootOn returns from bootOn alone, so SetUp has to stop here
    // itself when no machine was booted.
    if (!machine_) return;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    waiter = std::thread([this] {
      // This thread is started by the test thread, which is not pinned, so it has to move itself
      // to the machine's core.
      sched_setaffinity(0, sizeof pinned, &pinned);
      // Stored before the wait, so once the kernel lists this thread as a waiter the id is there
      // for SetUp to read.
      tid = gettid();
      // Has no time-out, so a return can only come from the event. In exchange, TearDown must set
      // the event when a test has not, or the join would never end.
      KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
      std::lock_guard lock(mutex);
      woken = true;
      cv.notify_all();
    });
    // Being listed as a waiter in the emulated kernel comes before the thread is asleep in the
    // host. The second check closes that gap: a thread still on its way to sleep could see the
    // event without needing a wake-up.
    ASSERT_TRUE(machine().kernel().waitForWaiters(&event, 1, 30s));
    auto asleep = AsleepInTheHost(tid, 30s);
    if (!asleep) GTEST_SKIP() << "the host does not show what a thread is blocked in (/proc/self/task/*/syscall)";
    ASSERT_TRUE(*asleep) << "the waiter should be asleep in a futex wait";
  }
  void TearDown() override {
    // Stops the work that queues itself again before anything below waits for the DPC queues to
    // drain.
    stop = true;
    // A processor still caught in a held DPC could not finish its work, and the flush below would
    // wait for it.
    if (machine_) machine().kernel().dpcHolds.releaseAll();
    if (waiter.joinable()) {
      // Frees the waiter in case the test failed before setting the event. On a notification event
      // that is already set this changes nothing. The thread must be joined before its object is
      // destroyed.
      KeSetEvent(&event, 0, FALSE);
      waiter.join();
    }
    // Queued work uses the event and the flags of this fixture, so it has to finish before they go
    // and before the base class shuts the machine down.
    if (machine_) KeFlushQueuedDpcs();
    PinnedMachineTest::TearDown();
  }
  // Returns false after 30 seconds, so a wake-up that never comes fails the test instead of
  // hanging it.
  bool awaitWoken() {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 30s, [&] { return woken.load(); });
  }
  // Work at DISPATCH_LEVEL that goes on for a while, as the waiter would get the core from the
  // host meanwhile were it woken: whether it ran.
  bool waiterRanDuringWork() {
    // Spins without sleeping, because sleeping would hand the shared core to the waiter and spoil
    // the check. It ends early once the waiter has run.
    const auto end = std::chrono::steady_clock::now() + 100ms;
    while (std::chrono::steady_clock::now() < end)
      if (woken) return true;
    return false;
  }

  KEVENT event;
  std::thread waiter;
  // Atomic because the waiter writes it while SetUp reads it from the test thread.
  std::atomic<pid_t> tid{0};
  std::mutex mutex;
  std::condition_variable cv;
  // woken is also read by waiterRanDuringWork without the mutex, and stop is read by DPC work
  // while the test thread sets it, so both are atomic.
  std::atomic<bool> woken{false}, stop{false};
};

// As a thread readied by a DPC runs only once its processor drops below DISPATCH_LEVEL, the
// waiter stays asleep through the rest of the DPC that set its event and the work queued behind
// it, and wakes once the processor runs out of work.
TEST_F(HeldDispatchWakeUps, AWaiterReadiedByADpcWakesOnceItsProcessorRunsOutOfWork) {
  auto& kernel = machine().kernel();
  std::atomic<int> ranDuring{0};
  kernel.queueAtDispatch([&] {
    KeSetEvent(&event, 0, FALSE);
    // Adds 1 if the waiter got the core during the rest of this DPC, and the item queued below
    // adds 1 if it did so there. Either one makes the final sum differ from 0.
    ranDuring += waiterRanDuringWork();
    kernel.queueAtDispatch([&] { ranDuring += waiterRanDuringWork(); });
  });
  EXPECT_TRUE(awaitWoken());
  // The waiter may be seen awake before this thread learns that all the work has ended. The flush
  // makes the sum final and lets go of the locals the work refers to.
  KeFlushQueuedDpcs();
  EXPECT_EQ(ranDuring.load(), 0) << "the waiter ran while the processor still worked";
}

// A processor that never runs out of work still wakes it, after a bounded run of that work.
TEST_F(HeldDispatchWakeUps, AProcessorThatStaysBusyStillWakesTheThreadsItReadied) {
  auto& kernel = machine().kernel();
  // Each run queues the next from inside itself, so the processor's queue does not run empty until
  // stop is set. A wake-up held until the queue is empty would therefore never come.
  std::function<void()> busy = [&] {
    if (!stop) kernel.queueAtDispatch([&] { busy(); });
  };
  kernel.queueAtDispatch([&] {
    KeSetEvent(&event, 0, FALSE);
    busy();
  });
  EXPECT_TRUE(awaitWoken()) << "the wake-up waits for the processor to run out of work";
  // Set before the flush so that the chain ends. The queued lambdas refer to busy in this frame,
  // so the flush has to come before the return.
  stop = true;
  KeFlushQueuedDpcs();
}

// A processor that spins for a lock first wakes what its work readied: the lock's holder may be
// waiting for exactly that.
TEST_F(HeldDispatchWakeUps, AProcessorSpinningForALockHasWokenTheThreadsItReadied) {
  nt::SpinMutex taken;
  // Taken by the test thread and kept until the waiter has been seen awake, so the DPC below is
  // sure to find it taken and spin.
  taken.lock();
  machine().kernel().queueAtDispatch([&] {
    KeSetEvent(&event, 0, FALSE);
    std::lock_guard wait(taken);
  });
  EXPECT_TRUE(awaitWoken()) << "the wake-up waits for the lock";
  // Released before the flush, which would otherwise wait for a DPC that is itself spinning for
  // this lock.
  taken.unlock();
  KeFlushQueuedDpcs();  // the lock goes with this frame
}

// A processor caught in a DPC by a test first wakes what its work readied: the test may be waiting
// for exactly that while it keeps the processor caught.
TEST_F(HeldDispatchWakeUps, AProcessorCaughtInADpcHasWokenTheThreadsItReadied) {
  auto& kernel = machine().kernel();
  DpcProbe probe;
  KDPC caught;
  KeInitializeDpc(&caught, &RecordDpc, &probe);
  // The hold goes by the routine's address, so the lambda queued below is not caught by it.
  kernel.dpcHolds.hold(&RecordDpc);
  AtExit letGo{[&] {  // before the probe goes
    kernel.dpcHolds.release(&RecordDpc);
    KeFlushQueuedDpcs();
  }};
  kernel.queueAtDispatch([&] {
    KeSetEvent(&event, 0, FALSE);
    // Inserted from inside the DPC that set the event, so it goes to the same processor, the one
    // that still owes the waiter its wake-up.
    KeInsertQueueDpc(&caught, nullptr, nullptr);
  });
  ASSERT_TRUE(kernel.dpcHolds.waitForHeld(&RecordDpc, 1, 30s));
  EXPECT_TRUE(awaitWoken()) << "the wake-up waits for the caught DPC";
  EXPECT_EQ(probe.runCount(), 0) << "the DPC is still caught";
}

TEST_F(KernelDpcs, FreeingPoolThatHoldsAQueuedDpcIsReportedAndTheDpcNeverRuns) {
  DpcProbe probe;
  auto* dpc = static_cast<PKDPC>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(KDPC), kTag1));
  ASSERT_NE(dpc, nullptr);
  KeInitializeDpc(dpc, &RecordDpc, &probe);
  {
    BlockedProcessors blocked;
    ASSERT_TRUE(blocked.allBlocked()) << "both DPC threads should be inside a blocking DPC";
    // Both processors are blocked, so the DPC is certain to be in the queue when its memory is
    // freed on the next line.
    EXPECT_TRUE(KeInsertQueueDpc(dpc, nullptr, nullptr));
    ExFreePoolWithTag(dpc, kTag1);
    expectViolation("memory freed while it holds a queued timer or DPC", "queued DPC");
  }  // releases the DPC threads and flushes the queues
  // Leaving the block released the processors and flushed their queues, so a DPC left in a queue
  // by the free would have run and been counted by now.
  EXPECT_EQ(probe.runCount(), 0);
}

// A second function with the same effect, since holds tell routines apart by address and not by
// DPC object.
VOID RecordOtherDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2) {
  RecordDpc(Dpc, DeferredContext, SystemArgument1, SystemArgument2);
}

// A held routine is caught before any of it runs and goes on only when released; other
// routines are not held, and once released the routine is not caught again.
TEST_F(KernelDpcs, AHeldRoutineIsCaughtOnEntryUntilReleased) {
  auto& holds = machine().kernel().dpcHolds;
  DpcProbe probe, otherProbe;
  KDPC dpc, other;
  KeInitializeDpc(&dpc, &RecordDpc, &probe);
  KeInitializeDpc(&other, &RecordOtherDpc, &otherProbe);
  AtExit cleanup{[&] {
    // Releasing comes before the flush, which would otherwise wait for a run that is still caught.
    holds.releaseAll();
    KeFlushQueuedDpcs();
  }};

  holds.hold(&RecordDpc);
  // The other routine goes first, while the hold is in place but has caught nothing, to show that
  // the hold does not stop DPCs in general.
  ASSERT_TRUE(KeInsertQueueDpc(&other, nullptr, nullptr));
  ASSERT_TRUE(otherProbe.waitForRuns(1)) << "only the held routine is held";
  EXPECT_EQ(holds.held(&RecordDpc), 0u);

  ASSERT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
  ASSERT_TRUE(holds.waitForHeld(&RecordDpc, 1, 30s));
  EXPECT_EQ(holds.held(&RecordDpc), 1u);
  EXPECT_EQ(probe.runCount(), 0) << "caught on entry, before the routine";
  EXPECT_FALSE(KeRemoveQueueDpc(&dpc)) << "running, no longer queued";

  // Lets the caught run go on and drops the hold itself. The second insert below would be caught
  // again if the hold stayed.
  holds.release(&RecordDpc);
  ASSERT_TRUE(probe.waitForRuns(1));
  EXPECT_EQ(probe.irql, DISPATCH_LEVEL);
  EXPECT_EQ(holds.held(&RecordDpc), 0u);
  ASSERT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
  ASSERT_TRUE(probe.waitForRuns(2)) << "released: later runs are not held";

  // What the machine's shutdown uses: every hold goes and every caught run with it.
  holds.hold(&RecordDpc);
  ASSERT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
  ASSERT_TRUE(holds.waitForHeld(&RecordDpc, 1, 30s));
  holds.releaseAll();
  ASSERT_TRUE(probe.waitForRuns(3));
}

// ---------------------------------------------------------------------------------------------
class KernelEvents : public testsupport::MachineTest {};

// For both event types KeSetEvent and KeResetEvent return the state before the call, 0 or 1. The
// types differ after a satisfied poll: a notification event still reads 1, a synchronization event
// has fallen back to 0.
TEST_F(KernelEvents, SetReturnsThePreviousStateAndPollsConsumeOnlySynchronizationEvents) {
  struct Case {
    EVENT_TYPE type;
    LONG stateAfterSatisfiedPoll;
  };
  for (Case c : {Case{NotificationEvent, 1}, Case{SynchronizationEvent, 0}}) {
    SCOPED_TRACE(c.type == NotificationEvent ? "notification" : "synchronization");
    KEVENT event;
    KeInitializeEvent(&event, c.type, FALSE);
    EXPECT_EQ(Poll(&event), STATUS_TIMEOUT);
    EXPECT_EQ(KeSetEvent(&event, 0, FALSE), 0);
    EXPECT_EQ(KeSetEvent(&event, 0, FALSE), 1);
    EXPECT_EQ(Poll(&event), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&event), c.stateAfterSatisfiedPoll);
    // The poll above left the two types in different states. Setting the event again brings both
    // to 1, so the reset has the same answer for both.
    KeSetEvent(&event, 0, FALSE);
    EXPECT_EQ(KeResetEvent(&event), 1);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
    KeInitializeEvent(&event, c.type, TRUE);
    EXPECT_EQ(KeSetEvent(&event, 0, FALSE), 1) << "initialised signalled";
  }
}

// Both waiters start before the set; whichever order the threads really run in, exactly one
// wait is satisfied and the other times out.
TEST_F(KernelEvents, SynchronizationEventReleasesOneWaiterAndResets) {
  KEVENT event;
  KeInitializeEvent(&event, SynchronizationEvent, FALSE);
  // STATUS_PENDING is not a result these waits give, so a slot a thread failed to fill counts
  // neither as a success nor as a time-out.
  std::array<NTSTATUS, 2> results{STATUS_PENDING, STATUS_PENDING};
  std::vector<std::thread> waiters;
  // Each thread writes its own slot and the test reads them after the joins, so they need no lock.
  // The wait is short because one of the two has to run into its time-out for the test to end.
  for (size_t i = 0; i < results.size(); ++i) waiters.emplace_back([&, i] { results[i] = Wait(&event, 2s); });
  // Both blocked, so the wake path is the one tested.
  EXPECT_TRUE(machine().kernel().waitForWaiters(&event, 2, 30s));
  EXPECT_EQ(KeSetEvent(&event, 0, FALSE), 0);
  for (auto& w : waiters) w.join();

  EXPECT_EQ(std::count(results.begin(), results.end(), STATUS_SUCCESS), 1);
  EXPECT_EQ(std::count(results.begin(), results.end(), STATUS_TIMEOUT), 1);
  // The released waiter used up the signal, so nothing is left for a later wait.
  EXPECT_EQ(KeReadStateEvent(&event), 0);
}

TEST_F(KernelEvents, NotificationEventReleasesAllWaitersAndStaysSignalled) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  std::array<NTSTATUS, 3> results{STATUS_PENDING, STATUS_PENDING, STATUS_PENDING};
  std::vector<std::thread> waiters;
  for (size_t i = 0; i < results.size(); ++i) waiters.emplace_back([&, i] { results[i] = Wait(&event); });
  EXPECT_TRUE(machine().kernel().waitForWaiters(&event, 3, 30s));  // all blocked: the wake path is tested
  EXPECT_EQ(machine().kernel().waiters(&event), 3u);
  EXPECT_EQ(KeSetEvent(&event, 0, FALSE), 0);
  for (auto& w : waiters) w.join();
  // Waiters must be taken off the event's list when they are released, or a later set would deal
  // with threads that have gone.
  EXPECT_EQ(machine().kernel().waiters(&event), 0u);

  EXPECT_THAT(results, ElementsAre(STATUS_SUCCESS, STATUS_SUCCESS, STATUS_SUCCESS));
  EXPECT_EQ(KeReadStateEvent(&event), 1);
  EXPECT_EQ(Poll(&event), STATUS_SUCCESS);
}

TEST_F(KernelEvents, RelativeTimeoutExpiresAfterItsDuration) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  const ULONGLONG start = KeQueryInterruptTime();
  EXPECT_EQ(Wait(&event, 50ms), STATUS_TIMEOUT);
  // 50 ms is 500000 units. The start is taken before the wait, so an early return would show as a
  // smaller difference.
  EXPECT_GE((LONGLONG)(KeQueryInterruptTime() - start), Units(50ms));
  // The timed-out waiter is gone: a later set and wait still work.
  EXPECT_EQ(KeSetEvent(&event, 0, FALSE), 0);
  EXPECT_EQ(Wait(&event), STATUS_SUCCESS);
}

TEST_F(KernelEvents, BlockingWaitAboveApcIsReportedButAPollIsNot) {
  struct Case {
    const char* name;
    bool holdLock;
    const char* rule;
  };
  // Both cases run at DISPATCH_LEVEL, since taking a spin lock raises the IRQL as well. With a
  // lock held, the report expected is the one about the lock.
  for (Case c : {Case{"at DISPATCH_LEVEL", false, "blocking call above PASSIVE_LEVEL"},
                 Case{"holding a spin lock", true, "spin lock held across a blocking call"}}) {
    SCOPED_TRACE(c.name);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    if (c.holdLock) KeAcquireSpinLock(&lock, &old);
    else KeRaiseIrql(DISPATCH_LEVEL, &old);

    EXPECT_EQ(Poll(&event), STATUS_TIMEOUT);
    EXPECT_EQ(machine().verifier().count(), 0u) << "a zero timeout never blocks";
    // The wait is reported and still carried out, so it needs a time-out of its own: nobody sets
    // this event.
    EXPECT_EQ(Wait(&event, 1ms), STATUS_TIMEOUT);

    // Undone before the report is checked, so that a failed check does not leave the thread at a
    // raised IRQL for the next case.
    if (c.holdLock) KeReleaseSpinLock(&lock, old);
    else KeLowerIrql(old);
    expectViolation(c.rule);
  }
}

// An event the driver never initialised: the verifier names it, and neither a wait without
// time-out nor a set touches it, so the fault shows up at the call instead of as a hang or a
// crash somewhere later.
TEST_F(KernelEvents, AnUninitialisedEventIsReportedAndItsWaitFailsAtOnce) {
  KEVENT event;
  std::memset(&event, 0, sizeof event);
  // A null timeout means waiting without limit, so the call must fail on its own: a kernel that
  // treated the zeroed memory as an unsignalled event would block here for good.
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_INVALID_PARAMETER);
  expectViolation("dispatcher object used before it was initialised");
  EXPECT_EQ(KeSetEvent(&event, 0, FALSE), 0);
  expectViolation("dispatcher object used before it was initialised");
  KEVENT zero;
  std::memset(&zero, 0, sizeof zero);
  // Compares the raw bytes, which shows that neither call turned the memory into a valid event as
  // a side effect.
  EXPECT_EQ(std::memcmp(&event, &zero, sizeof event), 0) << "left as it was";
}

// ---------------------------------------------------------------------------------------------
class KernelThreads : public testsupport::MachineTest {};

struct ThreadContext {
  // Holds the thread until the test has polled its object, so "not yet ended" is a certain state
  // and not a race.
  Gate gate;
  bool terminateEarly = false;
  bool ranToEnd = false;
  PKTHREAD self = nullptr;
  KIRQL irql = 0xFF;
};

// PsTerminateSystemThread does not return, so ranToEnd stays false on that path and becomes true
// when the routine runs to its end. The context lives on the test's stack and must outlast the
// thread.
VOID ThreadMain(PVOID StartContext) {
  auto* c = static_cast<ThreadContext*>(StartContext);
  c->self = KeGetCurrentThread();
  c->irql = KeGetCurrentIrql();
  c->gate.pass();
  if (c->terminateEarly) PsTerminateSystemThread(STATUS_SUCCESS);
  c->ranToEnd = true;
}

TEST_F(KernelThreads, WaitOnTheThreadObjectReturnsWhenTheThreadEnds) {
  for (bool terminateEarly : {false, true}) {
    SCOPED_TRACE(terminateEarly ? "PsTerminateSystemThread" : "return from the start routine");
    ThreadContext context;
    context.terminateEarly = terminateEarly;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE handle = nullptr;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, nullptr, nullptr, &ThreadMain, &context),
              STATUS_SUCCESS);
    PVOID thread = nullptr;
    // On an early return this opens the gate and waits for the thread, which still uses the
    // context in this frame. It does nothing more when no reference is held: either none was
    // obtained, or the end of the loop gave it back.
    AtExit finish{[&] {
      context.gate.open();
      if (!thread) return;
      Wait(thread);
      ObfDereferenceObject(thread);
    }};
    // The reference keeps the thread object alive after its handle is closed on the next line. The
    // handle is closed before the result is asserted, so a failed reference does not leak it.
    NTSTATUS referenced = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, nullptr, KernelMode, &thread, nullptr);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    ASSERT_EQ(referenced, STATUS_SUCCESS);

    EXPECT_EQ(Poll(thread), STATUS_TIMEOUT) << "the thread waits on its gate";
    context.gate.open();
    ASSERT_EQ(Wait(thread), STATUS_SUCCESS);
    EXPECT_EQ(Poll(thread), STATUS_SUCCESS) << "an ended thread stays signalled";
    EXPECT_EQ(context.ranToEnd, !terminateEarly);
    EXPECT_EQ(context.self, static_cast<PKTHREAD>(thread));
    EXPECT_EQ(context.irql, PASSIVE_LEVEL);
    // exchange clears the variable before the guard runs, so the reference is not given back
    // twice. The result is the number of references left, 0 now that the handle is closed and the
    // thread has ended.
    EXPECT_EQ(ObfDereferenceObject(std::exchange(thread, nullptr)), 0);
  }
}

// ---------------------------------------------------------------------------------------------
class KernelPool : public testsupport::MachineTest {
 protected:
  // Matches the exact start address, so a pointer into the middle of a block finds nothing. The
  // result points into the caller's vector and is good only while that vector is unchanged.
  const nt::PoolBlock* block(const std::vector<nt::PoolBlock>& blocks, const void* address) {
    for (const nt::PoolBlock& b : blocks)
      if (b.address == address) return &b;
    return nullptr;
  }
};

TEST_F(KernelPool, AllocationsAreTrackedByTagAndCallSite) {
  EXPECT_EQ(kTag0, 0x30676669u) << "the tag's bytes in memory are its four characters";
  // The line number is taken on the same source line as the allocation, because the recorded call
  // site has to match it. Splitting the line would break the check.
  PVOID p = ExAllocatePoolWithTag(NonPagedPoolNx, 40, kTag0); const unsigned line = __LINE__;
  ASSERT_NE(p, nullptr);
  std::memset(p, 0, 40);

  auto blocks = machine().kernel().poolBlocks();
  const nt::PoolBlock* b = block(blocks, p);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(nt::TagText(b->tag), "ifg0");
  EXPECT_EQ(b->size, 40u);
  EXPECT_THAT(b->site(), ::testing::HasSubstr("kernel_test.cpp:" + std::to_string(line)));

  ExFreePoolWithTag(p, kTag0);
  // Assigning a new list ends the use of b, which pointed into the old one.
  blocks = machine().kernel().poolBlocks();
  EXPECT_EQ(block(blocks, p), nullptr);
}

// Thousands of blocks at once, freed in an order unlike the allocations': each is still found by
// its address, with its own size, until it is freed, and the last free leaves nothing.
TEST_F(KernelPool, ManyBlocksAreEachTrackedUntilFreedInAnyOrder) {
  constexpr size_t kBlocks = 5000;
  std::vector<PVOID> blocks;
  size_t bytes = machine().kernel().poolBytes();
  for (size_t i = 0; i < kBlocks; ++i) {
    // Sizes cycle from 1 to 97: index 96 asks for 97 bytes and index 97 for 1 byte again.
    // Neighbouring blocks therefore differ in size, and an entry mixed up with the next one shows.
    blocks.push_back(ExAllocatePoolWithTag(NonPagedPoolNx, 1 + i % 97, kTag0));
    ASSERT_NE(blocks.back(), nullptr);
    bytes += 1 + i % 97;
  }
  EXPECT_EQ(machine().kernel().poolBytes(), bytes);
  // Of the first nine blocks, the first pass frees 0, 3 and 6, the second frees 2, 4 and 8, and
  // the last frees 1, 5 and 7. Cleared slots are skipped later, so no block is freed twice.
  for (size_t pass : {3u, 2u, 1u}) {  // every third, then every other of the rest, then the rest
    for (size_t i = 0; i < kBlocks; ++i) {
      if (!blocks[i] || i % pass != 0) continue;
      ExFreePoolWithTag(blocks[i], kTag0);
      blocks[i] = nullptr;
      bytes -= 1 + i % 97;
    }
    EXPECT_EQ(machine().kernel().poolBytes(), bytes);
    auto left = machine().kernel().poolBlocks();
    // Looks at one block in seven, as each lookup walks the whole list.
    for (size_t i = 0; i < kBlocks; i += 7) {
      if (!blocks[i]) continue;
      const nt::PoolBlock* b = block(left, blocks[i]);
      ASSERT_NE(b, nullptr) << "block " << i << " after the pass freeing every " << pass;
      EXPECT_EQ(b->size, 1 + i % 97);
    }
  }
  EXPECT_EQ(machine().verifier().count(), 0u);
}

// Freed blocks are handed out again: each allocation, fresh or reused, is 16-byte aligned, filled
// with the filler rather than what was there, and tracked as itself (tag, size, site).
TEST_F(KernelPool, ABlockGivenOutAgainIsTrackedAsItsNewAllocation) {
  for (size_t size : {size_t{1}, size_t{8}, size_t{24}, size_t{1000}, size_t{1024}, size_t{1025}, size_t{4096}}) {
    SCOPED_TRACE("size " + std::to_string(size));
    std::vector<PVOID> first;
    for (int i = 0; i < 4; ++i) {
      first.push_back(ExAllocatePoolWithTag(NonPagedPoolNx, size, kTag0));
      ASSERT_NE(first.back(), nullptr);
      // Leaves a pattern other than the filler in the memory, so a reused block that was not
      // filled again gives itself away below.
      std::memset(first.back(), 0x11, size);
    }
    for (PVOID p : first) ExFreePoolWithTag(p, kTag0);
    const size_t bytes = machine().kernel().poolBytes();
    std::vector<PVOID> again;
    for (int i = 0; i < 4; ++i) {
      // Uses another tag and another pool type than the first round, so an entry left over from
      // the earlier allocation would show the wrong tag, type or line.
      auto* p = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, size, kTag1)); const unsigned line = __LINE__;
      ASSERT_NE(p, nullptr);
      again.push_back(p);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
      EXPECT_EQ(std::count(p, p + size, 0xC5), (long)size) << "fresh pool shows the filler";
      auto blocks = machine().kernel().poolBlocks();
      const nt::PoolBlock* b = block(blocks, p);
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(nt::TagText(b->tag), "ifg1");
      EXPECT_EQ(b->size, size);
      EXPECT_EQ(b->type, PagedPool);
      EXPECT_THAT(b->site(), ::testing::HasSubstr("kernel_test.cpp:" + std::to_string(line)));
    }
    // The total counts the sizes asked for, without rounding: four blocks of 1025 bytes add
    // exactly 4100.
    EXPECT_EQ(machine().kernel().poolBytes(), bytes + 4 * size);
    // The wrong tag is reported but the block is freed all the same. The total at the end of the
    // round proves it, as this block is not freed again.
    ExFreePoolWithTag(again[0], kTag0);
    expectViolation("pool block freed with the wrong tag", "ifg1 freed as ifg0");
    for (size_t i = 1; i < again.size(); ++i) ExFreePoolWithTag(again[i], kTag1);
    // This block was freed in the loop above. The second free is reported and must not lower the
    // total again.
    ExFreePoolWithTag(again[1], kTag1);
    expectViolation("free of memory that is not an allocated pool block");
    EXPECT_EQ(machine().kernel().poolBytes(), bytes);
  }
}

TEST_F(KernelPool, FreeingWithTheWrongTagIsReported) {
  PVOID p = ExAllocatePoolWithTag(NonPagedPoolNx, 16, kTag0);
  ASSERT_NE(p, nullptr);
  ExFreePoolWithTag(p, kTag1);
  expectViolation("pool block freed with the wrong tag", "freed as ifg1");
}

TEST_F(KernelPool, FreeingWhatIsNotAPoolBlockIsReportedAndChangesNothing) {
  auto* kept = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, 32, kTag0));
  ASSERT_NE(kept, nullptr);
  std::memset(kept, 0x5A, 32);
  // Freed at once to have an address that was a block and no longer is. Nothing is allocated from
  // the pool before that case runs, so the address cannot have become a live block again.
  PVOID freed = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTag1);
  ASSERT_NE(freed, nullptr);
  ExFreePoolWithTag(freed, kTag1);
  int onTheStack = 0;

  struct Case {
    const char* name;
    PVOID pointer;
  };
  for (Case c : {Case{"a stack address", &onTheStack}, Case{"inside a pool block", kept + 8},
                 Case{"a block already freed", freed}}) {
    SCOPED_TRACE(c.name);
    const size_t bytes = machine().kernel().poolBytes();
    // The tag is the one kept was allocated with, so the case inside that block is refused for its
    // address and not for a tag that differs.
    ExFreePoolWithTag(c.pointer, kTag0);
    expectViolation("free of memory that is not an allocated pool block");
    EXPECT_EQ(machine().kernel().poolBytes(), bytes);
    auto blocks = machine().kernel().poolBlocks();
    EXPECT_NE(block(blocks, kept), nullptr);
  }
  // The case with a pointer into this block could have damaged it. All 32 bytes must still hold
  // the pattern, and the block can be freed normally afterwards.
  EXPECT_EQ(std::count(kept, kept + 32, 0x5A), 32);
  ExFreePoolWithTag(kept, kTag0);
}

TEST_F(KernelPool, PagedPoolAboveApcIsReported) {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  PVOID nonPaged = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTag0);
  EXPECT_EQ(machine().verifier().count(), 0u) << "non-paged pool is fine at DISPATCH_LEVEL";
  PVOID paged = ExAllocatePoolWithTag(PagedPool, 8, kTag1);
  // Lowered before the check, so that a failure does not leave the test thread at DISPATCH_LEVEL.
  // The blocks are then freed at the old level as well.
  KeLowerIrql(old);
  expectViolation("paged pool allocated above APC_LEVEL", "ifg1");
  if (nonPaged) ExFreePoolWithTag(nonPaged, kTag0);
  if (paged) ExFreePoolWithTag(paged, kTag1);
}

TEST_F(KernelPool, TagFaultPointFailsExactlyTheArmedAllocationsOfThatTag) {
  for (int armed : {1, 3}) {
    SCOPED_TRACE("armed for " + std::to_string(armed));
    // The point's name is "pool:" followed by the tag's text. The count says how many hits fail
    // before the point lets allocations through again.
    machine().faults().arm("pool:ifg3", {.count = armed});
    PVOID other = ExAllocatePoolWithTag(NonPagedPoolNx, 16, kTag0);
    EXPECT_NE(other, nullptr) << "another tag is not affected";
    std::vector<PVOID> tagged;
    // Two more allocations than are armed: with 3 armed, numbers 0 to 2 must be null and numbers 3
    // and 4 must succeed, which shows that the point runs out by itself.
    for (int i = 0; i < armed + 2; ++i) tagged.push_back(ExAllocatePoolWithTag(NonPagedPoolNx, 16, kTag3));
    for (int i = 0; i < armed + 2; ++i) {
      if (i < armed) EXPECT_EQ(tagged[i], nullptr) << "allocation " << i;
      else EXPECT_NE(tagged[i], nullptr) << "allocation " << i;
    }
    for (PVOID p : tagged)
      if (p) ExFreePoolWithTag(p, kTag3);
    if (other) ExFreePoolWithTag(other, kTag0);
  }
}

TEST_F(KernelPool, APausedPointHoldsItsCallerUntilResumedAndThenSucceeds) {
  // With pause set, the one counted hit waits at the point instead of failing.
  machine().faults().arm("pool:ifg3", {.count = 1, .pause = true});
  std::atomic<PVOID> got{nullptr};
  std::atomic<bool> returned{false};
  std::thread caller([&] {
    got = ExAllocatePoolWithTag(NonPagedPoolNx, 16, kTag3);
    returned = true;
  });
  // Checking that the caller has not returned means something only once it is known to stand at
  // the point. Before that, the thread might simply not have started.
  ASSERT_TRUE(machine().faults().waitForPaused("pool:ifg3", 1, 10s));
  EXPECT_FALSE(returned.load());
  // Made on the test thread, the same thread that has to resume the point, so a second pause here
  // would leave nobody to end it.
  PVOID other = ExAllocatePoolWithTag(NonPagedPoolNx, 16, kTag3);  // the pause was for one hit
  EXPECT_NE(other, nullptr);
  machine().faults().resume("pool:ifg3");
  caller.join();
  EXPECT_NE(got.load(), nullptr) << "a paused hit does not fail";
  // A zero timeout asks about this moment: the caller has been joined, so no one may still be
  // listed as paused.
  EXPECT_FALSE(machine().faults().waitForPaused("pool:ifg3", 1, 0ms));
  ExFreePoolWithTag(got.load(), kTag3);
  ExFreePoolWithTag(other, kTag3);
}

// ---------------------------------------------------------------------------------------------
class KernelSpinLocks : public testsupport::MachineTest {};

TEST_F(KernelSpinLocks, AcquireRaisesToDispatchAndReleaseRestores) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  for (KIRQL start : {KIRQL(PASSIVE_LEVEL), KIRQL(APC_LEVEL), KIRQL(DISPATCH_LEVEL)}) {
    SCOPED_TRACE("from IRQL " + std::to_string(start));
    KIRQL before;
    // Brings the thread to the level the case starts from. For PASSIVE_LEVEL this changes nothing,
    // and for DISPATCH_LEVEL the acquire itself has nothing left to raise.
    KeRaiseIrql(start, &before);
    // Starts as a value that is none of the three levels, so the check below fails if the acquire
    // does not store the old one.
    KIRQL old = 0xFF;
    KeAcquireSpinLock(&lock, &old);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_EQ(old, start);
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(KeGetCurrentIrql(), start);
    KeLowerIrql(before);
  }
}

TEST_F(KernelSpinLocks, ExcludesOtherThreads) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  long counter = 0;  // plain on purpose: only the lock protects it
  constexpr int kRounds = 20000;
  auto work = [&] {
    for (int i = 0; i < kRounds; ++i) {
      KIRQL old;
      KeAcquireSpinLock(&lock, &old);
      // A separate read and write, which loses updates when two threads overlap. The exact total
      // of 40000 therefore depends on the lock.
      counter = counter + 1;
      KeReleaseSpinLock(&lock, old);
    }
  };
  std::thread other(work);
  work();
  other.join();
  EXPECT_EQ(counter, 2 * kRounds);
}

TEST_F(KernelSpinLocks, AcquiringTwiceOnOneThreadIsReportedAndDoesNotHang) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KIRQL first, second;
  KeAcquireSpinLock(&lock, &first);
  KeAcquireSpinLock(&lock, &second);
  // Released in reverse order: second holds DISPATCH_LEVEL and first holds PASSIVE_LEVEL, so the
  // last release is the one that brings the thread back down.
  KeReleaseSpinLock(&lock, second);
  KeReleaseSpinLock(&lock, first);
  expectViolation("spin lock acquired twice by one thread");
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  // A KSPIN_LOCK of 0 is free. Both acquires were accounted for, so neither release is expected to
  // be reported as one of a lock not held.
  EXPECT_EQ(lock, 0u) << "free again after both releases";
}

TEST_F(KernelSpinLocks, ReleasingALockNotHeldIsReported) {
  // A free lock.
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KeReleaseSpinLock(&lock, PASSIVE_LEVEL);
  expectViolation("spin lock released when not held");
  // After the reported release the lock must work as before. An acquire and release with no new
  // report shows that its state was not damaged.
  KIRQL old;
  KeAcquireSpinLock(&lock, &old);
  KeReleaseSpinLock(&lock, old);
  EXPECT_EQ(machine().verifier().count(), 0u);

  // A lock another thread holds stays held by it.
  std::mutex m;
  std::condition_variable cv;
  bool held = false, done = false;
  // The owner waits on a host condition variable while it holds the spin lock. The emulated kernel
  // does not see that wait, so it is not reported as a blocking call under a lock, and the count
  // at the end stays 0.
  std::thread owner([&] {
    KIRQL o;
    KeAcquireSpinLock(&lock, &o);
    std::unique_lock l(m);
    held = true;
    cv.notify_all();
    cv.wait(l, [&] { return done; });
    l.unlock();
    KeReleaseSpinLock(&lock, o);
  });
  {
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return held; }));
  }
  // The lock is held, but not by this thread, which is what the report has to go by.
  KeReleaseSpinLock(&lock, PASSIVE_LEVEL);
  expectViolation("spin lock released when not held");
  // Read atomically because the word belongs to a lock that another thread holds and will write.
  EXPECT_NE(__atomic_load_n(&lock, __ATOMIC_ACQUIRE), 0u) << "the owner still holds it";
  {
    std::lock_guard l(m);
    done = true;
  }
  cv.notify_all();
  owner.join();
  EXPECT_EQ(machine().verifier().count(), 0u) << "the owner's own release is fine";
}

TEST_F(KernelSpinLocks, ALockBeyondWhatTheVerifierTracksIsReportedAndNotTaken) {
  // Declares that one spin lock may be taken while another is held, so that the nesting below is
  // not a matter of lock order and the tracking limit is what gets reported.
  machine().verifier().declareLockOrder("KSPIN_LOCK", "KSPIN_LOCK");
  // One lock more than the verifier can track, so the last acquire in the loop is the first to go
  // over the limit.
  std::vector<KSPIN_LOCK> locks(nt::detail::HeldLockStack::kCapacity + 1);
  std::vector<KIRQL> old(locks.size());
  for (size_t i = 0; i < locks.size(); ++i) {
    KeInitializeSpinLock(&locks[i]);
    KeAcquireSpinLock(&locks[i], &old[i]);
  }
  expectViolation("more spin locks held at once than the verifier tracks");
  EXPECT_EQ(locks.back(), 0u) << "its release could not be told from a release of a free lock";
  // Runs from the last lock to the first. The last was never taken, so its release is the one
  // reported. locks[0] comes at the end and restores PASSIVE_LEVEL, since old[0] is the only saved
  // level from before any lock was held.
  for (size_t i = locks.size(); i-- > 0;) KeReleaseSpinLock(&locks[i], old[i]);
  expectViolation("spin lock released when not held");
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  for (KSPIN_LOCK lock : locks) EXPECT_EQ(lock, 0u);
}

// ---------------------------------------------------------------------------------------------
class KernelInterlocked : public testsupport::MachineTest {};

TEST_F(KernelInterlocked, ConcurrentIncrementsReachTheExactTotal) {
  volatile LONG counter = 0;
  constexpr int kRounds = 500000;
  // Lets both threads into the loop together, so that they compete from the first round instead of
  // one finishing before the other starts.
  std::latch start(2);
  auto work = [&] {
    start.arrive_and_wait();
    for (int i = 0; i < kRounds; ++i) {
      InterlockedIncrement(&counter);
      LONG seen;
      // Reads the counter by adding 0, then stores the value plus one only if nobody changed it in
      // between, and otherwise reads again. Each round thus adds exactly one here, on top of the
      // plain increment.
      do seen = InterlockedExchangeAdd(&counter, 0);
      while (InterlockedCompareExchange(&counter, seen + 1, seen) != seen);
    }
  };
  std::thread other(work);
  work();
  other.join();
  // Two threads with two increments per round over 500000 rounds make 2000000. A lost update on
  // either path leaves the total short.
  EXPECT_EQ(counter, 4 * kRounds);
}

// ---------------------------------------------------------------------------------------------
class KernelRegistry : public testsupport::MachineTest {
 protected:
  // The tests spell the same path again as wide strings for ZwOpenKey, so a change here has to be
  // made there too.
  static constexpr const char* kKey = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Ferrow\\Parameters";

  void SetUp() override {
    // Boots the machine first, because the registry filled below belongs to it.
    MachineTest::SetUp();
    machine().registry().setDword(kKey, "MaxConnections", 7);
    // The bytes include a zero and values above 0x7F, so treating the data as text would cut or
    // change it.
    machine().registry().setValue(kKey, "Blob", REG_BINARY, {0x01, 0x00, 0xFE, 0x7F, 0x80});
  }

  static NTSTATUS Open(PCWSTR path, HANDLE& key) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    return ZwOpenKey(&key, KEY_READ, &attributes);
  }

  // An empty buffer is allowed and passes a length of 0, which is how a caller asks for the size
  // it needs.
  static NTSTATUS Query(HANDLE key, PCWSTR value, KEY_VALUE_INFORMATION_CLASS type, std::vector<UCHAR>& buffer,
                        ULONG& resultLength) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, value);
    return ZwQueryValueKey(key, &name, type, buffer.data(), (ULONG)buffer.size(), &resultLength);
  }

  template <class T>
  static T Read(const std::vector<UCHAR>& buffer, size_t offset) {
    // Copies the bytes out because an offset in a byte buffer need not be aligned for T. There is
    // no bounds check: the caller must know that offset plus the size of T lies inside the buffer.
    T value;
    std::memcpy(&value, buffer.data() + offset, sizeof value);
    return value;
  }
};

TEST_F(KernelRegistry, MissingKeyAndMissingValueAreNotFound) {
  HANDLE key = nullptr;
  EXPECT_EQ(Open(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Absent", key),
            STATUS_OBJECT_NAME_NOT_FOUND);
  ASSERT_EQ(Open(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Ferrow\\Parameters", key),
            STATUS_SUCCESS);
  std::vector<UCHAR> buffer(64);
  ULONG length = 0;
  EXPECT_EQ(Query(key, u"Absent", KeyValuePartialInformation, buffer, length), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
  EXPECT_EQ(Query(key, u"MaxConnections", KeyValuePartialInformation, buffer, length), STATUS_INVALID_HANDLE)
      << "a closed handle";
}

TEST_F(KernelRegistry, QueryValueReportsTheLengthItNeedsAndFillsWhatFits) {
  // Names are compared case-insensitively; the name returned is the stored one.
  HANDLE key = nullptr;
  ASSERT_EQ(Open(u"\\REGISTRY\\MACHINE\\system\\currentcontrolset\\services\\ferrow\\PARAMETERS", key),
            STATUS_SUCCESS);
  AtExit close{[&] { ZwClose(key); }};
  const std::u16string storedName = u"MaxConnections";
  const ULONG nameBytes = (ULONG)(storedName.size() * sizeof(WCHAR));

  struct Class {
    KEY_VALUE_INFORMATION_CLASS type;
    // Bytes before the variable part, which starts with the name in the full layout and with the
    // data in the partial one. That is 20 and 12 bytes.
    ULONG fixed;
  };
  for (Class cls : {Class{KeyValueFullInformation, (ULONG)FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name)},
                    Class{KeyValuePartialInformation, (ULONG)FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data)}}) {
    const bool full = cls.type == KeyValueFullInformation;
    SCOPED_TRACE(full ? "full information" : "partial information");
    std::vector<UCHAR> probe(0);
    ULONG needed = 0;
    EXPECT_EQ(Query(key, u"maxconnections", cls.type, probe, needed), STATUS_BUFFER_TOO_SMALL);
    // The full layout needs at least 20 + 28 + 4 = 52 bytes, as the name has 14 two-byte
    // characters. The partial one needs at least 12 + 4 = 16. It is a lower limit because padding
    // may stand between the name and the data.
    ASSERT_GE(needed, cls.fixed + (full ? nameBytes : 0) + sizeof(ULONG));
    ASSERT_LE(needed, 256u);

    struct Row {
      ULONG length;
      NTSTATUS status;
    };
    // Steps over both limits. For partial information, 11 bytes cannot hold the fixed part and are
    // refused, 12 bytes hold it but not the data and overflow, and the data fits from the needed
    // length on.
    for (Row row : {Row{cls.fixed - 1, STATUS_BUFFER_TOO_SMALL}, Row{cls.fixed, STATUS_BUFFER_OVERFLOW},
                    Row{needed - 1, STATUS_BUFFER_OVERFLOW}, Row{needed, STATUS_SUCCESS},
                    Row{needed + 16, STATUS_SUCCESS}}) {
      SCOPED_TRACE("buffer of " + std::to_string(row.length) + " bytes");
      // The filler marks bytes the query did not write, which is how the refused case is shown to
      // leave the buffer alone.
      std::vector<UCHAR> buffer(row.length, 0xAB);
      ULONG resultLength = 0;
      ASSERT_EQ(Query(key, u"MAXCONNECTIONS", cls.type, buffer, resultLength), row.status);
      // The needed length is reported whatever the outcome, so a caller can size its next buffer
      // from any failed call.
      EXPECT_EQ(resultLength, needed);
      if (row.status == STATUS_BUFFER_TOO_SMALL) {
        EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0xAB), (long)buffer.size()) << "nothing written";
        continue;
      }
      // The fixed part is filled whenever it fits.
      const size_t typeAt = full ? offsetof(KEY_VALUE_FULL_INFORMATION, Type) : offsetof(KEY_VALUE_PARTIAL_INFORMATION, Type);
      const size_t lengthAt =
          full ? offsetof(KEY_VALUE_FULL_INFORMATION, DataLength) : offsetof(KEY_VALUE_PARTIAL_INFORMATION, DataLength);
      EXPECT_EQ(Read<ULONG>(buffer, typeAt), (ULONG)REG_DWORD);
      EXPECT_EQ(Read<ULONG>(buffer, lengthAt), 4u);
      ULONG dataAt = cls.fixed;
      if (full) {
        EXPECT_EQ(Read<ULONG>(buffer, offsetof(KEY_VALUE_FULL_INFORMATION, NameLength)), nameBytes);
        // The data's place is taken from the structure rather than computed, because padding may
        // follow the name. It must lie beyond the name and end exactly at the needed length.
        dataAt = Read<ULONG>(buffer, offsetof(KEY_VALUE_FULL_INFORMATION, DataOffset));
        EXPECT_GE(dataAt, cls.fixed + nameBytes);
        EXPECT_EQ(dataAt + 4, needed);
      }
      // After an overflow nothing is expected of the name or the data, so their contents are
      // checked only when the whole value fitted.
      if (row.status != STATUS_SUCCESS) continue;
      EXPECT_EQ(Read<ULONG>(buffer, dataAt), 7u);
      if (full) {
        // The value was asked for in capitals and the name must come back as it was stored. The
        // name is copied by its counted bytes, as the structure gives its length and no
        // terminator.
        std::u16string name(storedName.size(), u'\0');
        std::memcpy(name.data(), buffer.data() + cls.fixed, nameBytes);
        EXPECT_TRUE(name == storedName);
      }
    }
  }
}

TEST_F(KernelRegistry, ValueOfAnotherTypeIsReturnedAsItIs) {
  HANDLE key = nullptr;
  ASSERT_EQ(Open(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Ferrow\\Parameters", key),
            STATUS_SUCCESS);
  AtExit close{[&] { ZwClose(key); }};
  std::vector<UCHAR> buffer(64);
  ULONG length = 0;
  ASSERT_EQ(Query(key, u"Blob", KeyValuePartialInformation, buffer, length), STATUS_SUCCESS);
  const ULONG fixed = FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data);
  // The length follows the data rather than a DWORD: 12 bytes of fixed part and 5 of data make 17.
  EXPECT_EQ(length, fixed + 5);
  EXPECT_EQ(Read<ULONG>(buffer, offsetof(KEY_VALUE_PARTIAL_INFORMATION, Type)), (ULONG)REG_BINARY);
  EXPECT_EQ(Read<ULONG>(buffer, offsetof(KEY_VALUE_PARTIAL_INFORMATION, DataLength)), 5u);
  EXPECT_THAT(std::vector<UCHAR>(buffer.begin() + fixed, buffer.begin() + fixed + 5),
              ElementsAre(0x01, 0x00, 0xFE, 0x7F, 0x80));
}

// ---------------------------------------------------------------------------------------------
class KernelDevices : public testsupport::MachineTest {
 protected:
  // The two codes differ in device type, function and transfer method, so the recording device
  // shows whether each arrives whole.
  static constexpr ULONG kCode1 = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
  static constexpr ULONG kCode2 = CTL_CODE(FILE_DEVICE_BLUETOOTH, 0x802, METHOD_NEITHER, FILE_ANY_ACCESS);

  // Opens the file for synchronous I/O, so a control request has finished when its call returns.
  // Control relies on that: it passes no event and its callers read the status block straight
  // away.
  static NTSTATUS Open(PCWSTR path, HANDLE& file, IO_STATUS_BLOCK& iosb) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    return ZwCreateFile(&file, GENERIC_READ | GENERIC_WRITE, &attributes, &iosb, nullptr, FILE_ATTRIBUTE_NORMAL,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  }

  static NTSTATUS Control(HANDLE file, ULONG code, IO_STATUS_BLOCK& iosb) {
    UCHAR in[4] = {1, 2, 3, 4};
    return ZwDeviceIoControlFile(file, nullptr, nullptr, nullptr, &iosb, code, in, sizeof in, nullptr, 0);
  }
};

TEST_F(KernelDevices, ControlRequestsReachTheNamedDevice) {
  auto device = machine().addRecordingDevice("\\Device\\FerrowTestFilter");
  HANDLE file = nullptr;
  IO_STATUS_BLOCK iosb{};
  // Starts as a value the open must replace, so the check below shows that the status block was
  // really written.
  iosb.Status = STATUS_PENDING;
  ASSERT_EQ(Open(u"\\Device\\FerrowTestFilter", file, iosb), STATUS_SUCCESS);
  EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
  EXPECT_EQ(Control(file, kCode1, iosb), STATUS_SUCCESS);
  EXPECT_EQ(Control(file, kCode2, iosb), STATUS_SUCCESS);
  EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
  EXPECT_THAT(device->codes(), ElementsAre(kCode1, kCode2));

  // The device is shared with the machine, so the new status applies to requests sent through the
  // handle that is already open.
  device->controlStatus = STATUS_INVALID_DEVICE_REQUEST;
  EXPECT_EQ(Control(file, kCode1, iosb), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(iosb.Status, STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(device->codes().size(), 3u) << "a failing device still receives the request";

  EXPECT_EQ(ZwClose(file), STATUS_SUCCESS);
  EXPECT_EQ(Control(file, kCode1, iosb), STATUS_INVALID_HANDLE) << "a closed handle";
}

TEST_F(KernelDevices, OpenFailsWhenTheDeviceIsAbsentOrRefuses) {
  struct Case {
    const char* name;
    NTSTATUS openStatus;  // STATUS_SUCCESS: the device is not there at all
  };
  for (Case c : {Case{"absent", STATUS_SUCCESS}, Case{"not ready", STATUS_DEVICE_NOT_READY},
                 Case{"no such device", STATUS_NO_SUCH_DEVICE}}) {
    SCOPED_TRACE(c.name);
    // STATUS_SUCCESS in the table stands for no device at all, for which the expected answer is
    // that the name is not found. The other rows register a device that refuses the open with the
    // given status.
    const bool present = c.openStatus != STATUS_SUCCESS;
    if (present) machine().addRecordingDevice("\\Device\\FerrowTestFilter")->openStatus = c.openStatus;
    // A recognisable value that is not null, so both a handle stored on failure and a handle
    // cleared on failure would show.
    HANDLE file = reinterpret_cast<HANDLE>(uintptr_t(0x1357));
    IO_STATUS_BLOCK iosb{};
    const NTSTATUS expected = present ? c.openStatus : STATUS_OBJECT_NAME_NOT_FOUND;
    EXPECT_EQ(Open(u"\\Device\\FerrowTestFilter", file, iosb), expected);
    EXPECT_EQ(file, reinterpret_cast<HANDLE>(uintptr_t(0x1357))) << "no handle on failure";
    // Taken away so that the next case can register its own device under the same name.
    machine().removeNamedDevice("\\Device\\FerrowTestFilter");
  }
}

TEST_F(KernelDevices, ClosingAnInvalidHandleIsReported) {
  machine().addRecordingDevice("\\Device\\FerrowTestFilter");
  HANDLE file = nullptr;
  IO_STATUS_BLOCK iosb{};
  ASSERT_EQ(Open(u"\\Device\\FerrowTestFilter", file, iosb), STATUS_SUCCESS);
  ASSERT_EQ(ZwClose(file), STATUS_SUCCESS);

  // One value was a real handle until it was closed, the other was never obtained from an open.
  // Both must be refused in the same way.
  for (HANDLE bogus : {file, reinterpret_cast<HANDLE>(uintptr_t(0x7777))}) {
    EXPECT_EQ(ZwClose(bogus), STATUS_INVALID_HANDLE);
    expectViolation("close of an invalid handle");
  }
}

// ---------------------------------------------------------------------------------------------
class KernelStrings : public testsupport::MachineTest {};

TEST_F(KernelStrings, InitUnicodeStringCountsBytesWithoutTheTerminator) {
  struct Case {
    PCWSTR source;
    USHORT length, maximum;
  };
  // Six characters take 12 bytes and the terminator makes the maximum 14. An empty string has a
  // length of 0 but still room for its terminator, 2 bytes, while a null source gives 0 for both.
  for (Case c : {Case{u"Ferrow", 12, 14}, Case{u"", 0, 2}, Case{nullptr, 0, 0}}) {
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, c.source);
    EXPECT_EQ(s.Length, c.length);
    EXPECT_EQ(s.MaximumLength, c.maximum);
    // The string points at the source itself and copies nothing, so the source has to outlive it.
    EXPECT_EQ(s.Buffer, c.source);
  }
}

TEST_F(KernelStrings, UnicodeToAnsiAllocatesFromPoolAndReplacesNonAscii) {
  UNICODE_STRING source;
  // Each character outside ASCII must become one question mark, not one per byte of some encoding,
  // which gives nine characters in the result.
  RtlInitUnicodeString(&source, u"Caf\u00e9 \u4e2d-ok");
  ANSI_STRING ansi{};
  // TRUE makes the call allocate the buffer, which the caller then has to give back with
  // RtlFreeAnsiString.
  ASSERT_EQ(RtlUnicodeStringToAnsiString(&ansi, &source, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(std::string(ansi.Buffer, ansi.Length), "Caf? ?-ok");
  // The length leaves out the terminator, so the maximum must be larger for the zero byte read on
  // the next line to lie inside the buffer.
  ASSERT_GT(ansi.MaximumLength, ansi.Length);
  EXPECT_EQ(ansi.Buffer[ansi.Length], '\0');
  auto blocks = machine().kernel().poolBlocks();
  EXPECT_TRUE(std::any_of(blocks.begin(), blocks.end(), [&](const nt::PoolBlock& b) { return b.address == ansi.Buffer; }));

  RtlFreeAnsiString(&ansi);
  EXPECT_EQ(ansi.Buffer, nullptr);
  EXPECT_EQ(ansi.Length, 0);
  // The string's buffer was the one block this test had in the pool, so a list that is not empty
  // means that it leaked.
  EXPECT_TRUE(machine().kernel().poolBlocks().empty());
}

TEST_F(KernelStrings, DbgPrintFormatsIntoTheDebugLogInOrder) {
  machine().debugLog().clear();
  UNICODE_STRING counted;
  RtlInitUnicodeString(&counted, u"Ferrow-not-this");
  // Cuts the string to 12 bytes, so the formatter must go by the length. Reading on to the
  // terminator would print the rest of the text.
  counted.Length = 6 * sizeof(WCHAR);  // not terminated where it ends
  ANSI_STRING ansi;
  RtlInitAnsiString(&ansi, "ansi-not-this");
  ansi.Length = 4;
  int local = 0;

  DbgPrint("%s %d %u %x %08X 100%%\n", "text", -42, 4000000000u, 0xbeefu, 0xabcu);
  DbgPrint("%wZ|%ws|%Z\n", &counted, u"wide", &ansi);
  DbgPrint("%I64x %I64d\n", 0x123456789abcdef0ULL, -5LL);
  // Has no newline, so the text has to wait and join the next call's output in one line. That is
  // why six calls give five lines.
  DbgPrint("split across ");
  DbgPrint("two calls %d\n", 2);
  DbgPrint("%p\n", static_cast<void*>(&local));

  auto lines = machine().debugLog().lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "text -42 4000000000 beef 00000ABC 100%");
  EXPECT_EQ(lines[1], "Ferrow|wide|ansi");
  EXPECT_EQ(lines[2], "123456789abcdef0 -5");
  EXPECT_EQ(lines[3], "split across two calls 2");
  // Parsed as a number instead of compared as text, so leading zeros or a prefix in the pointer
  // format make no difference.
  EXPECT_EQ(std::strtoull(lines[4].c_str(), nullptr, 16), reinterpret_cast<uintptr_t>(&local)) << lines[4];
}

TEST_F(KernelStrings, StatusCodesHaveTheirRealValuesAndNames) {
  struct Case {
    NTSTATUS status;
    uint32_t value;
    const char* name;
  };
  for (Case c : {Case{STATUS_CANCELLED, 0xC0000120, "STATUS_CANCELLED"},
                 Case{STATUS_BUFFER_TOO_SMALL, 0xC0000023, "STATUS_BUFFER_TOO_SMALL"},
                 Case{STATUS_INVALID_DEVICE_REQUEST, 0xC0000010, "STATUS_INVALID_DEVICE_REQUEST"},
                 Case{STATUS_CONNECTION_DISCONNECTED, 0xC000020C, "STATUS_CONNECTION_DISCONNECTED"},
                 Case{STATUS_BUFFER_OVERFLOW, 0x80000005, "STATUS_BUFFER_OVERFLOW"},
                 Case{(NTSTATUS)0xC0001234, 0xC0001234, "0xC0001234"}}) {
    EXPECT_EQ((uint32_t)c.status, c.value) << c.name;
    // A status without a known name, as in the last row, is given as its hexadecimal value
    // instead.
    EXPECT_STREQ(NtStatusName(c.status), c.name);
  }
  // 0x80000005 has its top bit set and is negative as a signed NTSTATUS, so code that tests
  // NT_SUCCESS takes this warning for a failure.
  EXPECT_FALSE(NT_SUCCESS(STATUS_BUFFER_OVERFLOW)) << "warnings are negative";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// A packet's cancel routine and the hold that keeps its context.
namespace {
// The context must point to an int that is alive when the routine runs. The test counts the calls
// through it.
void CountCancel(nt::Irp&, void* context) { ++*static_cast<int*>(context); }
}  // namespace

TEST(KernelIrpCancel, AHoldLastsUntilItsRoutineIsClearedReplacedOrRun) {
  enum class End { Cleared, Replaced, Cancelled };
  for (End end : {End::Cleared, End::Replaced, End::Cancelled}) {
    SCOPED_TRACE(int(end));
    nt::Irp irp;
    auto context = std::make_shared<int>(0);
    std::weak_ptr<int> watched = context;
    // The third argument is the hold: the packet shares ownership of the context for as long as
    // this routine is set, while the second is the plain pointer the routine receives.
    irp.setCancelRoutine(&CountCancel, context.get(), context);
    // Drops the test's own reference, so the packet's hold is all that can keep the context alive
    // from here on.
    context.reset();
    ASSERT_FALSE(watched.expired()) << "the packet keeps the context while its routine is set";
    int other = 0;
    switch (end) {
      case End::Cleared: EXPECT_EQ(irp.setCancelRoutine(nullptr), &CountCancel); break;
      // The new routine comes without a hold, so the packet lets go of the first context and has
      // nothing of its own to keep the second alive. other therefore has to outlive the cancel
      // below.
      case End::Replaced: EXPECT_EQ(irp.setCancelRoutine(&CountCancel, &other), &CountCancel); break;
      case End::Cancelled: {
        // Running the routine ends the hold, so without this reference the context would be gone
        // before its count could be read. It goes out of scope with the case, in time for the
        // check that the context has expired.
        auto kept = watched.lock();
        irp.cancel();
        EXPECT_EQ(*kept, 1) << "the routine ran with its context";
        // A null result tells the caller that the cancel has taken the routine. FakeBus::dispatch
        // depends on this to decide whether it or the routine completes the packet.
        EXPECT_EQ(irp.setCancelRoutine(nullptr), nullptr) << "a routine taken to run is not cleared again";
        break;
      }
    }
    EXPECT_TRUE(watched.expired());
    if (end == End::Replaced) {
      irp.cancel();
      EXPECT_EQ(other, 1) << "the routine set without a hold runs with its own context";
    }
  }
}
