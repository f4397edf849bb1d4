// Handles, object references, the registry hive, named devices and the end-of-driver checks.
#include <algorithm>
#include <cctype>
#include <cstdio>

#include "kernel_impl.h"

namespace nt {

namespace {
// Length counts bytes, not characters, and no terminator is needed: a Length of 6 gives three
// characters. A null string or buffer gives an empty result. Anything outside ASCII becomes '?',
// so names that differ only in such characters turn into the same text.
std::string Narrow(PCUNICODE_STRING s) {
  std::string out;
  if (!s || !s->Buffer) return out;
  for (USHORT i = 0; i < s->Length / sizeof(WCHAR); ++i) out.push_back(s->Buffer[i] < 0x80 ? (char)s->Buffer[i] : '?');
  return out;
}

// Only reports; the calling routine carries on whatever the IRQL is.
void RequirePassive(const char* what) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL)
    Kernel::current().verifier.report("Zw routine called above PASSIVE_LEVEL", what,
                                      "IRQL " + std::to_string(KeGetCurrentIrql()));
}
}  // namespace

// The map is keyed by the plain value and only the handle given out carries the top bit, so each
// lookup has to mask it off: the first handle is stored as 4 and returned as 0x8000000000000004.
// Values go up by 4 and are not reused, so a closed handle does not come to name a later object.
HANDLE Kernel::Impl::insertHandle(HandleEntry entry) {
  std::lock_guard lock(objectLock);
  uintptr_t value = nextHandle;
  nextHandle += 4;
  handles.emplace(value, std::move(entry));
  // Kernel handles have the top bit set, as on the real system.
  return reinterpret_cast<HANDLE>(value | (uintptr_t(1) << 63));
}

// Hands out a copy made under the lock, so the caller can use it after another thread closes the
// handle. The copy of a file entry shares ownership of its device; the thread pointer is a plain
// one and adds no reference.
std::optional<Kernel::Impl::HandleEntry> Kernel::Impl::lookupHandle(HANDLE handle) {
  std::lock_guard lock(objectLock);
  auto it = handles.find(reinterpret_cast<uintptr_t>(handle) & ~(uintptr_t(1) << 63));
  if (it == handles.end()) return std::nullopt;
  return it->second;
}

// ---------------------------------------------------------------------------------------------
// Registry
Registry::Key* Registry::findKey(std::string_view path) {
  // Takes no lock itself: the callers hold mutex_ and use the returned pointer, which points into
  // keys_, only while they do.
  for (Key& k : keys_)
    if (EqualNoCase(k.path, path)) return &k;
  return nullptr;
}

// The cast is sound because the other overload changes nothing, and the result is const again.
const Registry::Key* Registry::findKey(std::string_view path) const {
  return const_cast<Registry*>(this)->findKey(path);
}

// A key that exists, in whatever letter case, keeps its values.
void Registry::createKey(std::string_view keyPath) {
  std::lock_guard lock(mutex_);
  if (!findKey(keyPath)) keys_.push_back({std::string(keyPath), {}});
}

// Creates the key when it is missing. A value whose name matches without regard to case gets the
// new type and data in place and keeps the spelling it was first stored with.
void Registry::setValue(std::string_view keyPath, std::string_view valueName, ULONG type, std::vector<UCHAR> data) {
  std::lock_guard lock(mutex_);
  Key* key = findKey(keyPath);
  if (!key) {
    keys_.push_back({std::string(keyPath), {}});
    key = &keys_.back();
  }
  for (Value& v : key->values) {
    if (EqualNoCase(v.name, valueName)) {
      v.type = type;
      v.data = std::move(data);
      return;
    }
  }
  key->values.push_back({std::string(valueName), type, std::move(data)});
}

// Stores the four bytes in the machine's own order, so on a little-endian machine 1 becomes 01 00
// 00 00. The lock is left to setValue, which takes it.
void Registry::setDword(std::string_view keyPath, std::string_view valueName, ULONG value) {
  std::vector<UCHAR> data(4);
  std::memcpy(data.data(), &value, 4);
  setValue(keyPath, valueName, REG_DWORD, std::move(data));
}

