// Parked requests and the stop handshake, driven through the machine's power and PnP sequences
// with an application that behaves as the contract says: it parks a DriverExit request and, when
// that completes, cancels what it has outstanding and closes its handle.
#include <atomic>
#include <thread>

#include "ferrow.h"
#include "ferrow_fixture.h"
#include "polite_application.h"

namespace ferrowtest {
namespace {

using Parked = FerrowTest;

TEST_F(Parked, ASecondSlotRequestIsRefusedAndACancelledOneFreesItsSlot) {
  for (ULONG code : {ULONG(IOCTL_GET_REMOTE_INFO), ULONG(IOCTL_GET_DELETED_DEVICE), ULONG(IOCTL_OBTAIN_DELETED_SERVICE)}) {
    size_t out = code == IOCTL_OBTAIN_DELETED_SERVICE ? 16 : 272;
    auto first = app->ioctlAsync(handle, code, {}, out);
    EXPECT_FALSE(first->done());
    auto second = call(code, {}, out);
    EXPECT_EQ(second.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(second.information, 0u);
    EXPECT_FALSE(first->done());
    first->cancel();
    EXPECT_EQ(first->wait()->status, STATUS_CANCELLED);
    auto third = app->ioctlAsync(handle, code, {}, out);
    EXPECT_FALSE(third->done());
    third->cancel();
    EXPECT_EQ(third->wait()->status, STATUS_CANCELLED);
  }
  EXPECT_TRUE(logged("Failed for GetRemInfoRequest being NOT null"));
  EXPECT_TRUE(logged("Failed for GetDeletedDevReq being NOT null"));
  EXPECT_TRUE(logged("Failed for ObtainDeledServReq being NOT null"));
}

TEST_F(Parked, SlotRequestsPresentedTogetherNeverBothPark) {
  for (int round = 0; round < 50; ++round) {
    std::shared_ptr<io::PendingIo> a, b;
    std::thread t1([&] { a = app->ioctlAsync(handle, IOCTL_GET_REMOTE_INFO, {}, 272); });
    std::thread t2([&] { b = app->ioctlAsync(handle, IOCTL_GET_REMOTE_INFO, {}, 272); });
    t1.join();
    t2.join();
    ASSERT_NE(a->done(), b->done()) << "round " << round;  // exactly one is refused at once
    auto& parked = a->done() ? b : a;
    parked->cancel();
    ASSERT_EQ(parked->wait()->status, STATUS_CANCELLED);
  }
}

TEST_F(Parked, TheReportersProtocolTakesTheSlotOnce) {
  auto parked = app->ioctlAsync(handle, IOCTL_OBTAIN_DELETED_SERVICE, {}, 16);
  WDFREQUEST taken = TakeSlotRequestF(&_gGlobalInfo->ObtainDeledServReq);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(TakeSlotRequestF(&_gGlobalInfo->ObtainDeledServReq), nullptr);
  DELETED_SERVICE_INFO info{};
  info.Address = 0x0000AABBCCDDEEFFULL;
  CompleteSlotRequestF(taken, &info, sizeof info);
  auto r = parked->wait();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, STATUS_SUCCESS);
  EXPECT_EQ(r->information, 16u);
  EXPECT_EQ(As<DELETED_SERVICE_INFO>(r->output).Address, 0x0000AABBCCDDEEFFULL);
}


TEST_F(Parked, OnlyThreeDriverExitRequestsAreCompletedAtStop) {
  app->close(handle);
  PoliteApplication polite(machine(), 0, 4);
  std::thread remover([&] { machine().bluetooth().disableLocalService(); });
  polite.join();
  remover.join();
  // Told to go by the first, the application saw the handshake's three, never the fourth.
  EXPECT_EQ(polite.exitsDoneWhenToldToGo, 3);
  for (auto& e : polite.exits_) EXPECT_EQ(e->wait()->status, STATUS_CANCELLED);
  // During a removal the queue still runs: the parking codes are refused while stopping.
  EXPECT_EQ(polite.refusedWhileStopping(), (std::vector<NTSTATUS>{STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL}));
  EXPECT_TRUE(logged("Failed for bStopping being TRUE"));
}


// A handle closed with requests parked takes them with it: its cleanup completes them as
// cancelled, its kind can be parked again by the next application, and the next stop serves the
// application that is still there. Left parked, they made the stop wait for ever: the handshake
// completed the dead handle's DriverExit requests instead of the live one's, or waited for the
// dead handle's reads.
struct LeftParked {
  const char* name;
  ULONG code;
  std::vector<uint8_t> input;
  size_t outputLength;
  int count;
  bool removal;  // the stop that follows: an orderly removal, else a sleep (whose queue stop
                 // completes parked reads by itself)
};

class AClosedHandle : public FerrowTest, public testing::WithParamInterface<LeftParked> {
 protected:
  std::shared_ptr<io::PendingIo> park() {
    return app->ioctlAsync(handle, GetParam().code, GetParam().input, GetParam().outputLength);
  }
};

TEST_P(AClosedHandle, TakesItsParkedRequestsAndTheStopServesTheLiveApplication) {
  const LeftParked& c = GetParam();
  std::vector<std::shared_ptr<io::PendingIo>> dead;
  for (int i = 0; i < c.count; ++i) dead.push_back(park());
  ASSERT_EQ(app->close(handle), STATUS_SUCCESS);
  for (auto& d : dead) {
    auto r = d->wait(std::chrono::seconds(10));
    ASSERT_TRUE(r) << "still parked after its handle closed";
    EXPECT_EQ(r->status, STATUS_CANCELLED);
    EXPECT_EQ(r->information, 0u);
  }

  ASSERT_EQ(app->openInterface(GUID_FERROW_DEVICE_INTERFACE, handle), STATUS_SUCCESS);
  auto again = park();
  EXPECT_FALSE(again->wait(std::chrono::milliseconds(0))) << "refused: the closed handle's request holds its place";
  ASSERT_EQ(app->close(handle), STATUS_SUCCESS);
  EXPECT_EQ(again->wait()->status, STATUS_CANCELLED);

  PoliteApplication live(machine(), 0, 1);
  if (c.removal) {
    EXPECT_EQ(machine().bluetooth().disableLocalService(), STATUS_SUCCESS);
  } else {
    machine().sleep();
  }
  live.join();
  EXPECT_EQ(live.exitsDoneWhenToldToGo, 1);
  EXPECT_EQ(live.exits_.front()->wait()->status, STATUS_CANCELLED);
  if (!c.removal) machine().wake();
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, AClosedHandle,
    testing::Values(LeftParked{"ThreeDriverExits", IOCTL_WAIT_DRIVER_EXIT, {}, 0, 3, false},
                    LeftParked{"TwoReads", IOCTL_CONTINUED_READ, Bytes(CONTI_READ_REQUEST{256, 0}), 256, 2, true},
                    LeftParked{"RemoteInfo", IOCTL_GET_REMOTE_INFO, {}, 272, 1, false},
                    LeftParked{"DeletedDevice", IOCTL_GET_DELETED_DEVICE, {}, 272, 1, false},
                    LeftParked{"DeletedService", IOCTL_OBTAIN_DELETED_SERVICE, {}, 16, 1, false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ferrowtest
