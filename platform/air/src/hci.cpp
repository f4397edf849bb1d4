#include "air/hci.h"

#include <algorithm>
#include <utility>

namespace air::hci {

void PutAddress(Bytes& out, uint64_t address) {
  for (int i = 0; i < 6; ++i) out.push_back(uint8_t(address >> (8 * i)));
}

Packet Command(uint16_t opcode, std::span<const uint8_t> parameters) {
  Packet p{PacketType::Command, {}};
  Put16(p.bytes, opcode);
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

Packet RejectConnectionRequest(uint64_t address, uint8_t reason) {
  Bytes b;
  PutAddress(b, address);
  b.push_back(reason);
  return Command(kRejectConnectionRequest, b);
}

Packet Disconnect(uint16_t handle, uint8_t reason) {
  Bytes b;
  Put16(b, handle);
  b.push_back(reason);
  return Command(kDisconnect, b);
}

Packet CommandStatus(uint8_t status, uint16_t opcode) {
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
  Bytes b{kSuccess};
  Put16(b, handle);
  b.push_back(reason);
  return Event(kDisconnectionComplete, b);
}

Packet NumberOfCompletedPackets(uint16_t handle, uint16_t count) {
  Bytes b{0x01};
  Put16(b, handle);
  Put16(b, count);
  return Event(kNumberOfCompletedPackets, b);
}

Packet Acl(uint16_t handle, uint8_t boundary, std::span<const uint8_t> data) {
  Packet p{PacketType::Acl, {}};
  p.bytes.reserve(4 + data.size());
  Put16(p.bytes, uint16_t((handle & 0x0FFF) | (boundary & 0x3) << 12));
  Put16(p.bytes, uint16_t(data.size()));
  p.bytes.insert(p.bytes.end(), data.begin(), data.end());
  return p;
}

std::optional<AclHeader> ParseAcl(std::span<const uint8_t> packet) {
  if (packet.size() < 4) return std::nullopt;
  uint16_t word = Get16(packet, 0);
  uint16_t length = Get16(packet, 2);
  if (packet.size() != 4u + length) return std::nullopt;
  return AclHeader{uint16_t(word & 0x0FFF), uint8_t(word >> 12 & 0x3), packet.subspan(4)};
}

std::vector<Packet> Segment(uint16_t handle, std::span<const uint8_t> frame, uint16_t bufferSize, uint8_t first) {
  std::vector<Packet> out;
  ForEachSegment(handle, frame, bufferSize, first, [&](const AclHeader& p) { out.push_back(Acl(p.handle, p.boundary, p.data)); });
  return out;
}

std::optional<Bytes> Reassembler::add(const AclHeader& packet) {
  if (packet.boundary != kContinuing) {
    if (!partial_.empty()) ++dropped_;
    // The whole frame's room at once: its pieces then land in place.
    if (packet.data.size() >= 2) partial_.reserve(4u + Get16(packet.data, 0));
    partial_.assign(packet.data.begin(), packet.data.end());
    expected_ = 0;
  } else if (partial_.empty()) {
    ++dropped_;
    return std::nullopt;
  } else {
    partial_.insert(partial_.end(), packet.data.begin(), packet.data.end());
  }
  if (!expected_ && partial_.size() >= 2) expected_ = 4u + Get16(partial_, 0);
  if (!expected_ || partial_.size() < expected_) return std::nullopt;
  if (partial_.size() > expected_) {  // more than the frame said: not a frame
    ++dropped_;
    partial_.clear();
    return std::nullopt;
  }
  expected_ = 0;
  return std::exchange(partial_, {});
}

}  // namespace air::hci
