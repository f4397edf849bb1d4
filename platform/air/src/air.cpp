#include "air/air.h"

#include <algorithm>
#include <cstdio>
#include <thread>
#include <utility>

#include "air/l2cap.h"

namespace air {

// Connect response results as the local side sends them.
namespace {
constexpr uint16_t kResultSuccess = 0x0000;
constexpr uint16_t kResultPending = 0x0001;

L2capConfig ConfigOf(const l2cap::Options& o) {
  L2capConfig c;
  if (o.mtu) c.mtu = *o.mtu;
  if (o.flushTimeout) c.flushTimeout = *o.flushTimeout;
  c.flow = o.flow;
  return c;
}

l2cap::Options OptionsOf(const L2capConfig& c) {
  return l2cap::Options{c.mtu, c.flushTimeout, c.flow};
}

uint8_t NextIdent(uint8_t& ident) {
  ident = uint8_t(ident % 0xFF + 1);  // 0 is not a valid identifier
  return ident;
}
}  // namespace

// One remote device: its script, and the ACL link between it and the local radio while there is
// one. The link's two L2CAP entities (the local radio's and the device's) each index the channels
// by their own channel ids; everything here is guarded by the air's lock.
struct Air::DeviceState {
  DeviceSpec setup;
  std::map<uint16_t, Listen> listening;
  int pingsAnswered = 0;
  uint16_t handle = 0;  // the ACL connection handle; 0 while there is no link
  hci::Reassembler atDevice, atHost;
  uint8_t hostIdent = 0, deviceIdent = 0;
  uint16_t nextHostCid = l2cap::kFirstDynamicCid, nextDeviceCid = l2cap::kFirstDynamicCid;
  std::map<uint16_t, ChannelId> byHostCid, byDeviceCid;
  std::vector<l2cap::Command> hostAnswers;  // responses to the local radio's requests, not yet taken
};

// What an L2CAP channel and an SCO link have in common at the remote side.
struct Air::Link {
  Address device = 0;
  ChannelState state = ChannelState::Connecting;
  std::vector<Bytes> received;
};

struct Air::Channel : Air::Link {
  uint16_t psm = 0;
  bool openedByDevice = false;
  uint16_t answer = 0;
  L2capConfig local;   // what the local side stated for its incoming direction
  L2capConfig remote;  // what the device stated
  std::vector<uint16_t> configAnswers;
  uint16_t hostCid = 0, deviceCid = 0;
  bool sdpClient = false;           // the local stack's SDP client's: frames go back to it
  std::optional<Bytes> sdpAnswer;   // the device's answer to its request, not yet taken
  uint8_t connectIdent = 0;        // the device's connection request, until the local side answers
  uint8_t hostConfigIdent = 0;     // a reconfiguration of the device's the local side still answers
  uint8_t deviceConfigIdent = 0;   // the device's own reconfiguration, awaiting its answer
  bool deviceConfigured = false;   // the device has stated its configuration
};

struct Air::Sco : Air::Link {
  bool esco = false;
  ScoParameters parameters;  // once open
};

namespace {
constexpr uint16_t kHv1 = 0x0001, kHv2 = 0x0002, kHv3 = 0x0004, kEscoTypes = 0x0038;
constexpr uint8_t kAirModeOfCoding[4] = {0x02, 0x00, 0x01, 0x03};  // CVSD, u-law, A-law, transparent
constexpr std::chrono::microseconds kSlot{625};

// What the two controllers settle: an eSCO link keeps the device's settings (with a packet type
// the local side allows); an SCO link runs on the longest HV packet allowed, 64 kb/s each way.
ScoParameters Negotiate(const ScoParameters& device, bool esco, ScoRequest request) {
  ScoParameters p = device;
  p.airMode = kAirModeOfCoding[request.contentFormat & 0x3];
  if (esco) {
    uint16_t allowed = request.packetTypes & kEscoTypes;
    if (allowed && !(p.packetType & allowed)) p.packetType = allowed & uint16_t(-allowed);
    return p;
  }
  uint16_t hv = request.packetTypes & kHv3 ? kHv3 : request.packetTypes & kHv2 ? kHv2 : request.packetTypes & kHv1 ? kHv1 : kHv3;
  p.packetType = hv;
  p.transmitBandwidth = p.receiveBandwidth = 8000;
  p.transmissionInterval = 0;
  p.retransmissionWindow = 0;
  p.receivePacketLength = p.transmitPacketLength = hv == kHv3 ? 30 : hv == kHv2 ? 20 : 10;
  return p;
}

// An SCO link sends an HVn packet every 2n slots; an eSCO link one every transmission interval.
std::chrono::microseconds PacketInterval(bool esco, const ScoParameters& p) {
  if (esco) return kSlot * std::max<int>(p.transmissionInterval, 2);
  return kSlot * (p.packetType == kHv3 ? 6 : p.packetType == kHv2 ? 4 : 2);
}
}  // namespace


// ---- The link: HCI as the local radio's host and controller exchange it, and the two L2CAP
// entities that run on it.

uint16_t Air::newHandle() {
  uint16_t handle = nextHandle_;
  nextHandle_ = uint16_t(nextHandle_ % 0x0EFF + 1);  // handles are 12 bits; 0xF00 and up are reserved
  return handle;
}

void Air::trace(Direction direction, const hci::Packet& packet) {
  if (capture_) capture_->write(direction, packet);
}

bool Air::linkUp(Address to, DeviceState* d) {
  if (d && d->handle) return true;
  trace(Direction::Sent, hci::CreateConnection(to));
  trace(Direction::Received, hci::CommandStatus(hci::kSuccess, hci::kCreateConnection));
  if (!d || !d->setup.inRange) {
    trace(Direction::Received, hci::ConnectionComplete(hci::kPageTimeout, 0, to));
    return false;
  }
  d->handle = newHandle();
  trace(Direction::Received, hci::ConnectionComplete(hci::kSuccess, d->handle, to));
  return true;
}

void Air::deviceLinkUp(Address from, DeviceState& d) {
  if (d.handle) return;
  trace(Direction::Received, hci::ConnectionRequest(from, d.setup.classOfDevice));
  trace(Direction::Sent, hci::AcceptConnectionRequest(from));
  trace(Direction::Received, hci::CommandStatus(hci::kSuccess, hci::kAcceptConnectionRequest));
  d.handle = newHandle();
  trace(Direction::Received, hci::ConnectionComplete(hci::kSuccess, d.handle, from));
}

void Air::linkDown(DeviceState& d, std::optional<uint8_t> remoteReason) {
  if (!d.handle) return;
  if (remoteReason) {
    trace(Direction::Received, hci::DisconnectionComplete(d.handle, *remoteReason));
  } else {
    trace(Direction::Sent, hci::Disconnect(d.handle, hci::kRemoteUserTerminated));
    trace(Direction::Received, hci::CommandStatus(hci::kSuccess, hci::kDisconnect));
    trace(Direction::Received, hci::DisconnectionComplete(d.handle, hci::kLocalHostTerminated));
  }
  d.handle = 0;
  d.atDevice = {};
  d.atHost = {};
  d.hostAnswers.clear();
  for (auto& [cid, id] : d.byHostCid)
    if (auto c = channels_.find(id); c != channels_.end() && c->second->state != ChannelState::Refused)
      c->second->state = ChannelState::Closed;
  for (auto& [cid, id] : d.byDeviceCid)
    if (auto c = channels_.find(id); c != channels_.end() && c->second->state != ChannelState::Refused)
      c->second->state = ChannelState::Closed;
  d.byHostCid.clear();
  d.byDeviceCid.clear();
}

void Air::dropIfIdle(DeviceState& d) {
  if (d.handle && d.byHostCid.empty() && d.byDeviceCid.empty()) linkDown(d, std::nullopt);
}

void Air::forget(DeviceState& d, Channel& c) {
  if (c.hostCid) d.byHostCid.erase(c.hostCid);
  if (c.deviceCid) d.byDeviceCid.erase(c.deviceCid);
}

Air::Channel* Air::channelAt(const std::map<uint16_t, ChannelId>& byCid, uint16_t cid) {
  auto it = byCid.find(cid);
  if (it == byCid.end()) return nullptr;
  auto c = channels_.find(it->second);
  return c == channels_.end() ? nullptr : c->second.get();
}

// One L2CAP frame across the link: cut at the controller's buffer and joined by the receiving
// side's reassembler. The ACL packets are built only for an open capture; otherwise each piece
// is a view of the frame.
std::optional<hci::Bytes> Air::carry(DeviceState& d, Direction direction, uint8_t first, uint16_t cid,
                                     std::span<const uint8_t> payload, hci::Reassembler& at, uint16_t& packets) {
  Bytes frame = l2cap::Frame(cid, payload);
  std::optional<Bytes> whole;
  packets = 0;
  hci::ForEachSegment(d.handle, frame, hci::kAclBufferSize, first, [&](const hci::AclHeader& p) {
    if (capture_) trace(direction, hci::Acl(p.handle, p.boundary, p.data));
    if (auto w = at.add(p)) whole = std::move(w);
    ++packets;
  });
  return whole;
}

void Air::hostSend(DeviceState& d, uint16_t cid, std::span<const uint8_t> payload) {
  uint16_t packets = 0;
  auto whole = carry(d, Direction::Sent, hci::kFirstNonFlushable, cid, payload, d.atDevice, packets);
  if (capture_) trace(Direction::Received, hci::NumberOfCompletedPackets(d.handle, packets));
  if (whole) deviceReceive(d, *whole);
}

void Air::deviceSend(DeviceState& d, uint16_t cid, std::span<const uint8_t> payload) {
  uint16_t packets = 0;
  if (auto whole = carry(d, Direction::Received, hci::kFirstFlushable, cid, payload, d.atHost, packets))
    hostReceive(d, *whole);
}

void Air::hostSignal(DeviceState& d, const l2cap::Command& command) {
  hostSend(d, l2cap::kSignallingCid, l2cap::Encode(command));
}

void Air::deviceSignal(DeviceState& d, const l2cap::Command& command) {
  deviceSend(d, l2cap::kSignallingCid, l2cap::Encode(command));
}

std::optional<l2cap::Command> Air::hostRequest(DeviceState& d, const l2cap::Command& request) {
  hostSignal(d, request);
  // The device answers at once or not at all; a request it does not answer is the caller's to
  // time out.
  auto it = std::find_if(d.hostAnswers.begin(), d.hostAnswers.end(), [&](auto& a) { return a.id == request.id; });
  if (it == d.hostAnswers.end()) return std::nullopt;
  l2cap::Command answer = std::move(*it);
  d.hostAnswers.erase(it);
  if (answer.code == l2cap::kCommandReject) return std::nullopt;
  return answer;
}

// The local radio's L2CAP entity: what reaches the host from the device.
void Air::hostReceive(DeviceState& d, std::span<const uint8_t> frame) {
  auto f = l2cap::ParseFrame(frame);
  if (!f) return;
  Address address = d.setup.address;
  if (f->cid != l2cap::kSignallingCid) {
    Channel* c = channelAt(d.byHostCid, f->cid);
    // A packet longer than the MTU the local side stated is dropped, as a real stack drops it.
    if (!c || c->state != ChannelState::Open || f->payload.size() > c->local.mtu) return;
    if (c->sdpClient) {
      c->sdpAnswer.emplace(f->payload.begin(), f->payload.end());
      return;
    }
    if (listener_) listener_->onData(address, d.byHostCid[f->cid], Bytes(f->payload.begin(), f->payload.end()));
    return;
  }
  auto commands = l2cap::ParseCommands(f->payload);
  if (!commands) return;
  for (auto& cmd : *commands) {
    switch (cmd.code) {
      case l2cap::kConnectionResponse:
      case l2cap::kConfigureResponse:
      case l2cap::kDisconnectionResponse:
      case l2cap::kEchoResponse:
      case l2cap::kCommandReject:
        d.hostAnswers.push_back(cmd);
        break;
      case l2cap::kConnectionRequest: {
        auto fields = l2cap::Fields(cmd, 2);
        Channel* c = fields ? channelAt(d.byDeviceCid, (*fields)[1]) : nullptr;
        if (!c) break;
        c->hostCid = d.nextHostCid++;
        c->connectIdent = cmd.id;
        ChannelId id = d.byDeviceCid[(*fields)[1]];
        d.byHostCid[c->hostCid] = id;
        if (listener_) listener_->onConnectRequest(address, id, (*fields)[0], d.setup.l2cap);
        break;
      }
      case l2cap::kConfigureRequest: {
        auto fields = l2cap::Fields(cmd, 2);
        Channel* c = fields ? channelAt(d.byHostCid, (*fields)[0]) : nullptr;
        bool unknown = false;
        auto options = c ? l2cap::ParseOptions(std::span(cmd.data).subspan(4), &unknown) : std::nullopt;
        if (!c || !options) {
          hostSignal(d, l2cap::CommandReject(cmd.id, l2cap::kInvalidCid));
          break;
        }
        if (c->state == ChannelState::Open) {
          // A reconfiguration: the local stack's driver decides, and answers later.
          c->hostConfigIdent = cmd.id;
          if (listener_) listener_->onConfigRequest(address, d.byHostCid[(*fields)[0]], ConfigOf(*options));
        } else {
          // Part of the open: the stack settles it against the driver's ranges after the exchange.
          c->remote = ConfigOf(*options);
          hostSignal(d, l2cap::ConfigureResponse(cmd.id, c->deviceCid, l2cap::kConfigSuccess));
        }
        break;
      }
      case l2cap::kDisconnectionRequest: {
        auto fields = l2cap::Fields(cmd, 2);
        Channel* c = fields ? channelAt(d.byHostCid, (*fields)[0]) : nullptr;
        if (!c) {
          hostSignal(d, l2cap::CommandReject(cmd.id, l2cap::kInvalidCid));
          break;
        }
        ChannelId id = d.byHostCid[(*fields)[0]];
        hostSignal(d, l2cap::DisconnectionResponse(cmd.id, (*fields)[0], (*fields)[1]));
        c->state = ChannelState::Closed;
        forget(d, *c);
        if (listener_) listener_->onDisconnect(address, id);
        break;
      }
      case l2cap::kEchoRequest:
        hostSignal(d, l2cap::EchoResponse(cmd.id, cmd.data));
        break;
      default:
        hostSignal(d, l2cap::CommandReject(cmd.id, l2cap::kNotUnderstood));
        break;
    }
  }
}

// The device's L2CAP entity: what reaches the device from the local radio.
void Air::deviceReceive(DeviceState& d, std::span<const uint8_t> frame) {
  auto f = l2cap::ParseFrame(frame);
  if (!f) return;
  if (f->cid != l2cap::kSignallingCid) {
    Channel* c = channelAt(d.byDeviceCid, f->cid);
    if (!c || c->state != ChannelState::Open) return;
    if (c->psm == l2cap::kSdpPsm && !c->openedByDevice) {
      serveSdp(d, *c, f->payload);
    } else if (d.setup.dataMode == DataMode::Echo) {
      if (f->payload.size() <= c->local.mtu) deviceSend(d, c->hostCid, f->payload);
    } else {
      c->received.emplace_back(f->payload.begin(), f->payload.end());
    }
    return;
  }
  auto commands = l2cap::ParseCommands(f->payload);
  if (!commands) return;
  for (auto& cmd : *commands) {
    bool request = cmd.code == l2cap::kConnectionRequest || cmd.code == l2cap::kConfigureRequest ||
                   cmd.code == l2cap::kDisconnectionRequest || cmd.code == l2cap::kEchoRequest;
    if (request && !d.setup.answersSignalling) continue;  // a device that stopped answering
    switch (cmd.code) {
      case l2cap::kConnectionRequest: {
        auto fields = l2cap::Fields(cmd, 2);
        Channel* c = fields ? channelAt(d.byHostCid, (*fields)[1]) : nullptr;
        if (!c) break;
        uint16_t psm = (*fields)[0];
        // Every device runs an SDP server on PSM 1; a silent one does not answer the connect.
        if (psm == l2cap::kSdpPsm && !d.setup.answersSdp) break;
        auto it = d.listening.find(psm);
        Listen how = psm == l2cap::kSdpPsm ? Listen::Accept : it == d.listening.end() ? Listen::Refuse : it->second;
        if (how == Listen::Refuse) {
          deviceSignal(d, l2cap::ConnectionResponse(cmd.id, 0, (*fields)[1], l2cap::kConnectionPsmNotSupported));
          break;
        }
        c->deviceCid = d.nextDeviceCid++;
        d.byDeviceCid[c->deviceCid] = d.byHostCid[(*fields)[1]];
        c->state = how == Listen::Pending ? ChannelState::Pending : ChannelState::Connecting;
        deviceSignal(d, l2cap::ConnectionResponse(cmd.id, c->deviceCid, (*fields)[1],
                                                  how == Listen::Pending ? l2cap::kConnectionPending
                                                                         : l2cap::kConnectionSuccess));
        break;
      }
      case l2cap::kConfigureRequest: {
        auto fields = l2cap::Fields(cmd, 2);
        Channel* c = fields ? channelAt(d.byDeviceCid, (*fields)[0]) : nullptr;
        auto options = c ? l2cap::ParseOptions(std::span(cmd.data).subspan(4)) : std::nullopt;
        if (!c || !options) {
          deviceSignal(d, l2cap::CommandReject(cmd.id, l2cap::kInvalidCid));
          break;
        }
        c->local = ConfigOf(*options);
        deviceSignal(d, l2cap::ConfigureResponse(cmd.id, c->hostCid, l2cap::kConfigSuccess));
        if (!c->deviceConfigured) {
          c->deviceConfigured = true;
          deviceSignal(d, l2cap::ConfigureRequest(NextIdent(d.deviceIdent), c->hostCid, OptionsOf(d.setup.l2cap)));
        }
        break;
      }
      case l2cap::kConfigureResponse: {
        auto fields = l2cap::Fields(cmd, 3);
        Channel* c = fields ? channelAt(d.byDeviceCid, (*fields)[0]) : nullptr;
        if (c && c->deviceConfigIdent && c->deviceConfigIdent == cmd.id) {
          c->deviceConfigIdent = 0;
          c->configAnswers.push_back((*fields)[2]);
        }
        break;
      }
      case l2cap::kDisconnectionRequest: {
        auto fields = l2cap::Fields(cmd, 2);
        Channel* c = fields ? channelAt(d.byDeviceCid, (*fields)[0]) : nullptr;
        if (!c) {
          deviceSignal(d, l2cap::CommandReject(cmd.id, l2cap::kInvalidCid));
          break;
        }
        deviceSignal(d, l2cap::DisconnectionResponse(cmd.id, (*fields)[0], (*fields)[1]));
        c->state = ChannelState::Closed;
        forget(d, *c);
        break;
      }
      case l2cap::kEchoRequest:
        if (!d.setup.answersPing) break;
        deviceSignal(d, l2cap::EchoResponse(cmd.id, d.setup.pingResponse ? *d.setup.pingResponse : cmd.data));
        ++d.pingsAnswered;
        break;
      case l2cap::kConnectionResponse:
      case l2cap::kDisconnectionResponse:
      case l2cap::kEchoResponse:
      case l2cap::kCommandReject:
        break;  // the device's own requests are answered at once; nothing waits for these
      default:
        deviceSignal(d, l2cap::CommandReject(cmd.id, l2cap::kNotUnderstood));
        break;
    }
  }
}

// The device's SDP server: one answer to each request PDU, sized for what the local side receives.
void Air::serveSdp(DeviceState& d, Channel& c, std::span<const uint8_t> pdu) {
  if (!d.setup.answersSdp) return;
  Bytes answer = d.setup.sdpAnswer ? *d.setup.sdpAnswer
                                   : sdp::Serve(pdu, {d.setup.sdpServices, d.setup.sdpResponse}, c.local.mtu);
  deviceSend(d, c.hostCid, answer);
}

// The configuration exchange that opens a channel: the local side states its incoming direction,
// the device answers and states its own, which the local side accepts (the stack then holds it
// against the driver's ranges). True once both directions are configured.
bool Air::configureOpen(DeviceState& d, Channel& c) {
  auto answer = hostRequest(d, l2cap::ConfigureRequest(NextIdent(d.hostIdent), c.deviceCid, OptionsOf(c.local)));
  auto fields = answer ? l2cap::Fields(*answer, 3) : std::nullopt;
  return fields && (*fields)[2] == l2cap::kConfigSuccess && c.deviceConfigured;
}

template <class Links>
bool Air::transmitOn(Links& links, uint32_t id, const Bytes& data, Echo echo) {
  std::lock_guard lock(mutex_);
  auto it = links.find(id);
  if (it == links.end() || it->second->state != ChannelState::Open) return false;
  Link& link = *it->second;
  DeviceState* d = find(link.device);
  if (!d || !d->setup.inRange) return false;
  if (d->setup.dataMode == DataMode::Echo) {
    if (listener_) (listener_->*echo)(link.device, id, data);
  } else {
    link.received.push_back(data);
  }
  changed_.notify_all();
  return true;
}

template <class Links>
void Air::closeOn(Links& links, uint32_t id) {
  std::lock_guard lock(mutex_);
  auto it = links.find(id);
  if (it != links.end()) it->second->state = ChannelState::Closed;
  changed_.notify_all();
}

std::shared_ptr<Air> Air::create() { return std::shared_ptr<Air>(new Air()); }

Air::~Air() = default;

Air::DeviceState* Air::find(Address address) {
  auto it = devices_.find(address);
  return it == devices_.end() ? nullptr : it->second.get();
}
const Air::DeviceState* Air::find(Address address) const {
  auto it = devices_.find(address);
  return it == devices_.end() ? nullptr : it->second.get();
}

RadioListener* Air::listener() const { return listener_; }

bool Air::waitFor(std::chrono::milliseconds timeout, const std::function<bool()>& done) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, done);
}

