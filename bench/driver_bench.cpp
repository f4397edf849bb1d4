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

void LocalAddress(benchmark::State& state) {
  machine::Machine m({.bluetooth = true});
  m.linkDriver("ferrow.sys", DriverEntry);
  m.addRecordingDevice("\\Device\\KORVANUrbBthFilter");
  if (m.installPackageFile(FERROW_INF_PATH) != STATUS_SUCCESS || m.bluetooth().enableLocalService() != STATUS_SUCCESS) {
    state.SkipWithError("driver did not start");
    return;
  }
  auto app = m.application();
  io::Handle handle;
  app->openInterface(GUID_FERROW_DEVICE_INTERFACE, handle);
  for (auto _ : state) {
    auto r = app->ioctl(handle, IOCTL_GET_LOCAL_ADDRESS, {}, sizeof(BTH_ADDR));
    if (r.status != STATUS_SUCCESS) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(r.output.data());
  }
  app.reset();
  m.shutdown();
  if (m.verifier().count()) state.SkipWithError("verifier findings");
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
  machine::Machine m({.bluetooth = true});
  m.linkDriver("ferrow.sys", DriverEntry);
  m.addRecordingDevice("\\Device\\KORVANUrbBthFilter");
  if (m.installPackageFile(FERROW_INF_PATH) != STATUS_SUCCESS || m.bluetooth().enableLocalService() != STATUS_SUCCESS) {
    state.SkipWithError("driver did not start");
    return;
  }
  auto app = m.application();
  io::Handle handle;
  app->openInterface(GUID_FERROW_DEVICE_INTERFACE, handle);
  CONTI_READ_REQUEST request{CONTI_READ_MINIMUM_BUFFER_LENGTH, 0};
  std::vector<uint8_t> input(sizeof request);
  std::memcpy(input.data(), &request, sizeof request);
  for (auto _ : state) {
    auto read = app->ioctlAsync(handle, IOCTL_CONTINUED_READ, input, CONTI_READ_MINIMUM_BUFFER_LENGTH);
    m.kernel().queueAtDispatch([] {
      L2CAP_SERVER_INDICATION record{};
      Deliver2AppF(nullptr, UPSTREAM_PAIR_DEVICE, &record, sizeof record, nullptr, 0);
    });
    auto r = read->wait();
    if (!r || r->status != STATUS_SUCCESS) state.SkipWithError("read not completed with the item");
  }
  app.reset();
  m.shutdown();
  if (m.verifier().count()) state.SkipWithError("verifier findings");
}
BENCHMARK(UpstreamToParkedRead)->Name("upstream item to a parked read")->UseRealTime();

BENCHMARK(bench::BareHandOff)->Name("upstream item to a parked read/baseline")->UseRealTime();

}  // namespace
