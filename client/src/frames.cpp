// Frames to and from bytes; the decoder trusts nothing it reads.
#include "ferrow/frames.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ferrow::frames {

namespace {

// Collects the fields of a frame or status as little-endian bytes, whatever the byte order of the
// host.
class Writer {
 public:
  template <class T>
  void put(T value) {
    static_assert(std::is_integral_v<T>);
    // The width on the wire is the width of T, so changing a member's type changes the format. A
    // uint16_t 0x0102 becomes 02 01; an int32_t -2 is sign-extended to 64 bits and its low four
    // bytes give FE FF FF FF.
    for (size_t i = 0; i < sizeof(T); ++i) bytes.push_back(uint8_t(uint64_t(value) >> (8 * i)));
  }
  // No length is written, so raw bytes must come last in a body, or have their length stated
  // before them as text() does.
  void raw(std::span<const uint8_t> data) { bytes.insert(bytes.end(), data.begin(), data.end()); }
  void raw(std::string_view text) { bytes.insert(bytes.end(), text.begin(), text.end()); }
  // A string inside a structure: u16 length and its bytes.
  void text(std::string_view value) {
    // The length and the bytes are cut at the same limit, so they always agree. kMaxName has to
    // fit in 16 bits for this.
    put<uint16_t>(uint16_t(std::min(value.size(), kMaxName)));
    raw(value.substr(0, kMaxName));
  }
  Bytes bytes;
};

// Reads fields in order; any read past the end leaves it failed, and every later read returns 0.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  template <class T>
  T get() {
    // at_ never passes the end, so the subtraction cannot wrap. With 3 bytes left, a uint32_t read
    // fails and does not advance.
    if (failed_ || bytes_.size() - at_ < sizeof(T)) {
      failed_ = true;
      return T{};
    }
    uint64_t value = 0;
    for (size_t i = 0; i < sizeof(T); ++i) value |= uint64_t(bytes_[at_ + i]) << (8 * i);
    at_ += sizeof(T);
    return T(value);
  }
  // Takes everything left, so whole() holds afterwards unless a read had failed. The span points
  // into the caller's buffer and must be copied to outlive it.
  std::span<const uint8_t> rest() {
    auto rest = failed_ ? std::span<const uint8_t>{} : bytes_.subspan(at_);
    at_ = bytes_.size();
    return rest;
  }
  std::string text() {
    auto length = get<uint16_t>();
    // A length above kMaxName is refused even when the bytes are there, matching the cut made by
    // Writer::text.
    if (failed_ || length > kMaxName || bytes_.size() - at_ < length) {
      failed_ = true;
      return {};
    }
    std::string value(bytes_.begin() + at_, bytes_.begin() + at_ + length);
    at_ += length;
    return value;
  }
  // For a value that was read in full but is not acceptable, such as a flag of 2.
  void fail() { failed_ = true; }
  // Also false when bytes are left over, which is how bodies of a fixed length are checked.
  bool whole() const { return !failed_ && at_ == bytes_.size(); }
  bool failed() const { return failed_; }

 private:
  std::span<const uint8_t> bytes_;
  size_t at_ = 0;
  bool failed_ = false;
};

