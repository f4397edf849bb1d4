// FerrowDevice against a machine with no driver, where every path fails cleanly and at once, and
// against the upstream stand-in, which parks and completes requests as the driver will.
#include <gtest/gtest.h>

#include <thread>

#include "fake_bus.h"
#include "ferrow/client.h"
#include "machine_test.h"
#include "standin_driver.h"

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


using ferrow::Bytes;

// A machine with the upstream stand-in on one node, the device under test open in one
// application, and a second application that drives the stand-in.
class StandinDevice : public testsupport::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    machine().linkDriver(standin::kBinary, standin::DriverEntry);
    ASSERT_EQ(machine().installPackageText("standin.inf", standin::kInf), STATUS_SUCCESS);
    ASSERT_EQ(machine().pnp().addNode(standin::kInstance, {standin::kHardwareId}, std::make_shared<probe::FakeBus>()),
              STATUS_SUCCESS);
    app = machine().application("app");
    control = machine().application("control");
    ASSERT_EQ(control->openInterface(GUID_FERROW_DEVICE_INTERFACE, controlHandle), STATUS_SUCCESS);
    device = std::make_unique<ferrow::FerrowDevice>(*app);
    ASSERT_EQ(device->open(), STATUS_SUCCESS);
  }
  void TearDown() override {
    device.reset();
    control.reset();
    app.reset();
    MachineTest::TearDown();
  }

  NTSTATUS deliver(const Bytes& item) { return control->ioctl(controlHandle, standin::kDeliver, item, 0).status; }
  ULONG query(ULONG code) {
    auto result = control->ioctl(controlHandle, code, {}, sizeof(ULONG));
    return *ferrow::decode<ULONG>(result.output);
  }
  // Waits, with a generous bound, for a condition that follows asynchronously.
  template <class F>
  bool eventually(F condition) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  std::unique_ptr<io::Application> app, control;
  io::Handle controlHandle = 0;
  std::unique_ptr<ferrow::FerrowDevice> device;
};

Bytes StateItem(ULONG state, ULONGLONG channel) {
  L2CAP_CONNECTION_STATE_RECORD record{};
  record.Key.ChannelHandle = channel;
  record.State = state;
  return ferrow::EncodeUpstream({UPSTREAM_L2CAP_CONNECTION_STATE, record});
}

TEST_F(StandinDevice, ItemsArriveDecodedInOrderWhileTheReadsStayParked) {
  ASSERT_EQ(device->startReads(2), STATUS_SUCCESS);
  EXPECT_EQ(query(standin::kParkedReads), 2u);

  // More items than reads: the later ones wait at the driver for the re-issued reads.
  Bytes data{1, 2, 3};
  ASSERT_EQ(deliver(ferrow::EncodeUpstream({UPSTREAM_L2CAP_DATA, ferrow::L2capData{{1, 0, 7, 0x42}, data}})),
            STATUS_SUCCESS);
  for (ULONGLONG channel = 1; channel <= 5; ++channel)
    ASSERT_EQ(deliver(StateItem(ConnectionStateConnected, channel)), STATUS_SUCCESS);
  ASSERT_EQ(deliver(ferrow::EncodeUpstream({UPSTREAM_SCO_CONNECT_INDICATION, SCO_CONNECT_INDICATION{0x42, 1, 0, 9}})),
            STATUS_SUCCESS);

  auto first = device->next<ferrow::L2capData>();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, data);
  EXPECT_EQ(first->key.ChannelHandle, 7u);
  for (ULONGLONG channel = 1; channel <= 5; ++channel) {
    auto state = device->next<L2CAP_CONNECTION_STATE_RECORD>();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->Key.ChannelHandle, channel);
    EXPECT_EQ(state->State, (ULONG)ConnectionStateConnected);
  }
  auto indication = device->next();
  ASSERT_TRUE(indication);
  EXPECT_EQ(indication->type, UPSTREAM_SCO_CONNECT_INDICATION);
  ASSERT_TRUE(indication->get<SCO_CONNECT_INDICATION>());
  EXPECT_EQ(indication->get<SCO_CONNECT_INDICATION>()->ChannelHandle, 9u);

  EXPECT_TRUE(eventually([&] { return query(standin::kParkedReads) == 2; }));
  EXPECT_FALSE(device->next(20ms));
  EXPECT_EQ(device->lastReadFailure(), STATUS_SUCCESS);
}

