// The baseline of every cross-thread figure: a bare hand-off, posting a job to a waiting thread
// and waiting for its answer through one mutex and condition variable.
#pragma once

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace bench {

inline void BareHandOff(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable cv;
  bool posted = false, answered = false, stop = false;
  std::thread worker([&] {
    std::unique_lock lock(mutex);
    for (;;) {
      cv.wait(lock, [&] { return posted || stop; });
      if (stop) return;
      posted = false;
      answered = true;
      cv.notify_all();
    }
  });
  for (auto _ : state) {
    std::unique_lock lock(mutex);
    posted = true;
    cv.notify_all();
    cv.wait(lock, [&] { return answered; });
    answered = false;
  }
  {
    std::lock_guard lock(mutex);
    stop = true;
  }
  cv.notify_all();
  worker.join();
}

}  // namespace bench
