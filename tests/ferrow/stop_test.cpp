// The stop sequences: sleep and wake, orderly and surprise removal, with an application that
// keeps requests parked and lets go when it is told to.
#include <thread>

#include "ferrow.h"
#include "ferrow_fixture.h"
#include "polite_application.h"

namespace ferrowtest {
namespace {

using Stop = FerrowTest;

TEST_F(Stop, SleepWithAPoliteApplicationReleasesEverythingAndWakeRestores) {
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

TEST_F(Stop, WithoutADriverExitTheStopDoesNotWaitForHandles) {
  // The handle stays open across the sleep.
  machine().sleep();
  machine().wake();
  EXPECT_EQ(call(IOCTL_GET_LOCAL_ADDRESS, {}, 8).status, STATUS_SUCCESS);
}

TEST_F(Stop, ASlotRequestParkedAtSleepIsCancelledAtWakeAndItsSlotEmptied) {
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

TEST_F(Stop, QueryRemoveThenRemovalReleasesOnceAtCleanup) {
  L2CAP_PSM_RECORD record{L2CAP_PSM_SELECTOR_REGISTER, 0x1001, 0};
  ASSERT_EQ(callRecord(IOCTL_L2CAP_REGISTER_PSM, record).status, STATUS_SUCCESS);
  app.reset();
  ASSERT_EQ(machine().bluetooth().disableLocalService(), STATUS_SUCCESS);
  EXPECT_EQ(machine().bluetooth().count(BRB_UNREGISTER_PSM), 1u);
  EXPECT_EQ(machine().bluetooth().count(BRB_L2CA_UNREGISTER_SERVER), 1u);
  EXPECT_FALSE(machine().pnp().driverLoaded("Velmoran"));
}

TEST_F(Stop, SurpriseRemovalWithReadsParkedCompletesEverything) {
  app->close(handle);
  PoliteApplication polite(machine(), 3, 1);
  std::thread remover([&] { machine().bluetooth().disableLocalService(true); });
  polite.join();
  remover.join();
  for (auto& r : polite.reads_) EXPECT_EQ(r->wait()->status, STATUS_CANCELLED);
  EXPECT_FALSE(machine().pnp().driverLoaded("Velmoran"));
}


}  // namespace
}  // namespace ferrowtest
