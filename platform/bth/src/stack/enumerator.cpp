// The Bluetooth enumerator: the device nodes for the local service and for the services of paired
// remote devices, their device information, and the interfaces a profile driver queries on them.
#include <algorithm>
#include <cstring>

#include "sdp_library.h"
#include "stack_impl.h"

// ---------------------------------------------------------------------------------------------
// Profile driver interface

namespace {

// Gives profile drivers their BRB helpers and SDP interfaces, and keeps the Plug and Play nodes in
// step with the local service and the paired devices. A pairing change leads to enumerate, which
// compares the remote device's services with the recorded nodes, removes and adds the difference,
// and then tells the L2CAP servers if the pairing state changed. Each node carries a NodeDevice,
// which passes IRPs on to the stack and answers interface queries itself. The node list and the
// local-service flag are used under enumMutex, while the channels are read under the stack's other
// mutex.
void InitializeBrb(PBRB Brb, BRB_TYPE BrbType) {
  ULONG size = bth::BrbSize((USHORT)BrbType);
  // A type without a known size has only its header cleared, and its Length becomes 0.
  std::memset(Brb, 0, size ? size : sizeof(BRB_HEADER));
  Brb->BrbHeader.Length = size;
  Brb->BrbHeader.Version = BRB_HEADER_VERSION;
  Brb->BrbHeader.Type = (USHORT)BrbType;
}

// Allocates room for the whole BRB union whatever the type, so the block can later be
// reinitialised as a larger type. Length still states the size of the requested type. An unknown
// type gives NULL before anything is allocated.
PBRB BthAllocateBrb(BRB_TYPE BrbType, ULONG PoolTag) {
  if (nt::Kernel::current().faults.hit("BthAllocateBrb")) return NULL;
  if (!bth::BrbSize((USHORT)BrbType)) return NULL;
  auto* brb = static_cast<PBRB>(ExAllocatePoolWithTag(NonPagedPool, sizeof(BRB), PoolTag));
  if (!brb) return NULL;
  std::memset(brb, 0, sizeof(BRB));
  InitializeBrb(brb, BrbType);
  return brb;
}

VOID BthFreeBrb(PBRB Brb) {
  if (Brb) ExFreePoolWithTag(Brb, 0);
}

VOID BthInitializeBrb(PBRB Brb, BRB_TYPE BrbType) { InitializeBrb(Brb, BrbType); }
// Reuse clears the BRB just as a first initialisation does, so the caller must fill in its fields
// again each time.
VOID BthReuseBrb(PBRB Brb, BRB_TYPE BrbType) { InitializeBrb(Brb, BrbType); }

// The local radio is a 2.1 controller: SCO and eSCO, secure simple pairing.
BOOLEAN IsBluetoothVersionAvailable(UCHAR MajorVersion, UCHAR MinorVersion) {
  // 1.2, 2.0 and 2.1 give true; 2.2 and 3.0 give false.
  return MajorVersion < 2 || (MajorVersion == 2 && MinorVersion <= 1);
}

// Serves as both reference callbacks of the profile interface. Neither changes the lifetime of the
// node device that Context points to.
VOID NoReference(PVOID) {}

// Puts the 16-bit class into the first field of the Bluetooth base UUID: 0x1101 gives 00001101
// followed by the fixed remainder, without braces.
std::string ServiceGuidText(uint16_t serviceClass) {
  return bth::GuidText({serviceClass, 0x0000, 0x1000, {0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB}});
}

}  // namespace

