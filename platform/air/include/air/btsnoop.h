// btsnoop captures: what a host and its controller exchanged, in the file format Wireshark and
// tshark read. The datalink is the UART transport's (each record starts with the packet
// indicator); each record says whether the host sent or received it and whether it is a command
// or event rather than data, and carries its time in microseconds since year 0.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "air/hci.h"

namespace air {

inline constexpr uint32_t kBtsnoopVersion = 1;
inline constexpr uint32_t kBtsnoopUartDatalink = 1002;

enum class Direction { Sent, Received };  // as the host sees it

class BtsnoopWriter {
 public:
  // Nothing, with errno's text in `error`, when the file cannot be created.
  static std::unique_ptr<BtsnoopWriter> create(const std::string& path, std::string& error);
  ~BtsnoopWriter();
  BtsnoopWriter(const BtsnoopWriter&) = delete;
  BtsnoopWriter& operator=(const BtsnoopWriter&) = delete;

  // Each record reaches the file at once, so that a capture can be read while it grows.
  void write(Direction direction, const hci::Packet& packet);

 private:
  explicit BtsnoopWriter(std::FILE* file) : file_(file) {}
  std::mutex mutex_;
  std::FILE* file_;
};

struct BtsnoopRecord {
  uint32_t originalLength = 0;
  uint32_t flags = 0;
  uint32_t drops = 0;
  int64_t timestamp = 0;  // microseconds since year 0
  hci::Bytes data;        // indicator included
};

// The records of a capture; nothing when the header or a record is not well formed.
std::optional<std::vector<BtsnoopRecord>> ReadBtsnoop(const std::string& path);

}  // namespace air
