// Parked requests and the stop handshake, driven through the machine's power and PnP sequences
// with an application that behaves as the contract says: it parks a DriverExit request and, when
// that completes, cancels what it has outstanding and closes its handle.
#include <atomic>
#include <thread>

#include "ferrow.h"
#include "ferrow_fixture.h"

namespace ferrowtest {
namespace {

// An application on its own thread: it parks a DriverExit request and reads, and on the
// DriverExit's completion tries a few parking codes (which must be refused), then cancels
// everything it has outstanding and closes its handle.
class PoliteApplication {
 public:
  PoliteApplication(machine::Machine& machine, int reads, int driverExits) : app_(machine.application("polite")) {
    EXPECT_EQ(app_->openInterface(GUID_FERROW_DEVICE_INTERFACE, handle_), STATUS_SUCCESS);
    for (int i = 0; i < driverExits; ++i) exits_.push_back(app_->ioctlAsync(handle_, IOCTL_WAIT_DRIVER_EXIT, {}, 0));
    for (int i = 0; i < reads; ++i) {
      CONTI_READ_REQUEST request{256, 0};
      reads_.push_back(app_->ioctlAsync(handle_, IOCTL_CONTINUED_READ, Bytes(request), 256));
    }
    thread_ = std::thread([this] { run(); });
  }
  ~PoliteApplication() { join(); }

  void join() {
    if (thread_.joinable()) thread_.join();
  }

  std::vector<std::shared_ptr<io::PendingIo>> exits_, reads_, probes_;
  // What the parking codes sent after the DriverExit completed came back with.
  std::vector<NTSTATUS> refusedWhileStopping() {
    std::vector<NTSTATUS> statuses;
    for (auto& p : probes_) statuses.push_back(p->wait()->status);
    return statuses;
  }
  int exitsDoneWhenToldToGo = 0;

 private:
  void run() {
    // Told to go by the first DriverExit that completes.
    for (;;) {
      bool any = false;
      for (auto& e : exits_) any = any || e->done();
      if (any) break;
      exits_.front()->wait(std::chrono::milliseconds(20));
    }
    for (auto& e : exits_) exitsDoneWhenToldToGo += e->done();
    // Sent without waiting: asleep, the queue holds them until the handle's cleanup.
    CONTI_READ_REQUEST request{256, 0};
    probes_.push_back(app_->ioctlAsync(handle_, IOCTL_CONTINUED_READ, Bytes(request), 256));
    probes_.push_back(app_->ioctlAsync(handle_, IOCTL_WAIT_DRIVER_EXIT, {}, 0));
    for (auto& r : reads_) r->cancel();
    for (auto& e : exits_) e->cancel();
    app_->close(handle_);
  }

