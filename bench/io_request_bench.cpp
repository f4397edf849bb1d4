// The emulation's cost per request: an application's buffered control request through the I/O
// manager, the framework's queue and a driver, against the same work done by direct calls.
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "baseline_table.h"
#include "hand_off.h"
#include "fake_bus.h"
#include "machine/machine.h"
#include "probe_driver.h"

namespace {

// A machine with the probe driver on one node and one open handle.
struct ProbeMachine {
  machine::Machine machine{{.echoViolations = true}};
  std::unique_ptr<io::Application> app;
  io::Handle handle = 0;

  ProbeMachine() {
    machine.linkDriver(probe::kBinary, probe::DriverEntry);
    machine.installPackageText("probe.inf", probe::kInf);
    machine.pnp().addNode("PROBE\\Node\\1&0&1", {probe::kHardwareId}, std::make_shared<probe::FakeBus>());
    app = machine.application();
    app->openInterface(probe::kInterface, handle);
  }
  ~ProbeMachine() {
    app.reset();
    machine.shutdown();
  }
};

constexpr size_t kPayload = 64;

void InlineCompletion(benchmark::State& state) {
  ProbeMachine m;
  uint8_t input[kPayload] = {1, 2, 3};
  for (auto _ : state) {
    auto r = m.app->ioctl(m.handle, probe::kEcho, input, kPayload);
    if (r.status != STATUS_SUCCESS) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(r.output.data());
  }
  if (m.machine.verifier().count()) state.SkipWithError("verifier findings");
}
BENCHMARK(InlineCompletion)->Name("buffered request, completed inline")->UseRealTime();

// The same copies a buffered request makes (input into a system buffer, the driver's copy, the
// copy back into the caller's buffer) done by one direct call.
__attribute__((noinline)) void DirectEcho(const uint8_t* input, uint8_t* system, uint8_t* output, size_t n) {
  std::memcpy(system, input, n);
  std::memmove(system, system, n);
  std::memcpy(output, system, n);
}

void InlineCompletionBaseline(benchmark::State& state) {
  uint8_t input[kPayload] = {1, 2, 3};
  for (auto _ : state) {
    std::vector<uint8_t> system(kPayload), output(kPayload);
    DirectEcho(input, system.data(), output.data(), kPayload);
    benchmark::DoNotOptimize(output.data());
  }
}
BENCHMARK(InlineCompletionBaseline)->Name("buffered request, completed inline/baseline")->UseRealTime();

void PendedCompletion(benchmark::State& state) {
  ProbeMachine m;
  for (auto _ : state) {
    auto r = m.app->ioctl(m.handle, probe::kCompleteFromDpc, {}, 0);
    if (r.status != STATUS_SUCCESS) state.SkipWithError("request failed");
  }
  if (m.machine.verifier().count()) state.SkipWithError("verifier findings");
}
BENCHMARK(PendedCompletion)->Name("request completed from another platform thread")->UseRealTime();

BENCHMARK(bench::BareHandOff)->Name("request completed from another platform thread/baseline")->UseRealTime();

}  // namespace