namespace bth {

std::string GuidText(const GUID& g) {
  std::string braced = nt::GuidText(g);
  return braced.substr(1, braced.size() - 2);
}

std::string ServiceHardwareId(uint16_t serviceClass) { return "BTHENUM\\{" + ServiceGuidText(serviceClass) + "}"; }

// ---------------------------------------------------------------------------------------------
// Node devices

void NodeDevice::dispatch(std::shared_ptr<nt::Irp> irp) {
  if (auto stack = stack_.lock()) return stack->dispatch(irp, *this);
  nt::Kernel::current().queueAtDispatch([irp] { irp->complete(STATUS_NO_SUCH_DEVICE, 0); });
}

NTSTATUS NodeDevice::queryInterface(const GUID& type, USHORT size, USHORT version, INTERFACE* out, PVOID) {
  if (!out) return STATUS_INVALID_PARAMETER;
  if (type == GUID_BTHDDI_PROFILE_DRIVER_INTERFACE) {
    if (size < sizeof(BTH_PROFILE_DRIVER_INTERFACE)) return STATUS_INVALID_PARAMETER;
    // Only a version newer than the supported one is refused. An older request succeeds and gets
    // the current table, with the current version in its header.
    if (version > BTHDDI_PROFILE_DRIVER_INTERFACE_VERSION_FOR_QI) return STATUS_NOT_SUPPORTED;
    auto* i = reinterpret_cast<PBTH_PROFILE_DRIVER_INTERFACE>(out);
    *i = {};
    i->Interface.Size = sizeof(BTH_PROFILE_DRIVER_INTERFACE);
    i->Interface.Version = BTHDDI_PROFILE_DRIVER_INTERFACE_VERSION_FOR_QI;
    i->Interface.Context = this;
    i->Interface.InterfaceReference = NoReference;
    i->Interface.InterfaceDereference = NoReference;
    i->BthAllocateBrb = BthAllocateBrb;
    i->BthFreeBrb = BthFreeBrb;
    i->BthInitializeBrb = BthInitializeBrb;
    i->BthReuseBrb = BthReuseBrb;
    i->IsBluetoothVersionAvailable = IsBluetoothVersionAvailable;
    return STATUS_SUCCESS;
  }
  if (type == GUID_BTHDDI_SDP_NODE_INTERFACE) {
    if (size < sizeof(BTHDDI_SDP_NODE_INTERFACE)) return STATUS_INVALID_PARAMETER;
    if (version > BTHDDI_SDP_NODE_INTERFACE_VERSION_FOR_QI) return STATUS_NOT_SUPPORTED;
    SdpFillNodeInterface(reinterpret_cast<PBTHDDI_SDP_NODE_INTERFACE>(out));
    // The table is filled first, because the structure handed on here is the finished one.
    HandOutSdpInterface(*out, "GUID_BTHDDI_SDP_NODE_INTERFACE");
    return STATUS_SUCCESS;
  }
  if (type == GUID_BTHDDI_SDP_PARSE_INTERFACE) {
    if (size < sizeof(BTHDDI_SDP_PARSE_INTERFACE)) return STATUS_INVALID_PARAMETER;
    if (version > BTHDDI_SDP_PARSE_INTERFACE_VERSION_FOR_QI) return STATUS_NOT_SUPPORTED;
    SdpFillParseInterface(reinterpret_cast<PBTHDDI_SDP_PARSE_INTERFACE>(out));
    HandOutSdpInterface(*out, "GUID_BTHDDI_SDP_PARSE_INTERFACE");
    return STATUS_SUCCESS;
  }
  return STATUS_NOT_SUPPORTED;
}

Outcome Stack::Impl::deviceInfo(const std::shared_ptr<Op>& op, NodeDevice& node) {
  nt::Irp& irp = *op->irp;
  if (!irp.systemBuffer || irp.outputLength < sizeof(BTH_DEVICE_INFO)) return {STATUS_BUFFER_TOO_SMALL};
  BTH_DEVICE_INFO info{};
  if (node.address()) {
    auto remote = air->info(node.address());
    if (!remote) return {STATUS_NO_SUCH_DEVICE};
    // What an enumerator knows of a paired device: its address, class and name; the device is
    // personal (paired with a link key), and connected while any link to it is up.
    info.flags = BDIF_ADDRESS | BDIF_COD | BDIF_NAME | BDIF_PAIRED | BDIF_PERSONAL;
    info.address = node.address();
    info.classOfDevice = remote->classOfDevice;
    // The structure starts zeroed and at most BTH_MAX_NAME_SIZE - 1 bytes are copied, so a longer
    // name is cut and still ends in a null.
    std::strncpy(info.name, remote->name.c_str(), BTH_MAX_NAME_SIZE - 1);
    std::lock_guard lock(mutex);
    // Only open channels count; one still waiting for the driver's response does not make the
    // device connected.
    bool connected = std::any_of(channels.begin(), channels.end(), [&](auto& c) {
      return c.second->remote == node.address() && c.second->state == Link::State::Open;
    });
    if (connected) info.flags |= BDIF_CONNECTED;
  }
  // The local-service node reports address 0 and nothing else: it stands for no remote device.
  std::memcpy(irp.systemBuffer, &info, sizeof info);
  return {STATUS_SUCCESS, sizeof info};
}

// ---------------------------------------------------------------------------------------------
// Nodes

namespace {
// Twelve hex digits with leading zeros: 0x1A2B3C gives 0000001A2B3C. The mask keeps the value to
// 48 bits, so the text and its terminator fit in 16 bytes.
std::string AddressText(BTH_ADDR address) {
  char text[16];
  std::snprintf(text, sizeof text, "%012llX", (unsigned long long)(address & BTH_ADDR_MASK));
  return text;
}
}  // namespace

// Brings one device's nodes in line with its current services. With nodes for 0x1101 and 0x110B
// and a service list of 0x1101 and 0x111E, it removes 0x110B, leaves 0x1101 running and adds
// 0x111E.
void Stack::Impl::enumerate(BTH_ADDR address) {
  std::lock_guard serial(enumMutex);
  auto remote = air->info(address);
  // An unknown device is treated as unpaired: its wanted list is empty, so all its nodes go.
  bool paired = remote && remote->paired;
  std::vector<uint16_t> wanted = paired ? remote->services : std::vector<uint16_t>{};
  std::vector<std::string> gone;
  // The ids are collected first, because erasing from the map inside this loop would invalidate
  // its iterator.
  for (auto& [id, node] : nodes)
    if (node.address == address && std::find(wanted.begin(), wanted.end(), node.service) == wanted.end())
      gone.push_back(id);
  // A service that disappears from the enumerator's list is surprise-removed, as any child a bus
  // no longer reports.
  for (auto& id : gone) {
    pnp.surpriseRemoveNode(id);
    nodes.erase(id);
  }
  for (uint16_t service : wanted) {
    std::string id = remoteId(address, service);
    if (nodes.count(id)) continue;
    Node node{id, std::make_shared<NodeDevice>(weak_from_this(), address, service), address, service};
    // The node exists even when its driver fails to start, as a device node with a problem does.
    if (pnp.addNode(id, {ServiceHardwareId(service)}, node.device) != STATUS_OBJECT_NAME_COLLISION) nodes[id] = node;
  }
  // A first lookup inserts false, so a device first seen unpaired causes no indication, while one
  // first seen paired does.
  bool& known = knownPaired[address];
  if (known != paired) {
    known = paired;
    // Sent after the node changes, so servers registered while the nodes were being added are
    // among the targets.
    indicatePairing(address, paired);
  }
}

void Stack::Impl::onPairingChanged(air::Address device) { enumerate(device); }

std::string Stack::Impl::localId() const {
  return "BTHENUM\\{" + GuidText(kLocalServiceClass) + "}_LOCALMFG&0000\\7&" + radioHash + "&0&000000000000_00000000";
}
std::string Stack::localServiceInstanceId() const { return impl_->localId(); }


// Builds the id from what the air reports now, with zero vendor and product ids for an unknown
// device. Lookups rebuild it too, so they find a node only while those ids are the same as when it
// was added.
std::string Stack::Impl::remoteId(BTH_ADDR address, uint16_t serviceClass) const {
  auto remote = air->info(address);
  char vidPid[40];
  std::snprintf(vidPid, sizeof vidPid, "_VID&0001%04X_PID&%04X", remote ? remote->vendorId : 0,
                remote ? remote->productId : 0);
  return "BTHENUM\\{" + ServiceGuidText(serviceClass) + "}" + vidPid + "\\8&" + radioHash + "&0&" +
         AddressText(address) + "_C00000000";
}
std::string Stack::remoteServiceInstanceId(BTH_ADDR address, uint16_t serviceClass) const {
  return impl_->remoteId(address, serviceClass);
}

NTSTATUS Stack::enableLocalService() {
  std::lock_guard serial(impl_->enumMutex);
  // Repeating the call reports success without another start, even if the driver failed to start
  // the first time.
  if (impl_->localEnabled) return STATUS_SUCCESS;
  std::string id = localServiceInstanceId();
  Impl::Node node{id, std::make_shared<NodeDevice>(impl_, 0, 0), 0, 0};
  NTSTATUS status = impl_->pnp.addNode(id, {"BTHENUM\\{" + GuidText(kLocalServiceClass) + "}"}, node.device);
  // Nothing has been recorded yet, so the service stays disabled and the call can be repeated.
  if (status == STATUS_OBJECT_NAME_COLLISION) return status;
  // The service is enabled and its node exists even when the driver on it fails to start; the
  // status says how the start went.
  impl_->nodes[id] = node;
  impl_->localEnabled = true;
  return status;
}

NTSTATUS Stack::disableLocalService(bool surprise) {
  std::lock_guard serial(impl_->enumMutex);
  if (!impl_->localEnabled) return STATUS_SUCCESS;
  std::string id = localServiceInstanceId();
  if (surprise) {
    impl_->pnp.surpriseRemoveNode(id);
  } else {
    NTSTATUS status = impl_->pnp.removeNode(id);
    // An orderly removal can fail; the node and the flag then stay as they were and the service
    // remains enabled. The surprise path has no such exit.
    if (!NT_SUCCESS(status)) return status;
  }
  impl_->nodes.erase(id);
  impl_->localEnabled = false;
  return STATUS_SUCCESS;
}

bool Stack::localServiceEnabled() const {
  std::lock_guard serial(impl_->enumMutex);
  return impl_->localEnabled;
}

// Returns null when the service is not enabled. The shared pointer keeps the device object alive
// for the caller even after its node is removed.
std::shared_ptr<nt::LowerDevice> Stack::localServiceDevice() const {
  std::lock_guard serial(impl_->enumMutex);
  auto it = impl_->nodes.find(localServiceInstanceId());
  return it == impl_->nodes.end() ? nullptr : it->second.device;
}

std::shared_ptr<nt::LowerDevice> Stack::remoteServiceDevice(BTH_ADDR address, uint16_t serviceClass) const {
  std::lock_guard serial(impl_->enumMutex);
  auto it = impl_->nodes.find(remoteServiceInstanceId(address, serviceClass));
  return it == impl_->nodes.end() ? nullptr : it->second.device;
}

}  // namespace bth
