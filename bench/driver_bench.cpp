// The driver's own cost per request: IOCTL_GET_LOCAL_ADDRESS from an application, answered by
// Ferrow from its stored address, against the platform's trivial inline completion.
#include <cstring>

#include "baseline_table.h"
#include "fake_bus.h"
#include "ferrow/ioctl.h"
#include "machine/machine.h"
#include "probe_driver.h"

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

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