std::shared_ptr<Device> Air::addDevice(DeviceSpec setup) {
  Address address = setup.address;
  bool paired = setup.paired;
  std::shared_ptr<Device> handle;
  {
    std::lock_guard lock(mutex_);
    auto state = std::make_unique<DeviceState>();
    state->setup = std::move(setup);
    devices_[address] = std::move(state);
    handle = std::shared_ptr<Device>(new Device(weak_from_this(), address));
    handles_[address] = handle;
  }
  if (paired) notifyPairing(address);
  return handle;
}

std::shared_ptr<Device> Air::device(Address address) const {
  std::lock_guard lock(mutex_);
  auto it = handles_.find(address);
  return it == handles_.end() ? nullptr : it->second;
}

void Air::removeDevice(Address address) {
  if (auto d = device(address)) {
    d->goOutOfRange();
    d->unpair();
  }
  std::lock_guard lock(mutex_);
  devices_.erase(address);
  handles_.erase(address);
}

void Air::attach(Address local, RadioListener* listener) {
  std::lock_guard lock(mutex_);
  local_ = local;
  listener_ = listener;
}

void Air::detach() {
  std::lock_guard lock(mutex_);
  listener_ = nullptr;
}

Address Air::localAddress() const {
  std::lock_guard lock(mutex_);
  return local_;
}

