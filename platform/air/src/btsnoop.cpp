/*
 * Writes HCI packets to a btsnoop capture file and reads such a file back whole. Creating a writer
 * puts down the 16-octet file header; each write then adds a 24-octet big-endian record header,
 * the packet type and the packet. The reader checks the same file header and returns the records
 * in file order, or nothing if a record runs past the end.
 */
#include "air/btsnoop.h"

#include <cerrno>
#include <chrono>
#include <cstring>

namespace air {

namespace {

constexpr char kMagic[8] = {'b', 't', 's', 'n', 'o', 'o', 'p', '\0'};
// Microseconds from year 0 to the Unix epoch, as the format counts them.
constexpr int64_t kEpochOffset = 0x00DCDDB30F2F8000LL;
constexpr uint32_t kFlagReceived = 0x1;
constexpr uint32_t kFlagCommandOrEvent = 0x2;

void PutBig32(hci::Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

uint64_t GetBig(const uint8_t* p, int octets) {
  uint64_t v = 0;
  for (int i = 0; i < octets; ++i) v = v << 8 | p[i];
  return v;
}

}  // namespace

std::unique_ptr<BtsnoopWriter> BtsnoopWriter::create(const std::string& path, std::string& error) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) {
    error = std::strerror(errno);
    return nullptr;
  }
  hci::Bytes header(kMagic, kMagic + sizeof kMagic);
  PutBig32(header, kBtsnoopVersion);
  PutBig32(header, kBtsnoopUartDatalink);
  std::fwrite(header.data(), 1, header.size(), file);
  // Flushed at once, so a capture that has no packets yet already reads back as an empty list.
  std::fflush(file);
  return std::unique_ptr<BtsnoopWriter>(new BtsnoopWriter(file));
}

BtsnoopWriter::~BtsnoopWriter() { std::fclose(file_); }

void BtsnoopWriter::write(Direction direction, const hci::Packet& packet) {
  auto now = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
  uint64_t stamp = uint64_t(now.count() + kEpochOffset);
  // The type octet counts as record data: a packet of 4 octets gives a length of 5.
  uint32_t length = uint32_t(packet.bytes.size() + 1);
  uint32_t flags = (direction == Direction::Received ? kFlagReceived : 0) |
                   (packet.type == hci::PacketType::Command || packet.type == hci::PacketType::Event ? kFlagCommandOrEvent : 0);
  hci::Bytes head;
  head.reserve(25);
  PutBig32(head, length);
  PutBig32(head, length);
  PutBig32(head, flags);
  PutBig32(head, 0);  // no drops
  PutBig32(head, uint32_t(stamp >> 32));
  PutBig32(head, uint32_t(stamp));
  head.push_back(uint8_t(packet.type));
  // Held over both fwrite calls, so that records from two threads cannot mix.
  std::lock_guard lock(mutex_);
  std::fwrite(head.data(), 1, head.size(), file_);
  std::fwrite(packet.bytes.data(), 1, packet.bytes.size(), file_);
  std::fflush(file_);
}

std::optional<std::vector<BtsnoopRecord>> ReadBtsnoop(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return std::nullopt;
  hci::Bytes all;
  uint8_t chunk[4096];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) all.insert(all.end(), chunk, chunk + n);
  std::fclose(file);
  if (all.size() < 16 || std::memcmp(all.data(), kMagic, sizeof kMagic) ||
      GetBig(&all[8], 4) != kBtsnoopVersion || GetBig(&all[12], 4) != kBtsnoopUartDatalink)
    return std::nullopt;
  std::vector<BtsnoopRecord> records;
  for (size_t at = 16; at < all.size();) {
    // A cut-off record fails the whole file; the records before it are not returned.
    if (all.size() - at < 24) return std::nullopt;
    BtsnoopRecord r;
    r.originalLength = uint32_t(GetBig(&all[at], 4));
    uint32_t included = uint32_t(GetBig(&all[at + 4], 4));
    r.flags = uint32_t(GetBig(&all[at + 8], 4));
    r.drops = uint32_t(GetBig(&all[at + 12], 4));
    // Left as stored, counted from year 0: kEpochOffset is not taken off.
    r.timestamp = int64_t(GetBig(&all[at + 16], 8));
    at += 24;
    // The length comes from the file, so it is compared with what is left before the iterators
    // below are formed from it.
    if (all.size() - at < included) return std::nullopt;
    r.data.assign(all.begin() + at, all.begin() + at + included);
    at += included;
    records.push_back(std::move(r));
  }
  return records;
}

}  // namespace air