  std::unique_ptr<io::Application> app_;
  io::Handle handle_ = 0;
  std::thread thread_;
};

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

TEST_F(Parked, SleepWithAPoliteApplicationReleasesEverythingAndWakeRestores) {
  for (USHORT psm : {0x1001, 0x1003}) {
    L2CAP_PSM_RECORD record{L2CAP_PSM_SELECTOR_REGISTER, psm, 0};
    ASSERT_EQ(callRecord(IOCTL_L2CAP_REGISTER_PSM, record).status, STATUS_SUCCESS);
  }
  app->close(handle);
  PoliteApplication polite(machine(), 2, 1);
  machine().sleep();  // returns once the application has let go
  polite.join();
  for (auto& r : polite.reads_) EXPECT_EQ(r->wait()->status, STATUS_CANCELLED);
  EXPECT_EQ(polite.exits_.front()->wait()->status, STATUS_CANCELLED);
  // Queued while asleep, the refused requests came back when the handle closed.
  for (NTSTATUS s : polite.refusedWhileStopping()) EXPECT_TRUE(s == STATUS_UNSUCCESSFUL || s == STATUS_CANCELLED) << NtStatusName(s);
  EXPECT_EQ(machine().bluetooth().count(BRB_UNREGISTER_PSM), 2u);
  EXPECT_EQ(machine().bluetooth().count(BRB_L2CA_UNREGISTER_SERVER), 1u);

  machine().wake();
  EXPECT_EQ(machine().bluetooth().count(BRB_L2CA_REGISTER_SERVER), 2u);
  ASSERT_EQ(app->openInterface(GUID_FERROW_DEVICE_INTERFACE, handle), STATUS_SUCCESS);
  auto parked = read();
  EXPECT_FALSE(parked->done());  // accepted again after the restart
  parked->cancel();
}

TEST_F(Parked, OnlyThreeDriverExitRequestsAreCompletedAtStop) {
  app->close(handle);
  PoliteApplication polite(machine(), 0, 4);
  std::thread remover([&] { machine().bluetooth().disableLocalService(); });
  polite.join();
  remover.join();
  // Told to go by the first, the application saw the handshake's three, never the fourth.
  EXPECT_LE(polite.exitsDoneWhenToldToGo, 3);
  for (auto& e : polite.exits_) EXPECT_EQ(e->wait()->status, STATUS_CANCELLED);
  // During a removal the queue still runs: the parking codes are refused while stopping.
  EXPECT_EQ(polite.refusedWhileStopping(), (std::vector<NTSTATUS>{STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL}));
  EXPECT_TRUE(logged("Failed for bStopping being TRUE"));
}

TEST_F(Parked, WithoutADriverExitTheStopDoesNotWaitForHandles) {
  // The handle stays open across the sleep.
  machine().sleep();
  machine().wake();
  EXPECT_EQ(call(IOCTL_GET_LOCAL_ADDRESS, {}, 8).status, STATUS_SUCCESS);
}

TEST_F(Parked, ASlotRequestParkedAtSleepIsCancelledAtWakeAndItsSlotEmptied) {
  auto parked = app->ioctlAsync(handle, IOCTL_GET_REMOTE_INFO, {}, 272);
  machine().sleep();
  EXPECT_FALSE(parked->done());
  machine().wake();
  auto r = parked->wait();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, STATUS_CANCELLED);
  auto again = app->ioctlAsync(handle, IOCTL_GET_REMOTE_INFO, {}, 272);
  EXPECT_FALSE(again->done());
  again->cancel();
}

TEST_F(Parked, QueryRemoveThenRemovalReleasesOnceAtCleanup) {
  L2CAP_PSM_RECORD record{L2CAP_PSM_SELECTOR_REGISTER, 0x1001, 0};
  ASSERT_EQ(callRecord(IOCTL_L2CAP_REGISTER_PSM, record).status, STATUS_SUCCESS);
  app.reset();
  ASSERT_EQ(machine().bluetooth().disableLocalService(), STATUS_SUCCESS);
  EXPECT_EQ(machine().bluetooth().count(BRB_UNREGISTER_PSM), 1u);
  EXPECT_EQ(machine().bluetooth().count(BRB_L2CA_UNREGISTER_SERVER), 1u);
  EXPECT_FALSE(machine().pnp().driverLoaded("Velmoran"));
}

TEST_F(Parked, SurpriseRemovalWithReadsParkedCompletesEverything) {
  app->close(handle);
  PoliteApplication polite(machine(), 3, 1);
  std::thread remover([&] { machine().bluetooth().disableLocalService(true); });
  polite.join();
  remover.join();
  for (auto& r : polite.reads_) EXPECT_EQ(r->wait()->status, STATUS_CANCELLED);
  EXPECT_FALSE(machine().pnp().driverLoaded("Velmoran"));
}

// Sleep and wake over and over while the application parks and cancels: no hang, no violation,
// every request completed once.
TEST_F(Parked, SleepWakeCyclesWhileRequestsComeAndGo) {
  app->close(handle);
  for (int cycle = 0; cycle < 10; ++cycle) {
    PoliteApplication polite(machine(), 1 + cycle % 3, 1 + cycle % 2);
    machine().sleep();
    polite.join();
    machine().wake();
    for (auto& r : polite.reads_) ASSERT_TRUE(r->wait());
    for (auto& e : polite.exits_) ASSERT_TRUE(e->wait());
  }
}

}  // namespace
}  // namespace ferrowtest
