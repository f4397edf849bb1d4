// Driver entry, device add, BRB transport and start: the registry, the filter notifications,
// load and add failures, start failures and the one-at-a-time synchronous submissions.
#include <atomic>
#include <thread>

#include "ferrow.h"
#include "ferrow_fixture.h"

namespace ferrowtest {
namespace {

// ---------------------------------------------------------------------------------------------
// The interval read from the registry at load.
struct RegistryCase {
  const char* name;
  // Empty means that the value is never written to the registry, which is not the same as a value
  // of zero: the first gives the default, the second a due time of 0.
  std::optional<std::pair<ULONG, std::vector<UCHAR>>> value;  // type and data
  // Expected due time in units of 100 ns, negative because it is relative to now: the seconds
  // times -10,000,000, so 7 seconds give -70,000,000.
  LONGLONG dueTime;
};

class RemDevTimeout : public FerrowTest, public testing::WithParamInterface<RegistryCase> {
 protected:
  // The driver reads the value at load, so it has to be in the registry before SetUp installs the
  // package and enables the service. Written in the test body it would come too late.
  void beforeLoad() override {
    if (GetParam().value) machine().registry().setValue(kServiceKey, "RemDevTimeout", GetParam().value->first, GetParam().value->second);
  }
};

TEST_P(RemDevTimeout, SetsTheIntervalDueTime) {
  // An ASSERT, so that the test ends here and does not dereference a null pointer in the next
  // line.
  ASSERT_NE(_gGlobalInfo, nullptr);
  EXPECT_EQ(_gGlobalInfo->IntervalDueTime.QuadPart, GetParam().dueTime);
}

// Lays the value out as the registry stores a REG_DWORD, lowest byte first: 7 becomes 07 00 00 00.
std::vector<UCHAR> Dword(ULONG v) { return {UCHAR(v), UCHAR(v >> 8), UCHAR(v >> 16), UCHAR(v >> 24)}; }

// With no value the interval is 20 seconds. The largest value guards the arithmetic: 4,294,967,295
// times 10,000,000 needs 64 bits, and read as signed it would be -1 and give a positive due time.
// The six-byte binary yields 5 and ignores the two nines, and the single byte 3 is widened to 3
// seconds.
INSTANTIATE_TEST_SUITE_P(
    Values, RemDevTimeout,
    testing::Values(RegistryCase{"Missing", std::nullopt, -200000000LL},
                    RegistryCase{"Zero", std::pair{ULONG(REG_DWORD), Dword(0)}, 0},
                    RegistryCase{"Seven", std::pair{ULONG(REG_DWORD), Dword(7)}, -70000000LL},
                    // Computed in 64 bits from the unsigned value.
                    RegistryCase{"Largest", std::pair{ULONG(REG_DWORD), Dword(0xFFFFFFFF)}, -42949672950000000LL},
                    // Another type: its first four bytes are the seconds.
                    RegistryCase{"Binary", std::pair{ULONG(REG_BINARY), std::vector<UCHAR>{5, 0, 0, 0, 9, 9}}, -50000000LL},
                    // Shorter than four bytes: the rest reads as zero, never past the buffer.
                    RegistryCase{"ShortBinary", std::pair{ULONG(REG_BINARY), std::vector<UCHAR>{3}}, -30000000LL}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Filter notifications

using Filter = FerrowTest;

// The start notice belongs to the device's first initialisation and the stop notice to the
// driver's cleanup. A sleep and wake passes through neither, so the list must not grow there.
TEST_F(Filter, StartAtInitStopAtDriverCleanupNoneAtRestart) {
  EXPECT_EQ(filter->codes(), (std::vector<ULONG>{IOCTL_FLT_NOTIFY_START}));
  machine().sleep();
  machine().wake();
  EXPECT_EQ(filter->codes(), (std::vector<ULONG>{IOCTL_FLT_NOTIFY_START}));
  // Closes the application's handle before the package is removed. TearDown resets the same
  // pointer again, which does nothing once it is empty.
  app.reset();
  ASSERT_EQ(machine().uninstallPackage("ferrow.inf"), STATUS_SUCCESS);
  EXPECT_FALSE(machine().pnp().driverLoaded("Velmoran"));
  EXPECT_EQ(filter->codes(), (std::vector<ULONG>{IOCTL_FLT_NOTIFY_START, IOCTL_FLT_NOTIFY_STOP}));
}

TEST_F(Filter, ANodeAddedAgainSendsStartAgain) {
  // The handle is closed before its device goes away. The test opens no new one after the service
  // is enabled again, because the filter's list is all it looks at.
  app.reset();
  ASSERT_EQ(machine().bluetooth().disableLocalService(), STATUS_SUCCESS);
  ASSERT_EQ(machine().bluetooth().enableLocalService(), STATUS_SUCCESS);
  // The driver unloaded with its last device in between, so a stop came too.
  EXPECT_EQ(filter->codes(),
            (std::vector<ULONG>{IOCTL_FLT_NOTIFY_START, IOCTL_FLT_NOTIFY_STOP, IOCTL_FLT_NOTIFY_START}));
}

class AbsentFilter : public FerrowTest {
  void beforeLoad() override { machine().removeNamedDevice(kFilterName); }
};

// SetUp asserts that the service starts and the interface opens, so reaching this body already
// shows that a missing filter does not stop the driver. The request then shows that it serves
// clients.
TEST_F(AbsentFilter, StartsNormallyAndSaysSo) {
  EXPECT_TRUE(logged("Notify2FltDrvF failed, for ZwOpenFileF failed"));
  io::IoResult r = call(IOCTL_GET_LOCAL_ADDRESS, {}, 8);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
}

class RefusingFilter : public FerrowTest {
  void beforeLoad() override { filter->controlStatus = STATUS_INVALID_DEVICE_REQUEST; }
};

TEST_F(RefusingFilter, StartsNormallyAndSaysSo) {
  EXPECT_TRUE(logged("Notify2FltDrvF------ ZwDeviceIoControlFileF failed"));
  EXPECT_EQ(filter->codes(), (std::vector<ULONG>{IOCTL_FLT_NOTIFY_START}));
}

// ---------------------------------------------------------------------------------------------
// Load and add failures: the node gets no device, the messages say why, nothing leaks.
struct AddFailure {
  const char* name;
  // Name of the fault point to arm: a pool tag, or the system or framework call that is to fail.
  const char* fault;
  // How many calls of that kind succeed before the failing one. For WdfSpinLockCreate, 0 hits the
  // first lock made at load, while 5 lets the five load-time locks through and fails the device's
  // first. Adding or reordering a lock shifts these numbers.
  int skip;
  // All of these must be logged. Where there are two, the inner function's message comes with the
  // one from the caller that gave up because of it.
  std::vector<const char*> messages;
};

class AddFailures : public FerrowTest, public testing::WithParamInterface<AddFailure> {
 protected:
  // Makes SetUp stop once the package is installed. The driver loads only when the service is
  // enabled, so the test can still arm its fault. No application exists then, and the fixture's
  // call helpers must not be used.
  bool startDriver() override { return false; }
};

TEST_P(AddFailures, LeaveTheNodeWithoutADeviceAndSayWhy) {
  // The fault fires once, so whatever the driver does afterwards to clean up runs without injected
  // failures.
  machine().faults().arm(GetParam().fault, {.count = 1, .status = STATUS_INSUFFICIENT_RESOURCES, .skip = GetParam().skip});
  EXPECT_FALSE(NT_SUCCESS(machine().bluetooth().enableLocalService()));
  for (const char* message : GetParam().messages) EXPECT_TRUE(logged(message)) << message;
  // No interface may remain, not even in the rows that fail after it was created, such as Queue
  // and Dispatching, or a client could open a device that never started.
  EXPECT_TRUE(machine().pnp().interfacePaths(GUID_FERROW_DEVICE_INTERFACE).empty());
  // The driver has to be unloaded again whether its entry routine failed or only the device add
  // did.
  EXPECT_FALSE(machine().pnp().driverLoaded("Velmoran"));
}

// The driver creates five spin locks at load; the device's locks come after them.
INSTANTIATE_TEST_SUITE_P(
    Faults, AddFailures,
    testing::Values(
        AddFailure{"GlobalBlock", "pool:ifg0", 0, {"Failed, for Allocating _gGlobalInfo failed"}},
        AddFailure{"DriverCreate", "WdfDriverCreate", 0, {"WdfDriverCreateF fails"}},
        AddFailure{"GlobalLock", "WdfSpinLockCreate", 0, {"InitializeGlobalStruVarF fails"}},
        AddFailure{"WriteThread", "PsCreateSystemThread", 0, {"Failed for creating write thread", "InitializeGlobalStruVarF fails"}},
        AddFailure{"DeviceCreate", "WdfDeviceCreate", 0, {"TarqEvtDriverDeviceAddF fails, for WdfDeviceCreateF is on ERROR"}},
        AddFailure{"SyncRequest", "WdfRequestCreate", 0,
                   {"SharedDeviceContextHeaderInitF fails, for WdfRequestCreateF fails",
                    "TarqEvtDriverDeviceAddF fails, for Wrong at SharedDeviceContextHeaderInitF"}},
        AddFailure{"ProfileInterface", "WdfFdoQueryForInterface", 0,
                   {"SharedDeviceContextHeaderInitF fails, for Wrong at WdfFdoQueryForInterfaceF"}},
        AddFailure{"DeviceInfo", "WdfIoTargetSendInternalIoctlSynchronously", 0,
                   {"RetrieveServerBthDeviceInfoF Failed, for WdfIoTargetSendInternalIoctlSynchronouslyF failed",
                    "TarqEvtDriverDeviceAddF fails, for RetrieveServerBthDeviceInfoF failed"}},
        AddFailure{"ConnectionLock", "WdfSpinLockCreate", 5,
                   {"DeviceContextInitilizeF fails, for Wrong at WdfSpinLockCreateF L2capConnectionListLock",
                    "TarqEvtDriverDeviceAddF fails, for Wrong at DeviceContextInitilizeF"}},
        AddFailure{"PsmLock", "WdfSpinLockCreate", 7, {"DeviceContextInitilizeF fails, for Wrong at WdfSpinLockCreateF psmListLock"}},
        AddFailure{"ScoServerLock", "WdfSpinLockCreate", 8,
                   {"DeviceContextInitilizeF fails, for Wrong at WdfSpinLockCreateF ScoServerListLock"}},
        AddFailure{"WriteLock", "WdfSpinLockCreate", 9,
                   {"DeviceContextInitilizeF fails, for Wrong at WdfSpinLockCreateF WriteListLock"}},
        AddFailure{"Interface", "WdfDeviceCreateDeviceInterface", 0, {"WdfDeviceCreateDeviceInterfaceF fails"}},
        AddFailure{"Queue", "WdfIoQueueCreate", 0, {"TarqEvtDriverDeviceAddF fails, for WdfIoQueueCreate_DeviceControl is on ERROR"}},
        AddFailure{"Dispatching", "WdfDeviceConfigureRequestDispatching", 0,
                   {"WdfDeviceConfigureRequestDispatchingF for DeviceControl fails"}}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Start

class StartFailure : public FerrowTest {
 protected:
  // Leaves the service disabled, so that each test can arm its fault before the start it wants to
  // fail.
  bool startDriver() override { return false; }
};

// Asking for the address is an early step of the start. When it fails, neither the server
// registration nor the filter's start notice may follow, since both come later.
TEST_F(StartFailure, ARadioThatRefusesItsAddressFailsTheStartBeforeAnyServerIsRegistered) {
  machine().faults().arm("brb:BRB_HCI_GET_LOCAL_BD_ADDR", {.count = 1, .status = STATUS_DEVICE_NOT_READY});
  EXPECT_FALSE(NT_SUCCESS(machine().bluetooth().enableLocalService()));
  EXPECT_TRUE(logged("Failed, for Error on getting local bth address"));
  EXPECT_TRUE(logged("Error on CommonFuncForManagedIoInit_RestartF"));
  EXPECT_EQ(machine().bluetooth().count(BRB_L2CA_REGISTER_SERVER), 0u);
  // Kept in a variable so that begin and end belong to the same vector.
  auto codes = filter->codes();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), ULONG(IOCTL_FLT_NOTIFY_START)), 0);
}

// Here the address has been obtained and the failure comes at the later step. A driver without its
// L2CAP server must fail the start and not run on without one.
TEST_F(StartFailure, ARefusedServerRegistrationFailsTheStart) {
  machine().faults().arm("brb:BRB_L2CA_REGISTER_SERVER", {.count = 1, .status = STATUS_INSUFFICIENT_RESOURCES});
  EXPECT_FALSE(NT_SUCCESS(machine().bluetooth().enableLocalService()));
  EXPECT_TRUE(logged("L2capRegisterServerF Failed, for BthSendBrbSynchronouslyF failed"));
  EXPECT_TRUE(logged("TarqEvtDeviceSelfManagedIoInitF failed, for Error on Registering L2CAP Server"));
}

using Start = FerrowTest;

// The registration does not outlive a sleep: the driver withdraws it on the way down and makes a
// new one on waking. The counts are totals, so the 2 after waking is the first registration plus
// one more.
TEST_F(Start, RegistersTheServerAndWithdrawsItAcrossASleep) {
  EXPECT_EQ(machine().bluetooth().count(BRB_L2CA_REGISTER_SERVER), 1u);
  machine().sleep();
  EXPECT_EQ(machine().bluetooth().count(BRB_L2CA_UNREGISTER_SERVER), 1u);
  machine().wake();
  EXPECT_EQ(machine().bluetooth().count(BRB_L2CA_REGISTER_SERVER), 2u);
  // Waking must also restore the driver's own state. A stopping flag left set would make it refuse
  // continued reads.
  EXPECT_EQ(_gGlobalInfo->DevicePowerState, WdfPowerDeviceD0);
  EXPECT_FALSE(_gGlobalInfo->bStopping);
}

TEST_F(Start, OpenHandlesAreCountedAndTheLastCloseSignals) {
  // The one handle counted here is the fixture's, opened in SetUp.
  EXPECT_EQ(_gGlobalInfo->lOpenHandleCnt, 1);
  io::Handle second;
  ASSERT_EQ(app->openInterface(GUID_FERROW_DEVICE_INTERFACE, second), STATUS_SUCCESS);
  EXPECT_EQ(_gGlobalInfo->lOpenHandleCnt, 2);
  // Cleared by hand, so that the event's state below can only come from the two closes that
  // follow.
  KeResetEvent(&_gGlobalInfo->AllHandlesClosedEvent);
  app->close(second);
  // One handle is still open, so going from 2 to 1 must not signal.
  EXPECT_EQ(KeReadStateEvent(&_gGlobalInfo->AllHandlesClosedEvent), 0);
  app->close(handle);
  EXPECT_EQ(_gGlobalInfo->lOpenHandleCnt, 0);
  EXPECT_EQ(KeReadStateEvent(&_gGlobalInfo->AllHandlesClosedEvent), 1);
}


}  // namespace
}  // namespace ferrowtest
