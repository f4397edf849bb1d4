#include "air/air.h"

#include <algorithm>
#include <cstdio>
#include <set>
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
  DeviceSetup setup;
  std::map<uint16_t, Listen> listening;
  int pingsAnswered = 0;
  uint16_t handle = 0;  // the ACL connection handle; 0 while there is no link
  hci::Reassembler atDevice, atHost;
  uint8_t hostIdent = 0, deviceIdent = 0;
  uint16_t nextHostCid = l2cap::kFirstDynamicCid, nextDeviceCid = l2cap::kFirstDynamicCid;
  std::unordered_map<uint16_t, ChannelId> byHostCid, byDeviceCid;
  std::vector<l2cap::Command> hostAnswers;  // responses to the local radio's requests, not yet taken
  std::map<uint16_t, ScoId> scoByHandle;     // open synchronous links, by their connection handle
  std::set<ScoId> scoRequests;               // the device's requests the local side has not answered
};

// What an L2CAP channel and an SCO link have in common at the remote side.
struct Air::Link {
  Address device = 0;
  ChannelState state = ChannelState::Connecting;
  std::vector<Bytes> received;
};

struct Air::Channel : Air::Link {
  ChannelId id = 0;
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
  // A device's channel to the local SDP server, which the local radio answers itself.
  bool toLocalSdp() const { return psm == l2cap::kSdpPsm && openedByDevice; }
};

struct Air::Sco : Air::Link {
  ScoId id = 0;
  uint16_t handle = 0;  // the connection handle, while open
  bool esco = false;
  ScoParameters parameters;  // once open
};

