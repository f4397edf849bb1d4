// L2CAP at the stack: PSM and server registration, channels opened by the driver or by a remote
// device, configuration, transfers, echo, and what the remote side does to a channel.
#include <algorithm>
#include <cstring>

#include "stack_impl.h"

namespace bth {

namespace {

// A PSM's low octet is odd and its high octet even; dynamic PSMs start at 0x1001.
bool ValidPsm(USHORT psm) { return (psm & 0x0001) && !(psm & 0x0100); }
constexpr USHORT kFirstDynamicPsm = 0x1001;

// Statuses this stack reports; chosen as a real stack would report the situation.
constexpr Outcome kConfigRejected{STATUS_REQUEST_NOT_ACCEPTED};
constexpr Outcome kBadHandle{STATUS_INVALID_HANDLE};
constexpr Outcome kInvalid{STATUS_INVALID_PARAMETER};

// The MTU the local side states for its incoming direction: ConfigIn's preferred value within
// its range, or the protocol's default when the driver leaves the MTU to the stack. Nothing when
// the range is impossible.
std::optional<USHORT> IncomingMtu(const _BRB_L2CA_OPEN_CHANNEL& b) {
  if (!(b.ConfigIn.Flags & CFG_MTU)) return L2CAP_DEFAULT_MTU;
  const auto& r = b.ConfigIn.Mtu;
  USHORT high = r.Max ? r.Max : L2CAP_MAX_MTU;
  USHORT low = std::max<USHORT>(r.Min, L2CAP_MIN_MTU);
  if (high < low) return std::nullopt;
  USHORT preferred = r.Preferred ? r.Preferred : std::min<USHORT>(L2CAP_DEFAULT_MTU, high);
  return std::clamp(preferred, low, high);
}

// What the remote side states for its direction: the flush timeout, and its flow description
// when it sent one (the incoming traffic the local side can expect).
void TakeRemoteDirection(const air::L2capConfig& remote, CHANNEL_CONFIG_PARAMETERS& params) {
  params.FlushTO = remote.flushTimeout;
  if (!remote.flow) return;
  params.Flags |= CFG_QOS;
  params.Flow.Flags = remote.flow->flags;
  params.Flow.ServiceType = remote.flow->serviceType;
  params.Flow.TokenRate = remote.flow->tokenRate;
  params.Flow.TokenBucketSize = remote.flow->tokenBucketSize;
  params.Flow.PeakBandwidth = remote.flow->peakBandwidth;
  params.Flow.Latency = remote.flow->latency;
  params.Flow.DelayVariation = remote.flow->delayVariation;
}

USHORT OutgoingFlush(const _BRB_L2CA_OPEN_CHANNEL& b) {
  if ((b.ConfigOut.Flags & CFG_FLUSH) && b.ConfigOut.FlushTO.Preferred) return b.ConfigOut.FlushTO.Preferred;
  return L2CAP_DEFAULT_FLUSHTO;
}

// Settles both directions against the remote side's configuration. The outgoing MTU is what the
// remote side can receive, capped by ConfigOut's maximum and refused below its minimum; the
// incoming flush timeout is the remote side's, refused outside ConfigIn's range.
bool Negotiate(const _BRB_L2CA_OPEN_CHANNEL& b, USHORT inMtu, air::L2capConfig remote, CHANNEL_CONFIG_PARAMETERS& out,
               CHANNEL_CONFIG_PARAMETERS& in) {
  USHORT outMtu = remote.mtu;
  if (b.ConfigOut.Flags & CFG_MTU) {
    if (outMtu < b.ConfigOut.Mtu.Min) return false;
    if (b.ConfigOut.Mtu.Max && outMtu > b.ConfigOut.Mtu.Max) outMtu = b.ConfigOut.Mtu.Max;
  }
  USHORT inFlush = remote.flushTimeout;
  if ((b.ConfigIn.Flags & CFG_FLUSH) && b.ConfigIn.FlushTO.Max &&
      (inFlush < b.ConfigIn.FlushTO.Min || inFlush > b.ConfigIn.FlushTO.Max))
    return false;
  out = {};
  out.Flags = CFG_MTU | CFG_FLUSH;
  out.Mtu = outMtu;
  out.FlushTO = OutgoingFlush(b);
  in = {};
  in.Flags = CFG_MTU | CFG_FLUSH;
  in.Mtu = inMtu;
  TakeRemoteDirection(remote, in);
  return true;
}

void FillResults(_BRB_L2CA_OPEN_CHANNEL& b, const Channel& c) {
  b.ChannelHandle = reinterpret_cast<L2CAP_CHANNEL_HANDLE>(c.handle);
  b.OutResults = {};
  b.OutResults.Params = c.out;
  b.InResults = {};
  b.InResults.Params = c.in;
}

void TakeChannelCallback(Channel& c, const _BRB_L2CA_OPEN_CHANNEL& b) {
  c.callback = b.Callback;
  c.callbackContext = b.CallbackContext;
  c.callbackFlags = b.CallbackFlags;
  c.reference = static_cast<PDEVICE_OBJECT>(b.ReferenceObject);
  if (c.reference) ObReferenceObject(c.reference);
  // The stack's own buffering when the driver leaves the depth to it.
  c.queueDepth = b.IncomingQueueDepth ? b.IncomingQueueDepth : 32;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Registration

Outcome Stack::Impl::registerPsm(PBRB brb) {
  USHORT& psm = brb->BrbPsm.Psm;
  if (psm == 0) {
    USHORT candidate = kFirstDynamicPsm;
    while (!ValidPsm(candidate) || psms.count(candidate)) {
      candidate += 2;
      if (candidate < kFirstDynamicPsm) return {STATUS_INSUFFICIENT_RESOURCES};
    }
    psm = candidate;
  } else if (!ValidPsm(psm)) {
    return kInvalid;
  }
  ++psms[psm];  // a PSM registered twice needs two withdrawals
  return {};
}

Outcome Stack::Impl::unregisterPsm(PBRB brb) {
  auto it = psms.find(brb->BrbPsm.Psm);
  if (it == psms.end()) return {STATUS_NOT_FOUND};
  if (--it->second == 0) psms.erase(it);
  return {};
}

Outcome Stack::Impl::registerServer(PBRB brb) {
  auto& b = brb->BrbL2caRegisterServer;
  if (!b.IndicationCallback || (b.PSM && !ValidPsm(b.PSM))) return kInvalid;
  L2capServer s;
  s.handle = newHandle();
  s.address = b.BtAddress;
  s.psm = b.PSM;
  s.callback = b.IndicationCallback;
  s.context = b.IndicationCallbackContext;
  s.reference = static_cast<PDEVICE_OBJECT>(b.ReferenceObject);
  if (s.reference) ObReferenceObject(s.reference);
  servers.push_back(s);
  b.ServerHandle = reinterpret_cast<L2CAP_SERVER_HANDLE>(s.handle);
  return {};
}

Outcome Stack::Impl::unregisterServer(PBRB brb) {
  auto key = reinterpret_cast<uint64_t>(brb->BrbL2caUnregisterServer.ServerHandle);
  auto it = std::find_if(servers.begin(), servers.end(), [&](auto& s) { return s.handle == key; });
  if (it == servers.end()) return kBadHandle;
  if (it->reference) ObDereferenceObject(it->reference);
  servers.erase(it);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Channels

void Stack::Impl::openChannel(const std::shared_ptr<Op>& op) {
  auto& b = op->brb->BrbL2caOpenChannel;
  Outcome outcome;
  std::shared_ptr<Channel> opened;
  {
    std::lock_guard lock(mutex);
    if (!isPending(op)) return;
    auto inMtu = IncomingMtu(b);
    if (!b.BtAddress || b.BtAddress == local || !ValidPsm(b.Psm) || !inMtu) {
      outcome = kInvalid;
    } else {
      auto answer = air->connect(b.BtAddress, b.Psm, {*inMtu, OutgoingFlush(b)});
      switch (answer.outcome) {
        case air::Air::Outcome::Unreachable: outcome = kUnreachable; break;
        case air::Air::Outcome::Refused: outcome = kRefusedByPeer; break;
        case air::Air::Outcome::NoAnswer: {
          auto id = answer.id;
          waitForPeer(op, b.BtAddress, [this, id] { air->abandon(id); }, kNoAnswer);
          return;
        }
        case air::Air::Outcome::Accepted: {
          auto c = std::make_shared<Channel>();
          if (!Negotiate(b, *inMtu, answer.remote, c->out, c->in)) {
            air->close(answer.id);
            outcome = kConfigRejected;
            break;
          }
          c->handle = newHandle();
          c->remote = b.BtAddress;
          c->queue = &link(c->remote);
          c->airId = answer.id;
          c->psm = b.Psm;
          c->state = Link::State::Open;
          c->remoteConfig = answer.remote;
          TakeChannelCallback(*c, b);
          channels[c->handle] = c;
          channelByAir[c->airId] = c.get();
          FillResults(b, *c);
          opened = c;
          break;
        }
      }
    }
    if (!opened && !take(op)) return;
  }
  if (opened) {
    auto configured = configureDuringOpen(op, opened, outcome);
    if (!configured) return;
    outcome = *configured;
  }
  finish(op, outcome);
}

void Stack::Impl::openChannelResponse(const std::shared_ptr<Op>& op) {
  auto& b = op->brb->BrbL2caOpenChannel;
  Outcome outcome;
  std::shared_ptr<Channel> opened;
  {
    std::lock_guard lock(mutex);
    if (!isPending(op)) return;
    auto it = channels.find(reinterpret_cast<uint64_t>(b.ChannelHandle));
    if (it == channels.end() || it->second->state != Link::State::Incoming || it->second->remote != b.BtAddress) {
      outcome = kBadHandle;
    } else {
      Channel& c = *it->second;
      auto drop = [&] {
        channelByAir.erase(c.airId);
        channels.erase(it);
      };
      switch (b.Response) {
        case CONNECT_RSP_RESULT_SUCCESS: {
          auto inMtu = IncomingMtu(b);
          if (!inMtu) {
            outcome = kInvalid;  // nothing is sent; the request can still be answered
            break;
          }
          if (!Negotiate(b, *inMtu, c.remoteConfig, c.out, c.in)) {
            air->answer(c.airId, CONNECT_RSP_RESULT_NO_RESOURCES, {});
            drop();
            outcome = kConfigRejected;
            break;
          }
          air->answer(c.airId, CONNECT_RSP_RESULT_SUCCESS, {*inMtu, OutgoingFlush(b)});
          c.state = Link::State::Open;
          TakeChannelCallback(c, b);
          FillResults(b, c);
          opened = it->second;
          break;
        }
        case CONNECT_RSP_RESULT_PENDING:
          // The peer is told to wait; the request stays open for a later response. The BRB did
          // not establish a channel, so it does not succeed.
          air->answer(c.airId, CONNECT_RSP_RESULT_PENDING, {});
          outcome = {STATUS_RETRY};
          break;
        case CONNECT_RSP_RESULT_PSM_NEG:
        case CONNECT_RSP_RESULT_SECURITY_BLOCK:
        case CONNECT_RSP_RESULT_NO_RESOURCES:
          air->answer(c.airId, b.Response, {});
          drop();
          outcome = {STATUS_CONNECTION_REFUSED};
          break;
        default:
          outcome = kInvalid;  // no such result; nothing is sent
          break;
      }
    }
    if (!opened && !take(op)) return;
  }
  if (opened) {
    auto configured = configureDuringOpen(op, opened, outcome);
    if (!configured) return;
    outcome = *configured;
  }
  finish(op, outcome);
}

// The configuration exchange of a channel comes before its open completes, as on the air, so the
// driver is told of it while its open or response is still under way. A request the driver
// refuses fails the open and the channel goes. Nothing when the open was cancelled meanwhile
// (the channel goes too); otherwise the open's outcome, taken.
std::optional<Outcome> Stack::Impl::configureDuringOpen(const std::shared_ptr<Op>& op, const std::shared_ptr<Channel>& c,
                                                        Outcome outcome) {
  USHORT answer = c->callback ? indicateConfiguration(c, c->remoteConfig, false) : CONFIG_STATUS_SUCCESS;
  std::lock_guard lock(mutex);
  bool cancelled = !take(op);
  if (!cancelled && answer == CONFIG_STATUS_SUCCESS) return outcome;
  air->close(c->airId);
  if (c->reference) ObDereferenceObject(c->reference);
  channelByAir.erase(c->airId);
  channels.erase(c->handle);
  if (cancelled) return std::nullopt;
  return kConfigRejected;
}

void Stack::Impl::closeChannel(const std::shared_ptr<Op>& op) {
  auto& b = op->brb->BrbL2caCloseChannel;
  Outcome outcome;
  FinishList reads;
  {
    std::lock_guard lock(mutex);
    if (!isPending(op)) return;
    auto it = channels.find(reinterpret_cast<uint64_t>(b.ChannelHandle));
    if (it == channels.end()) {
      outcome = kBadHandle;
    } else {
      Channel& c = *it->second;
      if (c.state == Link::State::Open) air->close(c.airId);
      if (c.state == Link::State::Incoming) air->answer(c.airId, CONNECT_RSP_RESULT_NO_RESOURCES, {});
      endReads(c, STATUS_LOCAL_DISCONNECT, reads);
      if (c.reference) ObDereferenceObject(c.reference);
      channelByAir.erase(c.airId);
      channels.erase(it);
    }
    if (!take(op)) return;
  }
  finishAll(reads);
  finish(op, outcome);
}

void Stack::Impl::aclTransfer(const std::shared_ptr<Op>& op) {
  auto& b = op->brb->BrbL2caAclTransfer;
  std::optional<Outcome> done;  // set when the transfer ends now
  FinishList reads;
  {
    std::lock_guard lock(mutex);
    if (!isPending(op)) return;
    auto it = channels.find(reinterpret_cast<uint64_t>(b.ChannelHandle));
    PUCHAR buffer = TransferBuffer(b.Buffer, b.BufferMDL);
    if (it == channels.end()) {
      done = kBadHandle;
    } else if (it->second->state == Link::State::Incoming) {
      done = Outcome{STATUS_INVALID_DEVICE_STATE};
    } else if (it->second->state == Link::State::Disconnected) {
      done = Outcome{STATUS_CONNECTION_DISCONNECTED};
    } else if ((b.BufferSize && !buffer) || (b.BtAddress && b.BtAddress != it->second->remote)) {
      done = kInvalid;
    } else if (!(b.TransferFlags & ACL_TRANSFER_DIRECTION_IN)) {
      Channel& c = *it->second;
      if (b.BufferSize > c.out.Mtu) done = kInvalid;  // longer than the peer accepts in one packet
      else if (!air->transmit(c.airId, std::span<const UCHAR>(buffer, b.BufferSize))) done = Outcome{STATUS_CONNECTION_DISCONNECTED};
      else done = Outcome{};
    } else {
      // Incoming: waits for data. A packet completes a transfer on its own (packets are never
      // gathered into one buffer); see deliverReads for short and long ones.
      auto& c = it->second;
      waitForData(op, c);
      if (b.Timeout) {
        auto delay = std::chrono::milliseconds(std::max<LONGLONG>(1, (b.Timeout < 0 ? -b.Timeout : b.Timeout) / 10000));
        expireAfter(op, c->remote, delay, {STATUS_IO_TIMEOUT});
      }
      deliverReads(*c, reads);
    }
    if (done && !take(op)) return;
  }
  finishAll(reads);
  if (done) finish(op, *done);
}

void Stack::Impl::ping(const std::shared_ptr<Op>& op) {
  auto& b = op->brb->BrbL2caPing;
  Outcome outcome;
  {
    std::lock_guard lock(mutex);
    if (!isPending(op)) return;
    if (!b.BtAddress || b.DataLength > MAX_L2CAP_PING_DATA_LENGTH) {
      outcome = kInvalid;
    } else {
      air::Bytes response;
      switch (air->ping(b.BtAddress, air::Bytes(b.Data, b.Data + b.DataLength), response)) {
        case air::Air::PingOutcome::Unreachable: outcome = kUnreachable; break;
        case air::Air::PingOutcome::NoAnswer: waitForPeer(op, b.BtAddress, nullptr, kNoAnswer); return;
        case air::Air::PingOutcome::Answered:
          // A response longer than the BRB's room is cut to it.
          b.ResponseLength = (UCHAR)std::min<size_t>(response.size(), MAX_L2CAP_PING_DATA_LENGTH);
          // An empty answer has no data to copy from.
          if (b.ResponseLength) std::memcpy(b.Response, response.data(), b.ResponseLength);
          break;
      }
    }
    if (!take(op)) return;
  }
  finish(op, outcome);
}

// ---------------------------------------------------------------------------------------------
// Reads

void Stack::Impl::waitForData(const std::shared_ptr<Op>& op, const std::shared_ptr<Link>& link) {
  link->reads.push_back(op);
  op->readOf = link;  // a cancel or time-out takes it out of the reads
}

void Stack::Impl::deliverReads(Link& link, FinishList& out, Bytes* arriving) {
  for (;;) {
    // A packet that arrives for an empty queue is read where it is: it is queued, its buffer
    // swapped into the link's ring, only when no read takes all of it.
    Bytes* packet = !link.received.empty() ? &link.received.front() : arriving;
    if (!packet || link.reads.empty()) break;
    auto op = std::move(link.reads.front());
    link.reads.pop_front();
    if (auto fault = completionFault(op)) {
      if (take(op)) out.add(std::move(op), {*fault});
      continue;  // the data stays for the next read
    }
    if (!take(op)) continue;
    PUCHAR buffer;
    ULONG* size;
    ULONG* remaining = nullptr;
    bool shortOk = true;
    if (op->type == BRB_L2CA_ACL_TRANSFER) {
      auto& t = op->brb->BrbL2caAclTransfer;
      buffer = TransferBuffer(t.Buffer, t.BufferMDL);
      size = &t.BufferSize;
      remaining = &t.RemainingBufferSize;
      shortOk = t.TransferFlags & ACL_SHORT_TRANSFER_OK;
    } else {
      auto& t = op->brb->BrbScoTransfer;
      buffer = TransferBuffer(t.Buffer, t.BufferMDL);
      size = &t.BufferSize;
    }
    size_t left = packet->size() - link.headOffset;
    // A transfer that does not accept a short packet fails on one and takes nothing: the packet
    // waits for the next read.
    if (!shortOk && left < *size) {
      *size = 0;
      if (remaining) *remaining = (ULONG)left;
      out.add(std::move(op), {STATUS_INVALID_BUFFER_SIZE});
      continue;
    }
    // A packet longer than the buffer keeps its boundary: it fills this transfer, which ends with
    // STATUS_BUFFER_OVERFLOW (data transferred, more of the same packet follows) and the number of
    // bytes still to come in RemainingBufferSize; the rest goes to the next reads in order, the
    // one that takes its last byte ending with success. No piece looks like a packet of its own.
    size_t n = std::min<size_t>(left, *size);
    if (n) std::memcpy(buffer, packet->data() + link.headOffset, n);
    *size = (ULONG)n;
    Outcome outcome;
    if (n < left) {
      link.headOffset += n;
      if (remaining) *remaining = (ULONG)(left - n);
      outcome.status = STATUS_BUFFER_OVERFLOW;
    } else {
      if (packet == arriving) arriving = nullptr;
      else link.received.pop();
      link.headOffset = 0;
      if (remaining) *remaining = 0;
    }
    out.add(std::move(op), outcome);
  }
  if (arriving) link.received.push(*arriving);
}

void Stack::Impl::endReads(Link& link, NTSTATUS status, FinishList& out) {
  while (!link.reads.empty()) {
    auto op = std::move(link.reads.front());
    link.reads.pop_front();
    if (!take(op)) continue;
    if (op->type == BRB_L2CA_ACL_TRANSFER) op->brb->BrbL2caAclTransfer.BufferSize = 0;
    else op->brb->BrbScoTransfer.BufferSize = 0;
    out.add(std::move(op), {status});
  }
}

// ---------------------------------------------------------------------------------------------
// What remote devices do

void Stack::Impl::onConnectRequest(air::Address from, air::ChannelId id, uint16_t psm, air::L2capConfig remote) {
  link(from).post([self = shared_from_this(), from, id, psm, remote] {
    L2capServer server;
    uint64_t handle = 0;
    {
      std::lock_guard lock(self->mutex);
      auto it = std::find_if(self->servers.begin(), self->servers.end(), [&](auto& s) {
        return (!s.address || s.address == from) && (!s.psm || s.psm == psm);
      });
      // Only registered PSMs with a server listening are offered to a driver.
      if (!self->psms.count(psm) || it == self->servers.end()) {
        self->air->answer(id, CONNECT_RSP_RESULT_PSM_NEG, {});
        return;
      }
      server = *it;
      auto c = std::make_shared<Channel>();
      c->handle = handle = self->newHandle();
      c->remote = from;
      c->queue = &self->link(from);
      c->airId = id;
      c->psm = psm;
      c->remoteConfig = remote;
      self->channels[c->handle] = c;
      self->channelByAir[id] = c.get();
    }
    INDICATION_PARAMETERS p{};
    p.ConnectionHandle = reinterpret_cast<L2CAP_CHANNEL_HANDLE>(handle);
    p.BtAddress = from;
    p.Parameters.Connect.Request.PSM = psm;
    self->indicate(server.callback, server.context, IndicationRemoteConnect, &p);
  });
}

void Stack::Impl::onData(air::Address from, air::ChannelId id, std::span<const uint8_t> data) {
  link(from).postData(Work::Kind::Data, id, data);
}

void Stack::Impl::receive(uint32_t airId, Bytes& data) {
  FinishList reads;
  PFNBTHPORT_INDICATION_CALLBACK callback = nullptr;  // when the driver asked for the indication
  PVOID context = nullptr;
  INDICATION_PARAMETERS p{};
  {
    std::lock_guard lock(mutex);
    auto it = channelByAir.find(airId);
    if (it == channelByAir.end()) return;
    Channel* c = it->second;
    if (c->state != Link::State::Open) return;
    // A full queue drops the packet, as a stack without flow control must.
    if (c->received.size() >= c->queueDepth) return;
    p.ConnectionHandle = reinterpret_cast<L2CAP_CHANNEL_HANDLE>(c->handle);
    p.BtAddress = c->remote;
    p.Parameters.RecvPacket.PacketLength = (USHORT)data.size();
    p.Parameters.RecvPacket.TotalQueueLength = (USHORT)std::min<size_t>(c->received.bytes() + data.size(), 0xFFFF);
    deliverReads(*c, reads, &data);
    if (c->callbackFlags & CALLBACK_RECV_PACKET) {
      callback = c->callback;
      context = c->callbackContext;
    }
  }
  if (callback) indicate(callback, context, IndicationRecvPacket, &p);
  finishAll(reads);
}

void Stack::Impl::remoteDisconnect(BTH_ADDR from, uint32_t airId, L2CAP_DISCONNECT_REASON reason) {
  std::shared_ptr<Channel> c;
  {
    std::lock_guard lock(mutex);
    c = DropLink(channels, channelByAir, airId);
  }
  if (!c) return;
  // The indication first; the channel's waiting transfers end after it.
  if (c->callback && (c->callbackFlags & CALLBACK_DISCONNECT)) {
    INDICATION_PARAMETERS p{};
    p.ConnectionHandle = reinterpret_cast<L2CAP_CHANNEL_HANDLE>(c->handle);
    p.BtAddress = from;
    p.Parameters.Disconnect.Reason = reason;
    p.Parameters.Disconnect.CloseNow = FALSE;
    indicate(c->callback, c->callbackContext, IndicationRemoteDisconnect, &p);
  }
  endReadsAfterDisconnect(*c);
}

void Stack::Impl::endReadsAfterDisconnect(Link& link) {
  FinishList reads;
  {
    std::lock_guard lock(mutex);
    endReads(link, STATUS_CONNECTION_DISCONNECTED, reads);
  }
  finishAll(reads);
}

void Stack::Impl::onDisconnect(air::Address from, air::ChannelId id) {
  link(from).post([self = shared_from_this(), from, id] { self->remoteDisconnect(from, id, L2capDisconnectRequest); });
}

void Stack::Impl::onConfigRequest(air::Address from, air::ChannelId id, air::L2capConfig requested) {
  link(from).post([self = shared_from_this(), id, requested] {
    std::shared_ptr<Channel> c;
    {
      std::lock_guard lock(self->mutex);
      auto it = self->channelByAir.find(id);
      if (it == self->channelByAir.end()) return;
      c = self->channels[it->second->handle];
      if (c->state != Link::State::Open || !c->callback) return;
    }
    self->indicateConfiguration(c, requested, true);
  });
}

USHORT Stack::Impl::indicateConfiguration(const std::shared_ptr<Channel>& c, const air::L2capConfig& requested,
                                          bool reconfiguration) {
  INDICATION_PARAMETERS p{};
  {
    std::lock_guard lock(mutex);
    p.ConnectionHandle = reinterpret_cast<L2CAP_CHANNEL_HANDLE>(c->handle);
    p.BtAddress = c->remote;
    auto& r = p.Parameters.ConfigRequest;
    r.CurrentParams = c->out;  // the peer's request bounds what the local side sends
    r.RequestedParams.Flags = CFG_MTU | CFG_FLUSH;
    r.RequestedParams.Mtu = requested.mtu;
    TakeRemoteDirection(requested, r.RequestedParams);
    r.ResponseParams = r.RequestedParams;
    // The stack's own answer, which the driver may change in the callback.
    r.Response = requested.mtu < L2CAP_MIN_MTU ? CONFIG_STATUS_INVALID_PARAMETER : CONFIG_STATUS_SUCCESS;
  }
  indicate(c->callback, c->callbackContext, IndicationRemoteConfigRequest, &p);
  auto& r = p.Parameters.ConfigRequest;
  if (reconfiguration) {
    // During the open the outgoing direction is already settled in the open's results; the
    // initial request's answer travels with the connect on the air.
    std::lock_guard lock(mutex);
    if (c->state != Link::State::Open) return r.Response;
    if (r.Response == CONFIG_STATUS_SUCCESS && r.ResponseParams.Mtu >= L2CAP_MIN_MTU) {
      c->out.Mtu = r.ResponseParams.Mtu;
      c->out.FlushTO = r.ResponseParams.FlushTO;
    }
    air->configAnswer(c->airId, r.Response);
  }
  // The exchange runs both ways: the local side states its incoming configuration and the
  // peer's answer is indicated too.
  INDICATION_PARAMETERS q{};
  q.ConnectionHandle = p.ConnectionHandle;
  q.BtAddress = p.BtAddress;
  {
    std::lock_guard lock(mutex);
    q.Parameters.ConfigResponse.CurrentParams = c->in;
    q.Parameters.ConfigResponse.RequestedParams = c->in;
    q.Parameters.ConfigResponse.Response = CONFIG_STATUS_SUCCESS;
  }
  indicate(c->callback, c->callbackContext, IndicationRemoteConfigResponse, &q);
  return r.Response;
}

void Stack::Impl::onLinkLost(air::Address from) {
  link(from).post([self = shared_from_this(), from] {
    std::vector<uint32_t> l2cap, sco;
    FinishList waiting;
    {
      std::lock_guard lock(self->mutex);
      for (auto& [h, c] : self->channels)
        if (c->remote == from) l2cap.push_back(c->airId);
      for (auto& [h, s] : self->scoLinks)
        if (s->remote == from) sco.push_back(s->airId);
      std::vector<std::shared_ptr<Op>> peers;
      self->pending.forEach([&](const std::shared_ptr<Op>& op) {
        if (op->peer == from) peers.push_back(op);
      });
      for (auto& op : peers)
        if (self->withdraw(op)) waiting.add(op, kUnreachable);
      for (auto it = self->sdpConnections.begin(); it != self->sdpConnections.end();)
        it = it->second.peer == from ? self->sdpConnections.erase(it) : std::next(it);
    }
    self->finishAll(waiting);
    for (auto id : l2cap) self->remoteDisconnect(from, id, HciDisconnect);
    for (auto id : sco) self->scoRemoteDisconnect(from, id, ScoHciDisconnect);
  });
}

void Stack::Impl::indicatePairing(BTH_ADDR address, bool paired) {
  // The servers registered when the pairing changed hear of it.
  std::vector<L2capServer> targets;
  {
    std::lock_guard lock(mutex);
    for (auto& s : servers)
      if (!s.address || s.address == address) targets.push_back(s);
  }
  if (targets.empty()) return;
  link(address).post([self = shared_from_this(), targets, address, paired] {
    for (auto& s : targets) {
      {
        // A server withdrawn meanwhile hears nothing more.
        std::lock_guard lock(self->mutex);
        if (std::none_of(self->servers.begin(), self->servers.end(), [&](auto& r) { return r.handle == s.handle; }))
          continue;
      }
      INDICATION_PARAMETERS p{};  // no channel and no PSM
      p.BtAddress = address;
      self->indicate(s.callback, s.context, paired ? IndicationPairDevice : IndicationUnpairDevice, &p);
    }
  });
}

}  // namespace bth