bool Air::startCapture(const std::string& path, std::string& error) {
  auto writer = BtsnoopWriter::create(path, error);
  if (!writer) return false;
  std::lock_guard lock(mutex_);
  capture_ = std::move(writer);
  // The host reads its controller's address first, as it does when it starts, so that readers
  // of the capture can name the local side.
  hci::Bytes address{hci::kSuccess};
  hci::PutAddress(address, local_);
  trace(Direction::Sent, hci::Command(hci::kReadBdAddr, {}));
  trace(Direction::Received, hci::CommandComplete(hci::kReadBdAddr, address));
  return true;
}

void Air::stopCapture() {
  std::lock_guard lock(mutex_);
  capture_.reset();
}

void Air::notifyPairing(Address address) {
  std::lock_guard serial(pairingMutex_);
  RadioListener* l;
  {
    std::lock_guard lock(mutex_);
    l = listener_;
  }
  if (l) l->onPairingChanged(address);
}

// ---- Requests of the local radio

Air::ConnectAnswer Air::connect(Address to, uint16_t psm, L2capConfig local) {
  std::lock_guard lock(mutex_);
  return open(to, psm, local, false);
}

Air::ConnectAnswer Air::connectSdp(Address to, L2capConfig local) {
  std::lock_guard lock(mutex_);
  return open(to, l2cap::kSdpPsm, local, true);
}