namespace {
constexpr uint16_t kHv1 = 0x0001, kHv2 = 0x0002, kHv3 = 0x0004, kEscoTypes = 0x0038;
constexpr uint8_t kAirModeOfCoding[4] = {0x02, 0x00, 0x01, 0x03};  // CVSD, u-law, A-law, transparent
constexpr std::chrono::microseconds kSlot{625};

// What the two controllers settle: an eSCO link keeps the device's settings (with a packet type
// the local side allows); an SCO link runs on the longest HV packet allowed, 64 kb/s each way.
ScoParameters Negotiate(const ScoParameters& device, bool esco, const hci::SyncParameters& asked) {
  ScoParameters p = device;
  p.airMode = kAirModeOfCoding[asked.voiceSetting & 0x3];
  if (esco) {
    uint16_t allowed = asked.packetTypes & kEscoTypes;
    if (allowed && !(p.packetType & allowed)) p.packetType = allowed & uint16_t(-allowed);
    return p;
  }
  uint16_t hv = asked.packetTypes & kHv3 ? kHv3 : asked.packetTypes & kHv2 ? kHv2 : asked.packetTypes & kHv1 ? kHv1 : kHv3;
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
  auto inUse = [&](uint16_t handle) {
    return std::any_of(devices_.begin(), devices_.end(),
                       [&](auto& entry) { return entry.second->handle == handle || entry.second->scoByHandle.count(handle); });
  };
  uint16_t handle;
  do {
    handle = nextHandle_;
    nextHandle_ = uint16_t(nextHandle_ % 0x0EFF + 1);  // handles are 12 bits; 0xF00 and up are reserved
  } while (inUse(handle));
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

void Air::hostDisconnect(uint16_t handle) {
  trace(Direction::Sent, hci::Disconnect(handle, hci::kRemoteUserTerminated));
  trace(Direction::Received, hci::CommandStatus(hci::kSuccess, hci::kDisconnect));
  trace(Direction::Received, hci::DisconnectionComplete(handle, hci::kLocalHostTerminated));
}

void Air::linkDown(DeviceState& d, std::optional<uint8_t> remoteReason) {
  if (!d.handle) return;
  // Its synchronous links end before it.
  for (auto& [handle, id] : d.scoByHandle) {
    if (remoteReason) trace(Direction::Received, hci::DisconnectionComplete(handle, *remoteReason));
    else hostDisconnect(handle);
    if (auto s = scos_.find(id); s != scos_.end()) s->second->state = ChannelState::Closed;
  }
  for (ScoId id : d.scoRequests)
    if (auto s = scos_.find(id); s != scos_.end()) s->second->state = ChannelState::Closed;
  d.scoByHandle.clear();
  d.scoRequests.clear();
  if (remoteReason) trace(Direction::Received, hci::DisconnectionComplete(d.handle, *remoteReason));
  else hostDisconnect(d.handle);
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
  if (d.handle && d.byHostCid.empty() && d.byDeviceCid.empty() && d.scoByHandle.empty() && d.scoRequests.empty())
    linkDown(d, std::nullopt);
}

void Air::forget(DeviceState& d, Channel& c) {
  if (c.hostCid) d.byHostCid.erase(c.hostCid);
  if (c.deviceCid) d.byDeviceCid.erase(c.deviceCid);
}

Air::Channel* Air::channelAt(const std::unordered_map<uint16_t, ChannelId>& byCid, uint16_t cid) {
  auto it = byCid.find(cid);
  if (it == byCid.end()) return nullptr;
  auto c = channels_.find(it->second);
  return c == channels_.end() ? nullptr : c->second.get();
}

// One L2CAP frame across the link: cut at the controller's buffer and followed by the receiving
// side's reassembler. Once the packets are out, `sent` hears how many there were and then
// `arrived` gets the frame's channel and payload. The frame is never built whole: the first
// packet's data (the header and the start of the payload) is put together here and the rest are
// views of the payload. Every packet of the frame crosses in this one call, so what the other side
// joins is the sender's payload itself, handed over as it is rather than gathered into a copy.
// ACL packets are built only for an open capture.
template <class Sent, class Arrived>
void Air::carry(DeviceState& d, Direction direction, uint8_t first, uint16_t cid, std::span<const uint8_t> payload,
                hci::Reassembler& at, Sent&& sent, Arrived&& arrived) {
  std::array<uint8_t, hci::kAclBufferSize> start;
  size_t head = std::min<size_t>(start.size(), 4 + payload.size());
  start[0] = uint8_t(payload.size());
  start[1] = uint8_t(payload.size() >> 8);
  start[2] = uint8_t(cid);
  start[3] = uint8_t(cid >> 8);
  // The start's payload octets are needed only in the captured packet.
  if (capture_) std::copy_n(payload.begin(), head - 4, start.begin() + 4);
  uint16_t packets = 0;
  bool whole = false;
  auto send = [&](const hci::AclHeader& p) {
    if (capture_) trace(direction, hci::Acl(p.handle, p.boundary, p.data));
    ++packets;
    whole = at.follow(p);
  };
  send(hci::AclHeader{d.handle, first, std::span<const uint8_t>(start.data(), head)});
  for (size_t offset = head - 4; offset < payload.size(); offset += hci::kAclBufferSize) {
    size_t n = std::min<size_t>(hci::kAclBufferSize, payload.size() - offset);
    send(hci::AclHeader{d.handle, hci::kContinuing, payload.subspan(offset, n)});
  }
  sent(packets);
  if (whole) arrived(cid, payload);
}

void Air::hostSend(DeviceState& d, uint16_t cid, std::span<const uint8_t> payload, Channel* on) {
  carry(
      d, Direction::Sent, hci::kFirstNonFlushable, cid, payload, d.atDevice,
      [&](uint16_t packets) { if (capture_) trace(Direction::Received, hci::NumberOfCompletedPackets(d.handle, packets)); },
      [&](uint16_t to, std::span<const uint8_t> frame) { deviceReceive(d, to, frame, on); });
}

void Air::deviceSend(DeviceState& d, uint16_t cid, std::span<const uint8_t> payload, Channel* on) {
  carry(d, Direction::Received, hci::kFirstFlushable, cid, payload, d.atHost, [](uint16_t) {},
        [&](uint16_t to, std::span<const uint8_t> frame) { hostReceive(d, to, frame, on); });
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
void Air::hostReceive(DeviceState& d, uint16_t cid, std::span<const uint8_t> payload, Channel* on) {
  Address address = d.setup.address;
  if (cid != l2cap::kSignallingCid) {
    Channel* c = on ? on : channelAt(d.byHostCid, cid);
    // A packet longer than the MTU the local side stated is dropped, as a real stack drops it.
    if (!c || c->state != ChannelState::Open || payload.size() > c->local.mtu) return;
    if (c->sdpClient) {
      c->sdpAnswer.emplace(payload.begin(), payload.end());
      return;
    }
    if (c->toLocalSdp()) {
      serveLocalSdp(d, *c, payload);
      return;
    }
    if (listener_) listener_->onData(address, c->id, payload);
    return;
  }
  auto commands = l2cap::ParseCommands(payload);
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
        // The local radio's own SDP server takes every channel to PSM 1.
        if ((*fields)[0] == l2cap::kSdpPsm) hostAnswer(d, *c, kResultSuccess, {});
        else if (listener_) listener_->onConnectRequest(address, id, (*fields)[0], d.setup.l2cap);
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
        if (listener_ && !c->toLocalSdp()) listener_->onDisconnect(address, id);  // the stack never knew it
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
void Air::deviceReceive(DeviceState& d, uint16_t cid, std::span<const uint8_t> payload, Channel* on) {
  if (cid != l2cap::kSignallingCid) {
    Channel* c = on ? on : channelAt(d.byDeviceCid, cid);
    if (!c || c->state != ChannelState::Open) return;
    if (c->toLocalSdp()) {
      c->sdpAnswer.emplace(payload.begin(), payload.end());  // for the device's own search
    } else if (c->psm == l2cap::kSdpPsm) {
      serveSdp(d, *c, payload);
    } else if (d.setup.dataMode == DataMode::Echo) {
      if (payload.size() <= c->local.mtu) deviceSend(d, c->hostCid, payload, c);
    } else {
      c->received.emplace_back(payload.begin(), payload.end());
    }
    return;
  }
  auto commands = l2cap::ParseCommands(payload);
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
                                   : sdp::Serve(pdu, {sdp::EncodeRecords(d.setup.sdpServices), d.setup.sdpResponse},
                                                c.local.mtu);
  deviceSend(d, c.hostCid, answer);
}

// The local radio's SDP server, over the records its stack published, sized for what the device
// receives.
void Air::serveLocalSdp(DeviceState& d, Channel& c, std::span<const uint8_t> pdu) {
  static const std::optional<Bytes> kNotScripted;
  hostSend(d, c.deviceCid, sdp::Serve(pdu, {localSdpRecords_, kNotScripted}, c.remote.mtu));
}

// The configuration exchange that opens a channel: the local side states its incoming direction,
// the device answers and states its own, which the local side accepts (the stack then holds it
// against the driver's ranges). True once both directions are configured.
bool Air::configureOpen(DeviceState& d, Channel& c) {
  auto answer = hostRequest(d, l2cap::ConfigureRequest(NextIdent(d.hostIdent), c.deviceCid, OptionsOf(c.local)));
  auto fields = answer ? l2cap::Fields(*answer, 3) : std::nullopt;
  return fields && (*fields)[2] == l2cap::kConfigSuccess && c.deviceConfigured;
}

// ---- Synchronous links: the local host's commands and its controller's events, the device's
// answer to a link asked of it, and voice in SCO data packets. The two controllers settle a
// link's parameters between them (Negotiate); the local host learns them from the events.

namespace {
// The failures after which a host asks again with SCO packets: the peer could not take an eSCO
// link, its parameters, or had no room for it.
bool RetryAsSco(uint8_t status) {
  switch (status) {
    case hci::kRejectedLimitedResources:
    case hci::kUnsupportedFeature:
    case hci::kUnsupportedRemoteFeature:
    case hci::kScoIntervalRejected:
    case hci::kInvalidLmpParameters:
    case hci::kUnspecifiedError:
    case hci::kUnsupportedLmpParameter:
      return true;
    default:
      return false;
  }
}

// What the local host's setup or accept command states. This air has no EDR eSCO packets.
hci::SyncParameters Asked(const ScoRequest& r, uint16_t packetTypes) {
  return {r.transmitBandwidth, r.receiveBandwidth, r.maxLatency, r.contentFormat, r.retransmissionEffort,
          uint16_t(packetTypes | hci::kNoEdrPacketTypes)};
}
}  // namespace

Air::Sco* Air::scoAt(DeviceState& d, uint16_t handle) {
  auto it = d.scoByHandle.find(handle);
  if (it == d.scoByHandle.end()) return nullptr;
  auto s = scos_.find(it->second);
  return s == scos_.end() ? nullptr : s->second.get();
}

// The device's side of a link asked of it: its controller refuses an eSCO link when it has no
// eSCO; otherwise its host hears of the request and answers Accept or Reject Synchronous
// Connection Request from its own settings. The status its controller then reports.
uint8_t Air::deviceTakesSync(DeviceState& d, bool esco) {
  if (esco && !d.setup.supportsEsco) return hci::kUnsupportedRemoteFeature;
  const ScoParameters& own = d.setup.sco;
  hci::Packet answer =
      d.setup.acceptsSco
          ? hci::AcceptSynchronousConnection(local_, {own.transmitBandwidth, own.receiveBandwidth, own.maxLatency,
                                                      own.contentFormat, uint8_t(own.retransmissionEffort),
                                                      uint16_t(own.packetType | hci::kNoEdrPacketTypes)})
          : hci::RejectSynchronousConnection(local_, hci::kRejectedLimitedResources);
  if (auto refused = hci::ParseRejectSynchronousConnection(answer.bytes)) return refused->reason;
  return hci::ParseAcceptSynchronousConnection(answer.bytes) ? hci::kSuccess : hci::kUnspecifiedError;
}

// The local host asks for a link on the device's ACL link; its controller reads the command, and
// the link is eSCO when it allows EV packets. What the host reads from the outcome's event.
hci::SyncComplete Air::hostSetupSync(DeviceState& d, Sco& s, const ScoRequest& request, uint16_t packetTypes) {
  hci::Packet setup = hci::SetupSynchronousConnection(d.handle, Asked(request, packetTypes));
  trace(Direction::Sent, setup);
  auto asked = hci::ParseSetupSynchronousConnection(setup.bytes);
  trace(Direction::Received, hci::CommandStatus(asked ? hci::kSuccess : hci::kInvalidParameters, hci::kSetupSynchronousConnection));
  if (!asked) return {hci::kInvalidParameters};
  s.esco = (asked->parameters.packetTypes & hci::kEvPacketTypes) != 0;
  return syncComplete(d, s, deviceTakesSync(d, s.esco), asked->parameters);
}

// The local controller reports a link: up, with a handle of its own and the parameters the two
// controllers settle, or failed with `status`. The host reads the event back (a failure when it
// cannot). An SCO link's timing and packet lengths follow from its HV packet; the event gives 0.
hci::SyncComplete Air::syncComplete(DeviceState& d, Sco& s, uint8_t status, const hci::SyncParameters& asked) {
  hci::SyncComplete c{.status = status, .address = d.setup.address, .linkType = s.esco ? hci::kLinkEsco : hci::kLinkSco};
  if (status == hci::kSuccess) {
    s.handle = newHandle();
    s.state = ChannelState::Open;
    s.parameters = Negotiate(d.setup.sco, s.esco, asked);
    d.scoByHandle[s.handle] = s.id;
    c.handle = s.handle;
    c.airMode = s.parameters.airMode;
    if (s.esco) {
      c.transmissionInterval = s.parameters.transmissionInterval;
      c.retransmissionWindow = s.parameters.retransmissionWindow;
      c.receivePacketLength = s.parameters.receivePacketLength;
      c.transmitPacketLength = s.parameters.transmitPacketLength;
    }
  } else {
    s.state = ChannelState::Refused;
  }
  hci::Packet event = hci::SynchronousConnectionComplete(c);
  trace(Direction::Received, event);
  return hci::ParseSynchronousConnectionComplete(event.bytes).value_or(hci::SyncComplete{hci::kUnspecifiedError});
}

// What the host learns of a link from its Synchronous Connection Complete event: the handle, the
// link type, an eSCO link's timing and packet lengths, the air mode; the rest (the packet type,
// the bandwidths, an SCO link's packet length) as its controller settled it.
Air::ScoAnswer Air::hostReads(DeviceState& d, const hci::SyncComplete& c) {
  ScoAnswer a;
  Sco* s = c.status == hci::kSuccess ? scoAt(d, c.handle) : nullptr;
  if (!s) {
    a.outcome = Outcome::Refused;
    return a;
  }
  a.outcome = Outcome::Accepted;
  a.id = s->id;
  a.handle = c.handle;
  a.esco = c.linkType == hci::kLinkEsco;
  a.parameters = s->parameters;
  a.parameters.airMode = c.airMode;
  if (a.esco) {
    a.parameters.transmissionInterval = c.transmissionInterval;
    a.parameters.retransmissionWindow = c.retransmissionWindow;
    a.parameters.receivePacketLength = c.receivePacketLength;
    a.parameters.transmitPacketLength = c.transmitPacketLength;
  }
  return a;
}

// The device ended a link or withdrew its request: the local controller's event, which the host
// reads to tell the stack.
void Air::scoDown(DeviceState& d, Sco& s, const hci::Packet& event) {
  trace(Direction::Received, event);
  ScoId id = 0;
  if (auto down = hci::ParseDisconnectionComplete(event.bytes)) {
    if (Sco* open = scoAt(d, down->handle)) id = open->id;
    d.scoByHandle.erase(down->handle);
  } else if (auto failed = hci::ParseSynchronousConnectionComplete(event.bytes); failed && d.scoRequests.erase(s.id)) {
    id = s.id;
  }
  s.state = ChannelState::Closed;
  if (id && listener_) listener_->onScoDisconnect(d.setup.address, id);
}

// Voice from the local host: SCO data packets at the controller's buffer size, which the device
// takes by their handle: the handle of the link they were sent on, so the receiving side has that
// link at hand rather than looking it up. The packets are built only for an open capture;
// otherwise each is a view of the data.
void Air::hostSendSco(DeviceState& d, Sco& s, std::span<const uint8_t> data) {
  hci::ForEachScoPacket(s.handle, data, hci::kScoBufferSize, [&](const hci::ScoHeader& p) {
    if (capture_) trace(Direction::Sent, hci::Sco(p.handle, p.status, p.data));
    deviceReceiveSco(d, s, p);
  });
}

void Air::deviceSendSco(DeviceState& d, Sco& s, std::span<const uint8_t> data) {
  hci::ForEachScoPacket(s.handle, data, hci::kScoBufferSize, [&](const hci::ScoHeader& p) {
    if (capture_) trace(Direction::Received, hci::Sco(p.handle, p.status, p.data));
    hostReceiveSco(d, s, p);
  });
}

// A link that is open is the one its handle names; a closed one has left the table of handles.
void Air::hostReceiveSco(DeviceState& d, Sco& s, const hci::ScoHeader& packet) {
  if (s.state == ChannelState::Open && listener_) listener_->onScoData(d.setup.address, s.id, packet.data);
}

void Air::deviceReceiveSco(DeviceState& d, Sco& s, const hci::ScoHeader& packet) {
  if (s.state != ChannelState::Open) return;
  if (d.setup.dataMode == DataMode::Echo) deviceSendSco(d, s, packet.data);
  else s.received.emplace_back(packet.data.begin(), packet.data.end());
}

void Air::deviceSends(Address device, ScoId id, std::span<const uint8_t> data) {
  std::lock_guard lock(mutex_);
  DeviceState* d = find(device);
  auto it = scos_.find(id);
  if (!d || !d->setup.inRange || it == scos_.end() || it->second->device != device ||
      it->second->state != ChannelState::Open)
    return;
  deviceSendSco(*d, *it->second, data);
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
  ++waiting_;
  bool met = changed_.wait_for(lock, timeout, done);
  --waiting_;
  return met;
}

void Air::wake() {
  if (waiting_) changed_.notify_all();
}

std::shared_ptr<Device> Air::addDevice(DeviceSetup setup) {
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
  localSdpRecords_.clear();
}

void Air::setLocalSdpRecords(std::vector<Bytes> records) {
  std::lock_guard lock(mutex_);
  localSdpRecords_ = std::move(records);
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
  std::unique_ptr<BtsnoopWriter> ended;
  {
    std::lock_guard lock(mutex_);
    ended = std::move(capture_);
  }
  // Closed once the lock is let go: nobody spins on it while the file is.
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
  result.id = c.id = nextChannel_++;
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
  wake();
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
  wake();
}

void Air::answer(ChannelId id, uint16_t result, L2capConfig local) {
  std::lock_guard lock(mutex_);
  auto it = channels_.find(id);
  if (it == channels_.end()) return;
  Channel& c = *it->second;
  DeviceState* d = find(c.device);
  if (d && d->handle && c.state != ChannelState::Closed) {
    hostAnswer(*d, c, result, local);
    return;
  }
  c.answer = result;  // the answer the device no longer hears
  c.local = local;
}

// The local side's connect response to a device's request and, on success, the configuration.
void Air::hostAnswer(DeviceState& d, Channel& c, uint16_t result, L2capConfig local) {
  c.answer = result;
  c.local = local;
  hostSignal(d, l2cap::ConnectionResponse(c.connectIdent, result == kResultSuccess || result == kResultPending ? c.hostCid : 0,
                                          c.deviceCid, result));
  if (result == kResultPending) {
    c.state = ChannelState::Pending;
  } else if (result != kResultSuccess) {
    c.state = ChannelState::Refused;
    forget(d, c);
    dropIfIdle(d);
  } else {
    c.state = configureOpen(d, c) ? ChannelState::Open : ChannelState::Closed;
  }
  wake();
}

bool Air::transmit(ChannelId id, std::span<const uint8_t> data) {
  std::lock_guard lock(mutex_);
  auto it = channels_.find(id);
  if (it == channels_.end() || it->second->state != ChannelState::Open) return false;
  Channel& c = *it->second;
  DeviceState* d = find(c.device);
  if (!d || !d->setup.inRange || !d->handle) return false;
  hostSend(*d, c.deviceCid, data, &c);
  wake();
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
  wake();
}

void Air::configAnswer(ChannelId id, uint16_t response) {
  std::lock_guard lock(mutex_);
  auto it = channels_.find(id);
  if (it == channels_.end()) return;
  Channel& c = *it->second;
  DeviceState* d = find(c.device);
  if (!d || !d->handle || !c.hostConfigIdent) return;
  hostSignal(*d, l2cap::ConfigureResponse(std::exchange(c.hostConfigIdent, 0), c.deviceCid, response));
  wake();
}

Air::PingOutcome Air::ping(Address to, const Bytes& data, Bytes& response) {
  std::lock_guard lock(mutex_);
  DeviceState* d = find(to);
  if (!linkUp(to, d)) return PingOutcome::Unreachable;
  auto answer = hostRequest(*d, l2cap::EchoRequest(NextIdent(d->hostIdent), data));
  dropIfIdle(*d);
  if (!answer) return PingOutcome::NoAnswer;
  response = std::move(answer->data);
  wake();
  return PingOutcome::Answered;
}

Air::ScoAnswer Air::connectSco(Address to, bool wantEsco, ScoRequest request) {
  std::lock_guard lock(mutex_);
  DeviceState* d = find(to);
  if (!linkUp(to, d)) return {};
  auto sco = std::make_unique<Sco>();
  Sco& s = *sco;
  s.device = to;
  s.id = nextSco_++;
  scos_[s.id] = std::move(sco);
  // eSCO when the request allows EV packets; an eSCO link the device cannot take is asked again
  // on the HV packets allowed (all of them when none is), as a host does.
  uint16_t hv = request.packetTypes & hci::kHvPacketTypes;
  auto complete = hostSetupSync(*d, s, request, request.packetTypes & (wantEsco ? hci::kHvPacketTypes | hci::kEvPacketTypes : hv));
  if (complete.status != hci::kSuccess && s.esco && RetryAsSco(complete.status))
    complete = hostSetupSync(*d, s, request, hv ? hv : hci::kHvPacketTypes);
  ScoAnswer result = hostReads(*d, complete);
  if (result.outcome != Outcome::Accepted) {
    scos_.erase(s.id);
    dropIfIdle(*d);
  }
  wake();
  return result;
}

Air::ScoAnswer Air::acceptSco(ScoId id, ScoRequest request) {
  std::lock_guard lock(mutex_);
  auto it = scos_.find(id);
  DeviceState* d = it == scos_.end() ? nullptr : find(it->second->device);
  if (!d || it->second->state != ChannelState::Connecting || !d->scoRequests.erase(id)) return {};
  Sco& s = *it->second;
  hci::Packet accept = hci::AcceptSynchronousConnection(s.device, Asked(request, request.packetTypes));
  trace(Direction::Sent, accept);
  // The controller reads the command; the device asked, so it takes the link.
  auto asked = hci::ParseAcceptSynchronousConnection(accept.bytes);
  trace(Direction::Received, hci::CommandStatus(asked ? hci::kSuccess : hci::kInvalidParameters, hci::kAcceptSynchronousConnection));
  ScoAnswer result = hostReads(*d, asked ? syncComplete(*d, s, hci::kSuccess, asked->parameters) : hci::SyncComplete{hci::kInvalidParameters});
  if (result.outcome != Outcome::Accepted) s.state = ChannelState::Refused;
  wake();
  return result;
}

void Air::rejectSco(ScoId id, uint8_t reason) {
  std::lock_guard lock(mutex_);
  auto it = scos_.find(id);
  DeviceState* d = it == scos_.end() ? nullptr : find(it->second->device);
  if (!d || it->second->state != ChannelState::Connecting || !d->scoRequests.erase(id)) return;
  Sco& s = *it->second;
  trace(Direction::Sent, hci::RejectSynchronousConnection(s.device, reason));
  trace(Direction::Received, hci::CommandStatus(hci::kSuccess, hci::kRejectSynchronousConnection));
  syncComplete(*d, s, reason, {});  // the refusal, with its reason as the status
  dropIfIdle(*d);
  wake();
}

ScoParameters Air::scoParameters(ScoId id) const {
  std::lock_guard lock(mutex_);
  auto it = scos_.find(id);
  return it == scos_.end() ? ScoParameters{} : it->second->parameters;
}

bool Air::transmitSco(ScoId id, std::span<const uint8_t> data) {
  std::lock_guard lock(mutex_);
  auto it = scos_.find(id);
  if (it == scos_.end() || it->second->state != ChannelState::Open) return false;
  DeviceState* d = find(it->second->device);
  if (!d || !d->setup.inRange) return false;
  hostSendSco(*d, *it->second, data);
  wake();
  return true;
}

void Air::closeSco(ScoId id) {
  std::lock_guard lock(mutex_);
  auto it = scos_.find(id);
  if (it == scos_.end()) return;
  Sco& s = *it->second;
  DeviceState* d = find(s.device);
  if (d && s.state == ChannelState::Open && d->scoByHandle.erase(s.handle)) hostDisconnect(s.handle);
  s.state = ChannelState::Closed;
  if (d) dropIfIdle(*d);
  wake();
}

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
  AIR_OR_RETURN({})
  if (!d->setup.inRange || !air->listener_) return {};
  Air::Channel& c = *air->channels_.at(air->deviceConnect(*d, l2cap::kSdpPsm));
  sdp::Search search{sdp::Search::End::NotOpen};
  if (c.state == ChannelState::Open) {
    // As much as one response PDU the device receives carries, of every attribute.
    uint16_t room = d->setup.l2cap.mtu > sdp::kResponseOverhead ? uint16_t(d->setup.l2cap.mtu - sdp::kResponseOverhead) : 0;
    sdp::SearchAttributeRequest request{{uuid}, std::max(room, sdp::kMinimumByteCount), {{0x0000, 0xFFFF}}, {}};
    uint16_t transaction = 0;
    search = sdp::RunSearch(std::move(request), transaction, c.local.mtu, size_t(1) << 20, [&](const Bytes& pdu) {
      if (c.state != ChannelState::Open || !d->handle) return sdp::Answer{};
      c.sdpAnswer.reset();
      air->deviceSend(*d, c.hostCid, pdu);
      if (!c.sdpAnswer) return sdp::Answer{sdp::Answer::Result::NoAnswer};
      return sdp::Answer{sdp::Answer::Result::Answered, *std::exchange(c.sdpAnswer, std::nullopt)};
    });
  }
  air->deviceDisconnect(*d, c);
  if (search.end != sdp::Search::End::Whole) return {};
  return sdp::ReadAttributeLists(search.lists).value_or(std::vector<SdpFoundRecord>{});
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
  air->wake();
}

void Device::comeIntoRange() {
  AIR_OR_RETURN()
  d->setup.inRange = true;
  air->wake();
}

ChannelId Device::connect(uint16_t psm) {
  AIR_OR_RETURN(0)
  if (!d->setup.inRange) return 0;
  return air->deviceConnect(*d, psm);
}

ChannelId Air::deviceConnect(DeviceState& d, uint16_t psm) {
  Address address = d.setup.address;
  deviceLinkUp(address, d);
  auto channel = std::make_unique<Channel>();
  channel->device = address;
  channel->psm = psm;
  channel->openedByDevice = true;
  channel->deviceCid = d.nextDeviceCid++;
  ChannelId id = channel->id = nextChannel_++;
  d.byDeviceCid[channel->deviceCid] = id;
  uint16_t cid = channel->deviceCid;
  channels_[id] = std::move(channel);
  deviceSignal(d, l2cap::ConnectionRequest(NextIdent(d.deviceIdent), psm, cid));
  wake();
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
    // Ids only grow: the newest is the highest.
    for (auto& [id, c] : air->channels_)
      if (c->device == address_ && c->psm == psm && c->state == ChannelState::Open) found = std::max(found, id);
    return found != 0;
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
  air->deviceDisconnect(*d, *it->second);
}

void Air::deviceDisconnect(DeviceState& d, Channel& c) {
  if (c.state == ChannelState::Closed || c.state == ChannelState::Refused) return;
  if (d.handle && c.hostCid && d.byHostCid.count(c.hostCid))
    deviceSignal(d, l2cap::DisconnectionRequest(NextIdent(d.deviceIdent), c.hostCid, c.deviceCid));
  c.state = ChannelState::Closed;
  forget(d, c);
  dropIfIdle(d);
  wake();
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
  air->deviceLinkUp(address_, *d);
  auto sco = std::make_unique<Air::Sco>();
  sco->device = address_;
  sco->esco = esco;
  sco->id = air->nextSco_++;
  ScoId id = sco->id;
  air->scos_[id] = std::move(sco);
  d->scoRequests.insert(id);
  // The device's controller asks the local one, which tells its host.
  hci::Packet request = hci::ConnectionRequest(address_, d->setup.classOfDevice, esco ? hci::kLinkEsco : hci::kLinkSco);
  air->trace(Direction::Received, request);
  auto heard = hci::ParseConnectionRequest(request.bytes);
  if (heard && air->listener_) air->listener_->onScoConnectRequest(heard->address, id, heard->linkType == hci::kLinkEsco);
  air->wake();
  return id;
}

std::optional<ScoId> Device::waitForSco(std::chrono::milliseconds timeout) const {
  auto air = air_.lock();
  if (!air) return std::nullopt;
  ScoId found = 0;
  air->waitFor(timeout, [&] {
    for (auto& [id, s] : air->scos_)
      if (s->device == address_ && s->state == ChannelState::Open) found = std::max(found, id);
    return found != 0;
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
  if (auto air = air_.lock()) air->deviceSends(address_, id, data);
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
    air->deviceSends(address_, id, packet);
    ++sent;
  }
  return sent;
}

void Device::disconnectSco(ScoId id) {
  AIR_OR_RETURN()
  auto it = air->scos_.find(id);
  if (it == air->scos_.end() || it->second->device != address_) return;
  Air::Sco& s = *it->second;
  if (s.state == ChannelState::Open && d->scoByHandle.count(s.handle)) {
    air->scoDown(*d, s, hci::DisconnectionComplete(s.handle, hci::kRemoteUserTerminated));
  } else if (s.state == ChannelState::Connecting) {
    hci::SyncComplete withdrawn{.status = hci::kRemoteUserTerminated, .address = address_,
                                .linkType = s.esco ? hci::kLinkEsco : hci::kLinkSco};
    air->scoDown(*d, s, hci::SynchronousConnectionComplete(withdrawn));
  } else {
    return;
  }
  air->dropIfIdle(*d);
  air->wake();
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
