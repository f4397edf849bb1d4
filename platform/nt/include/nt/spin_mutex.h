// A lock for the host's own short critical sections that nobody waits on with a condition: one
// atomic exchange to take and a plain store to give back, where a std::mutex costs two atomic
// operations and a call each way. A waiter yields the processor, so a holder preempted on the
// same core still gets to finish.
#pragma once

#include <atomic>

#include "nt/parking.h"

namespace nt {

class SpinMutex {
 public:
  void lock() noexcept {
    while (held_.exchange(true, std::memory_order_acquire))
      while (held_.load(std::memory_order_relaxed)) YieldCore();
  }
  bool try_lock() noexcept {
    return !held_.load(std::memory_order_relaxed) && !held_.exchange(true, std::memory_order_acquire);
  }
  void unlock() noexcept { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

}  // namespace nt