Air::ConnectAnswer Air::open(Address to, uint16_t psm, L2capConfig local, bool sdpClient) {
  ConnectAnswer result;
  DeviceState* d = find(to);
  if (!linkUp(to, d)) return result;
  auto channel = std::make_unique<Channel>();
  Channel& c = *channel;
  c.device = to;
  c.psm = psm;
  c.local = local;
  c.sdpClient = sdpClient;
  c.hostCid = d->nextHostCid++;
  result.id = nextChannel_++;
  channels_[result.id] = std::move(channel);
  d->byHostCid[c.hostCid] = result.id;
  auto answer = hostRequest(*d, l2cap::ConnectionRequest(NextIdent(d->hostIdent), psm, c.hostCid));
  auto fields = answer ? l2cap::Fields(*answer, 4) : std::nullopt;
  if (!fields) {
    result.outcome = Outcome::NoAnswer;  // the device keeps silent; the stack times it out
  } else if ((*fields)[2] == l2cap::kConnectionPending) {
    result.outcome = Outcome::NoAnswer;
  } else if ((*fields)[2] != l2cap::kConnectionSuccess) {
    c.state = ChannelState::Refused;
    forget(*d, c);
    channels_.erase(result.id);
    result = {Outcome::Refused};
    dropIfIdle(*d);
  } else if (!configureOpen(*d, c)) {
    result.outcome = Outcome::NoAnswer;
  } else {
    c.state = ChannelState::Open;
    result.outcome = Outcome::Accepted;
    result.remote = c.remote;
  }
  changed_.notify_all();
  return result;
}

