// ferrow-demo: boots an emulated machine and shows what it did. The driver and the Bluetooth
// stack are not part of the build yet, so for now the machine it boots is empty: a kernel with
// its verifier, the PnP and I/O managers, and no device nodes.
#include <cstdio>
#include <cstring>

#include "machine/machine.h"

namespace {
void Usage() {
  std::puts(
      "usage: ferrow-demo [--verbose] [--help]\n"
      "  Boots an emulated machine, reports what it contains and shuts it down with the\n"
      "  verifier's findings.\n"
      "  --verbose  also print the machine's debug log");
}
}  // namespace

int main(int argc, char** argv) {
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
      Usage();
      return 0;
    }
    if (!std::strcmp(argv[i], "--verbose")) {
      verbose = true;
      continue;
    }
    std::fprintf(stderr, "ferrow-demo: unknown option %s\n", argv[i]);
    Usage();
    return 2;
  }

  machine::Machine m({.echoDebugLog = verbose});
  std::printf("booted a machine: 2 emulated processors, verifier on\n");
  std::printf("device nodes: %zu (no Bluetooth stack or driver is built yet)\n", m.pnp().nodes().size());
  auto filter = m.addRecordingDevice("\\Device\\KORVANUrbBthFilter");
  std::printf("named device \\Device\\KORVANUrbBthFilter: stand-in present, %zu control codes received\n",
              filter->codes().size());
  m.shutdown();
  auto findings = m.verifier().take();
  std::printf("shut down: %zu verifier findings, %zu pool bytes left\n", findings.size(), m.kernel().poolBytes());
  for (const auto& v : findings) std::printf("  %s: %s [%s]\n", v.rule.c_str(), v.object.c_str(), v.where.c_str());
  return findings.empty() && m.kernel().poolBytes() == 0 ? 0 : 1;
}
