/*
 * Boots one emulated machine and takes it down again. The constructor builds the kernel, the PnP
 * manager on top of it and, on request, a Bluetooth stack whose device nodes reach the PnP manager
 * through Bus. A driver package read from a file takes the same path as one given as text: parsed
 * first, then handed to the PnP manager. Shutting down stops the parts but keeps the objects, so
 * findings can still be read until the destructor frees them.
 */
#include "machine/machine.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace machine {

// The enumerator's nodes go to the PnP manager.
struct Machine::Bus : bth::NodeBus {
  explicit Bus(io::PnpManager& pnp) : pnp(pnp) {}
  NTSTATUS addNode(std::string id, std::vector<std::string> hardwareIds, std::shared_ptr<nt::LowerDevice> lower) override {
    return pnp.addNode(std::move(id), std::move(hardwareIds), std::move(lower));
  }
  NTSTATUS removeNode(std::string_view id) override { return pnp.removeNode(id); }
  void surpriseRemoveNode(std::string_view id) override { pnp.surpriseRemoveNode(id); }
  io::PnpManager& pnp;
};

// The order matters: the PnP manager is given the kernel, Bus the PnP manager, and the stack needs
// kernel, bus and air.
Machine::Machine(MachineOptions options) {
  kernel_ = std::make_unique<nt::Kernel>(nt::KernelOptions{options.processors, options.anyProcessorWork, options.dispatchWakeUps});
  kernel_->debugLog.echo = options.echoDebugLog;
  if (options.echoViolations) {
    kernel_->verifier.onViolation = [](const nt::Violation& v) {
      std::fprintf(stderr, "VERIFIER: %s: %s [%s]\n", v.rule.c_str(), v.object.c_str(), v.where.c_str());
    };
  }
  pnp_ = std::make_unique<io::PnpManager>(*kernel_);
  if (options.bluetooth) {
    bus_ = std::make_unique<Bus>(*pnp_);
    air_ = air::Air::create();
    stack_ = std::make_unique<bth::Stack>(*kernel_, *bus_, air_, bth::StackOptions{.localAddress = options.localAddress});
    for (auto& device : options.devices) air_->addDevice(device);
    if (options.localService) stack_->enableLocalService();
  }
}

// Frees users before what they use. bus_ goes later with the members, so it outlives the stack
// that was given a reference to it.
Machine::~Machine() {
  shutdown();
  stack_.reset();
  air_.reset();
  pnp_.reset();
  kernel_.reset();
}

// `error` is written only when parsing fails; a failed install is told by the status alone.
NTSTATUS Machine::installPackageText(std::string_view name, std::string_view text, std::string* error) {
  std::string why;
  auto package = io::ParseInf(name, text, why);
  if (!package) {
    if (error) *error = why;
    return STATUS_INVALID_PARAMETER;
  }
  return pnp_->installPackage(*package);
}

NTSTATUS Machine::installPackageFile(const std::string& path, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    if (error) *error = "cannot read " + path;
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  std::stringstream text;
  text << in.rdbuf();
  // Without a separator find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is the
  // name; "inf/a.inf" gives "a.inf".
  std::string name = path.substr(path.find_last_of("/\\") + 1);
  return installPackageText(name, text.str(), error);
}

std::shared_ptr<nt::RecordingDevice> Machine::addRecordingDevice(std::string name) {
  auto device = std::make_shared<nt::RecordingDevice>();
  // The namespace and the caller share the device, so the caller can still read it after the name
  // is removed.
  kernel_->names.add(std::move(name), device);
  return device;
}

void Machine::shutdown() {
  if (shutDown_) return;
  // Set before the work, so the destructor's call after an explicit shutdown returns at once.
  shutDown_ = true;
  if (stack_) stack_->shutdown();
  kernel_->dpcHolds.releaseAll();  // no device's removal may wait for a caught DPC
  kernel_->faults.resumeAll();     // nor for a paused fault point
  pnp_->shutdown();
  kernel_->drain();
  // Asked only after the drain, when queued work has had its chance to complete requests.
  if (stack_)
    for (const std::string& left : stack_->leftovers())
      kernel_->verifier.report("request still at the Bluetooth stack when the machine stopped", left);
}

bth::Stack& Machine::bluetooth() {
  // stack_ is null unless the options asked for Bluetooth; aborting avoids returning a reference
  // through a null pointer.
  if (!stack_) {
    std::fprintf(stderr, "machine booted without bluetooth\n");
    std::abort();
  }
  return *stack_;
}

air::Air& Machine::air() {
  if (!air_) {
    std::fprintf(stderr, "machine booted without bluetooth\n");
    std::abort();
  }
  return *air_;
}

}  // namespace machine
