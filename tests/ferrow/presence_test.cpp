// Remote-device presence: paired devices' services arrive as nodes, settle, and are reported
// through the parked requests; removed services and devices are reported as they go.
#include <atomic>
#include <functional>
#include <thread>

#include "ferrow.h"
#include "ferrow_fixture.h"

namespace ferrowtest {
namespace {

constexpr BTH_ADDR kA = 0x0000A0A0A0A0A001ULL;
constexpr BTH_ADDR kB = 0x0000B0B0B0B0B002ULL;
// Rows of the service table: 4 AUDIO_SINK (0x110b), 8 HANDSFREE (0x111e), 3 HEADSET (0x1108).
constexpr ULONG kThreeBits = (1u << 4) | (1u << 8) | (1u << 3);

class Presence : public FerrowTest {
 protected:
  // The interval in seconds; 20 unless a test says otherwise.
  virtual std::optional<ULONG> remDevTimeout() { return std::nullopt; }
  void beforeLoad() override {
    if (auto seconds = remDevTimeout()) machine().registry().setDword(kServiceKey, "RemDevTimeout", *seconds);
  }

  std::shared_ptr<air::Device> pairDevice(BTH_ADDR address, std::vector<uint16_t> services, std::string name = "Dev") {
    auto device = machine().air().addDevice({.address = address, .name = name, .classOfDevice = 0x240404, .services = services});
    device->pair();
    return device;
  }
  std::shared_ptr<io::PendingIo> park(ULONG code) {
    return app->ioctlAsync(handle, code, {}, code == IOCTL_OBTAIN_DELETED_SERVICE ? 16 : 272);
  }
  io::IoResult state(BTH_ADDR address) {
    REM_DEVICE_STATE record{};
    record.Address = address;
    return callRecord(IOCTL_GET_REMOTE_DEVICE_STATE, record);
  }
};

TEST_F(Presence, ADeviceIsReportedOnceWithAllItsServicesWhenAnotherDeviceArrives) {
  auto report = park(IOCTL_GET_REMOTE_INFO);
  pairDevice(kA, {0x110b, 0x111e, 0x1108}, "Headphones");
  EXPECT_FALSE(report->done());  // still settling: the interval is 20 s
  pairDevice(kB, {0x1105});
  auto r = report->wait();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, STATUS_SUCCESS);
  EXPECT_EQ(r->information, 272u);
  auto info = As<REM_DEVICE_INFO>(r->output);
  EXPECT_EQ(info.Address, kA);
  EXPECT_EQ(info.ServiceMask, kThreeBits);
  EXPECT_EQ(info.ServiceCount, 3);
  EXPECT_EQ(info.ServiceCountCopy, 3);
  EXPECT_EQ(info.ClassOfDevice, 0x240404u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.Name), info.NameLength), "Headphones");
  auto next = park(IOCTL_GET_REMOTE_INFO);
  EXPECT_FALSE(next->done());  // B is still settling
  next->cancel();
  EXPECT_EQ(next->wait()->status, STATUS_CANCELLED);
}

TEST_F(Presence, GetRemoteDeviceStateLooksDevicesUp) {
  pairDevice(kA, {0x110b, 0x111e});
  auto known = state(kA);
  ASSERT_EQ(known.status, STATUS_SUCCESS);
  EXPECT_EQ(known.information, 16u);
  EXPECT_EQ(As<REM_DEVICE_STATE>(known.output).ServiceMask, (1u << 4) | (1u << 8));
  EXPECT_EQ(As<REM_DEVICE_STATE>(known.output).ServiceCount, 2u);
  for (BTH_ADDR unknown : {BTH_ADDR(0), kB}) {
    auto r = state(unknown);
    EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(r.information, 0u);
  }
}

class QuickPresence : public Presence {
  std::optional<ULONG> remDevTimeout() override { return 0; }
};

TEST_F(QuickPresence, AReadyDeviceWaitsForTheNextRequest) {
  pairDevice(kA, {0x110b});
  auto r = park(IOCTL_GET_REMOTE_INFO)->wait();
  ASSERT_TRUE(r);
  EXPECT_EQ(As<REM_DEVICE_INFO>(r->output).Address, kA);
}

TEST_F(QuickPresence, TwoReadyDevicesGoOutOnePerRequestInListOrder) {
  pairDevice(kA, {0x110b});
  pairDevice(kB, {0x1105});
  auto first = park(IOCTL_GET_REMOTE_INFO)->wait();
  auto second = park(IOCTL_GET_REMOTE_INFO)->wait();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(As<REM_DEVICE_INFO>(first->output).Address, kA);
  EXPECT_EQ(As<REM_DEVICE_INFO>(second->output).Address, kB);
}

TEST_F(QuickPresence, AReportedDeviceThatGainsAServiceIsReportedAgain) {
  auto device = pairDevice(kA, {0x110b});
  ASSERT_TRUE(park(IOCTL_GET_REMOTE_INFO)->wait());
  device->addService(0x111e);
  auto again = park(IOCTL_GET_REMOTE_INFO)->wait();
  ASSERT_TRUE(again);
  EXPECT_EQ(As<REM_DEVICE_INFO>(again->output).ServiceMask, (1u << 4) | (1u << 8));
  EXPECT_EQ(As<REM_DEVICE_INFO>(again->output).ServiceCount, 2);
}

