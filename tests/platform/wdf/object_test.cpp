// Handles of framework objects: a stale handle is reported and never reaches another object, and
// a handle deleted while other threads call with it never frees what a call still holds.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "probe_fixture.h"

namespace probe {
namespace {

struct HANDLE_TEST_CONTEXT {
  ULONG value;
};
WDF_DECLARE_CONTEXT_TYPE(HANDLE_TEST_CONTEXT);

using Handles = ProbeTest;

WDFMEMORY NewMemory(void** buffer = nullptr) {
  WDFMEMORY memory = nullptr;
  void* ignored;
  EXPECT_EQ(WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPoolNx, 'tdnH', 16, &memory, buffer ? buffer : &ignored),
            STATUS_SUCCESS);
  return memory;
}

TEST_F(Handles, AStaleHandleIsReportedAndNeverReachesTheObjectThatReusedItsSlot) {
  WDFMEMORY stale = NewMemory();
  WdfObjectDelete(stale);
  EXPECT_EQ(WdfMemoryGetBuffer(stale, nullptr), nullptr);
  expectViolation("object used after deletion", "WDFMEMORY");

  // Enough objects come and go that the stale handle's slot is issued again.
  std::vector<WDFMEMORY> memories;
  for (int round = 0; round < 2; ++round) {
    for (auto& memory : memories) WdfObjectDelete(memory);
    memories.clear();
    for (int i = 0; i < 5000; ++i) memories.push_back(NewMemory());
  }
  for (WDFMEMORY memory : memories) ASSERT_NE(memory, stale);
  EXPECT_EQ(WdfMemoryGetBuffer(stale, nullptr), nullptr);
  expectViolation("object used after deletion");
  for (auto& memory : memories) WdfObjectDelete(memory);
}

TEST_F(Handles, AnObjectDeletedWhileOtherThreadsCallWithItsHandleOutlivesTheirCalls) {
  for (int round = 0; round < 100; ++round) {
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, HANDLE_TEST_CONTEXT);
    WDFOBJECT object;
    ASSERT_EQ(WdfObjectCreate(&attributes, &object), STATUS_SUCCESS);
    void* context = WdfObjectGet_HANDLE_TEST_CONTEXT(object);
    ASSERT_NE(context, nullptr);
    std::atomic<int> started{0};
    std::vector<std::thread> callers;
    std::atomic<bool> wrong{false};
    for (int t = 0; t < 2; ++t) {
      callers.emplace_back([&] {
        started.fetch_add(1);
        // Until the handle is gone: each call finds the object whole or is refused.
        while (void* found = WdfObjectGet_HANDLE_TEST_CONTEXT(object)) {
          WdfObjectReference(object);
          WdfObjectDereference(object);
          if (found != context) wrong = true;
        }
      });
    }
    while (started.load() < 2) std::this_thread::yield();
    WdfObjectDelete(object);
    for (auto& caller : callers) caller.join();
    EXPECT_FALSE(wrong);
  }
  // A call that came after the deletion is reported as such; nothing else is.
  for (const auto& violation : machine().verifier().take()) EXPECT_EQ(violation.rule, "object used after deletion");
}

// A release finds the lock its thread took; misuse is reported and leaves the lock usable.
TEST_F(Handles, ASpinLockMisusedIsReportedAndStaysUsable) {
  WDFSPINLOCK lock, other;
  ASSERT_EQ(WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &lock), STATUS_SUCCESS);
  ASSERT_EQ(WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &other), STATUS_SUCCESS);

  WdfSpinLockRelease(lock);
  expectViolation("spin lock released when not held");

  WdfSpinLockAcquire(lock);
  WdfSpinLockAcquire(lock);
  expectViolation("spin lock acquired twice by one thread");
  WdfSpinLockRelease(other);  // held by nobody, while this thread holds another
  expectViolation("spin lock released when not held");
  WdfSpinLockRelease(lock);
  WdfSpinLockRelease(lock);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

  // Both are free: another thread takes each.
  std::atomic<int> taken{0};
  std::thread taker([&] {
    for (WDFSPINLOCK l : {lock, other}) {
      WdfSpinLockAcquire(l);
      WdfSpinLockRelease(l);
      ++taken;
    }
  });
  taker.join();
  EXPECT_EQ(taken, 2);

  WdfObjectDelete(lock);
  WdfSpinLockRelease(lock);
  expectViolation("object used after deletion");
  WdfObjectDelete(other);
}

