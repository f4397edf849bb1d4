// Sleeping on a 32-bit atomic word until another thread changes it and wakes the word's
// sleepers: a Linux futex, one system call for a sleeper and one for a waker, and none for a
// waker that finds nobody announced. The word carries the state; the kernel only compares and
// sleeps, so every happens-before runs through the word's atomic operations, where the race
// detectors see it.
//
// The protocol is the caller's: a sleeper announces itself in the word (or under a lock the
// waker takes), looks again at what it waits for, and sleeps only while the word still holds
// the value it announced; a waker changes what the sleeper looks at, then the word, and wakes
// only when it finds a sleeper announced. A sleep can end early (a wake-up meant for a word
// that lived at the same address, a signal): the sleeper always looks again.
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <thread>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace nt {

using ParkingWord = std::atomic<uint32_t>;
static_assert(sizeof(ParkingWord) == sizeof(uint32_t) && ParkingWord::is_always_lock_free,
              "the kernel reads a parking word as a plain 32-bit integer");

namespace detail {
inline long Futex(const ParkingWord& word, int op, uint32_t value, const timespec* timeout) {
  return syscall(SYS_futex, reinterpret_cast<const uint32_t*>(&word), op, value, timeout, nullptr, 0);
}
}  // namespace detail

// Wake-ups that a thread holds back while it runs work that the threads it wakes must not take
// the host core from: an emulated processor at DISPATCH_LEVEL on a host that gives the machine
// one core, where a woken thread would otherwise preempt its waker at once, in the middle of the
// work, as a thread readied by a DPC on a real processor never does. While one is installed on a
// thread, Unpark there records the wake-up; they all go to the host before the thread sleeps or
// spins (Park, YieldCore, or Pay before any other wait), once it has held them over `kItems`
// items of its work, when it has recorded `kSize`, and when it is removed. A held wake-up is
// late, never lost.
class HeldWakeUps {
 public:
  static constexpr int kSize = 16;
  static constexpr int kItems = 64;

  HeldWakeUps() : previous_(current_) { current_ = this; }
  ~HeldWakeUps() {
    pay();
    current_ = previous_;
  }
  HeldWakeUps(const HeldWakeUps&) = delete;
  HeldWakeUps& operator=(const HeldWakeUps&) = delete;

  static HeldWakeUps* current() { return current_; }
  bool holding() const { return count_ != 0; }
  // Hands what the calling thread holds, if anything, to the host.
  static void Pay() {
    if (HeldWakeUps* held = current_; held && held->count_) held->pay();
  }

  void hold(const ParkingWord& word, int count) {
    if (count_ == kSize) pay();
    wakes_[count_++] = {&word, count};
  }
  // One item of the thread's work has run.
  void ran() {
    if (count_ && ++items_ >= kItems) pay();
  }
  void pay() {
    for (int i = 0; i < count_; ++i) detail::Futex(*wakes_[i].word, FUTEX_WAKE_PRIVATE, uint32_t(wakes_[i].count), nullptr);
    count_ = 0;
    items_ = 0;
  }

 private:
  struct Wake {
    const ParkingWord* word;
    int count;
  };
  Wake wakes_[kSize];
  int count_ = 0;
  int items_ = 0;
  HeldWakeUps* previous_;
  static inline constinit thread_local HeldWakeUps* current_ = nullptr;
};

// Lets another thread have the core, as a waiter that spins does; what the thread holds goes
// first, as the thread it waits for may be waiting for one of those wake-ups.
inline void YieldCore() {
  HeldWakeUps::Pay();
  std::this_thread::yield();
}

// Sleeps while `word` holds `expected`, until a wake-up; returns at once when it holds another
// value.
inline void Park(const ParkingWord& word, uint32_t expected) {
  HeldWakeUps::Pay();
  detail::Futex(word, FUTEX_WAIT_PRIVATE, expected, nullptr);
}

// As Park, but not past `deadline`; false when the deadline has passed (the caller still looks
// at the word: a wake-up may have come with the deadline).
inline bool ParkUntil(const ParkingWord& word, uint32_t expected, std::chrono::steady_clock::time_point deadline) {
  HeldWakeUps::Pay();
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return false;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  const timespec relative{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
  return !(detail::Futex(word, FUTEX_WAIT_PRIVATE, expected, &relative) == -1 && errno == ETIMEDOUT);
}

// Wakes up to `count` sleepers of `word`, at once. The word's memory need not be alive any more:
// the kernel goes by the address alone, and a sleeper of a later word there looks again.
inline void UnparkNow(const ParkingWord& word, int count = 1) {
  detail::Futex(word, FUTEX_WAKE_PRIVATE, uint32_t(count), nullptr);
}
// As UnparkNow, or held when the calling thread holds its wake-ups.
inline void Unpark(const ParkingWord& word, int count = 1) {
  if (HeldWakeUps* held = HeldWakeUps::current()) [[unlikely]] return held->hold(word, count);
  UnparkNow(word, count);
}
inline void UnparkAll(const ParkingWord& word) { Unpark(word, INT_MAX); }

}  // namespace nt
