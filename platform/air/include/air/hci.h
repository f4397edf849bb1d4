// The units a host and its controller exchange over HCI: commands, events, ACL data packets with
// their packet-boundary flags, and their framing on the UART transport (one indicator octet in
// front of each). Segmentation cuts an L2CAP frame at the controller's ACL buffer size; the
// reassembler joins the pieces on the other side. All multi-octet fields are little-endian.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace air::hci {

using Bytes = std::vector<uint8_t>;

// The UART transport's packet indicators.
enum class PacketType : uint8_t { Command = 0x01, Acl = 0x02, Sco = 0x03, Event = 0x04 };

// Link control commands (OGF 0x01).
inline constexpr uint16_t kCreateConnection = 0x0405;
inline constexpr uint16_t kDisconnect = 0x0406;
inline constexpr uint16_t kAcceptConnectionRequest = 0x0409;
inline constexpr uint16_t kRejectConnectionRequest = 0x040A;
inline constexpr uint16_t kSetupSynchronousConnection = 0x0428;
inline constexpr uint16_t kAcceptSynchronousConnection = 0x0429;
inline constexpr uint16_t kReadBdAddr = 0x1009;

// Events.
inline constexpr uint8_t kConnectionComplete = 0x03;
inline constexpr uint8_t kConnectionRequest = 0x04;
inline constexpr uint8_t kDisconnectionComplete = 0x05;
inline constexpr uint8_t kCommandComplete = 0x0E;
inline constexpr uint8_t kCommandStatus = 0x0F;
inline constexpr uint8_t kNumberOfCompletedPackets = 0x13;
inline constexpr uint8_t kSynchronousConnectionComplete = 0x2C;

// Error codes carried in statuses and reasons.
inline constexpr uint8_t kSuccess = 0x00;
inline constexpr uint8_t kPageTimeout = 0x04;
inline constexpr uint8_t kConnectionTimeout = 0x08;
inline constexpr uint8_t kRejectedLimitedResources = 0x0D;
inline constexpr uint8_t kRemoteUserTerminated = 0x13;
inline constexpr uint8_t kLocalHostTerminated = 0x16;

// ACL packet-boundary flags.
inline constexpr uint8_t kFirstNonFlushable = 0x0;
inline constexpr uint8_t kContinuing = 0x1;
inline constexpr uint8_t kFirstFlushable = 0x2;

// The ACL data packet length both controllers on this air take: a common BR/EDR buffer size.
inline constexpr uint16_t kAclBufferSize = 1021;

// One packet as it crosses the UART: its indicator and the packet that follows it.
struct Packet {
  PacketType type = PacketType::Command;
  Bytes bytes;  // the packet without the indicator
};

Packet Command(uint16_t opcode, std::span<const uint8_t> parameters);
Packet Event(uint8_t code, std::span<const uint8_t> parameters);

Packet CreateConnection(uint64_t address);
Packet AcceptConnectionRequest(uint64_t address);
Packet RejectConnectionRequest(uint64_t address, uint8_t reason);
Packet Disconnect(uint16_t handle, uint8_t reason);
Packet CommandStatus(uint8_t status, uint16_t opcode);
Packet CommandComplete(uint16_t opcode, std::span<const uint8_t> returned);
Packet ConnectionRequest(uint64_t address, uint32_t classOfDevice, uint8_t linkType = 0x01);
Packet ConnectionComplete(uint8_t status, uint16_t handle, uint64_t address, uint8_t linkType = 0x01);
Packet DisconnectionComplete(uint16_t handle, uint8_t reason);
Packet NumberOfCompletedPackets(uint16_t handle, uint16_t count);

// An ACL data packet: the handle's 12 bits with the boundary flag, the length, the data.
Packet Acl(uint16_t handle, uint8_t boundary, std::span<const uint8_t> data);

struct AclHeader {
  uint16_t handle = 0;
  uint8_t boundary = 0;
  std::span<const uint8_t> data;
};
// Nothing when the packet is shorter than its header says or carries extra octets.
std::optional<AclHeader> ParseAcl(std::span<const uint8_t> packet);

// An L2CAP frame cut into ACL packets of at most `bufferSize` data octets: the first flagged as
// the start of a frame, the rest as continuations. ForEachSegment hands each packet's header, its
// data a view of the frame, to `each` without building the packet.
template <class Each>
void ForEachSegment(uint16_t handle, std::span<const uint8_t> frame, uint16_t bufferSize, uint8_t first, Each&& each) {
  size_t at = 0;
  do {
    size_t n = std::min<size_t>(bufferSize, frame.size() - at);
    each(AclHeader{handle, at ? kContinuing : first, frame.subspan(at, n)});
    at += n;
  } while (at < frame.size());
}
std::vector<Packet> Segment(uint16_t handle, std::span<const uint8_t> frame, uint16_t bufferSize, uint8_t first);

// Joins the ACL packets of one link into L2CAP frames. A start while a frame is incomplete drops
// the incomplete one, as a controller's host does; a continuation without a start is dropped.
class Reassembler {
 public:
  // The complete frame this packet ends, if it ends one.
  std::optional<Bytes> add(const AclHeader& packet);
  size_t dropped() const { return dropped_; }

 private:
  Bytes partial_;
  size_t expected_ = 0;  // the frame's length with its header, once the header is in
  size_t dropped_ = 0;
};

// Little-endian helpers shared by the encoders.
inline void Put16(Bytes& out, uint16_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}
inline void Put32(Bytes& out, uint32_t v) {
  Put16(out, uint16_t(v));
  Put16(out, uint16_t(v >> 16));
}
inline uint16_t Get16(std::span<const uint8_t> in, size_t at) { return uint16_t(in[at] | in[at + 1] << 8); }
inline uint32_t Get32(std::span<const uint8_t> in, size_t at) { return Get16(in, at) | uint32_t(Get16(in, at + 2)) << 16; }
void PutAddress(Bytes& out, uint64_t address);  // six octets, least significant first

}  // namespace air::hci
