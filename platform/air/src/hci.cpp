/*
 * Turns Bluetooth HCI commands, events and ACL or SCO data into octet packets and reads several of
 * them back. Builders append their fields in wire order to a buffer, which the shared command or
 * event framing then prefixes with a code and a length. Parsers accept a packet only if its size
 * matches its length field exactly, and return nothing otherwise. The ACL and SCO parsers return
 * views into the caller's octets, so that storage must outlive the result. The reassembler carries
 * state from one ACL packet to the next, so it has to see a link's packets in order.
 */
#include "air/hci.h"

#include <algorithm>
#include <utility>

namespace air::hci {

// Writes the low 48 bits, least significant octet first, and drops the higher bits: 0x112233445566
// becomes 66 55 44 33 22 11. GetAddress reverses this.
void PutAddress(Bytes& out, uint64_t address) {
  for (int i = 0; i < 6; ++i) out.push_back(uint8_t(address >> (8 * i)));
}

Packet Command(uint16_t opcode, std::span<const uint8_t> parameters) {
  Packet p{PacketType::Command, {}};
  Put16(p.bytes, opcode);
  // The length field is a single octet, so it can describe at most 255 octets of parameters.
  p.bytes.push_back(uint8_t(parameters.size()));
  p.bytes.insert(p.bytes.end(), parameters.begin(), parameters.end());
  return p;
}

Packet Event(uint8_t code, std::span<const uint8_t> parameters) {
  Packet p{PacketType::Event, {code, uint8_t(parameters.size())}};
  p.bytes.insert(p.bytes.end(), parameters.begin(), parameters.end());
  return p;
}

Packet CreateConnection(uint64_t address) {
  Bytes b;
  PutAddress(b, address);
  Put16(b, 0xCC18);  // DM1, DH1, DM3, DH3, DM5, DH5
  b.push_back(0x01);  // page scan repetition mode R1
  b.push_back(0x00);  // reserved
  Put16(b, 0x0000);   // clock offset unknown
  b.push_back(0x01);  // role switch allowed
  return Command(kCreateConnection, b);
}

Packet AcceptConnectionRequest(uint64_t address) {
  Bytes b;
  PutAddress(b, address);
  b.push_back(0x01);  // stay peripheral
  return Command(kAcceptConnectionRequest, b);
}

namespace {
// A refusal of a connection request: the address and the reason.
Packet Rejection(uint16_t opcode, uint64_t address, uint8_t reason) {
  Bytes b;
  PutAddress(b, address);
  b.push_back(reason);
  return Command(opcode, b);
}
}  // namespace

Packet RejectConnectionRequest(uint64_t address, uint8_t reason) {
  return Rejection(kRejectConnectionRequest, address, reason);
}

Packet Disconnect(uint16_t handle, uint8_t reason) {
  Bytes b;
  Put16(b, handle);
  b.push_back(reason);
  return Command(kDisconnect, b);
}

Packet CommandStatus(uint8_t status, uint16_t opcode) {
  // The 1 is the number of commands the host may send next. It follows the status here, whereas
  // CommandComplete starts with it.
  Bytes b{status, 0x01};
  Put16(b, opcode);
  return Event(kCommandStatus, b);
}

Packet CommandComplete(uint16_t opcode, std::span<const uint8_t> returned) {
  Bytes b{0x01};
  Put16(b, opcode);
  b.insert(b.end(), returned.begin(), returned.end());
  return Event(kCommandComplete, b);
}

Packet ConnectionRequest(uint64_t address, uint32_t classOfDevice, uint8_t linkType) {
  Bytes b;
  PutAddress(b, address);
  // Only the low 24 bits travel, low octet first, as ParseConnectionRequest reads them back.
  for (int i = 0; i < 3; ++i) b.push_back(uint8_t(classOfDevice >> (8 * i)));
  b.push_back(linkType);
  return Event(kConnectionRequest, b);
}

Packet ConnectionComplete(uint8_t status, uint16_t handle, uint64_t address, uint8_t linkType) {
  Bytes b{status};
  Put16(b, handle);
  PutAddress(b, address);
  b.push_back(linkType);
  b.push_back(0x00);  // no encryption
  return Event(kConnectionComplete, b);
}

Packet DisconnectionComplete(uint16_t handle, uint8_t reason) {
  // The status says that the disconnection itself succeeded; why the link ended is in the reason
  // octet.
  Bytes b{kSuccess};
  Put16(b, handle);
  b.push_back(reason);
  return Event(kDisconnectionComplete, b);
}

Packet NumberOfCompletedPackets(uint16_t handle, uint16_t count) {
  // One handle and count pair follows.
  Bytes b{0x01};
  Put16(b, handle);
  Put16(b, count);
  return Event(kNumberOfCompletedPackets, b);
}

Packet Acl(uint16_t handle, uint8_t boundary, std::span<const uint8_t> data) {
  Packet p{PacketType::Acl, {}};
  p.bytes.reserve(4 + data.size());
  // The handle takes bits 0 to 11 and the boundary bits 12 and 13; the top two bits stay 0. Handle
  // 0x042 with boundary 2 gives 0x2042.
  Put16(p.bytes, uint16_t((handle & 0x0FFF) | (boundary & 0x3) << 12));
  Put16(p.bytes, uint16_t(data.size()));
  p.bytes.insert(p.bytes.end(), data.begin(), data.end());
  return p;
}

std::optional<AclHeader> ParseAcl(std::span<const uint8_t> packet) {
  if (packet.size() < 4) return std::nullopt;
  uint16_t word = Get16(packet, 0);
  uint16_t length = Get16(packet, 2);
  // Both truncated packets and packets with trailing octets are refused.
  if (packet.size() != 4u + length) return std::nullopt;
  return AclHeader{uint16_t(word & 0x0FFF), uint8_t(word >> 12 & 0x3), packet.subspan(4)};
}

std::vector<Packet> Segment(uint16_t handle, std::span<const uint8_t> frame, uint16_t bufferSize, uint8_t first) {
  std::vector<Packet> out;
  // Acl copies each piece, so the packets no longer depend on the frame's storage.
  ForEachSegment(handle, frame, bufferSize, first, [&](const AclHeader& p) { out.push_back(Acl(p.handle, p.boundary, p.data)); });
  return out;
}

// Copies what join returns, so the result stays valid after later packets; join avoids the copy
// but limits the lifetime.
std::optional<Bytes> Reassembler::add(const AclHeader& packet) {
  auto frame = join(packet);
  if (!frame) return std::nullopt;
  return Bytes(frame->begin(), frame->end());
}

// Returns a finished frame as a view into either the packet's own data or partial_, so use it
// before the next add or join and while the packet's storage lives. A frame is 4 header octets
// plus the length in its first two: with length 10, pieces of 8 and 6 octets return nothing, then
// 14 octets.
std::optional<std::span<const uint8_t>> Reassembler::join(const AclHeader& packet) {
  // The last joined frame was left in partial_ for the caller's view. It must go before anything
  // else, or a new start would count it as unfinished and a continuation would be appended to it.
  if (std::exchange(joined_, false)) partial_.clear();
  if (packet.boundary != kContinuing) {
    // Octets still held here belong to a frame whose end never came.
    if (!partial_.empty()) ++dropped_;
    expected_ = 0;
    // A start that is its whole frame needs no joining.
    if (packet.data.size() >= 2 && packet.data.size() == 4u + Get16(packet.data, 0)) {
      partial_.clear();
      return packet.data;
    }
    // The whole frame's room at once: its pieces then land in place.
    if (packet.data.size() >= 2) partial_.reserve(4u + Get16(packet.data, 0));
    partial_.assign(packet.data.begin(), packet.data.end());
  } else if (partial_.empty()) {
    ++dropped_;
    return std::nullopt;
  } else {
    partial_.insert(partial_.end(), packet.data.begin(), packet.data.end());
  }
  // A start may carry fewer than two octets, so the length may only become known with a later
  // piece. Zero can mean unknown because a real total is at least 4.
  if (!expected_ && partial_.size() >= 2) expected_ = 4u + Get16(partial_, 0);
  if (!expected_ || partial_.size() < expected_) return std::nullopt;
  if (partial_.size() > expected_) {  // more than the frame said: not a frame
    ++dropped_;
    partial_.clear();
    return std::nullopt;
  }
  expected_ = 0;
  joined_ = true;
  return std::span<const uint8_t>(partial_);
}

// Tracks frame boundaries as join does but only counts octets, returning true on the packet that
// completes a frame exactly. It shares expected_ with join, so the two must not be mixed within a
// frame.
bool Reassembler::follow(const AclHeader& packet) {
  if (packet.boundary != kContinuing) {
    if (followed_) ++dropped_;
    followed_ = 0;
    // No octets are kept here, so a length field split across packets could not be put together;
    // such a start is dropped, and its continuations are too.
    if (packet.data.size() < 2) {
      ++dropped_;
      return false;
    }
    expected_ = 4u + Get16(packet.data, 0);
  } else if (!followed_) {
    ++dropped_;
    return false;
  }
  followed_ += packet.data.size();
  if (followed_ < expected_) return false;
  const bool whole = followed_ == expected_;  // more than the frame said: not a frame
  if (!whole) ++dropped_;
  // With followed_ back at 0, a further continuation is counted as dropped until a new start
  // arrives.
  followed_ = expected_ = 0;
  return whole;
}

// ---- Synchronous links

namespace {
void PutSyncParameters(Bytes& out, const SyncParameters& p) {
  Put32(out, p.transmitBandwidth);
  Put32(out, p.receiveBandwidth);
  Put16(out, p.maxLatency);
  Put16(out, p.voiceSetting);
  out.push_back(p.retransmissionEffort);
  Put16(out, p.packetTypes);
}

// The parameters as PutSyncParameters lays them out, from `at`.
SyncParameters GetSyncParameters(std::span<const uint8_t> in, size_t at) {
  // Nothing is bounds-checked here; callers first establish that 15 octets follow `at`.
  return SyncParameters{Get32(in, at), Get32(in, at + 4), Get16(in, at + 8), Get16(in, at + 10), in[at + 12],
                        Get16(in, at + 13)};
}
// 4 + 4 + 2 + 2 + 1 + 2 octets; it must change together with PutSyncParameters and
// GetSyncParameters.
constexpr size_t kSyncParametersLength = 15;

// A command's parameters when it has that opcode, its length field is its size and the parameters
// are `length` octets.
std::optional<std::span<const uint8_t>> CommandParameters(std::span<const uint8_t> packet, uint16_t opcode, size_t length) {
  // The size test comes first so that the header is read only when its three octets exist.
  if (packet.size() != 3 + length || packet[2] != length || Get16(packet, 0) != opcode) return std::nullopt;
  return packet.subspan(3);
}

// An event's parameters when it has that code, its length field is its size and the parameters
// are `length` octets.
std::optional<std::span<const uint8_t>> EventParameters(std::span<const uint8_t> packet, uint8_t code, size_t length) {
  if (packet.size() != 2 + length || packet[1] != length || packet[0] != code) return std::nullopt;
  return packet.subspan(2);
}

// Starts at the last octet, the most significant one, and shifts the others in below it. The
// caller guarantees six octets from `at`.
uint64_t GetAddress(std::span<const uint8_t> in, size_t at) {
  uint64_t address = 0;
  for (int i = 5; i >= 0; --i) address = address << 8 | in[at + i];
  return address;
}
}  // namespace

Packet SetupSynchronousConnection(uint16_t aclHandle, const SyncParameters& parameters) {
  Bytes b;
  Put16(b, aclHandle);
  PutSyncParameters(b, parameters);
  return Command(kSetupSynchronousConnection, b);
}

Packet AcceptSynchronousConnection(uint64_t address, const SyncParameters& parameters) {
  Bytes b;
  PutAddress(b, address);
  PutSyncParameters(b, parameters);
  return Command(kAcceptSynchronousConnection, b);
}

Packet RejectSynchronousConnection(uint64_t address, uint8_t reason) {
  return Rejection(kRejectSynchronousConnection, address, reason);
}

Packet SynchronousConnectionComplete(const SyncComplete& c) {
  Bytes b{c.status};
  Put16(b, c.handle);
  PutAddress(b, c.address);
  b.push_back(c.linkType);
  b.push_back(c.transmissionInterval);
  b.push_back(c.retransmissionWindow);
  Put16(b, c.receivePacketLength);
  Put16(b, c.transmitPacketLength);
  b.push_back(c.airMode);
  return Event(kSynchronousConnectionComplete, b);
}

std::optional<SyncSetup> ParseSetupSynchronousConnection(std::span<const uint8_t> command) {
  auto parameters = CommandParameters(command, kSetupSynchronousConnection, 2 + kSyncParametersLength);
  if (!parameters) return std::nullopt;
  auto p = *parameters;
  return SyncSetup{Get16(p, 0), GetSyncParameters(p, 2)};
}

std::optional<SyncAccept> ParseAcceptSynchronousConnection(std::span<const uint8_t> command) {
  auto parameters = CommandParameters(command, kAcceptSynchronousConnection, 6 + kSyncParametersLength);
  if (!parameters) return std::nullopt;
  auto p = *parameters;
  return SyncAccept{GetAddress(p, 0), GetSyncParameters(p, 6)};
}

std::optional<SyncReject> ParseRejectSynchronousConnection(std::span<const uint8_t> command) {
  // Six address octets and the reason.
  auto parameters = CommandParameters(command, kRejectSynchronousConnection, 7);
  if (!parameters) return std::nullopt;
  auto p = *parameters;
  return SyncReject{GetAddress(p, 0), p[6]};
}

std::optional<ConnectionRequestView> ParseConnectionRequest(std::span<const uint8_t> event) {
  // Six address octets, three of class of device and one of link type.
  auto parameters = EventParameters(event, kConnectionRequest, 10);
  if (!parameters) return std::nullopt;
  auto p = *parameters;
  return ConnectionRequestView{GetAddress(p, 0), uint32_t(p[6] | p[7] << 8 | p[8] << 16), p[9]};
}

std::optional<SyncComplete> ParseSynchronousConnectionComplete(std::span<const uint8_t> event) {
  // 1 + 2 + 6 + 1 + 1 + 1 + 2 + 2 + 1 octets, in the order SynchronousConnectionComplete writes
  // them. A failure status parses like any other, so callers must look at it before using the
  // handle.
  auto parameters = EventParameters(event, kSynchronousConnectionComplete, 17);
  if (!parameters) return std::nullopt;
  auto p = *parameters;
  return SyncComplete{p[0], Get16(p, 1), GetAddress(p, 3), p[9], p[10], p[11], Get16(p, 12), Get16(p, 14), p[16]};
}

std::optional<DisconnectionView> ParseDisconnectionComplete(std::span<const uint8_t> event) {
  auto parameters = EventParameters(event, kDisconnectionComplete, 4);
  if (!parameters) return std::nullopt;
  auto p = *parameters;
  return DisconnectionView{p[0], Get16(p, 1), p[3]};
}

Packet Sco(uint16_t handle, uint8_t status, std::span<const uint8_t> data) {
  Packet p{PacketType::Sco, {}};
  // The length field is one octet, so data beyond 255 octets is left out without notice: of 300
  // octets, the first 255 are sent. Callers with more must split it themselves.
  size_t n = std::min<size_t>(data.size(), 0xFF);
  p.bytes.reserve(3 + n);
  Put16(p.bytes, uint16_t((handle & 0x0FFF) | (status & 0x3) << 12));
  p.bytes.push_back(uint8_t(n));
  p.bytes.insert(p.bytes.end(), data.begin(), data.begin() + n);
  return p;
}

std::optional<ScoHeader> ParseSco(std::span<const uint8_t> packet) {
  // The first test protects the read of the length octet in the second.
  if (packet.size() < 3 || packet.size() != 3u + packet[2]) return std::nullopt;
  uint16_t word = Get16(packet, 0);
  return ScoHeader{uint16_t(word & 0x0FFF), uint8_t(word >> 12 & 0x3), packet.subspan(3)};
}

}  // namespace air::hci
