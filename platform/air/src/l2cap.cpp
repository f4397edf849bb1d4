/*
 * Builds and parses L2CAP frames, the signalling commands inside them and the options inside
 * configuration commands. Going out, the named functions make a Command, Encode turns it into
 * octets and Frame adds the channel header. Coming in, ParseFrame, ParseCommands and then Fields
 * or ParseOptions undo these steps, and give nothing when a length does not fit.
 */
#include "air/l2cap.h"

namespace air::l2cap {

using hci::Get16;
using hci::Get32;
using hci::Put16;
using hci::Put32;

namespace {
constexpr uint8_t kOptionMtu = 0x01;
constexpr uint8_t kOptionFlushTimeout = 0x02;
constexpr uint8_t kOptionQos = 0x03;
constexpr uint8_t kOptionHint = 0x80;
constexpr uint8_t kQosLength = 22;

// Lays out a command as its 16-bit fields in the order given, then the tail unchanged. The length
// is not stored; Encode works it out from the data.
Command Make(uint8_t code, uint8_t id, std::initializer_list<uint16_t> fields, std::span<const uint8_t> tail = {}) {
  Command c{code, id, {}};
  for (uint16_t f : fields) Put16(c.data, f);
  c.data.insert(c.data.end(), tail.begin(), tail.end());
  return c;
}
}  // namespace

Bytes Frame(uint16_t cid, std::span<const uint8_t> payload) {
  Bytes out;
  out.reserve(4 + payload.size());
  // The length leaves out the 4-octet header, and the payload must fit its 16 bits.
  Put16(out, uint16_t(payload.size()));
  Put16(out, cid);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::optional<FrameView> ParseFrame(std::span<const uint8_t> frame) {
  if (frame.size() < 4 || frame.size() != 4u + Get16(frame, 0)) return std::nullopt;
  return FrameView{Get16(frame, 2), frame.subspan(4)};
}

Bytes Encode(const Command& command) {
  Bytes out{command.code, command.id};
  Put16(out, uint16_t(command.data.size()));
  out.insert(out.end(), command.data.begin(), command.data.end());
  return out;
}

// One payload may hold several commands back to back. An empty payload gives an empty list, while
// a broken command discards those already read.
std::optional<std::vector<Command>> ParseCommands(std::span<const uint8_t> payload) {
  std::vector<Command> out;
  size_t at = 0;
  while (at < payload.size()) {
    if (payload.size() - at < 4) return std::nullopt;
    size_t length = Get16(payload, at + 2);
    // The test above leaves at least 4 octets, so this subtraction cannot wrap.
    if (payload.size() - at - 4 < length) return std::nullopt;
    out.push_back({payload[at], payload[at + 1], Bytes(payload.begin() + at + 4, payload.begin() + at + 4 + length)});
    at += 4 + length;
  }
  return out;
}

void EncodeOptions(Bytes& out, const Options& options) {
  if (options.mtu) {
    out.insert(out.end(), {kOptionMtu, 2});
    Put16(out, *options.mtu);
  }
  if (options.flushTimeout) {
    out.insert(out.end(), {kOptionFlushTimeout, 2});
    Put16(out, *options.flushTimeout);
  }
  if (options.flow) {
    const Flow& f = *options.flow;
    // Two single octets and five 32-bit values make the 22 of kQosLength.
    out.insert(out.end(), {kOptionQos, kQosLength, f.flags, f.serviceType});
    for (uint32_t v : {f.tokenRate, f.tokenBucketSize, f.peakBandwidth, f.latency, f.delayVariation}) Put32(out, v);
  }
}

// A repeated option overwrites the earlier value. unknown may be null and is only ever set to
// true, so the caller clears it first.
std::optional<Options> ParseOptions(std::span<const uint8_t> data, bool* unknown) {
  Options options;
  size_t at = 0;
  while (at < data.size()) {
    if (data.size() - at < 2) return std::nullopt;
    uint8_t type = data[at];
    size_t length = data[at + 1];
    if (data.size() - at - 2 < length) return std::nullopt;
    auto value = data.subspan(at + 2, length);
    // The hint bit is masked off for matching, so 0x81 is read as an MTU just like 0x01.
    switch (type & ~kOptionHint) {
      case kOptionMtu:
        if (length != 2) return std::nullopt;
        options.mtu = Get16(value, 0);
        break;
      case kOptionFlushTimeout:
        if (length != 2) return std::nullopt;
        options.flushTimeout = Get16(value, 0);
        break;
      case kOptionQos: {
        if (length != kQosLength) return std::nullopt;
        options.flow = Flow{value[0], value[1], Get32(value, 2), Get32(value, 6), Get32(value, 10), Get32(value, 14),
                            Get32(value, 18)};
        break;
      }
      default:
        // An unknown option marked as a hint is skipped silently; without the mark it is reported,
        // and parsing goes on either way.
        if (!(type & kOptionHint) && unknown) *unknown = true;
        break;
    }
    at += 2 + length;
  }
  return options;
}

Command ConnectionRequest(uint8_t id, uint16_t psm, uint16_t sourceCid) {
  return Make(kConnectionRequest, id, {psm, sourceCid});
}
Command ConnectionResponse(uint8_t id, uint16_t destinationCid, uint16_t sourceCid, uint16_t result, uint16_t status) {
  return Make(kConnectionResponse, id, {destinationCid, sourceCid, result, status});
}
Command ConfigureRequest(uint8_t id, uint16_t destinationCid, const Options& options) {
  // The zero is the flags field: no continuation follows. The response has the same field after
  // its channel.
  Command c = Make(kConfigureRequest, id, {destinationCid, 0});
  EncodeOptions(c.data, options);
  return c;
}
Command ConfigureResponse(uint8_t id, uint16_t sourceCid, uint16_t result, const Options& options) {
  Command c = Make(kConfigureResponse, id, {sourceCid, 0, result});
  EncodeOptions(c.data, options);
  return c;
}
Command DisconnectionRequest(uint8_t id, uint16_t destinationCid, uint16_t sourceCid) {
  return Make(kDisconnectionRequest, id, {destinationCid, sourceCid});
}
Command DisconnectionResponse(uint8_t id, uint16_t destinationCid, uint16_t sourceCid) {
  return Make(kDisconnectionResponse, id, {destinationCid, sourceCid});
}
Command EchoRequest(uint8_t id, std::span<const uint8_t> data) { return Make(kEchoRequest, id, {}, data); }
Command EchoResponse(uint8_t id, std::span<const uint8_t> data) { return Make(kEchoResponse, id, {}, data); }
Command CommandReject(uint8_t id, uint16_t reason, std::span<const uint8_t> data) {
  return Make(kCommandReject, id, {reason}, data);
}

std::optional<std::vector<uint16_t>> Fields(const Command& command, size_t count) {
  // Longer data is accepted: for a configuration request two fields are read, and its options
  // start at octet 4.
  if (command.data.size() < count * 2) return std::nullopt;
  std::vector<uint16_t> out;
  for (size_t i = 0; i < count; ++i) out.push_back(Get16(command.data, i * 2));
  return out;
}

}  // namespace air::l2cap