TEST_F(Presence, ARemovedServiceIsReported) {
  auto device = pairDevice(kA, {0x110b, 0x111e});
  auto removed = park(IOCTL_OBTAIN_DELETED_SERVICE);
  device->removeService(0x111e);
  auto r = removed->wait();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, STATUS_SUCCESS);
  EXPECT_EQ(r->information, 16u);
  auto info = As<DELETED_SERVICE_INFO>(r->output);
  EXPECT_EQ(info.Address, kA);
  EXPECT_EQ(info.ServiceMask, 1u << 8);
  EXPECT_EQ(info.ServiceCount, 1u);
  EXPECT_EQ(As<REM_DEVICE_STATE>(state(kA).output).ServiceMask, 1u << 4);
}

TEST_F(Presence, TheLastServiceGoingReportsTheDeviceAndForgetsIt) {
  auto device = pairDevice(kA, {0x110b, 0x111e});
  auto deleted = park(IOCTL_GET_DELETED_DEVICE);
  device->unpair();
  auto r = deleted->wait();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, STATUS_SUCCESS);
  auto info = As<REM_DEVICE_INFO>(r->output);
  EXPECT_EQ(info.Address, kA);
  EXPECT_EQ(info.ServiceMask, 0u);
  EXPECT_EQ(info.ServiceCount, 0);
  EXPECT_EQ(state(kA).status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(_gGlobalInfo->usRemInfoCnt, 0);
}

TEST_F(Presence, ALongNameIsCutAndEnded) {
  pairDevice(kA, {0x110b}, std::string(300, 'n'));
  auto report = park(IOCTL_GET_REMOTE_INFO);
  pairDevice(kB, {0x1105});
  auto r = report->wait();
  ASSERT_TRUE(r);
  auto info = As<REM_DEVICE_INFO>(r->output);
  EXPECT_EQ(info.NameLength, 247u);
  EXPECT_EQ(info.Name[246], 'n');
  EXPECT_EQ(info.Name[247], 0);
}

// Prefixes are compared case-sensitively: a node whose path spells the class in upper case is
// not tracked, and its removal neither reports nor lowers the device's counts.
TEST_F(Presence, AnUpperCasePathMatchesNoRowAndIsNeverCounted) {
  pairDevice(kA, {0x110b});
  auto lower = machine().bluetooth().remoteServiceDevice(kA, 0x110b);
  ASSERT_NE(lower, nullptr);
  const std::string instance = "BTHENUM\\{0000110B-0000-1000-8000-00805F9B34FB}_UPPER\\1";
  ASSERT_EQ(machine().pnp().addNode(instance, {"BTHENUM\\{0000110b-0000-1000-8000-00805f9b34fb}"}, lower), STATUS_SUCCESS);
  EXPECT_EQ(As<REM_DEVICE_STATE>(state(kA).output).ServiceCount, 1u);
  auto removed = park(IOCTL_OBTAIN_DELETED_SERVICE);
  ASSERT_EQ(machine().pnp().removeNode(instance), STATUS_SUCCESS);
  EXPECT_FALSE(removed->done());
  EXPECT_EQ(As<REM_DEVICE_STATE>(state(kA).output).ServiceCount, 1u);
  removed->cancel();
}

TEST_F(Presence, TheStopHandshakeCancelsAnArmedTimer) {
  pairDevice(kA, {0x110b});
  EXPECT_TRUE(ReadBooleanAcquire(&_gGlobalInfo->bIntervalTimerSet));
  machine().sleep();
  machine().wake();
  // The timer was cancelled: A is still waiting, and nothing of the timer stays queued when the
  // driver unloads (the verifier would report it).
  EXPECT_EQ(state(kA).status, STATUS_SUCCESS);
}

