// Bounded memory: one machine carries many L2CAP messages (an echo, eight in flight, every echo
// checked) and its resident memory after the last must match, within a few MB, what it was
// after the first hundred thousand. Any per-message history (the stack's log, the air, the
// framework's handles, the kernel's pool records) would show as growth.
//   ferrow_memory_check [messages] [size]      (default 10,000,000 messages of 64 bytes)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "echo_channel.h"

namespace {

constexpr uint64_t kFirst = 100'000;
constexpr double kAllowedGrowthMb = 4;

double ResidentMb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace bench;
  const uint64_t total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10'000'000;
  const size_t size = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 64;
  if (total < kFirst || size < 4) {
    std::fprintf(stderr, "at least %llu messages of at least 4 bytes\n", (unsigned long long)kFirst);
    return 2;
  }
  auto message = Pattern(size);
  double first = 0, last = 0;
  bool ok = true;
  auto start = std::chrono::steady_clock::now();
  {
    InProcessHost host;
    EchoChannel channel(host.transport(), size);
    if (!channel.ready()) {
      std::fprintf(stderr, "channel did not open\n");
      return 1;
    }
    auto numbered = [&](uint32_t n) -> const std::vector<uint8_t>& {
      std::memcpy(message.data(), &n, sizeof n);
      return message;
    };
    uint64_t sent = 0, received = 0;
    while (received < total && ok) {
      while (sent < total && sent - received < kWindow) channel.write(numbered(uint32_t(sent++)));
      ok = channel.echoed(numbered(uint32_t(received++)));
      if (received == kFirst) first = ResidentMb();
      if (received % 1'000'000 == 0)
        std::printf("%llu messages, %.1f MB resident\n", (unsigned long long)received, ResidentMb());
    }
    while (ok && received < sent) ok = channel.echoed(numbered(uint32_t(received++)));
    last = ResidentMb();  // the machine still up, with everything it keeps
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("resident after %llu messages: %.1f MB; after %llu: %.1f MB; growth %.1f MB (allowed %.0f); %.0f s\n",
              (unsigned long long)kFirst, first, (unsigned long long)total, last, last - first, kAllowedGrowthMb,
              seconds);
  if (!ok) std::printf("an echo was missing, wrong or out of order\n");
  return ok && last - first <= kAllowedGrowthMb ? 0 : 1;
}
