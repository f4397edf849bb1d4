// The framework driver object: load, device add and unload.
#include "wdf_impl.h"

namespace wdf {

namespace {
// Takes one framework driver from load through device add to unload. DriverHost::load builds the
// Driver, publishes it in gDriver and runs the entry point, which must call WdfDriverCreate to
// register that same object and store its config. addDevice and unload then call the driver
// through that config. gDriver is set from just before the entry point until unload or a failed
// load clears it, so one framework driver is loaded at a time.
std::atomic<Driver*> gDriver{nullptr};

// Each byte becomes one UTF-16 unit with no decoding, which is right for ASCII names.
std::u16string Widen(std::string_view s) { return std::u16string(s.begin(), s.end()); }

struct Image {
  std::u16string driverName;
  std::u16string registryPath;
};
}  // namespace

Driver* CurrentDriver() { return gDriver.load(); }

NTSTATUS Driver::addDevice(const wdf::host::NodeInfo& node, std::shared_ptr<wdf::host::DeviceHost>& out) {
  auto init = std::make_unique<WDFDEVICE_INIT>();
  init->driver = this;
  init->node = node;
  PWDFDEVICE_INIT pointer = init.get();
  NTSTATUS status;
  {
    nt::IrqlScope passive(PASSIVE_LEVEL);
    status = config.EvtDriverDeviceAdd ? config.EvtDriverDeviceAdd((WDFDRIVER)handle(), pointer) : STATUS_WDF_NO_CALLBACK;
  }
  // The callback leaves its device in init, which is gone once this method returns, so the
  // reference is taken here.
  std::shared_ptr<Device> device = init->created;
  if (!NT_SUCCESS(status)) {
    // A device created before the failure is deleted by the framework.
    if (device) {
      // WdfRequestSend refuses targets of a device marked this way, so the mark comes before the
      // tree is deleted.
      device->deleted = true;
      if (device->beginDeletion()) device->deleteTree();
      deviceDeleted(device.get());
    }
    return status;
  }
  if (!device) return STATUS_NO_SUCH_DEVICE;  // add succeeded without a device: nothing to start
  out = device;
  return STATUS_SUCCESS;
}

size_t Driver::deviceCount() const {
  std::lock_guard lock(const_cast<std::mutex&>(mutex));
  return devices.size();
}

void Driver::deviceDeleted(Device* device) {
  std::lock_guard lock(mutex);
  // Matches by identity; a device that is not in the list is simply ignored.
  std::erase_if(devices, [&](const std::shared_ptr<Device>& d) { return d.get() == device; });
}

void Driver::unload() {
  // Keeps the driver alive to the end of this method, whatever references the deletion drops.
  auto self = std::static_pointer_cast<Driver>(shared_from_this());
  // The driver's own unload runs first, while its objects and handle still exist.
  if (config.EvtDriverUnload) config.EvtDriverUnload((WDFDRIVER)handle());
  if (beginDeletion()) deleteTree();
  auto& kernel = nt::Kernel::current();
  kernel.drain();
  // Cleared only after the drain, so whatever runs during it still gets the driver from
  // CurrentDriver.
  gDriver.store(nullptr);
  kernel.checkDriverUnloaded(serviceName);
  if (size_t live = wdf::host::LiveObjectCount(); live > 0)
    kernel.verifier.report("framework objects alive at driver unload", std::to_string(live) + " objects",
                           "at unload of " + serviceName);
  delete static_cast<Image*>(driverObject.DriverExtension);
  driverObject.DriverExtension = nullptr;
}

}  // namespace wdf

namespace wdf::host {

NTSTATUS DriverHost::load(const std::string& serviceName, PDRIVER_INITIALIZE entry, std::shared_ptr<DriverHost>& out) {
  auto& kernel = nt::Kernel::current();
  if (wdf::gDriver.load()) {
    kernel.verifier.report("a second framework driver was loaded", serviceName, "DriverHost::load");
    return STATUS_NOT_SUPPORTED;
  }
  auto driver = std::make_shared<wdf::Driver>();
  driver->serviceName = serviceName;
  // The strings live on the heap because DriverName points into them after load returns; unload or
  // the failure path below frees them.
  auto* image = new wdf::Image{wdf::Widen("\\Driver\\" + serviceName),
                               wdf::Widen("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + serviceName)};
  driver->driverObject.Type = 4;
  driver->driverObject.Size = sizeof(DRIVER_OBJECT);
  driver->driverObject.DriverExtension = image;
  // Lengths are in bytes without a terminator: "\Driver\abc" is 11 characters, so 22.
  driver->driverObject.DriverName = {(USHORT)(image->driverName.size() * 2), (USHORT)(image->driverName.size() * 2),
                                     image->driverName.data()};
  UNICODE_STRING registryPath{(USHORT)(image->registryPath.size() * 2), (USHORT)(image->registryPath.size() * 2),
                              image->registryPath.data()};
  wdf::gDriver.store(driver.get());  // WdfDriverCreate registers it
  NTSTATUS status = entry(&driver->driverObject, &registryPath);
  // An entry point that succeeds without a registered driver object counts as a failed load.
  if (NT_SUCCESS(status) && driver->id == 0) status = STATUS_WDF_INTERNAL_ERROR;
  if (!NT_SUCCESS(status)) {
    // A failed entry point: the framework deletes its driver object (cleanup runs, unload does not).
    if (driver->id != 0 && driver->beginDeletion()) driver->deleteTree();
    kernel.drain();
    wdf::gDriver.store(nullptr);
    kernel.checkDriverUnloaded(serviceName);
    delete image;
    return status;
  }
  out = driver;
  return STATUS_SUCCESS;
}

}  // namespace wdf::host

using namespace wdf;

NTSTATUS WdfDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING, PWDF_OBJECT_ATTRIBUTES DriverAttributes,
                         PWDF_DRIVER_CONFIG DriverConfig, WDFDRIVER* DriverHandle) {
  if (NTSTATUS status = CheckAttributes(DriverAttributes, "WdfDriverCreate"); !NT_SUCCESS(status)) return status;
  if (auto status = nt::Kernel::current().faults.hit("WdfDriverCreate")) return *status;
  Driver* driver = gDriver.load();
  // Refuses a call with no load under way, one with another DRIVER_OBJECT, and a second call, when
  // the id is already set.
  if (!driver || &driver->driverObject != DriverObject || driver->id != 0) {
    Report("WdfDriverCreate outside the driver's entry point", "DRIVER_OBJECT", "WdfDriverCreate");
    return STATUS_INVALID_PARAMETER;
  }
  if (!DriverConfig || DriverConfig->Size != sizeof(WDF_DRIVER_CONFIG)) return STATUS_INVALID_PARAMETER;
  driver->config = *DriverConfig;
  // The driver is the root of the object tree, so it has no parent.
  Register(driver->shared_from_this(), DriverAttributes, nullptr);
  if (DriverHandle) *DriverHandle = (WDFDRIVER)driver->handle();
  return STATUS_SUCCESS;
}

WDFDRIVER WdfGetDriver() {
  Driver* driver = CurrentDriver();
  return driver ? (WDFDRIVER)driver->handle() : NULL;
}