TEST_F(StandinDevice, ACompletionThatIsNoItemIsKeptUndecoded) {
  ASSERT_EQ(device->startReads(1), STATUS_SUCCESS);
  Bytes unassigned{8, 0, 2, 0, 0xAA, 0xBB};
  ASSERT_EQ(deliver(unassigned), STATUS_SUCCESS);
  // Longer than the read allows: the stand-in cuts it, so the header's length is not met.
  device->stopReads();
  ASSERT_EQ(device->startReads(1, 100), STATUS_SUCCESS);
  ASSERT_EQ(deliver(StateItem(ConnectionStateConnected, 1)), STATUS_SUCCESS);

  auto item = device->next();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->type, 8);
  ASSERT_TRUE(item->get<ferrow::UndecodedItem>());
  EXPECT_EQ(item->get<ferrow::UndecodedItem>()->bytes, unassigned);
  item = device->next();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->type, UPSTREAM_L2CAP_CONNECTION_STATE);
  ASSERT_TRUE(item->get<ferrow::UndecodedItem>());
  EXPECT_EQ(item->get<ferrow::UndecodedItem>()->bytes.size(), 100u);
}

TEST_F(StandinDevice, AFailedReadIsReportedAndNotIssuedAgain) {
  ASSERT_EQ(device->startReads(2), STATUS_SUCCESS);
  ULONG status = (ULONG)STATUS_INSUFFICIENT_RESOURCES;
  ASSERT_EQ(control->ioctl(controlHandle, standin::kFailOldestRead, ferrow::encode(status), 0).status,
            STATUS_SUCCESS);
  EXPECT_TRUE(eventually([&] { return device->lastReadFailure() == STATUS_INSUFFICIENT_RESOURCES; }));
  EXPECT_EQ(device->parkedReads(), 1u);
  EXPECT_EQ(query(standin::kParkedReads), 1u);
  EXPECT_FALSE(device->next(20ms));
}

// A driver going to sleep completes the parked reads as cancelled and then the DriverExit
// request; the reads started once the device is open again have no failure on record.
TEST_F(StandinDevice, ReadsStartedAfterAStopCarryNoEarlierFailure) {
  ASSERT_EQ(device->startReads(2), STATUS_SUCCESS);
  ASSERT_EQ(device->parkDriverExit(), STATUS_PENDING);
  ULONG cancelled = (ULONG)STATUS_CANCELLED;
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(control->ioctl(controlHandle, standin::kFailOldestRead, ferrow::encode(cancelled), 0).status,
              STATUS_SUCCESS);
  EXPECT_TRUE(eventually([&] { return device->lastReadFailure() == STATUS_CANCELLED; }));
  ASSERT_EQ(control->ioctl(controlHandle, standin::kSignalExit, {}, 0).status, STATUS_SUCCESS);
  EXPECT_TRUE(eventually([&] { return !device->isOpen(); }));

  ASSERT_EQ(device->open(), STATUS_SUCCESS);
  ASSERT_EQ(device->startReads(2), STATUS_SUCCESS);
  EXPECT_EQ(device->lastReadFailure(), STATUS_SUCCESS);
  EXPECT_TRUE(eventually([&] { return query(standin::kParkedReads) == 2; }));
}

TEST_F(StandinDevice, DriverExitCancelsTheReadsAndClosesTheHandle) {
  ASSERT_EQ(device->startReads(2), STATUS_SUCCESS);
  ASSERT_EQ(device->parkDriverExit(), STATUS_PENDING);
  EXPECT_EQ(device->parkDriverExit(), STATUS_INVALID_DEVICE_STATE);
  EXPECT_FALSE(device->waitDriverExit(20ms));
  EXPECT_EQ(query(standin::kOpenHandles), 2u);

  ASSERT_EQ(control->ioctl(controlHandle, standin::kSignalExit, {}, 0).status, STATUS_SUCCESS);
  EXPECT_EQ(device->waitDriverExit(10s), STATUS_CANCELLED);
  EXPECT_TRUE(eventually([&] { return !device->isOpen(); }));
  EXPECT_TRUE(eventually([&] { return query(standin::kOpenHandles) == 1; }));
  EXPECT_EQ(query(standin::kParkedReads), 0u);
  EXPECT_EQ(app->outstanding(), 0u);
  EXPECT_EQ(device->lastReadFailure(), STATUS_SUCCESS);  // cancelled reads are no failure
}

TEST_F(StandinDevice, CloseCancelsEverythingItParked) {
  ASSERT_EQ(device->startReads(3), STATUS_SUCCESS);
  ASSERT_EQ(device->parkDriverExit(), STATUS_PENDING);
  device->close();
  EXPECT_FALSE(device->isOpen());
  EXPECT_EQ(app->outstanding(), 0u);
  EXPECT_EQ(query(standin::kParkedReads), 0u);
  EXPECT_EQ(query(standin::kOpenHandles), 1u);
  EXPECT_EQ(device->waitDriverExit(10s), STATUS_CANCELLED);
}

}  // namespace
