// Bytes written out by hand in tests: "35 05 09 00 01" -> {0x35, 0x05, 0x09, 0x00, 0x01}.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// Two hexadecimal digits a byte; spaces are ignored.
inline std::vector<unsigned char> Hex(std::string_view text) {
  std::vector<unsigned char> bytes;
  std::string digits;
  for (char c : text)
    if (c != ' ') digits.push_back(c);
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    bytes.push_back((unsigned char)std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16));
  return bytes;
}

}  // namespace testsupport
