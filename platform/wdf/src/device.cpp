// Device init, device objects, interfaces, file objects and the PnP/power sequences.
#include "wdf_impl.h"

namespace wdf {

namespace {
// Builds device objects from the settings a driver puts in its device init, then runs them until
// deletion. The power sequences call the driver's callbacks around starting and stopping the
// queues, and control requests are wrapped and presented to the device control queue. The flags
// started and removed and the count openFiles, kept under the device's mutex, decide which
// callbacks a removal runs and when the device goes. That mutex is not held while driver callbacks
// run, so they can call back into the device. Deletion waits for both the removal and the last
// file close.
template <class F>
auto AtPassive(F&& f) {
  // A wrong IRQL is only reported; the callback runs all the same and its result is passed on.
  if (KeGetCurrentIrql() != PASSIVE_LEVEL)
    Report("PnP callback invoked above PASSIVE_LEVEL", "device", "framework");
  return f();
}
}  // namespace

// Takes no lock, as WdfDeviceRetrieveDeviceInterfaceString calls it with the device's mutex held.
// Backslashes in the instance id become '#', so that A\B\7 turns into A#B#7, followed by '#', the
// GUID and, after a backslash, the reference if there is one. A reference character outside ASCII
// becomes '?'.
std::string Device::interfacePath(const GUID& guid, const std::u16string& reference) const {
  std::string path = "\\??\\";
  for (char c : instanceId) path.push_back(c == '\\' ? '#' : c);
  path += "#" + GuidText(guid);
  if (!reference.empty()) {
    path += "\\";
    for (char16_t c : reference) path.push_back(c < 0x80 ? (char)c : '?');
  }
  return path;
}

std::vector<std::string> Device::interfacePaths() const {
  std::vector<std::string> paths;
  for (const auto& [guid, reference] : interfaceList) paths.push_back(interfacePath(guid, reference));
  return paths;
}

std::vector<std::pair<GUID, std::string>> Device::interfaces() const {
  std::vector<std::pair<GUID, std::string>> list;
  for (const auto& [guid, reference] : interfaceList) list.emplace_back(guid, interfacePath(guid, reference));
  return list;
}

// A callback the driver did not set counts as success. If D0Entry fails there is nothing to undo,
// and the queues have not been started.
NTSTATUS Device::start() {
  NTSTATUS status = STATUS_SUCCESS;
  if (pnp.EvtDeviceD0Entry) status = AtPassive([&] { return pnp.EvtDeviceD0Entry((WDFDEVICE)handle(), WdfPowerDeviceD3Final); });
  if (!NT_SUCCESS(status)) return status;
  if (pnp.EvtDeviceSelfManagedIoInit) status = AtPassive([&] { return pnp.EvtDeviceSelfManagedIoInit((WDFDEVICE)handle()); });
  if (!NT_SUCCESS(status)) {
    // D0Entry has succeeded by now, so D0Exit balances it before the failure is returned.
    if (pnp.EvtDeviceD0Exit) AtPassive([&] { return pnp.EvtDeviceD0Exit((WDFDEVICE)handle(), WdfPowerDeviceD3Final); });
    return status;
  }
  // Queues start only after the driver's callbacks have succeeded, so that no request is presented
  // to a device that is not ready.
  for (const auto& q : queues) q->start();
  std::lock_guard lock(mutex);
  // Set last: remove reads it to decide whether SelfManagedIoSuspend and D0Exit are still due.
  started = true;
  return STATUS_SUCCESS;
}

// The result of suspend is not allowed to stop a power-down here: the transition goes on, as
// the device is leaving D0 whatever the driver says.
NTSTATUS Device::sleep() {
  // Queues stop before the callbacks, the reverse of start, so the driver suspends its own I/O
  // once no new requests are coming from them.
  for (const auto& q : queues) q->stop(false);
  if (pnp.EvtDeviceSelfManagedIoSuspend) AtPassive([&] { return pnp.EvtDeviceSelfManagedIoSuspend((WDFDEVICE)handle()); });
  if (pnp.EvtDeviceD0Exit) AtPassive([&] { return pnp.EvtDeviceD0Exit((WDFDEVICE)handle(), WdfPowerDeviceD3); });
  std::lock_guard lock(mutex);
  // A removal from sleep then skips SelfManagedIoSuspend and D0Exit, which have already run here.
  started = false;
  return STATUS_SUCCESS;
}

NTSTATUS Device::wake() {
  NTSTATUS status = STATUS_SUCCESS;
  if (pnp.EvtDeviceD0Entry) status = AtPassive([&] { return pnp.EvtDeviceD0Entry((WDFDEVICE)handle(), WdfPowerDeviceD3); });
  // The device stays down: its queues remain stopped and started remains false, so a later remove
  // does not call D0Exit for a D0 that was never entered.
  if (!NT_SUCCESS(status)) return status;
  if (pnp.EvtDeviceSelfManagedIoRestart)
    status = AtPassive([&] { return pnp.EvtDeviceSelfManagedIoRestart((WDFDEVICE)handle()); });
  for (const auto& q : queues) q->restart();
  std::lock_guard lock(mutex);
  started = true;
  return status;
}

NTSTATUS Device::queryRemove() {
  // A driver without the callback agrees to the removal. The answer changes no state here; the
  // caller acts on it.
  if (!pnp.EvtDeviceQueryRemove) return STATUS_SUCCESS;
  return AtPassive([&] { return pnp.EvtDeviceQueryRemove((WDFDEVICE)handle()); });
}

void Device::remove(bool surprise) {
  bool wasStarted;
  {
    std::lock_guard lock(mutex);
    if (removed) return;
    // Read once, up front, so that the choice of callbacks below rests on the state in which the
    // removal began.
    wasStarted = started;
  }
  if (surprise && pnp.EvtDeviceSurpriseRemoval)
    AtPassive([&] {
      pnp.EvtDeviceSurpriseRemoval((WDFDEVICE)handle());
      return 0;
    });
  // Unlike sleep, this passes true: the queues are purged, not just stopped, as the device will
  // not come back.
  for (const auto& q : queues) q->stop(true);
  if (wasStarted) {
    if (pnp.EvtDeviceSelfManagedIoSuspend) AtPassive([&] { return pnp.EvtDeviceSelfManagedIoSuspend((WDFDEVICE)handle()); });
    if (pnp.EvtDeviceD0Exit) AtPassive([&] { return pnp.EvtDeviceD0Exit((WDFDEVICE)handle(), WdfPowerDeviceD3Final); });
  }
  // Flush and cleanup run whether or not the device was started, so a removal from sleep or after
  // a failed start gets them too.
  if (pnp.EvtDeviceSelfManagedIoFlush)
    AtPassive([&] {
      pnp.EvtDeviceSelfManagedIoFlush((WDFDEVICE)handle());
      return 0;
    });
  if (pnp.EvtDeviceSelfManagedIoCleanup)
    AtPassive([&] {
      pnp.EvtDeviceSelfManagedIoCleanup((WDFDEVICE)handle());
      return 0;
    });
  {
    std::lock_guard lock(mutex);
    // Set only after the last callback. Until then deleteIfUnused does nothing, so a file closed
    // during the removal cannot delete the device under it.
    removed = true;
    started = false;
  }
  deleteIfUnused();
}

// The queue that has a stop callback: a driver's stop handshake happens there.
bool Device::waitForStopCalls(size_t count, std::chrono::milliseconds timeout) {
  // If several queues have a stop callback, the last in the list is used; if none has, the result
  // is false without waiting.
  Queue* stopping = nullptr;
  {
    std::lock_guard lock(mutex);
    for (const auto& q : queues)
      if (q->config.EvtIoStop) stopping = q.get();
  }
  // The wait runs without the device's mutex, which the power sequences and file calls need.
  return stopping && stopping->waitForStopCalls(count, timeout);
}

// The device object goes once it is removed and no handle is open, as the I/O manager keeps a
// device with open handles alive after a surprise removal.
void Device::deleteIfUnused() {
  {
    std::lock_guard lock(mutex);
    if (!removed || openFiles > 0 || deleted.load()) return;
    // Set under the mutex together with the test, so that of a removal and a last close running at
    // once, one alone goes on to delete. With two handles open, remove returns early here, the
    // first close leaves openFiles at 1, and the second deletes the device.
    deleted = true;
  }
  // Keeps this object alive to the end of the function, as the steps below may drop the other
  // references to it.
  auto self = std::static_pointer_cast<Device>(shared_from_this());
  if (beginDeletion()) deleteTree();
  if (driver) driver->deviceDeleted(this);
}

void Device::disposing() {
  // These references go at disposal, not with the destructor; from then on WdfDeviceGetIoTarget
  // returns NULL.
  target.reset();
  deviceControlQueue.reset();
}

void Device::finalRelease() {
  // The DEVICE_OBJECT is a member of this object, so a reference still counted here would outlive
  // the memory it refers to.
  if (deviceObject.ReferenceCount != 0)
    Report("device object still referenced when its device went away", describe(),
           std::to_string(deviceObject.ReferenceCount) + " references");
}

// A request in a queue needs no hold on it (the device keeps its queues, and the packet the device);
// one without a queue (a create) holds the device.
Request* Device::makeReceivedRequest(nt::Irp& irp, Queue* queue, HandleSlot** pin) {
  std::shared_ptr<Request> request = TakeReusedRequest();
  // Only borrowed: the packet has to stay until the request is completed.
  request->received = &irp;
  request->queue = queue;
  PWDF_OBJECT_ATTRIBUTES attributes = hasRequestAttributes ? &requestAttributes : nullptr;
  // A reused request's context, when of this device's type and size, is zeroed in place.
  WDF_OBJECT_ATTRIBUTES contextKept;
  if (!request->contexts.empty()) {
    const Object::Context& context = request->contexts.front();
    PCWDF_OBJECT_CONTEXT_TYPE_INFO type = attributes ? attributes->ContextTypeInfo : nullptr;
    // The context is kept only if it is the sole one and has the size a new one would get: the
    // largest of the override, the type's size and 1. An override of 0 with a 24-byte type needs
    // exactly 24.
    if (type && context.type == type && request->contexts.end() - request->contexts.begin() == 1 &&
        context.size == std::max<size_t>({attributes->ContextSizeOverride, type->ContextSize, 1})) {
      std::memset(context.memory, 0, context.size);
      contextKept = *attributes;
      // The type is cleared in a copy, so that no second context is asked for while the device's
      // own attributes stay whole for later requests. The copy is declared outside this block
      // because Register still reads it.
      contextKept.ContextTypeInfo = nullptr;
      attributes = &contextKept;
    } else {
      request->dropContexts();
    }
  }
  // A queue's request joins its queue's list when the queue takes it (Queue::present).
  return Register(std::move(request), attributes, queue ? static_cast<Object*>(queue) : static_cast<Object*>(this),
                  !queue, pin, queue != nullptr);
}

NTSTATUS Device::createFile(wdf::host::FileRef& ref) {
  {
    std::lock_guard lock(mutex);
    if (removed || deleted.load()) return STATUS_DELETE_PENDING;
    // Counted under the same lock as the test for removal, so a removal that comes next finds the
    // handle and leaves the device alive.
    ++openFiles;
  }
  auto file = std::make_shared<FileObject>();
  file->device = this;
  Register(file, hasFileAttributes ? &fileAttributes : nullptr, this);
  ref.handle = (WDFFILEOBJECT)file->handle();

  NTSTATUS status = STATUS_SUCCESS;
  if (fileConfig.EvtDeviceFileCreate) {
    auto irp = std::make_shared<nt::Irp>();
    irp->major = nt::IrpMajor::Create;
    irp->fileObject = ref.handle;
    struct Done {
      std::mutex m;
      std::condition_variable cv;
      bool done = false;
    };
    // Shared with the completion routine, which may still be unlocking the mutex on another thread
    // when this one has stopped waiting and returned.
    auto done = std::make_shared<Done>();
    irp->setCompletion([done](nt::Irp&) {
      std::lock_guard lock(done->m);
      done->done = true;
      done->cv.notify_all();
    });
    auto request = makeReceivedRequest(*irp, nullptr);  // the packet outlives the wait
    fileConfig.EvtDeviceFileCreate((WDFDEVICE)handle(), (WDFREQUEST)request->handle(), ref.handle);
    std::unique_lock lock(done->m);
    // There is no timeout: the open returns only when the driver has completed the create request,
    // be it inside the callback or later on another thread.
    done->cv.wait(lock, [&] { return done->done; });
    status = irp->ioStatus.Status;
  }
  if (!NT_SUCCESS(status)) {
    // A refused open is undone in full: the file object goes, the count drops, and the device is
    // deleted if it was removed while this handle was the last one.
    if (file->beginDeletion()) file->deleteTree();
    {
      std::lock_guard lock(mutex);
      --openFiles;
    }
    ref.handle = nullptr;
    deleteIfUnused();
  }
  return status;
}

// Comes before closeFile. The file object and its share of openFiles stay, so the driver can still
// use the handle in EvtFileCleanup and until the close.
void Device::cleanupFile(const wdf::host::FileRef& ref) {
  auto file = BorrowAs<FileObject>(ref.handle, Kind::FileObject, "file cleanup");
  if (!file) return;
  // Requests of this handle that still wait in a queue are cancelled by the framework.
  for (const auto& q : queues) q->cancelWaitingFor(ref.handle);
  if (fileConfig.EvtFileCleanup) fileConfig.EvtFileCleanup(ref.handle);
}

void Device::closeFile(const wdf::host::FileRef& ref) {
  auto file = BorrowAs<FileObject>(ref.handle, Kind::FileObject, "file close");
  if (!file) return;
  // The driver's callback comes first, while the handle is still valid.
  if (fileConfig.EvtFileClose) fileConfig.EvtFileClose(ref.handle);
  if (file->beginDeletion()) file->deleteTree();
  {
    std::lock_guard lock(mutex);
    // Dropped after the file object's deletion, as that object holds a plain pointer to the
    // device, which must outlive it.
    --openFiles;
  }
  deleteIfUnused();
}

// Each path either completes the packet or presents it to the queue, so the caller's completion
// routine is what tells the outcome.
void Device::deviceControl(nt::Irp& irp) {
  if (deleted.load() || state.load() != Object::State::Live) {
    irp.complete(STATUS_DELETE_PENDING, 0);
    return;
  }
  // The device, and so its queues, stay while a handle is open, and the request comes from one.
  Queue* queue = deviceControlQueue.get();
  if (!queue || !queue->config.EvtIoDeviceControl) {
    irp.complete(STATUS_INVALID_DEVICE_REQUEST, 0);
    return;
  }
  // Its handle is pinned from the start, for its presentation.
  HandleSlot* pin = nullptr;
  Request& request = *makeReceivedRequest(irp, queue, &pin);
  queue->present(request, pin);
}

}  // namespace wdf

