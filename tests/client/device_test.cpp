// FerrowDevice against a machine with no driver: every path fails cleanly and at once.
#include <gtest/gtest.h>

#include "ferrow/client.h"
#include "machine_test.h"

namespace {

using namespace std::chrono_literals;

class BareMachineDevice : public testsupport::MachineTest {
 protected:
  void TearDown() override {
    app.reset();
    MachineTest::TearDown();
  }
  std::unique_ptr<io::Application> app = nullptr;
};

TEST_F(BareMachineDevice, OpenFindsNoInterfaceAndEveryCallReportsAnInvalidHandle) {
  app = machine().application();
  ferrow::FerrowDevice device(*app);
  EXPECT_EQ(device.open(), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_FALSE(device.isOpen());

  EXPECT_EQ(device.getLocalAddress().status, STATUS_INVALID_HANDLE);
  EXPECT_FALSE(device.getLocalAddress().record);
  EXPECT_EQ(device.releaseAll().status, STATUS_INVALID_HANDLE);
  EXPECT_EQ(device.writeL2cap({}, ferrow::Bytes{1, 2}).status, STATUS_INVALID_HANDLE);
  EXPECT_EQ(device.startReads(), STATUS_INVALID_HANDLE);
  EXPECT_EQ(device.parkedReads(), 0u);
  EXPECT_EQ(device.parkDriverExit(), STATUS_INVALID_HANDLE);
  EXPECT_FALSE(device.waitDriverExit(10ms));
  auto parked = device.parkRemoteInfo().wait(1s);
  ASSERT_TRUE(parked);
  EXPECT_EQ(parked->status, STATUS_INVALID_HANDLE);
  EXPECT_FALSE(device.next(10ms));
  device.close();
  EXPECT_EQ(app->outstanding(), 0u);
}

}  // namespace
