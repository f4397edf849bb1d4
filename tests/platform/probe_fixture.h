// A machine with the probe driver installed on one node above a fake bus, and one application
// with the probe's device open.
#pragma once

#include <memory>

#include "fake_bus.h"
#include "machine_test.h"
#include "probe_driver.h"

namespace probe {

constexpr const char* kInstance = "PROBE\\Node\\1&0&1";

class ProbeTest : public testsupport::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    ClearEvents();
    bus = std::make_shared<FakeBus>();
    machine().linkDriver(kBinary, DriverEntry);
    ASSERT_EQ(machine().installPackageText("probe.inf", kInf), STATUS_SUCCESS);
    ASSERT_EQ(machine().pnp().addNode(kInstance, {kHardwareId}, bus), STATUS_SUCCESS);
    app = machine().application();
    ASSERT_EQ(app->openInterface(kInterface, handle), STATUS_SUCCESS);
  }
  void TearDown() override {
    app.reset();
    MachineTest::TearDown();
  }

  io::IoResult call(ULONG code, std::span<const uint8_t> input = {}, size_t outputLength = 0) {
    return app->ioctl(handle, code, input, outputLength);
  }
  std::shared_ptr<io::PendingIo> start(ULONG code, size_t outputLength = 0) {
    return app->ioctlAsync(handle, code, {}, outputLength);
  }

  std::shared_ptr<FakeBus> bus;
  std::unique_ptr<io::Application> app;
  io::Handle handle = 0;
};

}  // namespace probe
