// The PnP manager: binds packages to device nodes, runs their sequences and unloads drivers.
#include <algorithm>
#include <cctype>

#include "io/io.h"

namespace io {

// Holds the sequence lock for its scope, so that operations which bind, remove or unload run one
// at a time. The mutex is recursive, so an operation may start another on the same thread; the
// depth tells the outermost one from those nested in it.
class PnpManager::Sequence {
 public:
  explicit Sequence(PnpManager& pnp) : pnp_(pnp), lock_(pnp.sequence_) { ++pnp_.sequenceDepth_; }
  ~Sequence() {
    // The depth is guarded by the lock, so it must be lowered and read before the unlock.
    const bool outermost = --pnp_.sequenceDepth_ == 0;
    lock_.unlock();
    // Looking before the unlock could lose a wish: a thread that set it in between would fail to
    // get the lock and leave it to this sequence, which had already looked.
    if (outermost) pnp_.unloadIfWanted();
  }
  Sequence(const Sequence&) = delete;
  Sequence& operator=(const Sequence&) = delete;

 private:
  PnpManager& pnp_;
  std::unique_lock<std::recursive_mutex> lock_;
};

using nt::EqualNoCase;

// A node's service, device and states change only inside a sequence and under mutex_, so a
// sequence reads them without the lock and everyone else (applications resolving interface
// paths, node listings) reads them under it.
struct PnpManager::Node {
  std::string instanceId;
  std::vector<std::string> hardwareIds;
  std::shared_ptr<nt::LowerDevice> lower;
  // Empty means unbound: installPackage offers only such nodes to a new package. It can be set
  // while device is null, when the driver refused to add the device.
  std::string service;
  std::shared_ptr<wdf::host::DeviceHost> device;
  bool started = false;
  bool asleep = false;
};

PnpManager::PnpManager(nt::Kernel& kernel) : kernel_(kernel) {}

PnpManager::~PnpManager() { shutdown(); }

// Must come before installing a package that names this binary, since installPackage turns down an
// unknown one. Linking the same name again replaces the entry.
void PnpManager::linkDriver(std::string binaryName, PDRIVER_INITIALIZE entry) {
  std::lock_guard lock(mutex_);
  std::transform(binaryName.begin(), binaryName.end(), binaryName.begin(), [](unsigned char c) { return (char)std::tolower(c); });
  linked_[binaryName] = entry;
}

// A package of the same name is replaced, but nodes already bound keep their driver; only unbound
// ones are tried. The result tells whether the package was accepted, not whether each node's
// device started.
NTSTATUS PnpManager::installPackage(const InfPackage& package) {
  Sequence sequence(*this);
  {
    std::lock_guard lock(mutex_);
    if (!linked_.contains(package.binaryName)) return STATUS_OBJECT_NAME_NOT_FOUND;  // no such driver image
    std::erase_if(packages_, [&](const InfPackage& p) { return EqualNoCase(p.name, package.name); });
    packages_.push_back(package);
  }
  std::vector<std::shared_ptr<Node>> unbound;
  {
    std::lock_guard lock(mutex_);
    for (auto& n : nodes_)
      if (n->service.empty()) unbound.push_back(n);
  }
  // Runs with mutex_ released: bind takes it for short stretches and calls into the driver between
  // them.
  for (auto& n : unbound) bind(*n);
  unloadUnused();
  return STATUS_SUCCESS;
}

// Nodes that are torn down stay in the node list with an empty service, so a later installPackage
// can bind them again.
NTSTATUS PnpManager::uninstallPackage(std::string_view name) {
  Sequence sequence(*this);
  std::optional<InfPackage> package;
  {
    std::lock_guard lock(mutex_);
    for (auto it = packages_.begin(); it != packages_.end(); ++it) {
      if (EqualNoCase(it->name, name)) {
        package = *it;
        packages_.erase(it);
        break;
      }
    }
  }
  if (!package) return STATUS_OBJECT_NAME_NOT_FOUND;
  std::vector<std::shared_ptr<Node>> bound;
  {
    std::lock_guard lock(mutex_);
    for (auto& n : nodes_)
      if (EqualNoCase(n->service, package->serviceName)) bound.push_back(n);
  }
  for (auto& n : bound) {
    if (n->device) {
      NTSTATUS veto = n->device->queryRemove();
      if (!NT_SUCCESS(veto)) return veto;  // the device stays; the package is gone
    }
    tearDown(*n, false);
  }
  unloadUnused();
  return STATUS_SUCCESS;
}

bool PnpManager::packageInstalled(std::string_view name) const {
  std::lock_guard lock(mutex_);
  return std::any_of(packages_.begin(), packages_.end(), [&](const InfPackage& p) { return EqualNoCase(p.name, name); });
}

// Finds a package for the node, loads its driver unless it is already loaded, then adds and starts
// the device. Must run inside a sequence, with mutex_ released.
NTSTATUS PnpManager::bind(Node& node) {
  const InfPackage* match = nullptr;
  PDRIVER_INITIALIZE entry = nullptr;
  std::shared_ptr<wdf::host::DriverHost> driver;
  {
    std::lock_guard lock(mutex_);
    for (const InfPackage& p : packages_) {
      for (const std::string& id : p.hardwareIds)
        for (const std::string& nodeId : node.hardwareIds)
          if (EqualNoCase(id, nodeId)) match = &p;
      // The first package in install order with a matching id wins, whatever the position of that
      // id in the node's own list.
      if (match) break;
    }
    if (!match) return STATUS_SUCCESS;  // no driver for it: the node waits for a package
    node.service = match->serviceName;
    // The entry exists because installPackage checked it before it stored the package.
    entry = linked_[match->binaryName];
    if (auto it = drivers_.find(match->serviceName); it != drivers_.end()) driver = it->second;
  }
  if (!driver) {
    NTSTATUS status = wdf::host::DriverHost::load(node.service, entry, driver);
    std::lock_guard lock(mutex_);
    if (!NT_SUCCESS(status)) {
      // Unbinds the node again, so that the next package install can retry it.
      node.service.clear();
      return status;
    }
    // Recorded before addDevice, so that if the device fails, the caller's unloadUnused finds the
    // driver and can unload it.
    drivers_[node.service] = driver;
  }
  std::shared_ptr<wdf::host::DeviceHost> device;
  NTSTATUS status = driver->addDevice({node.instanceId, node.lower}, device);
  if (!NT_SUCCESS(status)) return status;  // the node keeps its driver binding but has no device
  {
    // From here on applications can find the device through its interfaces, even before start()
    // has returned.
    std::lock_guard lock(mutex_);
    node.device = device;
  }
  status = device->start();
  if (!NT_SUCCESS(status)) device->remove(false);  // a device that fails to start is removed again
  std::lock_guard lock(mutex_);
  if (!NT_SUCCESS(status)) {
    node.device.reset();
    return status;
  }
  node.started = true;
  return STATUS_SUCCESS;
}

// Removes the device, if there is one, and returns the node to its unbound state. The node stays
// in the list; taking it out is the caller's task.
void PnpManager::tearDown(Node& node, bool surprise) {
  if (node.device) node.device->remove(surprise);
  std::lock_guard lock(mutex_);
  node.device.reset();
  node.started = false;
  node.asleep = false;
  node.service.clear();
}

// Needs the sequence lock. A driver that bind has just loaded has no device until addDevice, and
// without the lock it could be unloaded in that gap. Drivers leave the map under mutex_ but unload
// after it is released, so driverLoaded may say false while unload still runs.
void PnpManager::unloadUnused() {
  std::vector<std::shared_ptr<wdf::host::DriverHost>> unused;
  {
    std::lock_guard lock(mutex_);
    for (auto it = drivers_.begin(); it != drivers_.end();) {
      if (it->second->deviceCount() == 0) {
        unused.push_back(it->second);
        it = drivers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& d : unused) d->unload();
}

void PnpManager::deviceMayBeGone() {
  unloadWanted_ = true;
  unloadIfWanted();
}

// Whoever sets the wish and finds a sequence running leaves it to that sequence, which looks
// once it has let go of the lock; so the wish is never missed and nobody waits for it.
void PnpManager::unloadIfWanted() {
  // Looks again after each turn has released the lock, because a wish set during the turn by
  // another thread was left to this one.
  while (unloadWanted_.load()) {
    std::unique_lock lock(sequence_, std::try_to_lock);
    // The mutex is recursive, so try_lock also succeeds on a thread already inside a sequence. The
    // depth catches that case and leaves the wish to the outermost sequence.
    if (!lock || sequenceDepth_ > 0) return;
    // Cleared before the unload, so a device that goes during it sets the wish anew and gets
    // another turn.
    if (!unloadWanted_.exchange(false)) return;
    // Makes this turn count as a sequence, so a call to deviceMayBeGone from within unload() on
    // this thread returns at once instead of nesting.
    ++sequenceDepth_;
    unloadUnused();
    --sequenceDepth_;
  }
}

NTSTATUS PnpManager::addNode(std::string instanceId, std::vector<std::string> hardwareIds,
                             std::shared_ptr<nt::LowerDevice> lower) {
  Sequence sequence(*this);
  auto node = std::make_shared<Node>();
  node->instanceId = std::move(instanceId);
  node->hardwareIds = std::move(hardwareIds);
  node->lower = std::move(lower);
  {
    std::lock_guard lock(mutex_);
    for (auto& n : nodes_)
      if (EqualNoCase(n->instanceId, node->instanceId)) return STATUS_OBJECT_NAME_COLLISION;
    nodes_.push_back(node);
  }
  // The node stays listed even when bind fails and its status is returned. A node that no package
  // matches counts as success and waits.
  NTSTATUS status = bind(*node);
  unloadUnused();
  return status;
}

// The device is asked first, and a refusal leaves node and device as they were.
NTSTATUS PnpManager::removeNode(std::string_view instanceId) {
  Sequence sequence(*this);
  std::shared_ptr<Node> node;
  {
    std::lock_guard lock(mutex_);
    for (auto& n : nodes_)
      if (EqualNoCase(n->instanceId, instanceId)) node = n;
  }
  if (!node) return STATUS_NO_SUCH_DEVICE;
  if (node->device) {
    NTSTATUS veto = node->device->queryRemove();
    if (!NT_SUCCESS(veto)) return veto;
  }
  tearDown(*node, false);
  {
    std::lock_guard lock(mutex_);
    std::erase(nodes_, node);
  }
  unloadUnused();
  return STATUS_SUCCESS;
}

void PnpManager::surpriseRemoveNode(std::string_view instanceId) {
  Sequence sequence(*this);
  std::shared_ptr<Node> node;
  {
    std::lock_guard lock(mutex_);
    for (auto& n : nodes_)
      if (EqualNoCase(n->instanceId, instanceId)) node = n;
    // The hardware is already gone, so nothing is asked and the node leaves the list before its
    // device is torn down. Lookups by path stop finding it at once.
    if (node) std::erase(nodes_, node);
  }
  if (!node) return;
  tearDown(*node, true);
  unloadUnused();
}

std::vector<NodeState> PnpManager::nodes() const {
  std::lock_guard lock(mutex_);
  std::vector<NodeState> states;
  for (auto& n : nodes_) states.push_back({n->instanceId, n->hardwareIds, n->service, n->started, n->asleep});
  return states;
}

// Goes from the newest node to the oldest, and wake() goes the other way: nodes A, B, C sleep as
// C, B, A and wake as A, B, C. The asleep mark makes a second sleep() pass over them.
void PnpManager::sleep() {
  Sequence sequence(*this);
  std::vector<std::shared_ptr<Node>> started;
  {
    std::lock_guard lock(mutex_);
    for (auto it = nodes_.rbegin(); it != nodes_.rend(); ++it)
      if ((*it)->device && (*it)->started && !(*it)->asleep) started.push_back(*it);
  }
  for (auto& n : started) {
    n->device->sleep();
    std::lock_guard lock(mutex_);
    n->asleep = true;
  }
}

void PnpManager::wake() {
  Sequence sequence(*this);
  std::vector<std::shared_ptr<Node>> asleep;
  {
    std::lock_guard lock(mutex_);
    for (auto& n : nodes_)
      if (n->device && n->asleep) asleep.push_back(n);
  }
  for (auto& n : asleep) {
    n->device->wake();
    std::lock_guard lock(mutex_);
    n->asleep = false;
  }
}

bool PnpManager::driverLoaded(std::string_view service) const {
  std::lock_guard lock(mutex_);
  for (auto& [name, driver] : drivers_)
    if (EqualNoCase(name, service)) return true;
  return false;
}

std::vector<std::string> PnpManager::interfacePaths(const GUID& interfaceClass) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> paths;
  for (auto& n : nodes_) {
    if (!n->device || n->device->gone()) continue;
    for (auto& [guid, path] : n->device->interfaces())
      if (guid == interfaceClass) paths.push_back(path);
  }
  return paths;
}

// An exact path wins at once. Otherwise path may be the beginning of an interface path, provided
// just one fits: with "x#1\a" and "x#2\a" present, "x#1" finds the first device and "x#" finds
// none. Matches are counted per interface, so two on one device are ambiguous too.
std::shared_ptr<wdf::host::DeviceHost> PnpManager::resolve(std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::shared_ptr<wdf::host::DeviceHost> prefixMatch;
  int prefixMatches = 0;
  for (auto& n : nodes_) {
    if (!n->device || n->device->gone()) continue;
    for (const std::string& p : n->device->interfacePaths()) {
      if (EqualNoCase(p, path)) return n->device;
      if (p.size() > path.size() && EqualNoCase(p.substr(0, path.size()), path)) {
        prefixMatch = n->device;
        ++prefixMatches;
      }
    }
  }
  return prefixMatches == 1 ? prefixMatch : nullptr;
}

std::unique_ptr<Application> PnpManager::application(std::string name) {
  return std::make_unique<Application>(*this, std::move(name));
}

// May run twice, as the destructor calls it again: the second run finds no nodes and no drivers
// left.
void PnpManager::shutdown() {
  Sequence sequence(*this);
  std::vector<std::shared_ptr<Node>> all;
  {
    std::lock_guard lock(mutex_);
    all.assign(nodes_.rbegin(), nodes_.rend());
    nodes_.clear();
  }
  for (auto& n : all) {
    // The answer is ignored, because at shutdown a refusal cannot keep the device.
    if (n->device) n->device->queryRemove();
    tearDown(*n, false);
  }
  kernel_.drain();  // closes deferred to workers (requests completed from DPCs) end first
  unloadUnused();
  // A driver still holding a device here has a device that never went (a handle never closed,
  // or a framework fault); unload it anyway so the next machine starts clean.
  std::map<std::string, std::shared_ptr<wdf::host::DriverHost>> left;
  {
    std::lock_guard lock(mutex_);
    left.swap(drivers_);
  }
  for (auto& [name, driver] : left) {
    kernel_.verifier.report("driver still has devices at shutdown", name, std::to_string(driver->deviceCount()) + " devices");
    driver->unload();
  }
}

}  // namespace io
