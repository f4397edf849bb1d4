// A machine with a local radio, the filter driver's stand-in, ferrow.inf installed and the local
// service enabled (the driver loads and starts), and one application with the device open.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "ferrow/ioctl.h"
#include "machine_test.h"

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace ferrowtest {

constexpr const char* kFilterName = "\\Device\\KORVANUrbBthFilter";
constexpr const char* kServiceKey = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Velmoran";
constexpr const char* kPrefix = "KORVAN_L2CAP_SCO --- ";
constexpr BTH_ADDR kLocalAddress = 0x00001A2B3C4D5E6FULL;

template <class T>
std::vector<uint8_t> Bytes(const T& record) {
  std::vector<uint8_t> bytes(sizeof(T));
  std::memcpy(bytes.data(), &record, sizeof(T));
  return bytes;
}

template <class T>
T As(const std::vector<uint8_t>& bytes, size_t offset = 0) {
  T value{};
  std::memcpy(&value, bytes.data() + offset, std::min(sizeof(T), bytes.size() - std::min(offset, bytes.size())));
  return value;
}

class FerrowTest : public testsupport::MachineTest {
 protected:
  machine::MachineOptions options() override {
    machine::MachineOptions o;
    o.bluetooth = true;
    o.localAddress = kLocalAddress;
    return o;
  }

  // What a test changes before the driver loads (registry, filter stand-in, fault points).
  virtual void beforeLoad() {}
  // Whether SetUp enables the local service and opens the device.
  virtual bool startDriver() { return true; }

  void SetUp() override {
    MachineTest::SetUp();
    filter = machine().addRecordingDevice(kFilterName);
    machine().linkDriver("ferrow.sys", DriverEntry);
    beforeLoad();
    std::string error;
    ASSERT_EQ(machine().installPackageFile(FERROW_INF_PATH, &error), STATUS_SUCCESS) << error;
    if (!startDriver()) return;
    ASSERT_EQ(machine().bluetooth().enableLocalService(), STATUS_SUCCESS);
    app = machine().application();
    ASSERT_EQ(app->openInterface(GUID_FERROW_DEVICE_INTERFACE, handle), STATUS_SUCCESS);
  }

  void TearDown() override {
    app.reset();
    MachineTest::TearDown();
  }

  io::IoResult call(ULONG code, std::span<const uint8_t> input = {}, size_t outputLength = 0) {
    return app->ioctl(handle, code, input, outputLength);
  }
  template <class T>
  io::IoResult callRecord(ULONG code, const T& record, size_t outputLength = sizeof(T)) {
    return app->ioctl(handle, code, Bytes(record), outputLength);
  }

  // Parks a continuous read whose buffer takes `bufferLength` bytes.
  std::shared_ptr<io::PendingIo> read(ULONG bufferLength = 1024) {
    CONTI_READ_REQUEST request{bufferLength, 0};
    return app->ioctlAsync(handle, IOCTL_CONTINUED_READ, Bytes(request), bufferLength);
  }

  bool logged(const std::string& message) { return machine().debugLog().contains(kPrefix + message); }
  size_t loggedCount(const std::string& message) { return machine().debugLog().countOf(kPrefix + message); }

  std::shared_ptr<nt::RecordingDevice> filter;
  std::unique_ptr<io::Application> app;
  io::Handle handle = 0;
};

}  // namespace ferrowtest