void Registry::removeValue(std::string_view keyPath, std::string_view valueName) {
  std::lock_guard lock(mutex_);
  if (Key* key = findKey(keyPath))
    std::erase_if(key->values, [&](const Value& v) { return EqualNoCase(v.name, valueName); });
}

bool Registry::keyExists(std::string_view keyPath) const {
  std::lock_guard lock(mutex_);
  return findKey(keyPath) != nullptr;
}

// Returns a copy, so the result stays valid when another thread changes or removes the value once
// the lock is released.
std::optional<Registry::Value> Registry::value(std::string_view keyPath, std::string_view valueName) const {
  std::lock_guard lock(mutex_);
  const Key* key = findKey(keyPath);
  if (!key) return std::nullopt;
  for (const Value& v : key->values)
    if (EqualNoCase(v.name, valueName)) return v;
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Named devices
void Namespace::add(std::string name, std::shared_ptr<NamedDevice> device) {
  std::lock_guard lock(mutex_);
  // Replaces a device of the same name. This must come before the emplace_back, which moves `name`
  // away. Handles already open on the old device keep it alive through their own shared_ptr.
  std::erase_if(devices_, [&](const auto& d) { return EqualNoCase(d.first, name); });
  devices_.emplace_back(std::move(name), std::move(device));
}

void Namespace::remove(std::string_view name) {
  std::lock_guard lock(mutex_);
  std::erase_if(devices_, [&](const auto& d) { return EqualNoCase(d.first, name); });
}

std::shared_ptr<NamedDevice> Namespace::find(std::string_view name) const {
  std::lock_guard lock(mutex_);
  for (const auto& [n, d] : devices_)
    if (EqualNoCase(n, name)) return d;
  return nullptr;
}

NTSTATUS RecordingDevice::open() { return openStatus.load(); }

// Notes the code and answers with the preset status; the buffers are neither read nor written,
// hence zero bytes of information. The lock covers only the list of codes.
NTSTATUS RecordingDevice::deviceControl(ULONG code, const void*, ULONG, void*, ULONG, ULONG_PTR& information) {
  {
    std::lock_guard lock(mutex_);
    codes_.push_back(code);
  }
  information = 0;
  return controlStatus.load();
}

std::vector<ULONG> RecordingDevice::codes() const {
  std::lock_guard lock(mutex_);
  return codes_;
}

// ---------------------------------------------------------------------------------------------
void Kernel::interfaceReferenced(std::string_view interfaceName) {
  std::lock_guard lock(impl_->interfaceLock);
  // The map's transparent comparator lets a string_view be looked up without building a string;
  // one is built only when the name is first seen.
  auto it = impl_->interfaceReferences.find(interfaceName);
  if (it == impl_->interfaceReferences.end()) it = impl_->interfaceReferences.emplace(interfaceName, 0).first;
  ++it->second;
}

void Kernel::interfaceDereferenced(std::string_view interfaceName) {
  {
    std::lock_guard lock(impl_->interfaceLock);
    auto it = impl_->interfaceReferences.find(interfaceName);
    // The count stops at zero: a release too many, or one for a name never referenced, changes
    // nothing and falls through to the report, which is made after the lock is released.
    if (it != impl_->interfaceReferences.end() && it->second > 0) {
      --it->second;
      return;
    }
  }
  verifier.report("interface dereferenced more often than referenced", std::string(interfaceName),
                  "InterfaceDereference");
}

// An unknown name counts as zero and is not added to the map.
int Kernel::interfaceReferences(std::string_view interfaceName) const {
  std::lock_guard lock(impl_->interfaceLock);
  auto it = impl_->interfaceReferences.find(interfaceName);
  return it == impl_->interfaceReferences.end() ? 0 : it->second;
}

// Only reports what is left over; nothing is freed, cancelled or closed here. Several of these
// reports are made with a kernel lock held, so verifier.report must not take interfaceLock,
// dispatcherLock, dpcLock or objectLock.
void Kernel::checkDriverUnloaded(std::string_view driverName) {
  std::string who = "at unload of " + std::string(driverName);
  {
    std::lock_guard lock(impl_->interfaceLock);
    for (auto& [name, count] : impl_->interfaceReferences)
      if (count > 0)
        verifier.report("interface reference held at driver unload", name + ", " + std::to_string(count) + " held", who);
  }
  for (const PoolBlock& b : poolBlocks()) {
    verifier.report("pool leaked at driver unload",
                    "tag " + TagText(b.tag) + ", " + std::to_string(b.size) + " bytes", b.site());
  }
  {
    std::lock_guard lock(impl_->dispatcherLock);
    // The list is circular and ends at its own head, which is not part of a timer, so the walk
    // stops there before CONTAINING_RECORD could be applied to it.
    for (PLIST_ENTRY e = impl_->timerList.Flink; e != &impl_->timerList; e = e->Flink) {
      char text[48];
      std::snprintf(text, sizeof text, "timer %p", (void*)CONTAINING_RECORD(e, KTIMER, TimerListEntry));
      verifier.report("timer still queued at driver unload", text, who);
    }
  }
  {
    std::lock_guard lock(impl_->dpcLock);
    for (auto& p : impl_->processors) {
      p->queue.forEach([&](const Impl::Item& item) {
        // Items without a KDPC carry only a work function and are passed over.
        if (!item.dpc) return;
        char text[48];
        std::snprintf(text, sizeof text, "DPC %p", (void*)item.dpc);
        verifier.report("DPC still queued at driver unload", text, who);
      });
    }
  }
  std::lock_guard lock(impl_->objectLock);
  for (auto& t : impl_->threads) {
    char text[48];
    std::snprintf(text, sizeof text, "thread %p", (void*)t.get());
    // A thread gets at most one report: its references are looked at only once it has stopped.
    if (t->running.load()) verifier.report("system thread still running at driver unload", text, who);
    else if (t->references.load() > 0) verifier.report("thread object reference leaked", text, who);
  }
  // The number printed is the map key, without the top bit the driver saw in its handle.
  for (auto& [value, entry] : impl_->handles) {
    const char* kind = entry.kind == Impl::HandleEntry::Kind::Thread ? "thread"
                       : entry.kind == Impl::HandleEntry::Kind::Key  ? "registry key"
                                                                     : "file";
    verifier.report("kernel handle left open at driver unload", std::string(kind) + " handle " + std::to_string(value), who);
  }
}

}  // namespace nt