Air::SdpAnswer Air::sdpRequest(ChannelId id, const Bytes& pdu) {
  std::lock_guard lock(mutex_);
  auto it = channels_.find(id);
  if (it == channels_.end() || !it->second->sdpClient || it->second->state != ChannelState::Open) return {};
  Channel& c = *it->second;
  DeviceState* d = find(c.device);
  if (!d || !d->setup.inRange || !d->handle) return {};
  c.sdpAnswer.reset();
  hostSend(*d, c.deviceCid, pdu);
  if (!c.sdpAnswer) return {SdpAnswer::Result::NoAnswer};
  return {SdpAnswer::Result::Answered, *std::exchange(c.sdpAnswer, std::nullopt)};
}

void Air::abandon(ChannelId id) {
  std::lock_guard lock(mutex_);
  auto it = channels_.find(id);
  if (it != channels_.end() && it->second->state != ChannelState::Open) {
    it->second->state = ChannelState::Closed;
    if (DeviceState* d = find(it->second->device)) {
      forget(*d, *it->second);
      dropIfIdle(*d);
    }
  }
  changed_.notify_all();
}

void Air::answer(ChannelId id, uint16_t result, L2capConfig local) {
  std::lock_guard lock(mutex_);
  auto it = channels_.find(id);
  if (it == channels_.end()) return;
  Channel& c = *it->second;
  DeviceState* d = find(c.device);
  c.answer = result;
  c.local = local;
  if (!d || !d->handle || c.state == ChannelState::Closed) return;
  hostSignal(*d, l2cap::ConnectionResponse(c.connectIdent, result == kResultSuccess || result == kResultPending ? c.hostCid : 0,
                                           c.deviceCid, result));
  if (result == kResultPending) {
    c.state = ChannelState::Pending;
  } else if (result != kResultSuccess) {
    c.state = ChannelState::Refused;
    forget(*d, c);
    dropIfIdle(*d);
  } else {
    c.state = configureOpen(*d, c) ? ChannelState::Open : ChannelState::Closed;
  }
  changed_.notify_all();
}

bool Air::transmit(ChannelId id, const Bytes& data) {
  std::lock_guard lock(mutex_);
  auto it = channels_.find(id);
  if (it == channels_.end() || it->second->state != ChannelState::Open) return false;
  Channel& c = *it->second;
  DeviceState* d = find(c.device);
  if (!d || !d->setup.inRange || !d->handle) return false;
  hostSend(*d, c.deviceCid, data);
  changed_.notify_all();
  return true;
}

void Air::close(ChannelId id) {
  std::lock_guard lock(mutex_);
  auto it = channels_.find(id);
  if (it == channels_.end()) return;
  Channel& c = *it->second;
  DeviceState* d = find(c.device);
  bool known = d && d->handle && c.hostCid && d->byHostCid.count(c.hostCid);
  if (known && c.deviceCid && c.state != ChannelState::Closed && c.state != ChannelState::Refused)
    hostRequest(*d, l2cap::DisconnectionRequest(NextIdent(d->hostIdent), c.deviceCid, c.hostCid));
  c.state = ChannelState::Closed;
  if (d) {
    forget(*d, c);
    dropIfIdle(*d);
  }
  changed_.notify_all();
}

void Air::configAnswer(ChannelId id, uint16_t response) {
  std::lock_guard lock(mutex_);
  auto it = channels_.find(id);
  if (it == channels_.end()) return;
  Channel& c = *it->second;
  DeviceState* d = find(c.device);
  if (!d || !d->handle || !c.hostConfigIdent) return;
  hostSignal(*d, l2cap::ConfigureResponse(std::exchange(c.hostConfigIdent, 0), c.deviceCid, response));
  changed_.notify_all();
}

