#include "air/air.h"

#include <algorithm>
#include <cstdio>
#include <thread>

namespace air {

// ---- UUIDs

namespace {
// The Bluetooth base UUID, 00000000-0000-1000-8000-00805F9B34FB.
constexpr std::array<uint8_t, 16> kBaseUuid = {0, 0, 0, 0, 0x00, 0x00, 0x10, 0x00,
                                               0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
}  // namespace

Uuid Uuid::assigned(uint16_t number) {
  Uuid uuid{kBaseUuid};
  uuid.bytes[2] = uint8_t(number >> 8);
  uuid.bytes[3] = uint8_t(number);
  return uuid;
}

std::optional<uint16_t> Uuid::assignedNumber() const {
  if (bytes[0] || bytes[1] || !std::equal(bytes.begin() + 4, bytes.end(), kBaseUuid.begin() + 4)) return std::nullopt;
  return uint16_t(bytes[2] << 8 | bytes[3]);
}

std::string Uuid::text() const {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
    out += hex;
  }
  return out;
}

// Connect response results as the local side sends them.
namespace {
constexpr uint16_t kResultSuccess = 0x0000;
constexpr uint16_t kResultPending = 0x0001;
}  // namespace

struct Air::DeviceState {
  DeviceSpec setup;
  std::map<uint16_t, Listen> listening;
  int pingsAnswered = 0;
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
  L2capConfig local;
  std::vector<uint16_t> configAnswers;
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
  ConnectAnswer result;
  DeviceState* d = find(to);
  if (!d || !d->setup.inRange) return result;
  auto it = d->listening.find(psm);
  Listen how = it == d->listening.end() ? Listen::Refuse : it->second;
  if (how == Listen::Refuse) {
    result.outcome = Outcome::Refused;
    return result;
  }
  auto channel = std::make_unique<Channel>();
  channel->device = to;
  channel->psm = psm;
  channel->local = local;
  result.id = nextChannel_++;
  if (how == Listen::Pending) {
    channel->state = ChannelState::Pending;
    result.outcome = Outcome::NoAnswer;
  } else {
    channel->state = ChannelState::Open;
    result.outcome = Outcome::Accepted;
    result.remote = d->setup.l2cap;
  }
  channels_[result.id] = std::move(channel);
  changed_.notify_all();
  return result;
}

void Air::abandon(ChannelId id) {
  std::lock_guard lock(mutex_);
  auto it = channels_.find(id);
  if (it != channels_.end() && it->second->state != ChannelState::Open) it->second->state = ChannelState::Closed;
  changed_.notify_all();
}

void Air::answer(ChannelId id, uint16_t result, L2capConfig local) {
  std::lock_guard lock(mutex_);
  auto it = channels_.find(id);
  if (it == channels_.end()) return;
  Channel& c = *it->second;
  c.answer = result;
  c.local = local;
  c.state = result == kResultSuccess   ? ChannelState::Open
            : result == kResultPending ? ChannelState::Pending
                                       : ChannelState::Refused;
  changed_.notify_all();
}

bool Air::transmit(ChannelId id, const Bytes& data) { return transmitOn(channels_, id, data, &RadioListener::onData); }

void Air::close(ChannelId id) { closeOn(channels_, id); }

void Air::configAnswer(ChannelId id, uint16_t response) {
  std::lock_guard lock(mutex_);
  auto it = channels_.find(id);
  if (it != channels_.end()) it->second->configAnswers.push_back(response);
  changed_.notify_all();
}

Air::PingOutcome Air::ping(Address to, const Bytes& data, Bytes& response) {
  std::lock_guard lock(mutex_);
  DeviceState* d = find(to);
  if (!d || !d->setup.inRange) return PingOutcome::Unreachable;
  if (!d->setup.answersPing) return PingOutcome::NoAnswer;
  response = d->setup.pingResponse ? *d->setup.pingResponse : data;
  ++d->pingsAnswered;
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

std::optional<Air::SdpServer> Air::sdpServer(Address to) const {
  std::lock_guard lock(mutex_);
  const DeviceState* d = find(to);
  if (!d || !d->setup.inRange) return std::nullopt;
  return SdpServer{d->setup.sdpServices, d->setup.sdpResponse, d->setup.answersSdp};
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
  auto channel = std::make_unique<Air::Channel>();
  channel->device = address_;
  channel->psm = psm;
  channel->openedByDevice = true;
  ChannelId id = air->nextChannel_++;
  air->channels_[id] = std::move(channel);
  if (air->listener_) air->listener_->onConnectRequest(address_, id, psm, d->setup.l2cap);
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

void Device::send(ChannelId id, Bytes data) {
  if (auto air = air_.lock()) air->sendOn(air->channels_, address_, id, std::move(data), &RadioListener::onData);
}

void Device::disconnect(ChannelId id) {
  if (auto air = air_.lock()) air->hangUp(air->channels_, address_, id, &RadioListener::onDisconnect);
}

void Device::configure(ChannelId id, L2capConfig config) {
  AIR_OR_RETURN()
  auto it = air->channels_.find(id);
  if (it == air->channels_.end() || it->second->state != ChannelState::Open) return;
  if (air->listener_) air->listener_->onConfigRequest(address_, id, config);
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
