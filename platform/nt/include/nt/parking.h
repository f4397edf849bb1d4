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

// Sleeps while `word` holds `expected`, until a wake-up; returns at once when it holds another
// value.
inline void Park(const ParkingWord& word, uint32_t expected) {
  detail::Futex(word, FUTEX_WAIT_PRIVATE, expected, nullptr);
}

// As Park, but not past `deadline`; false when the deadline has passed (the caller still looks
// at the word: a wake-up may have come with the deadline).
inline bool ParkUntil(const ParkingWord& word, uint32_t expected, std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return false;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  const timespec relative{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
  return !(detail::Futex(word, FUTEX_WAIT_PRIVATE, expected, &relative) == -1 && errno == ETIMEDOUT);
}

// Wakes up to `count` sleepers of `word`. The word's memory need not be alive any more: the
// kernel goes by the address alone, and a sleeper of a later word there looks again.
inline void Unpark(const ParkingWord& word, int count = 1) {
  detail::Futex(word, FUTEX_WAKE_PRIVATE, uint32_t(count), nullptr);
}
inline void UnparkAll(const ParkingWord& word) { Unpark(word, INT_MAX); }

}  // namespace nt