using namespace wdf;

VOID WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT DeviceInit, PWDF_PNPPOWER_EVENT_CALLBACKS Callbacks) {
  // The structure is copied, so the driver's own may go out of scope after the call.
  if (DeviceInit && Callbacks) DeviceInit->pnp = *Callbacks;
}

VOID WdfDeviceInitSetFileObjectConfig(PWDFDEVICE_INIT DeviceInit, PWDF_FILEOBJECT_CONFIG FileObjectConfig,
                                      PWDF_OBJECT_ATTRIBUTES FileObjectAttributes) {
  if (!DeviceInit || !FileObjectConfig) return;
  DeviceInit->fileConfig = *FileObjectConfig;
  // Attributes that fail the check are left out, but the callbacks set above stay in force; with
  // no return value, the driver gets no status for it.
  if (FileObjectAttributes && NT_SUCCESS(CheckAttributes(FileObjectAttributes, "WdfDeviceInitSetFileObjectConfig"))) {
    DeviceInit->fileAttributes = *FileObjectAttributes;
    DeviceInit->hasFileAttributes = true;
  }
}

VOID WdfDeviceInitSetRequestAttributes(PWDFDEVICE_INIT DeviceInit, PWDF_OBJECT_ATTRIBUTES RequestAttributes) {
  if (!DeviceInit || !RequestAttributes) return;
  // Checked as the driver gave them, before the parent is cleared in the copy.
  if (!NT_SUCCESS(CheckAttributes(RequestAttributes, "WdfDeviceInitSetRequestAttributes"))) return;
  DeviceInit->requestAttributes = *RequestAttributes;
  DeviceInit->requestAttributes.ParentObject = NULL;  // received requests belong to their queue
  DeviceInit->hasRequestAttributes = true;
}

