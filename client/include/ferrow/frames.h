// The frames between ferrowd and its clients on the daemon's Unix socket.
//
// A frame is a 12-byte head and a body, all little-endian:
//   u32 body length (at most kMaxBody), u16 version (kVersion), u16 type, u32 request id
// Client to daemon: Open, Ioctl, Cancel, Close, Manage. Daemon to client: Reply (to the request
// with the same id; completions come in any order) and Error (the frame it answers was bad; the
// daemon closes the connection after it). Every field is checked on decoding: a body of the wrong
// length, a reserved field that is not zero, an unknown type or operation is an error, never a
// guess.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nt/ntstatus.h"

namespace ferrow::frames {

using Bytes = std::vector<uint8_t>;

inline constexpr uint16_t kVersion = 1;
inline constexpr size_t kHeadLength = 12;
// Enough for the longest write and read the driver takes, with room to spare.
inline constexpr uint32_t kMaxBody = 1u << 20;
// Names in management requests (fault points) and error messages.
inline constexpr size_t kMaxName = 256;

enum class Type : uint16_t {
  Open = 1,
  Ioctl = 2,
  Cancel = 3,
  Close = 4,
  Manage = 5,
  Reply = 0x81,
  Error = 0x82,
};

// Opens the driver's device interface. Reply: the handle in `information`.
struct Open {};

// A control request on a handle, always answered asynchronously by a Reply carrying the output
// buffer (trailing zero bytes left out: the buffer starts zeroed).
struct Ioctl {
  int32_t handle = 0;
  uint32_t code = 0;
  uint32_t outputLength = 0;  // at most kMaxBody
  Bytes input;
};

// Cancels the request with this id; no reply of its own (the request's completion follows).
struct Cancel {
  uint32_t target = 0;
};

struct Close {
  int32_t handle = 0;
};

// Management operations. The ones that change the computer need the load-driver privilege.
enum class Op : uint16_t {
  Status = 1,         // reply data: a MachineStatus
  Install = 2,        // the description's driver package
  Uninstall = 3,
  ServiceOn = 4,       // name: the service class as "{xxxxxxxx-...}", or empty for the local service
  ServiceOff = 5,      // the same
  Sleep = 6,
  Wake = 7,
  SurpriseRemove = 8,  // the local service's node disappears without asking
  Pair = 9,            // address
  Unpair = 10,         // address
  AddService = 11,     // address, serviceClass
  RemoveService = 12,  // address, serviceClass
  Connect = 13,        // address, value = PSM: the device opens a channel; information: its id
  ArmFault = 14,       // name, count, status
  Privilege = 15,      // information: 1 when the asking process holds the load-driver privilege
};
inline constexpr uint16_t kLastOp = 15;
bool Privileged(Op op);
const char* OpName(Op op);

struct Manage {
  Op op = Op::Status;
  uint16_t value = 0;  // service class or PSM
  int32_t count = 0;
  int32_t status = 0;
  uint32_t reserved = 0;
  uint64_t address = 0;
  std::string name;
};

struct Reply {
  int32_t status = 0;
  uint64_t information = 0;
  Bytes data;
};

struct Error {
  int32_t status = 0;
  std::string message;
};

using Body = std::variant<Open, Ioctl, Cancel, Close, Manage, Reply, Error>;

struct Frame {
  uint32_t id = 0;
  Body body;
};

Bytes Encode(const Frame& frame);

// The first frame in `buffer`: `frame` and `consumed` when it is whole and valid; nothing and
// consumed 0 while more bytes are needed; `error` when the bytes can never be a valid frame.
struct Decoded {
  std::optional<Frame> frame;
  size_t consumed = 0;
  std::string error;
};
Decoded Decode(std::span<const uint8_t> buffer);

// Reads a stream socket until it ends or fails, handing each whole frame to `take` in order;
// stops early when `take` returns false. Returns why the bytes can never be a frame, or empty.
std::string ReadFrames(int fd, const std::function<bool(Frame&)>& take);

// Writes all of `bytes` to a stream socket (no SIGPIPE); false once the peer is gone.
bool SendAll(int fd, std::span<const uint8_t> bytes);

// ---------------------------------------------------------------------------------------------
// What a Status reply carries.

struct DeviceStatus {
  uint64_t address = 0;
  std::string name;
  uint32_t classOfDevice = 0;
  bool paired = false;
  bool inRange = false;
  std::vector<uint16_t> services;
};

struct MachineStatus {
  uint64_t localAddress = 0;
  std::string localName;
  std::string package;  // the description's driver package
  bool packageInstalled = false;
  bool serviceOn = false;
  bool driverLoaded = false;
  bool asleep = false;
  uint32_t clients = 0;
  uint32_t openHandles = 0;
  std::vector<DeviceStatus> devices;
};

Bytes EncodeStatus(const MachineStatus& status);
std::optional<MachineStatus> DecodeStatus(std::span<const uint8_t> bytes);

}  // namespace ferrow::frames
