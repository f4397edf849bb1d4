/*
 * Boots an emulated machine from a description, plays the timed steps of its devices and carries
 * out management requests until shutdown. Construction fills the machine with devices; boot()
 * brings up capture, local service and packages, then starts the script thread. Requests and
 * scripted steps reach the same device objects through one address map. The script thread and
 * shutdown() share a stop flag under a mutex, while the sleep flag has no lock and relies on
 * requests arriving on one thread. Scripts end before the machine does, and only the first
 * shutdown() returns findings.
 */
#include "computer.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "ferrow/client.h"
#include "nt/host.h"

// Declared outside the namespaces so that it names the global entry point, which the constructor
// hands to Populate.
NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace ferrowd {

namespace {

constexpr const char* kDefaultPackage = "ferrow.inf";

frames::Reply Done(NTSTATUS status, uint64_t information = 0) { return {status, information, {}}; }

}  // namespace

// The machine is built from the member description_, not the parameter, which has been moved from
// by then. This needs description_ to stay declared before machine_ in the class.
Computer::Computer(world::Description description, std::string packageDirectory, bool echoDebugLog)
    : description_(std::move(description)),
      packageDirectory_(std::move(packageDirectory)),
      machine_(world::Options(description_, echoDebugLog)) {
  auto devices = world::Populate(machine_, description_, DriverEntry);
  for (auto& device : devices) devices_[device->address()] = device;
}

Computer::~Computer() { shutdown(); }

NTSTATUS Computer::install(const std::string& package) {
  // A package is named by its file name in the package directory, never by a path (of either
  // system's separators).
  if (package.empty() || package.find_first_of("/\\") != std::string::npos || package.starts_with("."))
    return STATUS_OBJECT_NAME_INVALID;
  // Windows finds a file whatever the case of its name, as uninstalling finds the package.
  std::error_code error;
  // The path passed on is the one on disk, so a request for "FERROW.INF" installs a file called
  // "ferrow.inf". A directory that cannot be opened sets `error` and gives an empty loop instead
  // of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(packageDirectory_, error))
    if (nt::EqualNoCase(entry.path().filename().string(), package)) return machine_.installPackageFile(entry.path().string());
  // With no match, the name goes on as given, and the status of the install call becomes the
  // answer.
  return machine_.installPackageFile(packageDirectory_ + "/" + package);
}

// Stops at the first failure and leaves the earlier steps in effect, so the caller still has to
// call shutdown().
bool Computer::boot(std::string& error) {
  // Capture starts first, so that whatever the later boot steps send over the air falls inside it.
  if (!description_.capture.empty() && !machine_.air().startCapture(description_.capture, error)) {
    error = "cannot capture to " + description_.capture + ": " + error;
    return false;
  }
  if (description_.localService) {
    if (NTSTATUS status = machine_.bluetooth().enableLocalService(); !NT_SUCCESS(status)) {
      error = "enabling the local service failed with " + ferrow::StatusName(status);
      return false;
    }
  }
  for (const auto& package : description_.packages) {
    if (NTSTATUS status = install(package); !NT_SUCCESS(status)) {
      error = "installing " + package + " failed with " + ferrow::StatusName(status);
      return false;
    }
  }
  // Started last, so no scripted step meets a half-booted machine.
  script_ = std::thread([this] { runScripts(); });
  return true;
}

// Every device's steps in time order, each at its time after boot, until the machine stops.
void Computer::runScripts() {
  struct Planned {
    std::chrono::milliseconds after;
    std::shared_ptr<air::Device> device;
    world::Step step;
  };
  std::vector<Planned> plan;
  for (const auto& d : description_.devices)
    for (const auto& step : d.script) plan.push_back({step.after, device(d.profile.address), step});
  // The stable sort keeps description order among steps with equal times.
  std::stable_sort(plan.begin(), plan.end(), [](const auto& a, const auto& b) { return a.after < b.after; });
  const auto start = std::chrono::steady_clock::now();
  for (const auto& p : plan) {
    std::unique_lock lock(scriptMutex_);
    // Waits for a fixed point counted from `start`, so a slow step does not push back the later
    // ones: with steps at 200 and 500 ms, the second is still due at 500 if the first took 50. A
    // true result means stop was asked.
    if (scriptChanged_.wait_until(lock, start + p.after, [&] { return scriptStop_; })) return;
    // Released while the step runs, so shutdown() can set the flag meanwhile; it then waits for
    // this one step to end.
    lock.unlock();
    world::Perform(*p.device, p.step);
  }
}

std::shared_ptr<air::Device> Computer::device(uint64_t address) const {
  auto it = devices_.find(address);
  return it == devices_.end() ? nullptr : it->second;
}

frames::Reply Computer::manage(const frames::Manage& request) {
  using frames::Op;
  auto& stack = machine_.bluetooth();
  // Only install and uninstall use this default; the other operations read request.name itself.
  const std::string package = request.name.empty() ? kDefaultPackage : request.name;
  switch (request.op) {
    case Op::Status: return {STATUS_SUCCESS, 0, frames::EncodeStatus(status())};
    case Op::Install: return Done(install(package));
    case Op::Uninstall: return Done(machine_.uninstallPackage(package));
    case Op::ServiceOn:
    case Op::ServiceOff:
      // The enumerator offers one local service; another class is not this computer's to switch.
      if (!request.name.empty() && !nt::EqualNoCase(request.name, "{" + bth::GuidText(bth::kLocalServiceClass) + "}"))
        return Done(STATUS_NOT_SUPPORTED);
      return Done(request.op == Op::ServiceOn ? stack.enableLocalService() : stack.disableLocalService());
    case Op::SurpriseRemove: return Done(stack.disableLocalService(true));
    case Op::Sleep:
      // Asking twice is refused, not repeated. The flag changes only after the machine call
      // returns.
      if (asleep_) return Done(STATUS_INVALID_DEVICE_STATE);
      // Returns once every application has let go of the driver.
      machine_.sleep();
      asleep_ = true;
      return Done(STATUS_SUCCESS);
    case Op::Wake:
      if (!asleep_) return Done(STATUS_INVALID_DEVICE_STATE);
      machine_.wake();
      asleep_ = false;
      return Done(STATUS_SUCCESS);
    case Op::ArmFault:
      if (request.name.empty()) return Done(STATUS_INVALID_PARAMETER);
      // Zero fields select defaults: count 0 arms one failure, and status 0 becomes
      // STATUS_INSUFFICIENT_RESOURCES.
      machine_.faults().arm(request.name, {.count = request.count == 0 ? 1 : request.count,
                                           .status = request.status ? request.status : STATUS_INSUFFICIENT_RESOURCES});
      return Done(STATUS_SUCCESS);
    case Op::Pair:
    case Op::Unpair:
    case Op::AddService:
    case Op::RemoveService:
    case Op::Connect:
    case Op::Privilege: break;
  }
  // Only operations that broke out of the first switch get here; the device ones need a known
  // address.
  auto remote = device(request.address);
  if (!remote) return Done(STATUS_DEVICE_DOES_NOT_EXIST);
  switch (request.op) {
    case Op::Pair: remote->pair(); break;
    case Op::Unpair: remote->unpair(); break;
    case Op::AddService: remote->addService(request.value); break;
    case Op::RemoveService: remote->removeService(request.value); break;
    // The result of connect travels in the reply's information field.
    case Op::Connect: return Done(STATUS_SUCCESS, remote->connect(request.value));
    default: break;
  }
  return Done(STATUS_SUCCESS);
}

frames::MachineStatus Computer::status() {
  frames::MachineStatus s;
  s.localAddress = description_.localAddress;
  s.localName = description_.localName;
  s.package = kDefaultPackage;
  s.packageInstalled = machine_.pnp().packageInstalled(kDefaultPackage);
  s.serviceOn = machine_.bluetooth().localServiceEnabled();
  s.driverLoaded = machine_.pnp().driverLoaded(world::kServiceName);
  s.asleep = asleep_;
  for (const auto& d : description_.devices) {
    frames::DeviceStatus device;
    device.address = d.profile.address;
    // A device the air has no record of is still listed, with its address alone.
    if (auto info = machine_.air().info(d.profile.address)) {
      device.name = info->name;
      device.classOfDevice = info->classOfDevice;
      device.paired = info->paired;
      device.inRange = info->inRange;
      device.services = info->services;
    }
    s.devices.push_back(std::move(device));
  }
  return s;
}

std::vector<std::string> Computer::shutdown() {
  {
    std::lock_guard lock(scriptMutex_);
    // The stop flag also marks shutdown as done: the destructor's call after an explicit one
    // returns at once.
    if (scriptStop_) return {};
    scriptStop_ = true;
  }
  scriptChanged_.notify_all();
  // The thread was never started if boot() failed, hence the check. Joining before the machine
  // stops keeps a step from acting on a machine that is going down.
  if (script_.joinable()) script_.join();
  machine_.shutdown();
  std::vector<std::string> findings;
  // Read after the machine has stopped, so that findings raised by the stopping itself are
  // included.
  for (const auto& v : machine_.verifier().take()) findings.push_back(v.rule + ": " + v.object + " [" + v.where + "]");
  if (size_t pool = machine_.kernel().poolBytes())
    findings.push_back(std::to_string(pool) + " bytes of pool still allocated");
  return findings;
}

}  // namespace ferrowd