using namespace nt;

// Finds and erases under one hold of objectLock instead of calling lookupHandle, so that of two
// threads closing the same handle just one succeeds and the other gets STATUS_INVALID_HANDLE.
NTSTATUS ZwClose(HANDLE Handle) {
  Kernel& kernel = Kernel::current();
  auto& impl = kernel.impl();
  std::unique_lock lock(impl.objectLock);
  auto it = impl.handles.find(reinterpret_cast<uintptr_t>(Handle) & ~(uintptr_t(1) << 63));
  if (it == impl.handles.end()) {
    lock.unlock();
    char text[40];
    std::snprintf(text, sizeof text, "handle %p", Handle);
    kernel.verifier.report("close of an invalid handle", text, "ZwClose");
    return STATUS_INVALID_HANDLE;
  }
  // Read before the erase, which destroys the entry. Closing a thread handle also gives up one
  // reference on the thread, below, after the lock is released.
  _KTHREAD* thread = it->second.kind == Kernel::Impl::HandleEntry::Kind::Thread ? it->second.thread : nullptr;
  impl.handles.erase(it);
  lock.unlock();
  if (thread) ObfDereferenceObject(thread);
  return STATUS_SUCCESS;
}

NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK, POBJECT_TYPE, KPROCESSOR_MODE, PVOID* Object,
                                   POBJECT_HANDLE_INFORMATION) {
  Kernel& kernel = Kernel::current();
  if (auto status = kernel.faults.hit("ObReferenceObjectByHandle")) return *status;
  auto entry = kernel.impl().lookupHandle(Handle);
  if (!entry) return STATUS_INVALID_HANDLE;
  if (entry->kind != Kernel::Impl::HandleEntry::Kind::Thread) return STATUS_OBJECT_TYPE_MISMATCH;
  // This reference belongs to the caller, who gives it back with ObfDereferenceObject; closing the
  // handle does not do so.
  ObfReferenceObject(entry->thread);
  *Object = entry->thread;
  return STATUS_SUCCESS;
}