Air::PingOutcome Air::ping(Address to, const Bytes& data, Bytes& response) {
  std::lock_guard lock(mutex_);
  DeviceState* d = find(to);
  if (!linkUp(to, d)) return PingOutcome::Unreachable;
  auto answer = hostRequest(*d, l2cap::EchoRequest(NextIdent(d->hostIdent), data));
  dropIfIdle(*d);
  if (!answer) return PingOutcome::NoAnswer;
  response = std::move(answer->data);
  changed_.notify_all();
  return PingOutcome::Answered;
}

Air::ScoAnswer Air::connectSco(Address to, bool wantEsco, ScoRequest request) {
  std::lock_guard lock(mutex_);
  ScoAnswer result;
  DeviceState* d = find(to);
  if (!d || !d->setup.inRange) return result;
  if (!d->setup.acceptsSco) {
    result.outcome = Outcome::Refused;
    return result;
  }
  auto sco = std::make_unique<Sco>();
  sco->device = to;
  sco->esco = wantEsco && d->setup.supportsEsco;
  sco->state = ChannelState::Open;
  result.outcome = Outcome::Accepted;
  result.id = nextSco_++;
  result.esco = sco->esco;
  result.parameters = sco->parameters = Negotiate(d->setup.sco, sco->esco, request);
  scos_[result.id] = std::move(sco);
  changed_.notify_all();
  return result;
}

void Air::answerSco(ScoId id, bool accept, ScoRequest request) {
  std::lock_guard lock(mutex_);
  auto it = scos_.find(id);
  if (it == scos_.end()) return;
  it->second->state = accept ? ChannelState::Open : ChannelState::Refused;
  if (const DeviceState* d = find(it->second->device); accept && d)
    it->second->parameters = Negotiate(d->setup.sco, it->second->esco, request);
  changed_.notify_all();
}

ScoParameters Air::scoParameters(ScoId id) const {
  std::lock_guard lock(mutex_);
  auto it = scos_.find(id);
  return it == scos_.end() ? ScoParameters{} : it->second->parameters;
}

bool Air::transmitSco(ScoId id, const Bytes& data) { return transmitOn(scos_, id, data, &RadioListener::onScoData); }

void Air::closeSco(ScoId id) { closeOn(scos_, id); }

std::optional<Air::RemoteInfo> Air::info(Address address) const {
  std::lock_guard lock(mutex_);
  const DeviceState* d = find(address);
  if (!d) return std::nullopt;
  return RemoteInfo{d->setup.name, d->setup.classOfDevice, d->setup.paired, d->setup.inRange,
                    d->setup.services, d->setup.vendorId, d->setup.productId};
}

std::vector<Address> Air::pairedDevices() const {
  std::lock_guard lock(mutex_);
  std::vector<Address> out;
  for (auto& [address, d] : devices_)
    if (d->setup.paired) out.push_back(address);
  return out;
}

template <class Links>
bool Air::waitForLink(const Links& links, uint32_t id, std::chrono::milliseconds timeout,
                      const std::function<bool(const Link&)>& done) const {
  return waitFor(timeout, [&] {
    auto it = links.find(id);
    return it != links.end() && done(*it->second);
  });
}

template <class Links>
std::vector<Bytes> Air::receivedOn(const Links& links, Address device, uint32_t id) const {
  std::lock_guard lock(mutex_);
  auto it = links.find(id);
  return it == links.end() || it->second->device != device ? std::vector<Bytes>{} : it->second->received;
}

template <class Links>
void Air::sendOn(const Links& links, Address device, uint32_t id, Bytes data, Echo deliver) {
  std::lock_guard lock(mutex_);
  const DeviceState* d = find(device);
  auto it = links.find(id);
  if (!d || !d->setup.inRange || it == links.end() || it->second->device != device ||
      it->second->state != ChannelState::Open)
    return;
  if (listener_) (listener_->*deliver)(device, id, std::move(data));
}

template <class Links>
void Air::hangUp(Links& links, Address device, uint32_t id, void (RadioListener::*tell)(Address, uint32_t)) {
  std::lock_guard lock(mutex_);
  auto it = links.find(id);
  if (it == links.end() || it->second->device != device || it->second->state == ChannelState::Closed) return;
  it->second->state = ChannelState::Closed;
  if (listener_) (listener_->*tell)(device, id);
  changed_.notify_all();
}

// ---- Device: the remote side's script

#define AIR_OR_RETURN(...)            \
  auto air = air_.lock();             \
  if (!air) return __VA_ARGS__;       \
  std::lock_guard lock(air->mutex_);  \
  Air::DeviceState* d = air->find(address_); \
  if (!d) return __VA_ARGS__;

// Device methods reach into the air's private state; the air's lock guards it all.
void Device::listen(uint16_t psm, Listen how) {
  AIR_OR_RETURN()
  d->listening[psm] = how;
}
void Device::setDataMode(DataMode mode) {
  AIR_OR_RETURN()
  d->setup.dataMode = mode;
}
void Device::setL2capConfig(L2capConfig config) {
  AIR_OR_RETURN()
  d->setup.l2cap = config;
}
void Device::setAnswersPing(bool answers) {
  AIR_OR_RETURN()
  d->setup.answersPing = answers;
}
void Device::setPingResponse(std::optional<Bytes> response) {
  AIR_OR_RETURN()
  d->setup.pingResponse = std::move(response);
}
void Device::setScoParameters(ScoParameters parameters) {
  AIR_OR_RETURN()
  d->setup.sco = parameters;
}
void Device::setSupportsEsco(bool supports) {
  AIR_OR_RETURN()
  d->setup.supportsEsco = supports;
}
void Device::setAcceptsSco(bool accepts) {
  AIR_OR_RETURN()
  d->setup.acceptsSco = accepts;
}
void Device::addSdpService(SdpService service) {
  AIR_OR_RETURN()
  d->setup.sdpServices.push_back(std::move(service));
}
void Device::setSdpServices(std::vector<SdpService> services) {
  AIR_OR_RETURN()
  d->setup.sdpServices = std::move(services);
}
void Device::setSdpResponse(std::optional<Bytes> response) {
  AIR_OR_RETURN()
  d->setup.sdpResponse = std::move(response);
}
void Device::setSdpAnswer(std::optional<Bytes> pdu) {
  AIR_OR_RETURN()
  d->setup.sdpAnswer = std::move(pdu);
}
void Device::setAnswersSignalling(bool answers) {
  AIR_OR_RETURN()
  d->setup.answersSignalling = answers;
}
void Device::setAnswersSdp(bool answers) {
  AIR_OR_RETURN()
  d->setup.answersSdp = answers;
}

