// Arbitrary bytes as a remote device's answer to the driver's SDP search: the lookup runs through
// the I/O manager, the driver and the stack of a booted machine. Whatever the bytes, it must end
// with a status, return the record whole and as sent apart from a PSM found, leave nothing
// allocated or referenced behind, and draw no verifier finding.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "ferrow/ioctl.h"
#include "machine/machine.h"

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace {

constexpr BTH_ADDR kRemote = 0x0000001BDC0E0C40ULL;

void Check(bool condition) {
  if (!condition) std::abort();
}

// One machine for the whole run, with the driver started and the device open; it is never torn
// down, since libFuzzer may end the process from anywhere.
struct World {
  machine::Machine machine{{.echoViolations = false, .bluetooth = true}};
  std::shared_ptr<air::Device> remote;
  std::unique_ptr<io::Application> app;
  io::Handle handle = 0;

  World() {
    machine.addRecordingDevice("\\Device\\KORVANUrbBthFilter");
    machine.linkDriver("ferrow.sys", DriverEntry);
    Check(machine.installPackageFile(FERROW_INF_PATH) == STATUS_SUCCESS);
    Check(machine.bluetooth().enableLocalService() == STATUS_SUCCESS);
    remote = machine.air().addDevice({.address = kRemote, .name = "Fuzzed"});
    app = machine.application("fuzz");
    Check(app->openInterface(GUID_FERROW_DEVICE_INTERFACE, handle) == STATUS_SUCCESS);
  }
};

World& TheWorld() {
  static World* world = new World();
  return *world;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = TheWorld();
  w.remote->setSdpResponse(std::vector<uint8_t>(data, data + size));

  SERVER_PSM_RECORD sent{};
  sent.RemoteAddress = kRemote;
  sent.Psm = 0xABCD;
  std::memset(sent.Unused, 0xE7, sizeof sent.Unused);
  std::vector<uint8_t> input(sizeof sent);
  std::memcpy(input.data(), &sent, sizeof sent);
  auto r = w.app->ioctl(w.handle, IOCTL_SDP_RETRIEVE_SERVER_PSM, input, sizeof sent);

  if (NT_SUCCESS(r.status)) {
    Check(r.information == sizeof sent && r.output.size() >= sizeof sent);
    SERVER_PSM_RECORD back;
    std::memcpy(&back, r.output.data(), sizeof back);
    Check(back.RemoteAddress == kRemote && std::memcmp(back.Unused, sent.Unused, sizeof sent.Unused) == 0);
  } else {
    Check(r.information == 0);
  }
  Check(w.machine.verifier().count() == 0);
  for (const auto& block : w.machine.kernel().poolBlocks())
    Check(block.tag != POOL_TAG('i', 'f', 'g', '6') && block.tag != POOL_TAG('w', 'h', 'a', 't'));
  Check(w.machine.kernel().interfaceReferences("GUID_BTHDDI_SDP_PARSE_INTERFACE") == 0);
  return 0;
}
