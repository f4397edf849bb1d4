// L2CAP units: basic frames on their channel ids and the commands of the signalling channel
// (connection, configuration with the MTU, flush time-out and flow options, disconnection, echo,
// command reject). Parsing takes untrusted octets: every length is checked.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "air/hci.h"

namespace air::l2cap {

using Bytes = std::vector<uint8_t>;

inline constexpr uint16_t kSignallingCid = 0x0001;
inline constexpr uint16_t kFirstDynamicCid = 0x0040;
inline constexpr uint16_t kSdpPsm = 0x0001;
inline constexpr uint16_t kDefaultMtu = 672;
inline constexpr uint16_t kMinimumMtu = 48;
// The largest signalling packet either side of this air takes (the signalling MTU).
inline constexpr uint16_t kSignallingMtu = 672;

enum Code : uint8_t {
  kCommandReject = 0x01,
  kConnectionRequest = 0x02,
  kConnectionResponse = 0x03,
  kConfigureRequest = 0x04,
  kConfigureResponse = 0x05,
  kDisconnectionRequest = 0x06,
  kDisconnectionResponse = 0x07,
  kEchoRequest = 0x08,
  kEchoResponse = 0x09,
};

// Command reject reasons.
inline constexpr uint16_t kNotUnderstood = 0x0000;
inline constexpr uint16_t kSignallingMtuExceeded = 0x0001;
inline constexpr uint16_t kInvalidCid = 0x0002;

// Connection response results; configuration response results.
inline constexpr uint16_t kConnectionSuccess = 0x0000;
inline constexpr uint16_t kConnectionPending = 0x0001;
inline constexpr uint16_t kConnectionPsmNotSupported = 0x0002;
inline constexpr uint16_t kConfigSuccess = 0x0000;
inline constexpr uint16_t kConfigUnacceptable = 0x0001;

// A basic frame: length, channel id, payload.
Bytes Frame(uint16_t cid, std::span<const uint8_t> payload);
struct FrameView {
  uint16_t cid = 0;
  std::span<const uint8_t> payload;
};
std::optional<FrameView> ParseFrame(std::span<const uint8_t> frame);

// One signalling command: code, identifier, data.
struct Command {
  uint8_t code = 0;
  uint8_t id = 0;
  Bytes data;
};
Bytes Encode(const Command& command);
// The commands of one signalling frame's payload; nothing when a command overruns it.
std::optional<std::vector<Command>> ParseCommands(std::span<const uint8_t> payload);

// The options a configuration request or response carries. A flow description (the QoS option)
// defaults to the protocol's best-effort flow.
struct Flow {
  uint8_t flags = 0;
  uint8_t serviceType = 0x01;
  uint32_t tokenRate = 0;
  uint32_t tokenBucketSize = 0;
  uint32_t peakBandwidth = 0;
  uint32_t latency = 0xFFFFFFFF;
  uint32_t delayVariation = 0xFFFFFFFF;
};
struct Options {
  std::optional<uint16_t> mtu;
  std::optional<uint16_t> flushTimeout;
  std::optional<Flow> flow;
};
void EncodeOptions(Bytes& out, const Options& options);
// Nothing when an option overruns the data or a known option has the wrong length; options this
// side does not know are skipped when they are hints and reported in `unknown` otherwise.
std::optional<Options> ParseOptions(std::span<const uint8_t> data, bool* unknown = nullptr);

// The commands' data, built and read.
Command ConnectionRequest(uint8_t id, uint16_t psm, uint16_t sourceCid);
Command ConnectionResponse(uint8_t id, uint16_t destinationCid, uint16_t sourceCid, uint16_t result, uint16_t status = 0);
Command ConfigureRequest(uint8_t id, uint16_t destinationCid, const Options& options);
Command ConfigureResponse(uint8_t id, uint16_t sourceCid, uint16_t result, const Options& options = {});
Command DisconnectionRequest(uint8_t id, uint16_t destinationCid, uint16_t sourceCid);
Command DisconnectionResponse(uint8_t id, uint16_t destinationCid, uint16_t sourceCid);
Command EchoRequest(uint8_t id, std::span<const uint8_t> data);
Command EchoResponse(uint8_t id, std::span<const uint8_t> data);
Command CommandReject(uint8_t id, uint16_t reason, std::span<const uint8_t> data = {});

// The fields of each command's fixed part, in order, when the data is long enough.
std::optional<std::vector<uint16_t>> Fields(const Command& command, size_t count);

}  // namespace air::l2cap