std::vector<SdpFoundRecord> Device::searchSdp(const Uuid& uuid) {
  auto air = air_.lock();
  if (!air) return {};
  RadioListener* listener;
  {
    std::lock_guard lock(air->mutex_);
    const Air::DeviceState* d = air->find(address_);
    if (!d || !d->setup.inRange) return {};
    listener = air->listener_;
  }
  return listener ? listener->onSdpSearch(address_, uuid) : std::vector<SdpFoundRecord>{};
}
int Device::pingsAnswered() const {
  AIR_OR_RETURN(0)
  return d->pingsAnswered;
}


void Device::pair() {
  auto air = air_.lock();
  if (!air) return;
  {
    std::lock_guard lock(air->mutex_);
    Air::DeviceState* d = air->find(address_);
    if (!d || d->setup.paired) return;
    d->setup.paired = true;
  }
  air->notifyPairing(address_);
}

void Device::unpair() {
  auto air = air_.lock();
  if (!air) return;
  {
    std::lock_guard lock(air->mutex_);
    Air::DeviceState* d = air->find(address_);
    if (!d || !d->setup.paired) return;
    d->setup.paired = false;
  }
  air->notifyPairing(address_);
}

void Device::addService(uint16_t serviceClass) {
  auto air = air_.lock();
  if (!air) return;
  bool paired;
  {
    std::lock_guard lock(air->mutex_);
    Air::DeviceState* d = air->find(address_);
    if (!d) return;
    auto& s = d->setup.services;
    if (std::find(s.begin(), s.end(), serviceClass) != s.end()) return;
    s.push_back(serviceClass);
    paired = d->setup.paired;
  }
  if (paired) air->notifyPairing(address_);
}

void Device::removeService(uint16_t serviceClass) {
  auto air = air_.lock();
  if (!air) return;
  bool paired;
  {
    std::lock_guard lock(air->mutex_);
    Air::DeviceState* d = air->find(address_);
    if (!d) return;
    auto& s = d->setup.services;
    auto it = std::find(s.begin(), s.end(), serviceClass);
    if (it == s.end()) return;
    s.erase(it);
    paired = d->setup.paired;
  }
  if (paired) air->notifyPairing(address_);
}

void Device::goOutOfRange() {
  AIR_OR_RETURN()
  if (!d->setup.inRange) return;
  d->setup.inRange = false;
  air->linkDown(*d, hci::kConnectionTimeout);
  for (auto& [id, c] : air->channels_)
    if (c->device == address_ && c->state != ChannelState::Refused) c->state = ChannelState::Closed;
  for (auto& [id, s] : air->scos_)
    if (s->device == address_ && s->state != ChannelState::Refused) s->state = ChannelState::Closed;
  if (air->listener_) air->listener_->onLinkLost(address_);
  air->changed_.notify_all();
}

void Device::comeIntoRange() {
  AIR_OR_RETURN()
  d->setup.inRange = true;
  air->changed_.notify_all();
}

ChannelId Device::connect(uint16_t psm) {
  AIR_OR_RETURN(0)
  if (!d->setup.inRange) return 0;
  air->deviceLinkUp(address_, *d);
  auto channel = std::make_unique<Air::Channel>();
  channel->device = address_;
  channel->psm = psm;
  channel->openedByDevice = true;
  channel->deviceCid = d->nextDeviceCid++;
  ChannelId id = air->nextChannel_++;
  d->byDeviceCid[channel->deviceCid] = id;
  uint16_t cid = channel->deviceCid;
  air->channels_[id] = std::move(channel);
  air->deviceSignal(*d, l2cap::ConnectionRequest(NextIdent(d->deviceIdent), psm, cid));
  air->changed_.notify_all();
  return id;
}

ChannelState Device::state(ChannelId id) const {
  AIR_OR_RETURN(ChannelState::Closed)
  auto it = air->channels_.find(id);
  return it == air->channels_.end() ? ChannelState::Closed : it->second->state;
}

uint16_t Device::answer(ChannelId id) const {
  AIR_OR_RETURN(0)
  auto it = air->channels_.find(id);
  return it == air->channels_.end() ? 0 : it->second->answer;
}

bool Device::waitForState(ChannelId id, ChannelState state, std::chrono::milliseconds timeout) const {
  auto air = air_.lock();
  return air && air->waitForLink(air->channels_, id, timeout, [&](const Air::Link& l) { return l.state == state; });
}

std::optional<ChannelId> Device::waitForChannel(uint16_t psm, std::chrono::milliseconds timeout) const {
  auto air = air_.lock();
  if (!air) return std::nullopt;
  ChannelId found = 0;
  air->waitFor(timeout, [&] {
    for (auto it = air->channels_.rbegin(); it != air->channels_.rend(); ++it)
      if (it->second->device == address_ && it->second->psm == psm && it->second->state == ChannelState::Open) {
        found = it->first;
        return true;
      }
    return false;
  });
  if (!found) return std::nullopt;
  return found;
}

