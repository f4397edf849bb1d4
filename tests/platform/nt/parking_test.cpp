// Sleeping on a parking word, and the platform's sleepers built on it: the emulated processors
// and the waiters of an application's request. A lost wake-up shows as a test that never ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "nt/parking.h"
#include "probe_fixture.h"

namespace {

using namespace std::chrono_literals;

// Two threads hand a turn back and forth on one word, each sleeping until the turn is its own.
// The waker changes the word before it wakes and the sleeper sleeps only while the word still
// holds what it read, so no turn is missed however the two interleave. The plain counter is
// written by one side and read by the other only through the word's ordering.
TEST(Parking, ATurnHandedBackAndForthIsNeverMissed) {
  constexpr uint32_t kRounds = 20000;
  nt::ParkingWord turn{0};  // even: the first thread's, odd: the second's
  uint32_t passes = 0;
  auto play = [&](uint32_t parity) {
    for (uint32_t mine = parity; mine < 2 * kRounds; mine += 2) {
      for (uint32_t seen; (seen = turn.load(std::memory_order_acquire)) != mine;) nt::Park(turn, seen);
      ++passes;
      turn.store(mine + 1, std::memory_order_release);
      nt::Unpark(turn);
    }
  };
  std::thread second(play, 1);
  play(0);
  second.join();
  EXPECT_EQ(turn.load(), 2 * kRounds);
  EXPECT_EQ(passes, 2 * kRounds);
}

TEST(Parking, ASleepReturnsAtOnceForAnotherValueAndEndsAtItsDeadline) {
  nt::ParkingWord word{1};
  const auto later = std::chrono::steady_clock::now() + 1h;
  EXPECT_TRUE(nt::ParkUntil(word, 0, later)) << "the word no longer holds the value: no sleep";
  EXPECT_FALSE(nt::ParkUntil(word, 1, std::chrono::steady_clock::now() - 1ms)) << "a deadline already past";
  const auto deadline = std::chrono::steady_clock::now() + 2ms;
  while (nt::ParkUntil(word, 1, deadline)) {  // nobody wakes it: only an early return may repeat
  }
  EXPECT_GE(std::chrono::steady_clock::now(), deadline);
  nt::UnparkAll(word);  // with no sleeper, nothing happens
  EXPECT_EQ(word.load(), 1u);
}

class ProcessorSleeps : public testsupport::MachineTest {};

// Several threads queue work in bursts, so the processors go to sleep between them and are woken
// by whichever item comes first; the ones queued to a processor that is already awake wake
// nothing. Every item runs, and a flush returns only once all queued before it have run.
TEST_F(ProcessorSleeps, WorkQueuedFromManyThreadsWhileProcessorsSleepAllRunsBeforeAFlushReturns) {
  constexpr int kThreads = 4, kBursts = 200, kBurst = 8;
  std::atomic<int> ran{0};
  auto& kernel = machine().kernel();
  std::vector<std::thread> queuers;
  for (int t = 0; t < kThreads; ++t)
    queuers.emplace_back([&, t] {
      for (int b = 0; b < kBursts; ++b) {
        for (int i = 0; i < kBurst; ++i) {
          auto work = [&] { ran.fetch_add(1, std::memory_order_relaxed); };
          if ((t + i) % 2) kernel.queueAtDispatchOnAnyProcessor(work);
          else kernel.queueAtDispatch(work);
        }
        std::this_thread::yield();
      }
    });
  for (auto& q : queuers) q.join();
  KeFlushQueuedDpcs();
  EXPECT_EQ(ran.load(), kThreads * kBursts * kBurst);

  // Work queued from a DPC to the processor it runs on finds that processor awake.
  std::atomic<int> chained{0};
  kernel.queueAtDispatch([&] {
    for (int i = 0; i < 100; ++i) kernel.queueAtDispatch([&] { chained.fetch_add(1); });
  });
  KeFlushQueuedDpcs();
  EXPECT_EQ(chained.load(), 100);
}

using RequestWaits = probe::ProbeTest;

// Several threads wait for one request; one with a short time-out gives up while it is pending,
// the others are all woken by its completion and see its result.
TEST_F(RequestWaits, EveryWaiterOfARequestSeesItsCompletionAndATimeOutEndsAWaitWithout) {
  auto parked = start(probe::kPark);  // parked by its dispatch, before ioctlAsync returns
  EXPECT_FALSE(parked->wait(1ms).has_value()) << "the request is still pending";

  constexpr int kWaiters = 3;
  std::atomic<int> cancelled{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i)
    waiters.emplace_back([&] {
      auto result = parked->wait(60s);
      if (result && result->status == STATUS_CANCELLED) cancelled.fetch_add(1);
    });
  parked->cancel();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(cancelled.load(), kWaiters);
  ASSERT_TRUE(parked->done());
  EXPECT_EQ(parked->wait(0ms)->status, STATUS_CANCELLED) << "done: no wait at all";
}

}  // namespace
