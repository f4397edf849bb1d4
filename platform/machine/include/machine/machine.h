// One emulated computer: its kernel, PnP and I/O managers and the drivers linked into this
// program. Tests, the demo and later tools boot one and talk to it through this API.
#pragma once

#include <memory>
#include <string>

#include "air/air.h"
#include "bth/stack.h"
#include "io/io.h"
#include "nt/host.h"

namespace machine {

struct MachineOptions {
  int processors = 2;
  nt::AnyProcessorWork anyProcessorWork = nt::AnyProcessorWork::HostCores;
  nt::DispatchWakeUps dispatchWakeUps = nt::DispatchWakeUps::HostCores;
  bool echoDebugLog = false;  // copy DbgPrint lines to stderr as they come
  bool echoViolations = true;  // print verifier reports to stderr as they happen

  // Bluetooth: a local radio with its stack and enumerator, and an air with remote devices.
  bool bluetooth = false;
  BTH_ADDR localAddress = 0x0000A1B2C3D4E5F6ULL;
  bool localService = false;  // the local service enabled at boot (its node exists)
  std::vector<air::DeviceSetup> devices;
};

class Machine {
 public:
  explicit Machine(MachineOptions options = {});
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  nt::Kernel& kernel() { return *kernel_; }
  nt::Verifier& verifier() { return kernel_->verifier; }
  nt::Faults& faults() { return kernel_->faults; }
  nt::DebugLog& debugLog() { return kernel_->debugLog; }
  nt::Registry& registry() { return kernel_->registry; }
  io::PnpManager& pnp() { return *pnp_; }
  // The Bluetooth stack and the air; only on a machine booted with `bluetooth`.
  bth::Stack& bluetooth();
  air::Air& air();

  void linkDriver(std::string binaryName, PDRIVER_INITIALIZE entry) { pnp_->linkDriver(std::move(binaryName), entry); }
  // Reads and installs a driver package from a file, or from its text.
  NTSTATUS installPackageFile(const std::string& path, std::string* error = nullptr);
  NTSTATUS installPackageText(std::string_view name, std::string_view text, std::string* error = nullptr);
  NTSTATUS uninstallPackage(std::string_view name) { return pnp_->uninstallPackage(name); }

  // A stand-in for a named device another driver opens (e.g. a filter driver's control device).
  std::shared_ptr<nt::RecordingDevice> addRecordingDevice(std::string name);
  void removeNamedDevice(std::string_view name) { kernel_->names.remove(name); }

  std::unique_ptr<io::Application> application(std::string name = "app") { return pnp_->application(std::move(name)); }

  void sleep() { pnp_->sleep(); }
  void wake() { pnp_->wake(); }

  // Removes every device and unloads every driver, then waits for the platform to go idle.
  // The verifier's findings stay readable afterwards.
  void shutdown();

 private:
  std::unique_ptr<nt::Kernel> kernel_;
  std::unique_ptr<io::PnpManager> pnp_;
  struct Bus;
  std::unique_ptr<Bus> bus_;
  std::shared_ptr<air::Air> air_;
  std::unique_ptr<bth::Stack> stack_;
  bool shutDown_ = false;
};

}  // namespace machine
