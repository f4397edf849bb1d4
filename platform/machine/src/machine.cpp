#include "machine/machine.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace machine {

Machine::Machine(MachineOptions options) {
  kernel_ = std::make_unique<nt::Kernel>(nt::KernelOptions{options.processors});
  kernel_->debugLog.echo = options.echoDebugLog;
  if (options.echoViolations) {
    kernel_->verifier.onViolation = [](const nt::Violation& v) {
      std::fprintf(stderr, "VERIFIER: %s: %s [%s]\n", v.rule.c_str(), v.object.c_str(), v.where.c_str());
    };
  }
  pnp_ = std::make_unique<io::PnpManager>(*kernel_);
}

Machine::~Machine() {
  shutdown();
  pnp_.reset();
  kernel_.reset();
}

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
  std::string name = path.substr(path.find_last_of("/\\") + 1);
  return installPackageText(name, text.str(), error);
}

std::shared_ptr<nt::RecordingDevice> Machine::addRecordingDevice(std::string name) {
  auto device = std::make_shared<nt::RecordingDevice>();
  kernel_->names.add(std::move(name), device);
  return device;
}

void Machine::shutdown() {
  if (shutDown_) return;
  shutDown_ = true;
  pnp_->shutdown();
  kernel_->drain();
}

}  // namespace machine
