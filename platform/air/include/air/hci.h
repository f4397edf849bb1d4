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
  // The same, without a copy: a packet that carries a whole frame is the frame, and a joined one
  // is in the reassembler's buffer, which is kept for the next. The view lasts until the next call.
  std::optional<std::span<const uint8_t>> join(const AclHeader& packet);
  // The same checks for a frame whose bytes the caller holds whole itself (a sender's payload
  // carried across at once): the packets' lengths are followed and nothing is gathered. A start
  // carries at least the frame's length field. True when this packet ends the frame.
  bool follow(const AclHeader& packet);
  size_t dropped() const { return dropped_; }

 private:
  Bytes partial_;
  size_t expected_ = 0;  // the frame's length with its header, once the header is in
  size_t followed_ = 0;  // octets of the frame being followed so far
  size_t dropped_ = 0;
  bool joined_ = false;  // partial_ holds the last frame handed out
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

// ---- Synchronous links (SCO and eSCO): their setup, acceptance and refusal, the events that
// report them, and SCO data packets.

inline constexpr uint16_t kRejectSynchronousConnection = 0x042A;

// Link types of the connection request and complete events.
inline constexpr uint8_t kLinkSco = 0x00;
inline constexpr uint8_t kLinkAcl = 0x01;
inline constexpr uint8_t kLinkEsco = 0x02;

// Error codes of synchronous links: a refusal's reasons, and what a peer says when it cannot take
// the eSCO link asked of it.
inline constexpr uint8_t kRejectedSecurity = 0x0E;
inline constexpr uint8_t kRejectedBadAddress = 0x0F;
inline constexpr uint8_t kUnsupportedFeature = 0x11;
inline constexpr uint8_t kInvalidParameters = 0x12;  // a command whose parameters cannot be read
inline constexpr uint8_t kUnsupportedRemoteFeature = 0x1A;
inline constexpr uint8_t kScoIntervalRejected = 0x1C;
inline constexpr uint8_t kInvalidLmpParameters = 0x1E;
inline constexpr uint8_t kUnspecifiedError = 0x1F;
inline constexpr uint8_t kUnsupportedLmpParameter = 0x20;

// The packet types field of the setup and accept commands: a set HV or EV bit allows that type; a
// set EDR bit (2-EV3, 3-EV3, 2-EV5, 3-EV5) forbids it.
inline constexpr uint16_t kHvPacketTypes = 0x0007;
inline constexpr uint16_t kEvPacketTypes = 0x0038;
inline constexpr uint16_t kNoEdrPacketTypes = 0x03C0;

// The SCO data packet length both controllers on this air take: a common BR/EDR buffer size.
inline constexpr uint16_t kScoBufferSize = 64;

// What a host asks of a synchronous link, in the order the setup and accept commands carry it.
struct SyncParameters {
  uint32_t transmitBandwidth = 8000;
  uint32_t receiveBandwidth = 8000;
  uint16_t maxLatency = 0xFFFF;
  uint16_t voiceSetting = 0x0060;
  uint8_t retransmissionEffort = 0xFF;
  uint16_t packetTypes = kHvPacketTypes | kEvPacketTypes | kNoEdrPacketTypes;
  friend bool operator==(const SyncParameters&, const SyncParameters&) = default;
};

// What the Synchronous Connection Complete event reports.
struct SyncComplete {
  uint8_t status = kSuccess;
  uint16_t handle = 0;
  uint64_t address = 0;
  uint8_t linkType = kLinkSco;
  uint8_t transmissionInterval = 0;  // slots; 0 on an SCO link
  uint8_t retransmissionWindow = 0;
  uint16_t receivePacketLength = 0;
  uint16_t transmitPacketLength = 0;
  uint8_t airMode = 0;
  friend bool operator==(const SyncComplete&, const SyncComplete&) = default;
};

Packet SetupSynchronousConnection(uint16_t aclHandle, const SyncParameters& parameters);
Packet AcceptSynchronousConnection(uint64_t address, const SyncParameters& parameters);
Packet RejectSynchronousConnection(uint64_t address, uint8_t reason);
Packet SynchronousConnectionComplete(const SyncComplete& complete);

// The fields of one command or event, read from the packet (without its indicator); nothing when
// it is another one, its length field disagrees with its size or its parameters have the wrong
// length.
struct SyncSetup {
  uint16_t aclHandle = 0;
  SyncParameters parameters;
};
struct SyncAccept {
  uint64_t address = 0;
  SyncParameters parameters;
};
struct SyncReject {
  uint64_t address = 0;
  uint8_t reason = 0;
};
struct ConnectionRequestView {
  uint64_t address = 0;
  uint32_t classOfDevice = 0;
  uint8_t linkType = 0;
};
struct DisconnectionView {
  uint8_t status = 0;
  uint16_t handle = 0;
  uint8_t reason = 0;
};
std::optional<SyncSetup> ParseSetupSynchronousConnection(std::span<const uint8_t> command);
std::optional<SyncAccept> ParseAcceptSynchronousConnection(std::span<const uint8_t> command);
std::optional<SyncReject> ParseRejectSynchronousConnection(std::span<const uint8_t> command);
std::optional<ConnectionRequestView> ParseConnectionRequest(std::span<const uint8_t> event);
std::optional<SyncComplete> ParseSynchronousConnectionComplete(std::span<const uint8_t> event);
std::optional<DisconnectionView> ParseDisconnectionComplete(std::span<const uint8_t> event);

// An SCO data packet: the handle's 12 bits with the packet status flag in bits 12-13, a one-octet
// length, the data (at most 255 octets). The flag is 0 for data the controller received intact.
struct ScoHeader {
  uint16_t handle = 0;
  uint8_t status = 0;
  std::span<const uint8_t> data;
};
Packet Sco(uint16_t handle, uint8_t status, std::span<const uint8_t> data);
// Nothing when the packet is shorter than its header says or carries extra octets.
std::optional<ScoHeader> ParseSco(std::span<const uint8_t> packet);

// Voice cut into SCO data packets of at most `bufferSize` octets, in order; a piece that fits is
// one packet, so packets that fit the buffer keep their boundaries. Each packet's header, its data a
// view of `data`, goes to `each` without building the packet. Empty data is one empty packet.
template <class Each>
void ForEachScoPacket(uint16_t handle, std::span<const uint8_t> data, uint16_t bufferSize, Each&& each) {
  size_t at = 0;
  do {
    size_t n = std::min<size_t>(bufferSize, data.size() - at);
    each(ScoHeader{handle, 0, data.subspan(at, n)});
    at += n;
  } while (at < data.size());
}

}  // namespace air::hci