bool Device::send(ChannelId id, Bytes data) {
  AIR_OR_RETURN(false)
  auto it = air->channels_.find(id);
  if (!d->setup.inRange || !d->handle || it == air->channels_.end() || it->second->device != address_ ||
      it->second->state != ChannelState::Open)
    return false;
  // The device's stack refuses a packet longer than the local side can receive.
  if (data.size() > it->second->local.mtu) return false;
  air->deviceSend(*d, it->second->hostCid, data);
  return true;
}

void Device::disconnect(ChannelId id) {
  AIR_OR_RETURN()
  auto it = air->channels_.find(id);
  if (it == air->channels_.end() || it->second->device != address_) return;
  Air::Channel& c = *it->second;
  if (c.state == ChannelState::Closed || c.state == ChannelState::Refused) return;
  if (d->handle && c.hostCid && d->byHostCid.count(c.hostCid))
    air->deviceSignal(*d, l2cap::DisconnectionRequest(NextIdent(d->deviceIdent), c.hostCid, c.deviceCid));
  c.state = ChannelState::Closed;
  air->forget(*d, c);
  air->dropIfIdle(*d);
  air->changed_.notify_all();
}

void Device::configure(ChannelId id, L2capConfig config) {
  AIR_OR_RETURN()
  auto it = air->channels_.find(id);
  if (it == air->channels_.end() || it->second->state != ChannelState::Open || !d->handle) return;
  Air::Channel& c = *it->second;
  c.deviceConfigIdent = NextIdent(d->deviceIdent);
  air->deviceSignal(*d, l2cap::ConfigureRequest(c.deviceConfigIdent, c.hostCid, OptionsOf(config)));
}

void Device::signal(uint8_t code, Bytes data) {
  AIR_OR_RETURN()
  if (!d->handle) return;
  air->deviceSignal(*d, l2cap::Command{code, NextIdent(d->deviceIdent), std::move(data)});
}

std::vector<uint16_t> Device::configAnswers(ChannelId id) const {
  AIR_OR_RETURN({})
  auto it = air->channels_.find(id);
  return it == air->channels_.end() ? std::vector<uint16_t>{} : it->second->configAnswers;
}

L2capConfig Device::localConfig(ChannelId id) const {
  AIR_OR_RETURN({})
  auto it = air->channels_.find(id);
  return it == air->channels_.end() ? L2capConfig{} : it->second->local;
}

std::vector<Bytes> Device::received(ChannelId id) const {
  auto air = air_.lock();
  return air ? air->receivedOn(air->channels_, address_, id) : std::vector<Bytes>{};
}

bool Device::waitForReceived(ChannelId id, size_t count, std::chrono::milliseconds timeout) const {
  auto air = air_.lock();
  return air && air->waitForLink(air->channels_, id, timeout, [&](const Air::Link& l) { return l.received.size() >= count; });
}

ScoId Device::connectSco(bool esco) {
  AIR_OR_RETURN(0)
  if (!d->setup.inRange) return 0;
  auto sco = std::make_unique<Air::Sco>();
  sco->device = address_;
  sco->esco = esco;
  ScoId id = air->nextSco_++;
  air->scos_[id] = std::move(sco);
  if (air->listener_) air->listener_->onScoConnectRequest(address_, id, esco);
  air->changed_.notify_all();
  return id;
}

std::optional<ScoId> Device::waitForSco(std::chrono::milliseconds timeout) const {
  auto air = air_.lock();
  if (!air) return std::nullopt;
  ScoId found = 0;
  air->waitFor(timeout, [&] {
    for (auto it = air->scos_.rbegin(); it != air->scos_.rend(); ++it)
      if (it->second->device == address_ && it->second->state == ChannelState::Open) {
        found = it->first;
        return true;
      }
    return false;
  });
  if (!found) return std::nullopt;
  return found;
}

ChannelState Device::scoState(ScoId id) const {
  AIR_OR_RETURN(ChannelState::Closed)
  auto it = air->scos_.find(id);
  return it == air->scos_.end() ? ChannelState::Closed : it->second->state;
}

bool Device::waitForScoState(ScoId id, ChannelState state, std::chrono::milliseconds timeout) const {
  auto air = air_.lock();
  return air && air->waitForLink(air->scos_, id, timeout, [&](const Air::Link& l) { return l.state == state; });
}

void Device::sendSco(ScoId id, Bytes data) {
  if (auto air = air_.lock()) air->sendOn(air->scos_, address_, id, std::move(data), &RadioListener::onScoData);
}

ScoParameters Device::scoLinkParameters(ScoId id) const {
  auto air = air_.lock();
  return air ? air->scoParameters(id) : ScoParameters{};
}

size_t Device::streamSco(ScoId id, const std::vector<Bytes>& packets, ScoPace pace) {
  auto air = air_.lock();
  if (!air) return 0;
  std::chrono::microseconds interval{0};
  {
    std::lock_guard lock(air->mutex_);
    auto it = air->scos_.find(id);
    if (it == air->scos_.end() || it->second->state != ChannelState::Open) return 0;
    if (pace == ScoPace::LinkRate) interval = PacketInterval(it->second->esco, it->second->parameters);
  }
  auto due = std::chrono::steady_clock::now();
  size_t sent = 0;
  for (const Bytes& packet : packets) {
    if (interval.count()) {
      std::this_thread::sleep_until(due);
      due += interval;
    }
    if (scoState(id) != ChannelState::Open) break;
    air->sendOn(air->scos_, address_, id, packet, &RadioListener::onScoData);
    ++sent;
  }
  return sent;
}

void Device::disconnectSco(ScoId id) {
  if (auto air = air_.lock()) air->hangUp(air->scos_, address_, id, &RadioListener::onScoDisconnect);
}

std::vector<Bytes> Device::scoReceived(ScoId id) const {
  auto air = air_.lock();
  return air ? air->receivedOn(air->scos_, address_, id) : std::vector<Bytes>{};
}

bool Device::waitForScoReceived(ScoId id, size_t count, std::chrono::milliseconds timeout) const {
  auto air = air_.lock();
  return air && air->waitForLink(air->scos_, id, timeout, [&](const Air::Link& l) { return l.received.size() >= count; });
}

}  // namespace air