// Objects are told apart by their type field, as the object manager's header would.
LONG_PTR ObfReferenceObject(PVOID Object) {
  // Reads the start of either kind of object as a device object's Type. So Header must stay the
  // first member of _KTHREAD and must not read as IO_TYPE_DEVICE; whatever is not a device is
  // taken for a thread.
  if (static_cast<PDEVICE_OBJECT>(Object)->Type == IO_TYPE_DEVICE)
    return InterlockedIncrement(&static_cast<PDEVICE_OBJECT>(Object)->ReferenceCount);
  return ++static_cast<_KTHREAD*>(Object)->references;
}

// Reaching zero frees nothing: thread objects are owned by the kernel's `threads` list. Only a
// count below zero is reported, so a release at 0 returns -1 and is reported.
LONG_PTR ObfDereferenceObject(PVOID Object) {
  if (static_cast<PDEVICE_OBJECT>(Object)->Type == IO_TYPE_DEVICE) {
    LONG left = InterlockedDecrement(&static_cast<PDEVICE_OBJECT>(Object)->ReferenceCount);
    if (left < 0)
      Kernel::current().verifier.report("object dereferenced more often than referenced", "device object",
                                        "ObfDereferenceObject");
    return left;
  }
  auto* thread = static_cast<_KTHREAD*>(Object);
  LONG left = --thread->references;
  if (left < 0) {
    char text[40];
    std::snprintf(text, sizeof text, "thread %p", Object);
    Kernel::current().verifier.report("object dereferenced more often than referenced", text, "ObfDereferenceObject");
  }
  return left;
}

NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK, POBJECT_ATTRIBUTES ObjectAttributes) {
  RequirePassive("ZwOpenKey");
  Kernel& kernel = Kernel::current();
  if (auto status = kernel.faults.hit("ZwOpenKey")) return *status;
  if (!KeyHandle || !ObjectAttributes || !ObjectAttributes->ObjectName) return STATUS_INVALID_PARAMETER;
  std::string path = Narrow(ObjectAttributes->ObjectName);
  // The handle stores the path, not a pointer to the key, so each query finds the key afresh and
  // sees values set after the open.
  if (!kernel.registry.keyExists(path)) return STATUS_OBJECT_NAME_NOT_FOUND;
  *KeyHandle = kernel.impl().insertHandle({Kernel::Impl::HandleEntry::Kind::Key, nullptr, path});
  return STATUS_SUCCESS;
}

NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, KEY_VALUE_INFORMATION_CLASS InformationClass,
                         PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) {
  RequirePassive("ZwQueryValueKey");
  Kernel& kernel = Kernel::current();
  if (auto status = kernel.faults.hit("ZwQueryValueKey")) return *status;
  auto entry = kernel.impl().lookupHandle(KeyHandle);
  if (!entry || entry->kind != Kernel::Impl::HandleEntry::Kind::Key) return STATUS_INVALID_HANDLE;
  if (!ResultLength) return STATUS_INVALID_PARAMETER;
  auto value = kernel.registry.value(entry->keyPath, Narrow(ValueName));
  if (!value) return STATUS_OBJECT_NAME_NOT_FOUND;

  const ULONG dataLength = (ULONG)value->data.size();
  auto* out = static_cast<UCHAR*>(KeyValueInformation);
  if (InformationClass == KeyValueFullInformation) {
    // Example: the name "Start" with a 4-byte value. The fixed part is 20 bytes and the name 10,
    // so the data starts at (20 + 10 + 3) & ~3 = 32 and *ResultLength is 36.
    const ULONG fixed = FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name);
    const ULONG nameLength = (ULONG)(value->name.size() * sizeof(WCHAR));
    // The data follows the name, aligned to 4 bytes, as the real hive lays it out.
    const ULONG dataOffset = (fixed + nameLength + 3) & ~3u;
    *ResultLength = dataOffset + dataLength;
    // *ResultLength is already set, so a caller can ask with Length 0, allocate and ask again. In
    // the example above a Length of 16 writes nothing, 24 gets the header and
    // STATUS_BUFFER_OVERFLOW, and 36 gets it all.
    if (Length < fixed) return STATUS_BUFFER_TOO_SMALL;
    KEY_VALUE_FULL_INFORMATION head{0, value->type, dataOffset, dataLength, nameLength, {0}};
    // Copies `fixed` bytes, not sizeof head, which also counts the Name placeholder and its
    // padding and could run past a buffer of just `fixed` bytes.
    std::memcpy(out, &head, fixed);
    if (Length < *ResultLength) return STATUS_BUFFER_OVERFLOW;
    for (size_t i = 0; i < value->name.size(); ++i) {
      // Without the unsigned cast a character of 0x80 or more would be sign-extended where char is
      // signed: 0xE9 would become 0xFFE9.
      WCHAR c = (unsigned char)value->name[i];
      std::memcpy(out + fixed + i * sizeof(WCHAR), &c, sizeof c);
    }
    std::memcpy(out + dataOffset, value->data.data(), dataLength);
    return STATUS_SUCCESS;
  }
  if (InformationClass == KeyValuePartialInformation) {
    // The same steps without the name: a 12-byte header, then the data, so a 4-byte value needs
    // 16.
    const ULONG fixed = FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data);
    *ResultLength = fixed + dataLength;
    if (Length < fixed) return STATUS_BUFFER_TOO_SMALL;
    KEY_VALUE_PARTIAL_INFORMATION head{0, value->type, dataLength, {0}};
    std::memcpy(out, &head, fixed);
    if (Length < *ResultLength) return STATUS_BUFFER_OVERFLOW;
    std::memcpy(out + fixed, value->data.data(), dataLength);
    return STATUS_SUCCESS;
  }
  return STATUS_INVALID_INFO_CLASS;
}

