// The driver's own cost per request: IOCTL_GET_LOCAL_ADDRESS from an application, answered by
// Ferrow from its stored address, against the platform's trivial inline completion.
#include <cstring>

#include "baseline_table.h"
#include "hand_off.h"
#include "fake_bus.h"
#include "ferrow/ioctl.h"
#include "machine/machine.h"
#include "probe_driver.h"

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
// The driver's upstream delivery, called as its indication callbacks do (as the stress tests do).
struct _TARQ_DEVICE_CNTXT;
NTSTATUS Deliver2AppF(_TARQ_DEVICE_CNTXT* pDevCtx, USHORT usType, PVOID pRecord, ULONG ulRecordLength, PVOID pData,
                      ULONG ulDataLength);

namespace {

// A machine with Ferrow started and one application with the device open; at the end a verifier
// finding fails the figure.
struct FerrowMachine {
  benchmark::State& state;
  machine::Machine machine{{.bluetooth = true}};
  std::unique_ptr<io::Application> app;
  io::Handle handle = 0;
  bool up = false;

  explicit FerrowMachine(benchmark::State& s) : state(s) {
    machine.linkDriver("ferrow.sys", DriverEntry);
    machine.addRecordingDevice("\\Device\\KORVANUrbBthFilter");
    if (machine.installPackageFile(FERROW_INF_PATH) != STATUS_SUCCESS ||
        machine.bluetooth().enableLocalService() != STATUS_SUCCESS) {
      state.SkipWithError("driver did not start");
      return;
    }
    app = machine.application();
    app->openInterface(GUID_FERROW_DEVICE_INTERFACE, handle);
    up = true;
  }
  ~FerrowMachine() {
    app.reset();
    machine.shutdown();
    if (machine.verifier().count()) state.SkipWithError("verifier findings");
  }
};

void LocalAddress(benchmark::State& state) {
  FerrowMachine f(state);
  if (!f.up) return;
  for (auto _ : state) {
    auto r = f.app->ioctl(f.handle, IOCTL_GET_LOCAL_ADDRESS, {}, sizeof(BTH_ADDR));
    if (r.status != STATUS_SUCCESS) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(r.output.data());
  }
}
BENCHMARK(LocalAddress)->Name("IOCTL_GET_LOCAL_ADDRESS round trip")->UseRealTime();

void InlineEcho(benchmark::State& state) {
  machine::Machine m;
  m.linkDriver(probe::kBinary, probe::DriverEntry);
  m.installPackageText("probe.inf", probe::kInf);
  m.pnp().addNode("PROBE\\Node\\1&0&1", {probe::kHardwareId}, std::make_shared<probe::FakeBus>());
  auto app = m.application();
  io::Handle handle;
  app->openInterface(probe::kInterface, handle);
  uint8_t input[8] = {};
  for (auto _ : state) {
    auto r = app->ioctl(handle, probe::kEcho, input, sizeof input);
    benchmark::DoNotOptimize(r.output.data());
  }
  app.reset();
  m.shutdown();
}
BENCHMARK(InlineEcho)->Name("IOCTL_GET_LOCAL_ADDRESS round trip/baseline")->UseRealTime();

}  // namespace

// Upstream delivery: an item handed to Deliver2AppF on a DPC completes the application's parked
// continuous read, against the bare hand-off of a job to another thread and its answer.
namespace {

void UpstreamToParkedRead(benchmark::State& state) {
  FerrowMachine f(state);
  if (!f.up) return;
  CONTI_READ_REQUEST request{CONTI_READ_MINIMUM_BUFFER_LENGTH, 0};
  std::vector<uint8_t> input(sizeof request);
  std::memcpy(input.data(), &request, sizeof request);
  for (auto _ : state) {
    auto read = f.app->ioctlAsync(f.handle, IOCTL_CONTINUED_READ, input, CONTI_READ_MINIMUM_BUFFER_LENGTH);
    f.machine.kernel().queueAtDispatch([] {
      L2CAP_SERVER_INDICATION record{};
      Deliver2AppF(nullptr, UPSTREAM_PAIR_DEVICE, &record, sizeof record, nullptr, 0);
    });
    auto r = read->wait();
    if (!r || r->status != STATUS_SUCCESS) state.SkipWithError("read not completed with the item");
  }
}
BENCHMARK(UpstreamToParkedRead)->Name("upstream item to a parked read")->UseRealTime();

BENCHMARK(bench::BareHandOff)->Name("upstream item to a parked read/baseline")->UseRealTime();

}  // namespace