// Accepts ASCII from space to tilde. Control characters and every byte of a multi-byte UTF-8
// character are refused, whether char is signed or not; empty text passes.
bool Printable(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

// The body's decoder for each type: a Body, or a reason.
using Outcome = std::variant<Body, std::string>;

Outcome DecodeBody(Type type, std::span<const uint8_t> body) {
  Reader r(body);
  switch (type) {
    case Type::Open:
      if (!body.empty()) return "Open carries no body";
      return Body{Open{}};
    case Type::Ioctl: {
      Ioctl ioctl;
      ioctl.handle = r.get<int32_t>();
      ioctl.code = r.get<uint32_t>();
      ioctl.outputLength = r.get<uint32_t>();
      // One check covers the three reads above, because a failure sticks and later reads return 0.
      if (r.failed()) return "Ioctl body shorter than its 12-byte head";
      // This length is just a number in the frame, not bounded by the bytes received, so it needs
      // a limit of its own.
      if (ioctl.outputLength > kMaxBody) return "Ioctl output length over the limit";
      auto input = r.rest();
      ioctl.input.assign(input.begin(), input.end());
      return Body{std::move(ioctl)};
    }
    case Type::Cancel: {
      Cancel cancel{r.get<uint32_t>()};
      if (!r.whole()) return "Cancel body is not 4 bytes";
      if (cancel.target == 0) return "Cancel names request 0";
      return Body{cancel};
    }
    case Type::Close: {
      Close close{r.get<int32_t>()};
      if (!r.whole()) return "Close body is not 4 bytes";
      return Body{close};
    }
    case Type::Manage: {
      Manage manage;
      // Kept as a plain number until the range check has passed; only then is it converted to an
      // Op.
      const auto op = r.get<uint16_t>();
      manage.value = r.get<uint16_t>();
      manage.count = r.get<int32_t>();
      manage.status = r.get<int32_t>();
      manage.reserved = r.get<uint32_t>();
      manage.address = r.get<uint64_t>();
      if (r.failed()) return "Manage body shorter than its 24-byte head";
      if (op == 0 || op > kLastOp) return "unknown management operation " + std::to_string(op);
      if (manage.reserved != 0) return "Manage reserved field is not zero";
      // 0xFFFFFFFFFFFF shifts to 0 and passes, while 0x1000000000000 shifts to 1 and is refused.
      if (manage.address >> 48) return "address wider than 48 bits";
      auto name = r.rest();
      if (name.size() > kMaxName) return "Manage name longer than " + std::to_string(kMaxName);
      manage.name.assign(name.begin(), name.end());
      if (!Printable(manage.name)) return "Manage name is not printable text";
      manage.op = Op(op);
      return Body{std::move(manage)};
    }
    case Type::Reply: {
      Reply reply;
      reply.status = r.get<int32_t>();
      // These four bytes place the information field at offset 8. Encode writes them as zero.
      const auto reserved = r.get<uint32_t>();
      reply.information = r.get<uint64_t>();
      if (r.failed()) return "Reply body shorter than its 16-byte head";
      if (reserved != 0) return "Reply reserved field is not zero";
      auto data = r.rest();
      reply.data.assign(data.begin(), data.end());
      return Body{std::move(reply)};
    }
    case Type::Error: {
      Error error;
      error.status = r.get<int32_t>();
      if (r.failed()) return "Error body shorter than its status";
      auto message = r.rest();
      if (message.size() > kMaxName) return "Error message too long";
      error.message.assign(message.begin(), message.end());
      if (!Printable(error.message)) return "Error message is not printable text";
      return Body{std::move(error)};
    }
  }
  // Reached for any number without a case above, since Decode casts the type from the head without
  // checking it.
  return "unknown frame type " + std::to_string(uint16_t(type));
}

}  // namespace

// Names the exceptions, so an operation added to Op counts as privileged until it is listed here.
bool Privileged(Op op) { return op != Op::Status && op != Op::Privilege; }

const char* OpName(Op op) {
  switch (op) {
    case Op::Status: return "status";
    case Op::Install: return "install";
    case Op::Uninstall: return "uninstall";
    case Op::ServiceOn: return "service on";
    case Op::ServiceOff: return "service off";
    case Op::Sleep: return "sleep";
    case Op::Wake: return "wake";
    case Op::SurpriseRemove: return "surprise removal";
    case Op::Pair: return "pair";
    case Op::Unpair: return "unpair";
    case Op::AddService: return "add service";
    case Op::RemoveService: return "remove service";
    case Op::Connect: return "connect";
    case Op::ArmFault: return "arm fault";
    case Op::Privilege: return "privilege";
  }
  // The switch has no default, so a value outside the enumeration ends up here. A new Op needs its
  // own case, and kLastOp must cover it for the decoder to accept it.
  return "unknown operation";
}