VOID WdfDeviceInitSetIoType(PWDFDEVICE_INIT DeviceInit, WDF_DEVICE_IO_TYPE IoType) {
  if (DeviceInit) DeviceInit->ioType = IoType;
}

VOID WdfDeviceInitSetPowerPageable(PWDFDEVICE_INIT DeviceInit) {
  if (DeviceInit) DeviceInit->powerPageable = true;
}

VOID WdfDeviceInitSetPowerNotPageable(PWDFDEVICE_INIT DeviceInit) {
  if (DeviceInit) DeviceInit->powerPageable = false;
}

NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* DeviceInit, PWDF_OBJECT_ATTRIBUTES DeviceAttributes, WDFDEVICE* DeviceHandle) {
  if (!DeviceInit || !*DeviceInit || !DeviceHandle) return STATUS_INVALID_PARAMETER;
  if (NTSTATUS status = CheckAttributes(DeviceAttributes, "WdfDeviceCreate"); !NT_SUCCESS(status)) return status;
  // Tested before anything is built, so an injected failure leaves the caller's init pointer as it
  // was.
  if (auto status = nt::Kernel::current().faults.hit("WdfDeviceCreate")) return *status;
  PWDFDEVICE_INIT init = *DeviceInit;
  // A successful call sets the caller's pointer to NULL, so a repeat through it already fails as
  // an invalid parameter; this catches a second copy of the pointer.
  if (init->created) {
    Report("WdfDeviceCreate called twice with one device init", "WDFDEVICE_INIT", "WdfDeviceCreate");
    return STATUS_INVALID_DEVICE_STATE;
  }
  auto device = std::make_shared<Device>();
  device->driver = init->driver;
  device->instanceId = init->node.instanceId;
  device->lower = init->node.lower;
  device->pnp = init->pnp;
  device->fileConfig = init->fileConfig;
  device->fileAttributes = init->fileAttributes;
  device->hasFileAttributes = init->hasFileAttributes;
  device->requestAttributes = init->requestAttributes;
  device->hasRequestAttributes = init->hasRequestAttributes;
  device->ioType = init->ioType;
  // The device is registered before its I/O target, because it is the target's parent.
  Register(device, DeviceAttributes, init->driver);

  auto target = std::make_shared<IoTarget>();
  target->device = device.get();
  target->lower = device->lower;
  Register(target, nullptr, device.get());
  device->target = target;

  {
    // The driver's own mutex guards its device list; the device's mutex is not involved.
    std::lock_guard lock(init->driver->mutex);
    init->driver->devices.push_back(device);
  }
  init->created = device;
  *DeviceHandle = (WDFDEVICE)device->handle();
  *DeviceInit = NULL;  // the framework owns the init from here
  return STATUS_SUCCESS;
}

NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE DeviceHandle, const GUID* InterfaceClassGUID,
                                        PCUNICODE_STRING ReferenceString) {
  auto device = BorrowAs<Device>(DeviceHandle, Kind::Device, "WdfDeviceCreateDeviceInterface");
  if (!device || !InterfaceClassGUID) return STATUS_INVALID_PARAMETER;
  if (auto status = nt::Kernel::current().faults.hit("WdfDeviceCreateDeviceInterface")) return *status;
  std::u16string reference;
  // Length is in bytes and the text need not end in a null: with 2-byte characters a Length of 10
  // gives 5. A missing string counts as an empty reference.
  if (ReferenceString && ReferenceString->Buffer)
    reference.assign(ReferenceString->Buffer, ReferenceString->Length / sizeof(WCHAR));
  std::lock_guard lock(device->mutex);
  // One GUID may be registered several times with different references; only the same pair is
  // refused. The test and the insertion share one lock, so two callers cannot both add it.
  for (const auto& [guid, ref] : device->interfaceList)
    if (guid == *InterfaceClassGUID && ref == reference) return STATUS_OBJECT_NAME_COLLISION;
  device->interfaceList.emplace_back(*InterfaceClassGUID, std::move(reference));
  return STATUS_SUCCESS;
}

NTSTATUS WdfDeviceRetrieveDeviceInterfaceString(WDFDEVICE DeviceHandle, const GUID* InterfaceClassGUID,
                                                PCUNICODE_STRING ReferenceString, WDFSTRING String) {
  auto device = BorrowAs<Device>(DeviceHandle, Kind::Device, "WdfDeviceRetrieveDeviceInterfaceString");
  auto string = BorrowAs<StringObject>(String, Kind::String, "WdfDeviceRetrieveDeviceInterfaceString");
  if (!device || !string || !InterfaceClassGUID) return STATUS_INVALID_PARAMETER;
  if (auto status = nt::Kernel::current().faults.hit("WdfDeviceRetrieveDeviceInterfaceString")) return *status;
  std::u16string reference;
  if (ReferenceString && ReferenceString->Buffer)
    reference.assign(ReferenceString->Buffer, ReferenceString->Length / sizeof(WCHAR));
  std::lock_guard lock(device->mutex);
  for (const auto& [guid, ref] : device->interfaceList) {
    // Both the GUID and the reference must match what was registered. The path is then built anew
    // and replaces the string's former text.
    if (guid == *InterfaceClassGUID && ref == reference) {
      std::string path = device->interfacePath(guid, ref);
      string->text.assign(path.begin(), path.end());
      return STATUS_SUCCESS;
    }
  }
  return STATUS_OBJECT_NAME_NOT_FOUND;
}