// A spin lock excludes every other thread, whether taken alone or inside another lock, and a
// thread that waits for a lock deleted while held (kept by a reference) is told, not left waiting.
TEST_F(Handles, ASpinLockExcludesOtherThreadsAndLetsAWaiterGoWhenDeleted) {
  WDFSPINLOCK outer, inner;
  ASSERT_EQ(WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &outer), STATUS_SUCCESS);
  ASSERT_EQ(WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &inner), STATUS_SUCCESS);
  VfDeclareLockOrder("WDFDRIVER", "WDFDRIVER");
  constexpr int kThreads = 4, kRounds = 2000;
  long counter = 0;  // guarded by inner
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, nested = t % 2 == 1] {
      for (int i = 0; i < kRounds; ++i) {
        if (nested) WdfSpinLockAcquire(outer);
        WdfSpinLockAcquire(inner);
        long seen = counter;
        std::this_thread::yield();
        counter = seen + 1;
        WdfSpinLockRelease(inner);
        if (nested) WdfSpinLockRelease(outer);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, long(kThreads) * kRounds);
  EXPECT_EQ(machine().verifier().count(), 0u);

  WdfSpinLockAcquire(inner);
  WdfObjectReference(inner);
  std::thread waiter([&] {
    WdfSpinLockAcquire(inner);  // before or after the deletion: either way it finds it deleted
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_TRUE(nt::HeldLocks().empty());
  });
  WdfObjectDelete(inner);
  WdfSpinLockRelease(inner);
  KeLowerIrql(PASSIVE_LEVEL);
  waiter.join();
  auto violations = machine().verifier().take();  // the waiter's acquire and the deleted lock's release
  ASSERT_EQ(violations.size(), 2u);
  for (const auto& violation : violations) EXPECT_EQ(violation.rule, "object used after deletion");
  WdfObjectDereference(inner);
  WdfObjectDelete(outer);
}

// Locks held together are checked against the declared order and, at DISPATCH_LEVEL where each
// release restores the same level, may be released in any order; a lock deleted while held is
// reported at its release and is no longer held.
TEST_F(Handles, SpinLocksHeldTogetherReleaseInAnyOrder) {
  WDFSPINLOCK outer, inner;
  ASSERT_EQ(WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &outer), STATUS_SUCCESS);
  ASSERT_EQ(WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &inner), STATUS_SUCCESS);
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  auto holdBoth = [&](bool outerFirst) {
    WdfSpinLockAcquire(outer);
    WdfSpinLockAcquire(inner);
    WdfSpinLockRelease(outerFirst ? outer : inner);
    WdfSpinLockRelease(outerFirst ? inner : outer);
  };
  holdBoth(true);
  expectViolation("two spin locks held outside the declared order", "WDFDRIVER then WDFDRIVER");
  VfDeclareLockOrder("WDFDRIVER", "WDFDRIVER");  // both are the driver's
  for (bool outerFirst : {true, false}) holdBoth(outerFirst);
  KeLowerIrql(old);
  EXPECT_EQ(machine().verifier().count(), 0u);

  std::thread taker([&] {
    for (WDFSPINLOCK l : {outer, inner}) {
      WdfSpinLockAcquire(l);
      WdfSpinLockRelease(l);
    }
  });
  taker.join();

  WdfSpinLockAcquire(outer);
  WdfObjectDelete(outer);
  WdfSpinLockRelease(outer);
  expectViolation("object used after deletion");
  EXPECT_TRUE(nt::HeldLocks().empty());
  KeLowerIrql(PASSIVE_LEVEL);
  WdfObjectDelete(inner);
}

}  // namespace
}  // namespace probe