// The body is built first because the head starts with its length. A Close with id 7 has a 4-byte
// body, so its frame is 04 00 00 00, two bytes each of version and type, 07 00 00 00, then the
// handle.
Bytes Encode(const Frame& frame) {
  Writer body;
  Type type = std::visit(
      [&](const auto& b) -> Type {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, Open>) {
          return Type::Open;
        } else if constexpr (std::is_same_v<T, Ioctl>) {
          // The order of the fields in each branch must match the reads in DecodeBody; nothing in
          // the frame marks where a field begins.
          body.put(b.handle);
          body.put(b.code);
          body.put(b.outputLength);
          body.raw(b.input);
          return Type::Ioctl;
        } else if constexpr (std::is_same_v<T, Cancel>) {
          body.put(b.target);
          return Type::Cancel;
        } else if constexpr (std::is_same_v<T, Close>) {
          body.put(b.handle);
          return Type::Close;
        } else if constexpr (std::is_same_v<T, Manage>) {
          body.put(uint16_t(b.op));
          body.put(b.value);
          body.put(b.count);
          body.put(b.status);
          body.put(b.reserved);
          body.put(b.address);
          body.raw(b.name);
          return Type::Manage;
        } else if constexpr (std::is_same_v<T, Reply>) {
          body.put(b.status);
          body.put(uint32_t{0});
          body.put(b.information);
          body.raw(b.data);
          return Type::Reply;
        } else {
          body.put(b.status);
          // Cut to the length the decoder accepts, since a longer message would make the receiver
          // reject the frame.
          body.raw(std::string_view(b.message).substr(0, kMaxName));
          return Type::Error;
        }
      },
      frame.body);
  Writer out;
  out.put(uint32_t(body.bytes.size()));
  // put() writes as many bytes as the constant's type has, and Decode reads two, so kVersion must
  // stay a 16-bit type.
  out.put(kVersion);
  out.put(uint16_t(type));
  out.put(frame.id);
  out.raw(body.bytes);
  return std::move(out.bytes);
}

// There are three outcomes: neither frame nor error means more bytes are needed, an error means
// the bytes are not a valid frame, and otherwise consumed says how far to advance.
Decoded Decode(std::span<const uint8_t> buffer) {
  if (buffer.size() < kHeadLength) return {};
  Reader head(buffer.first(kHeadLength));
  const auto length = head.get<uint32_t>();
  const auto version = head.get<uint16_t>();
  const auto type = head.get<uint16_t>();
  const auto id = head.get<uint32_t>();
  Decoded decoded;
  // The head is judged before waiting for the body: a bad head never makes the reader wait.
  if (version != kVersion) decoded.error = "frame version " + std::to_string(version) + ", expected " + std::to_string(kVersion);
  else if (length > kMaxBody) decoded.error = "frame body of " + std::to_string(length) + " bytes is over the limit";
  if (!decoded.error.empty()) return decoded;
  // The size is known to cover the head, so this cannot wrap. A head announcing 100 bytes with 60
  // present waits for the other 40.
  if (buffer.size() - kHeadLength < length) return {};
  // The span ends with this body, so a decoder that takes the rest cannot run into the next frame.
  Outcome body = DecodeBody(Type(type), buffer.subspan(kHeadLength, length));
  if (auto* why = std::get_if<std::string>(&body)) {
    decoded.error = *why;
    return decoded;
  }
  decoded.frame = Frame{id, std::move(std::get<Body>(body))};
  decoded.consumed = kHeadLength + length;
  return decoded;
}

// send() may accept only part of the bytes, so the loop continues with the remainder. False can
// therefore come after some of them have gone out.
bool SendAll(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, writing to a socket whose peer has closed would raise SIGPIPE, which
    // by default ends the process; with it the call just fails.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(size_t(n));
  }
  return true;
}