WDFIOTARGET WdfDeviceGetIoTarget(WDFDEVICE DeviceHandle) {
  auto device = BorrowAs<Device>(DeviceHandle, Kind::Device, "WdfDeviceGetIoTarget");
  return device && device->target ? (WDFIOTARGET)device->target->handle() : NULL;
}

WDFDRIVER WdfDeviceGetDriver(WDFDEVICE DeviceHandle) {
  auto device = BorrowAs<Device>(DeviceHandle, Kind::Device, "WdfDeviceGetDriver");
  return device && device->driver ? (WDFDRIVER)device->driver->handle() : NULL;
}

PDEVICE_OBJECT WdfDeviceWdmGetDeviceObject(WDFDEVICE DeviceHandle) {
  auto device = BorrowAs<Device>(DeviceHandle, Kind::Device, "WdfDeviceWdmGetDeviceObject");
  // Points into the Device itself, so it is good only as long as the device lives; finalRelease
  // reports references left on it.
  return device ? &device->deviceObject : NULL;
}

WDFDEVICE WdfFileObjectGetDevice(WDFFILEOBJECT FileObject_) {
  auto file = BorrowAs<FileObject>(FileObject_, Kind::FileObject, "WdfFileObjectGetDevice", true);
  return file && file->device ? (WDFDEVICE)file->device->handle() : NULL;
}

NTSTATUS WdfFdoQueryForInterface(WDFDEVICE Fdo, LPCGUID InterfaceType, PINTERFACE Interface, USHORT Size,
                                 USHORT Version, PVOID InterfaceSpecificData) {
  // A call at a raised IRQL is reported but still goes ahead.
  if (KeGetCurrentIrql() != PASSIVE_LEVEL)
    Report("WdfFdoQueryForInterface above PASSIVE_LEVEL", "WDFDEVICE", "WdfFdoQueryForInterface");
  auto device = BorrowAs<Device>(Fdo, Kind::Device, "WdfFdoQueryForInterface");
  if (!device || !InterfaceType || !Interface) return STATUS_INVALID_PARAMETER;
  if (auto status = nt::Kernel::current().faults.hit("WdfFdoQueryForInterface")) return *status;
  // Without a device below there is nobody to ask; otherwise the lower device decides about GUID,
  // size and version, and its status is returned unchanged.
  if (!device->lower) return STATUS_NOT_SUPPORTED;
  return device->lower->queryInterface(*InterfaceType, Size, Version, Interface, InterfaceSpecificData);
}