NTSTATUS ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK, POBJECT_ATTRIBUTES ObjectAttributes,
                      PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER, ULONG, ULONG, ULONG, ULONG, PVOID, ULONG) {
  RequirePassive("ZwCreateFile");
  Kernel& kernel = Kernel::current();
  if (auto status = kernel.faults.hit("ZwCreateFile")) return *status;
  if (!FileHandle || !ObjectAttributes || !ObjectAttributes->ObjectName || !IoStatusBlock)
    return STATUS_INVALID_PARAMETER;
  auto device = kernel.names.find(Narrow(ObjectAttributes->ObjectName));
  NTSTATUS status = device ? device->open() : STATUS_OBJECT_NAME_NOT_FOUND;
  // Filled in for a failed open too, but not when one of the checks above returned early.
  IoStatusBlock->Status = status;
  IoStatusBlock->Information = 0;
  // NT_SUCCESS also accepts informational codes. The caller then gets STATUS_SUCCESS and a handle,
  // and the device's own code is found only in the status block.
  if (!NT_SUCCESS(status)) return status;
  *FileHandle = kernel.impl().insertHandle({Kernel::Impl::HandleEntry::Kind::File, nullptr, {}, device});
  return STATUS_SUCCESS;
}

// Runs the request to its end on the calling thread; the event and APC arguments are ignored. The
// device is called without objectLock, and the copied entry keeps it alive if the handle is closed
// meanwhile.
NTSTATUS ZwDeviceIoControlFile(HANDLE FileHandle, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK IoStatusBlock,
                               ULONG IoControlCode, PVOID InputBuffer, ULONG InputBufferLength, PVOID OutputBuffer,
                               ULONG OutputBufferLength) {
  RequirePassive("ZwDeviceIoControlFile");
  Kernel& kernel = Kernel::current();
  if (auto status = kernel.faults.hit("ZwDeviceIoControlFile")) return *status;
  auto entry = kernel.impl().lookupHandle(FileHandle);
  if (!entry || entry->kind != Kernel::Impl::HandleEntry::Kind::File) return STATUS_INVALID_HANDLE;
  if (!IoStatusBlock) return STATUS_INVALID_PARAMETER;
  // A null buffer is fine as long as its length is zero.
  if ((InputBufferLength && !InputBuffer) || (OutputBufferLength && !OutputBuffer)) return STATUS_INVALID_PARAMETER;
  ULONG_PTR information = 0;
  NTSTATUS status = entry->file->deviceControl(IoControlCode, InputBuffer, InputBufferLength, OutputBuffer,
                                               OutputBufferLength, information);
  IoStatusBlock->Status = status;
  IoStatusBlock->Information = information;
  return status;
}