// An empty result covers the end of the stream, a failed recv and a take that returned false; only
// a bad frame gives a text. Frames decoded before the bad one have already been delivered.
std::string ReadFrames(int fd, const std::function<bool(Frame&)>& take) {
  Bytes buffer;
  std::vector<uint8_t> chunk(64 * 1024);
  for (;;) {
    ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    // Bytes of an unfinished frame are dropped here without an error.
    if (n <= 0) return {};
    buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + n);
    size_t used = 0;
    for (;;) {
      auto decoded = Decode(std::span(buffer).subspan(used));
      if (!decoded.error.empty()) return decoded.error;
      if (!decoded.frame) break;
      used += decoded.consumed;
      if (!take(*decoded.frame)) return {};
    }
    // Erased once per recv rather than per frame, because each erase moves the remaining bytes. If
    // frames of 16 and 20 bytes arrive with 5 bytes of a third, used is 36 and the 5 stay for the
    // next round.
    buffer.erase(buffer.begin(), buffer.begin() + used);
  }
}

// ---------------------------------------------------------------------------------------------

Bytes EncodeStatus(const MachineStatus& s) {
  // DecodeStatus reads the same fields in the same order, so the two functions have to change
  // together.
  Writer w;
  w.put(s.localAddress);
  w.text(s.localName);
  w.text(s.package);
  // The cast fixes a flag at one byte, as the language does not set the size of bool.
  w.put(uint8_t(s.packageInstalled));
  w.put(uint8_t(s.serviceOn));
  w.put(uint8_t(s.driverLoaded));
  w.put(uint8_t(s.asleep));
  w.put(s.clients);
  w.put(s.openHandles);
  w.put(uint32_t(s.devices.size()));
  for (const auto& d : s.devices) {
    w.put(d.address);
    w.text(d.name);
    w.put(d.classOfDevice);
    w.put(uint8_t(d.paired));
    w.put(uint8_t(d.inRange));
    w.put(uint16_t(d.services.size()));
    for (uint16_t service : d.services) w.put(service);
  }
  return std::move(w.bytes);
}

std::optional<MachineStatus> DecodeStatus(std::span<const uint8_t> bytes) {
  Reader r(bytes);
  MachineStatus s;
  auto flag = [&] {
    auto value = r.get<uint8_t>();
    // Parsing goes on after this, but every later read returns 0 and the result is discarded at
    // one of the checks below.
    if (value > 1) r.fail();  // a flag is 0 or 1
    return value == 1;
  };
  s.localAddress = r.get<uint64_t>();
  s.localName = r.text();
  s.package = r.text();
  s.packageInstalled = flag();
  s.serviceOn = flag();
  s.driverLoaded = flag();
  s.asleep = flag();
  s.clients = r.get<uint32_t>();
  s.openHandles = r.get<uint32_t>();
  // The 18 bytes are 8 of address, 2 of name length, 4 of class, 2 flags and 2 of service count. A
  // 100-byte status can thus claim at most 5 devices, which bounds the loop before it starts.
  const auto count = r.get<uint32_t>();
  // Each device takes at least 18 bytes; a count beyond what the bytes can hold is a lie.
  if (r.failed() || count > bytes.size() / 18) return std::nullopt;
  for (uint32_t i = 0; i < count && !r.failed(); ++i) {
    DeviceStatus d;
    d.address = r.get<uint64_t>();
    d.name = r.text();
    d.classOfDevice = r.get<uint32_t>();
    d.paired = flag();
    d.inRange = flag();
    const auto services = r.get<uint16_t>();
    // Stops at the first failed read, so a large service count in a short buffer does not fill the
    // list with zeros.
    for (uint16_t n = 0; n < services && !r.failed(); ++n) d.services.push_back(r.get<uint16_t>());
    s.devices.push_back(std::move(d));
  }
  // Discards everything if a read failed, including a half-read device already added, and also
  // refuses bytes after the last device.
  if (!r.whole()) return std::nullopt;
  return s;
}

}  // namespace ferrow::frames
