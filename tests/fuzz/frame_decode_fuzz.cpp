// Arbitrary bytes as a client's (or the daemon's) side of the socket: the frame decoder must
// never crash, read past the end or accept a frame that does not encode back to the same bytes;
// a status record that decodes must encode back to the same bytes too.
#include <cstdlib>
#include <span>

#include "ferrow/frames.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  // Frame after frame, as a connection's reader takes them.
  while (!bytes.empty()) {
    auto decoded = ferrow::frames::Decode(bytes);
    if (!decoded.frame) {
      Check(decoded.consumed == 0);
      break;
    }
    Check(decoded.consumed <= bytes.size());
    auto again = ferrow::frames::Encode(*decoded.frame);
    Check(std::equal(again.begin(), again.end(), bytes.begin(), bytes.begin() + decoded.consumed) &&
          again.size() == decoded.consumed);
    bytes = bytes.subspan(decoded.consumed);
  }
  if (auto status = ferrow::frames::DecodeStatus(std::span<const uint8_t>(data, size))) {
    auto again = ferrow::frames::EncodeStatus(*status);
    Check(again.size() == size && std::equal(again.begin(), again.end(), data));
  }
  return 0;
}
