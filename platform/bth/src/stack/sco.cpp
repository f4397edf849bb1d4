// SCO at the stack: servers per remote device, links opened by the driver or by a remote device,
// transfers both ways and the link's parameters as the controller settled them.
#include <algorithm>
#include <cstring>

#include "stack_impl.h"

namespace bth {

namespace {
// Keeps SCO servers and links under the stack's mutex, with each link in two maps: scoLinks owns
// it by driver handle, scoByAir points to it by radio id, so both entries go together. An outgoing
// link enters the maps once the radio accepts it, an incoming one when a server wants it, where it
// waits for the driver's response. Handlers given an Op check, work and take it under the lock,
// then finish it unlocked because finish may lock the mutex itself. Handlers given a PBRB run from
// processBrb with the lock held and the request already taken.
constexpr USHORT kEscoPacketTypes = SCO_EV3 | SCO_EV4 | SCO_EV5;

// Called only after the radio has accepted the link, so one still awaiting its response has taken
// no reference. The reference taken here is dropped in scoCloseChannel.
void TakeLinkCallback(ScoLink& s, const _BRB_SCO_OPEN_CHANNEL& b) {
  s.callback = b.Callback;
  s.callbackContext = b.CallbackContext;
  s.callbackFlags = b.CallbackFlags;
  s.channelFlags = b.ChannelFlags;
  s.reference = static_cast<PDEVICE_OBJECT>(b.ReferenceObject);
  if (s.reference) ObReferenceObject(s.reference);
}

// What the stack's setup or accept command asks of the link, from the BRB.
air::ScoRequest RequestOf(const _BRB_SCO_OPEN_CHANNEL& b) {
  return air::ScoRequest{.packetTypes = b.PacketType,
                         .contentFormat = b.ContentFormat,
                         .transmitBandwidth = b.TransmitBandwidth,
                         .receiveBandwidth = b.ReceiveBandwidth,
                         .maxLatency = b.MaxLatency,
                         .retransmissionEffort = UCHAR(b.RetransmissionEffort)};
}
}  // namespace

Outcome Stack::Impl::scoRegisterServer(PBRB brb) {
  auto& b = brb->BrbScoRegisterServer;
  // The filter must name at least one indication and no bit outside the valid mask.
  if (!b.BtAddress || !b.IndicationCallback || !b.IndicationFilter || (b.IndicationFilter & ~SCO_INDICATION_VALID_FLAGS))
    return {STATUS_INVALID_PARAMETER};
  // One server per remote device: an incoming link request must have one place to go.
  if (std::any_of(scoServers.begin(), scoServers.end(), [&](auto& s) { return s.address == b.BtAddress; }))
    return {STATUS_OBJECT_NAME_COLLISION};
  ScoServer s;
  s.handle = newHandle();
  s.address = b.BtAddress;
  s.filter = b.IndicationFilter;
  s.callback = b.IndicationCallback;
  s.context = b.IndicationCallbackContext;
  s.reference = static_cast<PDEVICE_OBJECT>(b.ReferenceObject);
  // Balanced by the dereference in scoUnregisterServer; a null object needs neither.
  if (s.reference) ObReferenceObject(s.reference);
  scoServers.push_back(s);
  b.ServerHandle = reinterpret_cast<SCO_SERVER_HANDLE>(s.handle);
  return {};
}

// A zero BtAddress lets the handle alone find the server; any other address must match too. Links
// the server already brought in stay in scoLinks.
Outcome Stack::Impl::scoUnregisterServer(PBRB brb) {
  auto& b = brb->BrbScoUnregisterServer;
  auto key = reinterpret_cast<uint64_t>(b.ServerHandle);
  auto it = std::find_if(scoServers.begin(), scoServers.end(),
                         [&](auto& s) { return s.handle == key && (!b.BtAddress || s.address == b.BtAddress); });
  if (it == scoServers.end()) return {STATUS_INVALID_HANDLE};
  if (it->reference) ObDereferenceObject(it->reference);
  scoServers.erase(it);
  return {};
}

// The mutex stays held from the pending check to take, so a cancel cannot slip in after the radio
// has connected and leave a link whose handle the driver never learns.
void Stack::Impl::scoOpenChannel(const std::shared_ptr<Op>& op) {
  auto& b = op->brb->BrbScoOpenChannel;
  Outcome outcome;
  {
    std::lock_guard lock(mutex);
    if (!isPending(op)) return;
    if (!b.BtAddress || b.BtAddress == local || !(b.PacketType & SCO_PKT_ALL)) {
      outcome = {STATUS_INVALID_PARAMETER};
    } else {
      // One EV bit is enough to ask for eSCO: SCO_HV1 | SCO_EV3 passes true, SCO_HV1 alone passes
      // false.
      auto answer = air->connectSco(b.BtAddress, (b.PacketType & kEscoPacketTypes) != 0, RequestOf(b));
      if (answer.outcome == air::Air::Outcome::Unreachable) {
        // The third value reaches the driver in BrbHeader.BtStatus when complete runs.
        outcome = {STATUS_DEVICE_NOT_CONNECTED, 0, BTH_ERROR_PAGE_TIMEOUT};
      } else if (answer.outcome != air::Air::Outcome::Accepted) {
        outcome = {STATUS_CONNECTION_REFUSED};
      } else {
        auto s = std::make_shared<ScoLink>();
        s->handle = newHandle();
        s->remote = b.BtAddress;
        // dispatch sends later BRBs that carry this link's handle to this queue, which keeps them
        // in order with the device's events.
        s->queue = &link(s->remote);
        s->airId = answer.id;
        s->state = Link::State::Open;
        // The kind comes from the radio's answer, not from the packet types requested.
        s->esco = answer.esco;
        s->parameters = answer.parameters;
        s->hciHandle = answer.handle;
        TakeLinkCallback(*s, b);
        scoLinks[s->handle] = s;
        scoByAir[s->airId] = s.get();
        b.ChannelHandle = reinterpret_cast<SCO_CHANNEL_HANDLE>(s->handle);
      }
    }
    if (!take(op)) return;
  }
  finish(op, outcome);
}

void Stack::Impl::scoOpenChannelResponse(const std::shared_ptr<Op>& op) {
  auto& b = op->brb->BrbScoOpenChannel;
  Outcome outcome;
  {
    std::lock_guard lock(mutex);
    if (!isPending(op)) return;
    auto it = scoLinks.find(reinterpret_cast<uint64_t>(b.ChannelHandle));
    // Only a link still waiting can be answered, so a second response to an accepted link fails
    // here, as does one with another device's address.
    if (it == scoLinks.end() || it->second->state != Link::State::Incoming || it->second->remote != b.BtAddress) {
      outcome = {STATUS_INVALID_HANDLE};
    } else if (b.Response == SCO_CONNECT_RSP_RESPONSE_SUCCESS) {
      ScoLink& s = *it->second;
      auto answer = air->acceptSco(s.airId, RequestOf(b));
      if (answer.outcome == air::Air::Outcome::Accepted) {
        s.state = Link::State::Open;
        s.parameters = answer.parameters;
        s.hciHandle = answer.handle;
        TakeLinkCallback(s, b);
      } else {
        // The device withdrew its request or went away before the answer reached it.
        scoByAir.erase(s.airId);
        // Erased last because s refers to the object this entry owns, and its airId is needed for
        // scoByAir first.
        scoLinks.erase(it);
        outcome = {STATUS_DEVICE_NOT_CONNECTED};
      }
    } else if (b.Response == SCO_CONNECT_RSP_RESPONSE_NO_RESOURCES ||
               b.Response == SCO_CONNECT_RSP_RESPONSE_SECURITY_BLOCK ||
               b.Response == SCO_CONNECT_RSP_RESPONSE_BAD_BD_ADDR) {
      // The response codes are the reasons of the HCI refusal.
      air->rejectSco(it->second->airId, UCHAR(b.Response));
      scoByAir.erase(it->second->airId);
      scoLinks.erase(it);
      outcome = {STATUS_CONNECTION_REFUSED};  // the refusal went out; no link
    } else {
      // An unknown response code leaves the link Incoming, so the driver can still answer it.
      outcome = {STATUS_INVALID_PARAMETER};
    }
    if (!take(op)) return;
  }
  finish(op, outcome);
}

void Stack::Impl::scoCloseChannel(const std::shared_ptr<Op>& op) {
  auto& b = op->brb->BrbScoCloseChannel;
  Outcome outcome;
  FinishList reads;
  {
    std::lock_guard lock(mutex);
    if (!isPending(op)) return;
    auto it = scoLinks.find(reinterpret_cast<uint64_t>(b.ChannelHandle));
    if (it == scoLinks.end()) {
      outcome = {STATUS_INVALID_HANDLE};
    } else {
      ScoLink& s = *it->second;
      // Only an open or a waiting link has something to tell the remote device; in any other state
      // just the local entries go.
      if (s.state == Link::State::Open) air->closeSco(s.airId);
      if (s.state == Link::State::Incoming) air->rejectSco(s.airId, SCO_CONNECT_RSP_RESPONSE_NO_RESOURCES);
      // The waiting reads are only collected here and are finished after the lock is released.
      endReads(s, STATUS_LOCAL_DISCONNECT, reads);
      if (s.reference) ObDereferenceObject(s.reference);
      scoByAir.erase(s.airId);
      scoLinks.erase(it);
    }
    if (!take(op)) return;
  }
  finishAll(reads);
  finish(op, outcome);
}

void Stack::Impl::scoTransfer(const std::shared_ptr<Op>& op) {
  auto& b = op->brb->BrbScoTransfer;
  // Stays empty for a read: the request is then completed through the reads list, now or when data
  // arrives, and must not be finished here as well.
  std::optional<Outcome> done;
  FinishList reads;
  {
    std::lock_guard lock(mutex);
    if (!isPending(op)) return;
    auto it = scoLinks.find(reinterpret_cast<uint64_t>(b.ChannelHandle));
    PUCHAR buffer = TransferBuffer(b.Buffer, b.BufferMDL);
    if (it == scoLinks.end()) {
      done = Outcome{STATUS_INVALID_HANDLE};
    } else if (it->second->state == Link::State::Incoming) {
      done = Outcome{STATUS_INVALID_DEVICE_STATE};
    } else if (it->second->state == Link::State::Disconnected) {
      done = Outcome{STATUS_CONNECTION_DISCONNECTED};
    } else if ((b.BufferSize && !buffer) || (b.BtAddress && b.BtAddress != it->second->remote)) {
      // A zero-length transfer may come without a buffer, and a zero BtAddress skips the address
      // check.
      done = Outcome{STATUS_INVALID_PARAMETER};
    } else if (!(b.TransferFlags & SCO_TRANSFER_DIRECTION_IN)) {
      bool sent = air->transmitSco(it->second->airId, std::span<const UCHAR>(buffer, b.BufferSize));
      done = sent ? Outcome{} : Outcome{STATUS_CONNECTION_DISCONNECTED};
    } else {
      // The read joins the link's waiting reads before delivery, so data that is already queued
      // can complete it at once.
      waitForData(op, it->second);
      deliverReads(*it->second, reads);
    }
    // A waiting read is not taken, so that later data, a close or a cancel can still find it.
    if (done && !take(op)) return;
  }
  finishAll(reads);
  if (done) finish(op, *done);
}

Outcome Stack::Impl::scoChannelInfo(PBRB brb) {
  auto& b = brb->BrbScoGetChannelInfo;
  auto it = scoLinks.find(reinterpret_cast<uint64_t>(b.ChannelHandle));
  if (it == scoLinks.end()) return {STATUS_INVALID_HANDLE};
  const ScoLink& s = *it->second;
  // An incoming link has no settled parameters until scoOpenChannelResponse stores the radio's
  // answer.
  if (s.state != Link::State::Open) return {STATUS_INVALID_DEVICE_STATE};
  const air::ScoParameters& p = s.parameters;
  b.InfoFlags = SCO_INFO_LINK_ESTABLISHED;
  b.TransmitBandwidth = p.transmitBandwidth;
  b.ReceiveBandwidth = p.receiveBandwidth;
  b.MaxLatency = p.maxLatency;
  b.PacketType = p.packetType;
  b.ContentFormat = p.contentFormat;
  // Passed on as the peer's controller reported it, even when it names no known effort.
  b.RetransmissionEffort = static_cast<SCO_RETRANSMISSION_EFFORT>(p.retransmissionEffort);
  b.ChannelFlags = s.channelFlags;
  b.HciConnectionHandle = s.hciHandle;
  b.LinkType = s.esco ? eScoLinkType : ScoLinkType;
  // The interval and the window are reported as zero for a plain SCO link.
  b.TransmissionInterval = s.esco ? p.transmissionInterval : 0;
  b.RetransmissionWindow = s.esco ? p.retransmissionWindow : 0;
  b.AirMode = p.airMode;
  b.ReceivePacketLength = p.receivePacketLength;
  b.TransmitPacketLength = p.transmitPacketLength;
  return {};
}

// ---------------------------------------------------------------------------------------------
// What remote devices do

void Stack::Impl::onScoConnectRequest(air::Address from, air::ScoId id, bool esco) {
  // The captured self keeps the stack alive until the queue has run this.
  link(from).post([self = shared_from_this(), from, id, esco] {
    ScoServer server;
    uint64_t handle;
    {
      std::lock_guard lock(self->mutex);
      ULONG wanted = esco ? SCO_INDICATION_ESCO_REQUEST : SCO_INDICATION_SCO_REQUEST;
      // A server for this address whose filter lacks the wanted kind counts as no server, and the
      // request is rejected.
      auto it = std::find_if(self->scoServers.begin(), self->scoServers.end(),
                             [&](auto& s) { return s.address == from && (s.filter & wanted); });
      if (it == self->scoServers.end()) {
        self->air->rejectSco(id, SCO_CONNECT_RSP_RESPONSE_BAD_BD_ADDR);  // no one takes links from it
        return;
      }
      // Copied so that the callback can be called without the lock, even if the server is
      // unregistered meanwhile.
      server = *it;
      auto s = std::make_shared<ScoLink>();
      s->handle = handle = self->newHandle();
      s->remote = from;
      s->queue = &self->link(from);
      s->airId = id;
      s->esco = esco;
      self->scoLinks[s->handle] = s;
      self->scoByAir[id] = s.get();
    }
    SCO_INDICATION_PARAMETERS p{};
    p.ConnectionHandle = reinterpret_cast<SCO_CHANNEL_HANDLE>(handle);
    p.BtAddress = from;
    p.Parameters.Connect.Request.LinkType = esco ? eScoLinkType : ScoLinkType;
    // Called unlocked because a BRB sent from the callback goes through dispatch, which locks the
    // same mutex.
    server.callback(server.context, ScoIndicationRemoteConnect, &p);
  });
}

void Stack::Impl::onScoData(air::Address from, air::ScoId id, std::span<const uint8_t> data) {
  // postData copies the bytes into the queue's slot, so the span need only last for this call. The
  // queue later hands them to receiveSco.
  link(from).postData(Work::Kind::ScoData, id, data);
}

void Stack::Impl::receiveSco(uint32_t airId, Bytes& data) {
  FinishList reads;
  {
    std::lock_guard lock(mutex);
    auto it = scoByAir.find(airId);
    if (it == scoByAir.end()) return;
    ScoLink* s = it->second;
    // When the queue is full the new packet is dropped and the older ones stay: with a depth of 4
    // and 4 packets waiting, the fifth is lost.
    if (s->state != Link::State::Open || s->received.size() >= s->queueDepth) return;
    deliverReads(*s, reads, &data);
  }
  finishAll(reads);
}

void Stack::Impl::scoRemoteDisconnect(BTH_ADDR from, uint32_t airId, SCO_DISCONNECT_REASON reason) {
  std::shared_ptr<ScoLink> s;
  {
    std::lock_guard lock(mutex);
    // The shared pointer keeps the link alive for the callback and the reads after the lock is
    // gone.
    s = DropLink(scoLinks, scoByAir, airId);
  }
  // Nothing is left to report when the driver's own close has already removed the link.
  if (!s) return;
  if (s->callback && (s->callbackFlags & SCO_CALLBACK_DISCONNECT)) {
    SCO_INDICATION_PARAMETERS p{};
    p.ConnectionHandle = reinterpret_cast<SCO_CHANNEL_HANDLE>(s->handle);
    p.BtAddress = from;
    p.Parameters.Disconnect.Reason = reason;
    s->callback(s->callbackContext, ScoIndicationRemoteDisconnect, &p);
  }
  // Comes after the callback, so the driver hears of the disconnect before its waiting reads are
  // ended.
  endReadsAfterDisconnect(*s);
}

// Going through the device's queue lets data posted earlier be handled before the link ends.
void Stack::Impl::onScoDisconnect(air::Address from, air::ScoId id) {
  link(from).post([self = shared_from_this(), from, id] { self->scoRemoteDisconnect(from, id, ScoDisconnectRequest); });
}

}  // namespace bth