// The interval timer's DPC is caught running as the stop handshake starts: the handshake finds
// the timer gone from its queue, blocks until the DPC has finished, and only then goes on to
// release the links; the DPC's work survives the sleep.
TEST_F(QuickPresence, TheStopHandshakeWaitsForTheTimersRunningDpc) {
  using namespace std::chrono_literals;
  auto& kernel = machine().kernel();
  kernel.dpcHolds.hold(&IntervalTimerDpcF);
  std::atomic<bool> asleep{false};
  std::thread stopper;
  struct Finally {
    std::function<void()> f;
    ~Finally() { f(); }
  } finally{[&] {
    kernel.dpcHolds.release(&IntervalTimerDpcF);
    if (stopper.joinable()) stopper.join();
  }};

  pairDevice(kA, {0x110b});  // the timer expires at once
  ASSERT_TRUE(kernel.dpcHolds.waitForHeld(&IntervalTimerDpcF, 1, 30s));
  stopper = std::thread([&] {
    machine().sleep();
    asleep = true;
  });
  ASSERT_TRUE(kernel.waitForWaiters(&_gGlobalInfo->TimerDpcDoneEvent, 1, 30s)) << "the stop does not wait for the DPC";
  EXPECT_TRUE(logged("Cancelling IntervalTimer failed, and DPC routine is running, waiting it over"));
  EXPECT_FALSE(asleep);
  EXPECT_EQ(machine().bluetooth().count(BRB_L2CA_UNREGISTER_SERVER), 0u) << "released while the DPC runs";

  kernel.dpcHolds.release(&IntervalTimerDpcF);
  stopper.join();
  EXPECT_TRUE(asleep);
  EXPECT_EQ(kernel.waiters(&_gGlobalInfo->TimerDpcDoneEvent), 0u);
  EXPECT_EQ(machine().bluetooth().count(BRB_L2CA_UNREGISTER_SERVER), 1u);
  EXPECT_FALSE(ReadBooleanAcquire(&_gGlobalInfo->bIntervalTimerSet));

  machine().wake();
  // The DPC ran to its end: A became ready and goes out to the first request.
  auto r = park(IOCTL_GET_REMOTE_INFO)->wait();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, STATUS_SUCCESS);
  EXPECT_EQ(As<REM_DEVICE_INFO>(r->output).Address, kA);
}

// The write thread is caught handing A's arrival out (paused at the retrieval of the request's
// buffer, the parking's own retrieval let through) while A's last service goes: the deletion is
// reported only after the arrival, never a device deleted and then arriving.
TEST_F(QuickPresence, ADeviceDeletedWhileItsArrivalIsHandedOutIsReportedDeletedAfterIt) {
  using namespace std::chrono_literals;
  constexpr const char* kRetrieval = "WdfRequestRetrieveOutputBuffer";
  auto device = pairDevice(kA, {0x110b});
  auto deleted = park(IOCTL_GET_DELETED_DEVICE);
  machine().faults().arm(kRetrieval, {.count = 1, .skip = 1, .pause = true});
  auto arrival = park(IOCTL_GET_REMOTE_INFO);
  ASSERT_TRUE(machine().faults().waitForPaused(kRetrieval, 1, 30s));
  device->unpair();  // the node's cleanup has run when this returns
  EXPECT_FALSE(deleted->done()) << "the deletion overtook the arrival";
  machine().faults().resume(kRetrieval);

  auto gone = deleted->wait();
  ASSERT_TRUE(gone);
  EXPECT_TRUE(arrival->done());
  auto arrived = arrival->wait();
  ASSERT_TRUE(arrived);
  EXPECT_EQ(arrived->status, STATUS_SUCCESS);
  EXPECT_EQ(As<REM_DEVICE_INFO>(arrived->output).Address, kA);
  EXPECT_EQ(gone->status, STATUS_SUCCESS);
  EXPECT_EQ(As<REM_DEVICE_INFO>(gone->output).Address, kA);
  EXPECT_EQ(As<REM_DEVICE_INFO>(gone->output).ServiceCount, 0);
  EXPECT_EQ(state(kA).status, STATUS_UNSUCCESSFUL);
}

// A report whose request's buffer cannot be had fails that request with the retrieval's status
// and no information. A device's arrival stays due for the next request; a removal report is
// lost, as when no request is parked.
struct FailedReport {
  const char* name;
  ULONG code;
  std::function<void(air::Device&)> cause;
  bool arrivalStaysDue;
};

class ReportRetrievalFails : public QuickPresence, public testing::WithParamInterface<FailedReport> {};

TEST_P(ReportRetrievalFails, CompletesWithTheRetrievalsStatusAndNothingWritten) {
  const FailedReport& c = GetParam();
  auto device = pairDevice(kA, {0x110b, 0x111e});
  // The parking's own retrieval passes; the reporter's fails.
  machine().faults().arm("WdfRequestRetrieveOutputBuffer", {.count = 1, .status = STATUS_INVALID_BUFFER_SIZE, .skip = 1});
  auto report = park(c.code);
  c.cause(*device);
  auto r = report->wait();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, STATUS_INVALID_BUFFER_SIZE);
  EXPECT_EQ(r->information, 0u);
  EXPECT_TRUE(logged("WdfRequestRetrieveOutputBufferF failed"));
  if (c.arrivalStaysDue) {
    auto again = park(IOCTL_GET_REMOTE_INFO)->wait();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, STATUS_SUCCESS);
    EXPECT_EQ(As<REM_DEVICE_INFO>(again->output).Address, kA);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Reports, ReportRetrievalFails,
    testing::Values(FailedReport{"Arrival", IOCTL_GET_REMOTE_INFO, [](air::Device&) {}, true},
                    FailedReport{"RemovedService", IOCTL_OBTAIN_DELETED_SERVICE,
                                 [](air::Device& d) { d.removeService(0x111e); }, false},
                    FailedReport{"DeletedDevice", IOCTL_GET_DELETED_DEVICE, [](air::Device& d) { d.unpair(); }, false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ferrowtest
