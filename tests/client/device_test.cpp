// FerrowDevice against a machine with no driver, where every path fails cleanly and at once, and
// against the upstream stand-in, which parks and completes requests as the driver will. Every
// test runs twice: with the machine in this process, and through ferrowd's server on a socket.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "fake_bus.h"
#include "ferrow/client.h"
#include "ferrow/daemon.h"
#include "machine_test.h"
#include "service.h"
#include "standin_driver.h"

namespace {

using namespace std::chrono_literals;

enum class Via { InProcess, Daemon };

std::string ViaName(const testing::TestParamInfo<Via>& info) {
  return info.param == Via::InProcess ? "InProcess" : "Daemon";
}

// One application of the machine, reached the way the test's parameter says.
class Client {
 public:
  Client(machine::Machine& machine, Via via) {
    if (via == Via::InProcess) {
      app_ = machine.application("app");
      device = std::make_unique<ferrow::FerrowDevice>(*app_);
      return;
    }
    std::string dir = (std::filesystem::temp_directory_path() / "ferrow-client-XXXXXX").string();
    EXPECT_TRUE(mkdtemp(dir.data()));
    dir_ = dir;
    server_ = std::make_unique<ferrowd::Server>(machine, nullptr, ferrowd::ServerOptions{dir + "/s.sock"});
    std::string why;
    EXPECT_TRUE(server_->start(why)) << why;
    connection_ = ferrow::DaemonConnection::connect(dir + "/s.sock", why);
    EXPECT_TRUE(connection_) << why;
    device = std::make_unique<ferrow::FerrowDevice>(*connection_);
  }
  ~Client() {
    device.reset();
    connection_.reset();
    if (server_) server_->stop();
    app_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // Over the socket a request is on its way when its call returns; a round trip on the same
  // connection comes back only after the daemon has handed every earlier one to the driver.
  void settle() {
    if (connection_) connection_->close(-1);
  }
  // Requests of this application not yet completed, as its I/O manager counts them.
  size_t outstanding() const { return app_ ? app_->outstanding() : server_->outstanding(); }

  std::unique_ptr<ferrow::FerrowDevice> device;

 private:
  std::unique_ptr<io::Application> app_;
  std::unique_ptr<ferrowd::Server> server_;
  std::unique_ptr<ferrow::DaemonConnection> connection_;
  std::string dir_;
};

class BareMachineDevice : public testsupport::MachineTest, public testing::WithParamInterface<Via> {
 protected:
  void TearDown() override {
    client.reset();
    MachineTest::TearDown();
  }
  std::unique_ptr<Client> client;
};

TEST_P(BareMachineDevice, OpenFindsNoInterfaceAndEveryCallReportsAnInvalidHandle) {
  client = std::make_unique<Client>(machine(), GetParam());
  ferrow::FerrowDevice& device = *client->device;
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
  EXPECT_EQ(client->outstanding(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Transports, BareMachineDevice, testing::Values(Via::InProcess, Via::Daemon), ViaName);


using ferrow::Bytes;

// A machine with the upstream stand-in on one node, the device under test open in one
// application, and a second application that drives the stand-in.
class StandinDevice : public testsupport::MachineTest, public testing::WithParamInterface<Via> {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    machine().linkDriver(standin::kBinary, standin::DriverEntry);
    ASSERT_EQ(machine().installPackageText("standin.inf", standin::kInf), STATUS_SUCCESS);
    ASSERT_EQ(machine().pnp().addNode(standin::kInstance, {standin::kHardwareId}, std::make_shared<probe::FakeBus>()),
              STATUS_SUCCESS);
    control = machine().application("control");
    ASSERT_EQ(control->openInterface(GUID_FERROW_DEVICE_INTERFACE, controlHandle), STATUS_SUCCESS);
    client = std::make_unique<Client>(machine(), GetParam());
    device = client->device.get();
    ASSERT_EQ(device->open(), STATUS_SUCCESS);
  }
  void TearDown() override {
    client.reset();
    control.reset();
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

  std::unique_ptr<io::Application> control;
  io::Handle controlHandle = 0;
  std::unique_ptr<Client> client;
  ferrow::FerrowDevice* device = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Transports, StandinDevice, testing::Values(Via::InProcess, Via::Daemon), ViaName);

Bytes StateItem(ULONG state, ULONGLONG channel) {
  L2CAP_CONNECTION_STATE_RECORD record{};
  record.Key.ChannelHandle = channel;
  record.State = state;
  return ferrow::EncodeUpstream({UPSTREAM_L2CAP_CONNECTION_STATE, record});
}

TEST_P(StandinDevice, ItemsArriveDecodedInOrderWhileTheReadsStayParked) {
  ASSERT_EQ(device->startReads(2), STATUS_SUCCESS);
  client->settle();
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

TEST_P(StandinDevice, ACompletionThatIsNoItemIsKeptUndecoded) {
  ASSERT_EQ(device->startReads(1), STATUS_SUCCESS);
  client->settle();
  Bytes unassigned{8, 0, 2, 0, 0xAA, 0xBB};
  ASSERT_EQ(deliver(unassigned), STATUS_SUCCESS);
  // Longer than the read allows: the stand-in cuts it, so the header's length is not met.
  device->stopReads();
  ASSERT_EQ(device->startReads(1, 100), STATUS_SUCCESS);
  client->settle();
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

TEST_P(StandinDevice, AFailedReadIsReportedAndNotIssuedAgain) {
  ASSERT_EQ(device->startReads(2), STATUS_SUCCESS);
  client->settle();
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
TEST_P(StandinDevice, ReadsStartedAfterAStopCarryNoEarlierFailure) {
  ASSERT_EQ(device->startReads(2), STATUS_SUCCESS);
  client->settle();
  ASSERT_EQ(device->parkDriverExit(), STATUS_PENDING);
  client->settle();  // the exit request is at the driver before it is signalled
  ULONG cancelled = (ULONG)STATUS_CANCELLED;
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(control->ioctl(controlHandle, standin::kFailOldestRead, ferrow::encode(cancelled), 0).status,
              STATUS_SUCCESS);
  EXPECT_TRUE(eventually([&] { return device->lastReadFailure() == STATUS_CANCELLED; }));
  ASSERT_EQ(control->ioctl(controlHandle, standin::kSignalExit, {}, 0).status, STATUS_SUCCESS);
  EXPECT_TRUE(eventually([&] { return !device->isOpen(); }));

  ASSERT_EQ(device->open(), STATUS_SUCCESS);
  ASSERT_EQ(device->startReads(2), STATUS_SUCCESS);
  client->settle();
  EXPECT_EQ(device->lastReadFailure(), STATUS_SUCCESS);
  EXPECT_TRUE(eventually([&] { return query(standin::kParkedReads) == 2; }));
}

TEST_P(StandinDevice, DriverExitCancelsTheReadsAndClosesTheHandle) {
  ASSERT_EQ(device->startReads(2), STATUS_SUCCESS);
  client->settle();
  ASSERT_EQ(device->parkDriverExit(), STATUS_PENDING);
  client->settle();
  EXPECT_EQ(device->parkDriverExit(), STATUS_INVALID_DEVICE_STATE);
  EXPECT_FALSE(device->waitDriverExit(20ms));
  EXPECT_EQ(query(standin::kOpenHandles), 2u);

  ASSERT_EQ(control->ioctl(controlHandle, standin::kSignalExit, {}, 0).status, STATUS_SUCCESS);
  EXPECT_EQ(device->waitDriverExit(10s), STATUS_CANCELLED);
  EXPECT_TRUE(eventually([&] { return !device->isOpen(); }));
  EXPECT_TRUE(eventually([&] { return query(standin::kOpenHandles) == 1; }));
  EXPECT_EQ(query(standin::kParkedReads), 0u);
  EXPECT_EQ(client->outstanding(), 0u);
  EXPECT_EQ(device->lastReadFailure(), STATUS_SUCCESS);  // cancelled reads are no failure
}

TEST_P(StandinDevice, CloseCancelsEverythingItParked) {
  ASSERT_EQ(device->startReads(3), STATUS_SUCCESS);
  client->settle();
  ASSERT_EQ(device->parkDriverExit(), STATUS_PENDING);
  device->close();
  EXPECT_FALSE(device->isOpen());
  EXPECT_EQ(client->outstanding(), 0u);
  EXPECT_EQ(query(standin::kParkedReads), 0u);
  EXPECT_EQ(query(standin::kOpenHandles), 1u);
  EXPECT_EQ(device->waitDriverExit(10s), STATUS_CANCELLED);
}

}  // namespace
