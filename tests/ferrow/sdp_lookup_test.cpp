// Looking up a remote device's PSM: the exchange with the stack, whatever the remote device
// answers, devices that cannot be reached or do not answer, failures at every step, and lookups
// on several threads at once.
#include <atomic>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "sdp_fixture.h"
#include "sdp_on_air.h"

namespace ferrowtest {
namespace {

using namespace std::chrono_literals;

// Sends the PSM lookup code to the driver and checks both the record it returns and the requests
// the stack saw. A test puts a device on the air with a list of services or a raw response, may
// arm a fault point, and then calls lookup. A full exchange is connect, probe, fetch and
// disconnect, and the failure tests check how far it got and that an opened connection was closed.
// The small builders below put together raw SDP data elements, so that malformed answers can be
// written out exactly. The stack's request list covers the whole test, so counts add up over its
// lookups.
constexpr BTH_ADDR kRemote = 0x0000001BDC0E0C40ULL;
const air::Uuid kServiceClass = bth::ToUuid(SDP_SERVICE_CLASS_GUID);
// The other service in the databases, which the lookup has to pass over.
const air::Uuid kSerialPort = air::Uuid::assigned(0x1101);

// A sequence holding the bytes (the length in the 8- or 16-bit form).
ByteVector Seq(const ByteVector& content) {
  // The length goes high byte first in the 16-bit form: 17 bytes of content start with 35 11, 300
  // bytes with 36 01 2C.
  ByteVector out = content.size() < 0x100 ? ByteVector{0x35, (uint8_t)content.size()}
                                          : ByteVector{0x36, (uint8_t)(content.size() >> 8), (uint8_t)content.size()};
  out.insert(out.end(), content.begin(), content.end());
  return out;
}
// Appends to its own copy of the left side, so neither operand changes.
ByteVector operator+(ByteVector a, const ByteVector& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// A response holding one record of our service class with the given ProtocolDescriptorList.
ByteVector WithProtocols(const char* list) {
  // The inner sequence is the record's attribute list, the outer one the list of records. The
  // lengths around the given list are computed, so a malformed list is the only thing wrong with
  // the response. The 35 11 covers the 17 bytes of the UUID element: one header byte and 16 of
  // value.
  return Seq(Seq(Hex("09 0001 35 11 " + std::string(kServiceClassElement)) + Hex("09 0004") + Hex(list)));
}
// Wraps one UUID in eight more sequences than SDP_MAX_NESTING_DEPTH. Each length is right, so the
// depth alone is at fault.
ByteVector NestedTooDeep() {
  ByteVector list = Hex("19 0100");
  for (int i = 0; i < SDP_MAX_NESTING_DEPTH + 8; ++i) list = Seq(list);
  return Seq(Seq(Hex("09 0004") + list));
}

struct SdpLookupTest : SdpTest {
  // The device stays on the air even if the caller drops the returned pointer. Tests keep it to
  // change the device's answers.
  std::shared_ptr<air::Device> remote(std::vector<air::SdpService> services, BTH_ADDR address = kRemote) {
    return machine().air().addDevice({.address = address, .name = "EchoBox", .sdpServices = std::move(services)});
  }
  // Whatever happened after the connect, the connection was closed, once.
  void expectDisconnectedOnce() {
    // Expects a single connect in the whole test, so it does not suit a test with several lookups.
    // A failed ASSERT here leaves only this helper, and the calling test goes on.
    auto connects = requests(IOCTL_BTH_SDP_CONNECT);
    ASSERT_EQ(connects.size(), 1u);
    ASSERT_EQ(connects[0].status, STATUS_SUCCESS);
    auto disconnects = requests(IOCTL_BTH_SDP_DISCONNECT);
    ASSERT_EQ(disconnects.size(), 1u);
    EXPECT_EQ(disconnects[0].status, STATUS_SUCCESS);
  }
};

// ---------------------------------------------------------------------------------------------
// Found

struct Found {
  const char* name;
  std::vector<air::SdpService> services;
  USHORT psm;
};

class SdpLookupFound : public SdpLookupTest, public testing::WithParamInterface<Found> {};

TEST_P(SdpLookupFound, ThePsmOfTheFirstMatchingRecord) {
  remote(GetParam().services);
  auto r = lookup(kRemote);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, sizeof(SERVER_PSM_RECORD));
  EXPECT_EQ(As<SERVER_PSM_RECORD>(r.output).Psm, GetParam().psm);
  ExpectRestUnchanged(r, kRemote);

  // Connect, the 9-byte probe, the search with room for the whole response, disconnect.
  auto all = stack().sdpRequests();
  // Must be an ASSERT, because the checks below index all four entries.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].code, IOCTL_BTH_SDP_CONNECT);
  EXPECT_EQ(As<BTH_SDP_CONNECT>(all[0].input).bthAddress, kRemote);
  auto probe = As<BTH_SDP_SERVICE_ATTRIBUTE_SEARCH_REQUEST>(all[1].input);
  EXPECT_EQ(all[1].code, IOCTL_BTH_SDP_SERVICE_ATTRIBUTE_SEARCH);
  EXPECT_EQ(all[1].input.size(), sizeof(BTH_SDP_SERVICE_ATTRIBUTE_SEARCH_REQUEST));
  EXPECT_EQ(all[1].outputLength, 9u);
  EXPECT_TRUE(IsEqualGUID(probe.uuids[0].u.uuid128, SDP_SERVICE_CLASS_GUID));
  EXPECT_EQ(probe.uuids[0].uuidType, SDP_ST_UUID128);
  // A type of 0 ends the UUID list, so the search names the one service class. The range after it
  // asks for all attributes.
  EXPECT_EQ(probe.uuids[1].uuidType, 0);
  EXPECT_EQ(probe.range[0].minAttribute, 0x0000);
  EXPECT_EQ(probe.range[0].maxAttribute, 0xFFFF);
  EXPECT_EQ(all[2].code, IOCTL_BTH_SDP_SERVICE_ATTRIBUTE_SEARCH);
  EXPECT_GT(all[2].outputLength, 9u);
  EXPECT_EQ(all[3].code, IOCTL_BTH_SDP_DISCONNECT);
  // The disconnect has to name the connection that the probe searched on.
  EXPECT_EQ(As<HANDLE_SDP>(all[3].input), probe.hConnection);
  for (auto& request : all) EXPECT_EQ(request.status, STATUS_SUCCESS);
  expectInterfacesReleased();
}

// In FirstOfTwoWins the serial port record with PSM 0x0003 comes first and two matching records
// follow. The result 0x1003 shows that the other service is skipped and that the later match,
// 0x1005, does not replace the earlier one.
INSTANTIATE_TEST_SUITE_P(
    Records, SdpLookupFound,
    testing::Values(Found{"OneRecord", {{kServiceClass, 0x1001, "EchoBox"}}, 0x1001},
                    Found{"FirstOfTwoWins", {{kSerialPort, 0x0003, "Serial"}, {kServiceClass, 0x1003}, {kServiceClass, 0x1005}}, 0x1003}),
    [](const auto& info) { return info.param.name; });

// A matching record far larger than one response PDU: each search gathers it through
// continuation, and the driver reads the PSM out of the whole of it.
TEST_F(SdpLookupTest, ARecordLargerThanOnePduArrivesWholeThroughContinuation) {
  // The process id in the name keeps test processes running side by side from sharing a capture
  // file.
  std::string path = (std::filesystem::temp_directory_path() / ("lookup-" + std::to_string(getpid()) + ".btsnoop")).string();
  std::string error;
  ASSERT_TRUE(machine().air().startCapture(path, error)) << error;
  // The 1500-character name is what pushes the answer past one PDU. The matching record after it
  // must not win.
  remote({{kSerialPort, 0x0003, "Serial"}, {kServiceClass, 0x1007, std::string(1500, 'n')}, {kServiceClass, 0x1009, "Second"}});
  auto r = lookup(kRemote);
  // The capture is stopped before it is read, and the file is removed before the next ASSERT, so a
  // failed lookup leaves no file behind.
  machine().air().stopCapture();
  auto pdus = testsupport::SdpPdus(path);
  std::filesystem::remove(path);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(As<SERVER_PSM_RECORD>(r.output).Psm, 0x1007);
  // The probe and the fetch: three parts each, the first two continued.
  size_t responses = 0, continued = 0;
  for (const auto& p : pdus) {
    auto response = p.received ? air::sdp::ParseResponse(p.pdu) : std::nullopt;
    if (!response) continue;
    ++responses;
    // Adds 0 or 1. The last part of each search carries no continuation state, so two searches of
    // three parts give 2 + 2 = 4.
    continued += !response->continuation.empty();
  }
  EXPECT_EQ(responses, 6u);
  EXPECT_EQ(continued, 4u);
  expectDisconnectedOnce();
}

// ---------------------------------------------------------------------------------------------
// Whatever the remote device answers

struct BadAnswer {
  const char* name;
  std::vector<air::SdpService> services;  // its database, when it answers from one
  // An empty optional and an empty stream are different cases: the first lets the device answer
  // from its services, the second makes it answer with no bytes at all, as the Empty case does.
  std::optional<ByteVector> response;     // else exactly this stream
  NTSTATUS expected;
};

class SdpLookupBadAnswer : public SdpLookupTest, public testing::WithParamInterface<BadAnswer> {};

TEST_P(SdpLookupBadAnswer, FailsWithItsStatusAndLeavesThePsm) {
  const BadAnswer& c = GetParam();
  remote(c.services)->setSdpResponse(c.response);
  auto r = lookup(kRemote);
  EXPECT_EQ(r.status, c.expected);
  EXPECT_EQ(r.information, 0u);
  EXPECT_TRUE(logged("BthCliRetrieveServerPSMF failed"));
  // The connect succeeded before the bad answer came, so the failure path still has a connection
  // to close.
  expectDisconnectedOnce();
  expectInterfacesReleased();
}

// A record without the protocol list gives STATUS_NOT_FOUND. An attribute list that is no
// sequence, has ids out of order (4 before 1) or nests too deep gives
// STATUS_INVALID_NETWORK_RESPONSE. The other cases give STATUS_DEVICE_DATA_ERROR, among them a PSM
// in 8 or 32 bits instead of 16. In RecordCutShort the outer length of 5 is right, but the inner
// sequence claims 16 bytes and has 3.
INSTANTIATE_TEST_SUITE_P(
    Answers, SdpLookupBadAnswer,
    testing::Values(
        BadAnswer{"NoRecordOfTheService", {{kSerialPort, 0x0003, "Serial"}}, {}, STATUS_DEVICE_DATA_ERROR},
        BadAnswer{"NoProtocolDescriptorList", {{kServiceClass, std::nullopt, "EchoBox"}}, {}, STATUS_NOT_FOUND},
        BadAnswer{"UuidAlone", {}, WithProtocols("35 05 35 03 19 0100"), STATUS_DEVICE_DATA_ERROR},
        BadAnswer{"UuidThenUint8", {}, WithProtocols("35 07 35 05 19 0100 08 10"), STATUS_DEVICE_DATA_ERROR},
        BadAnswer{"UuidThenUint32", {}, WithProtocols("35 0A 35 08 19 0100 0A 00001001"), STATUS_DEVICE_DATA_ERROR},
        BadAnswer{"ListNotASequence", {}, WithProtocols("09 1001"), STATUS_DEVICE_DATA_ERROR},
        BadAnswer{"ListIsAnAlternative", {}, WithProtocols("3D 08 35 06 19 0100 09 1001"), STATUS_DEVICE_DATA_ERROR},
        BadAnswer{"EmptyList", {}, WithProtocols("35 00"), STATUS_DEVICE_DATA_ERROR},
        BadAnswer{"DescriptorNotASequence", {}, WithProtocols("35 06 19 0100 09 1001"), STATUS_DEVICE_DATA_ERROR},
        BadAnswer{"EmptyDescriptor", {}, WithProtocols("35 02 35 00"), STATUS_DEVICE_DATA_ERROR},
        BadAnswer{"ProtocolNotAUuid", {}, WithProtocols("35 08 35 06 09 0100 09 1001"), STATUS_DEVICE_DATA_ERROR},
        BadAnswer{"AttributeListNotASequence", {}, Seq(Hex("09 0004")), STATUS_INVALID_NETWORK_RESPONSE},
        BadAnswer{"AttributeIdsOutOfOrder", {},
                  Seq(Seq(Hex("09 0004 35 08 35 06 19 0100 09 1001 09 0001 35 03 19 1101"))),
                  STATUS_INVALID_NETWORK_RESPONSE},
        BadAnswer{"NestedPastTheLimit", {}, NestedTooDeep(), STATUS_INVALID_NETWORK_RESPONSE},
        BadAnswer{"ResponseCutShort", {}, Hex("35 20 35 08 09 0004 35 03 35 01"), STATUS_DEVICE_DATA_ERROR},
        BadAnswer{"RecordCutShort", {}, Hex("35 05 35 10 09 00 04"), STATUS_DEVICE_DATA_ERROR},
        BadAnswer{"NotDataElements", {}, Hex("01 02 03"), STATUS_DEVICE_DATA_ERROR},
        BadAnswer{"Empty", {}, ByteVector{}, STATUS_DEVICE_DATA_ERROR}),
    [](const auto& info) { return info.param.name; });

// The size of the answer comes from the remote side: one beyond any response is refused before
// anything is allocated for it.
TEST_F(SdpLookupTest, AnAnswerTooLargeIsRefusedUnallocated) {
  remote({})->setSdpResponse(Seq(ByteVector(0x10000, 0x00)));
  machine().faults().watch("pool:ifg6");
  // Taken before the lookup, so that the comparison afterwards shows whether it allocated anything
  // under this tag.
  int allocations = machine().faults().hits("pool:ifg6");
  auto r = lookup(kRemote);
  EXPECT_EQ(r.status, STATUS_DEVICE_DATA_ERROR);
  EXPECT_EQ(machine().faults().hits("pool:ifg6"), allocations);
  // Only the probe went out; the refusal comes before the fetch.
  EXPECT_EQ(count(IOCTL_BTH_SDP_SERVICE_ATTRIBUTE_SEARCH), 1u);
  expectDisconnectedOnce();
}

// The stack's answer to the second search decides what is read, whatever the probe said.
struct Change {
  const char* name;
  // The device's database from the pause on; the probe still saw the old one.
  std::vector<air::SdpService> after;
  NTSTATUS expected;
  // Compared only when success is expected, so the 0 in Grows is not checked.
  USHORT psm;
};

class SdpLookupChange : public SdpLookupTest, public testing::WithParamInterface<Change> {};

TEST_P(SdpLookupChange, BetweenProbeAndFetch) {
  const Change& c = GetParam();
  auto device = remote({{kServiceClass, 0x1001, "EchoBox"}});
  // Skipping one hit lets the probe through and holds the fetch.
  machine().faults().arm("sdp:IOCTL_BTH_SDP_SERVICE_ATTRIBUTE_SEARCH", {.skip = 1, .pause = true});
  // The dispatch routine runs on the sender's thread, which the paused search holds.
  auto pending = std::async(std::launch::async, [&] { return lookup(kRemote); });
  bool paused = machine().faults().waitForPaused("sdp:IOCTL_BTH_SDP_SERVICE_ATTRIBUTE_SEARCH", 1, 10s);
  if (paused) device->setSdpServices(c.after);
  // Resumed whether or not the pause was seen, and before the ASSERT. The destructor of a future
  // from std::async waits for its task, so leaving the test with the search still held would hang.
  machine().faults().resume("sdp:IOCTL_BTH_SDP_SERVICE_ATTRIBUTE_SEARCH");
  ASSERT_TRUE(paused);
  auto r = pending.get();
  EXPECT_EQ(r.status, c.expected);
  if (NT_SUCCESS(c.expected)) {
    EXPECT_EQ(As<SERVER_PSM_RECORD>(r.output).Psm, c.psm);
  }
  expectDisconnectedOnce();
}

// Shrinks drops the service name, so the second answer is shorter than the size the probe
// reported.
INSTANTIATE_TEST_SUITE_P(
    Responses, SdpLookupChange,
    testing::Values(Change{"Shrinks", {{kServiceClass, 0x1003}}, STATUS_SUCCESS, 0x1003},
                    // The buffer holds only the start of the longer answer, which does not parse.
                    Change{"Grows", {{kServiceClass, 0x1005, "A longer name than before"}, {kServiceClass, 0x1001}},
                           STATUS_DEVICE_DATA_ERROR, 0}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Devices that cannot be reached or do not answer

TEST_F(SdpLookupTest, UnreachableOrSilentDevicesFailAtTheConnectWithNothingToClose) {
  // Keeps the wait for the silent device short.
  stack().setAnswerTimeout(50ms);
  // No device was added at this address.
  auto away = lookup(0x0000000D18A0B0C1ULL);
  EXPECT_EQ(away.status, STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(away.information, 0u);

  remote({{kServiceClass, 0x1001}})->setAnswersSdp(false);
  auto silent = lookup(kRemote);
  EXPECT_EQ(silent.status, STATUS_IO_TIMEOUT);

  // Counts both lookups: each tried to connect, neither got a connection, so there is nothing to
  // search on or disconnect.
  EXPECT_EQ(count(IOCTL_BTH_SDP_CONNECT), 2u);
  EXPECT_EQ(count(IOCTL_BTH_SDP_SERVICE_ATTRIBUTE_SEARCH), 0u);
  EXPECT_EQ(count(IOCTL_BTH_SDP_DISCONNECT), 0u);
}

// ---------------------------------------------------------------------------------------------
// Failures on the driver's side of the exchange

struct LookupFailure {
  const char* name;
  const char* faultPoint;
  // An empty plan fails the first hit; skip lets that many hits pass before the failure.
  nt::FaultPlan fault;
  NTSTATUS expected;
  // 0 when the failure comes before a connection exists, 1 once the connect has succeeded.
  size_t disconnects;
};

class SdpLookupFailure : public SdpLookupTest, public testing::WithParamInterface<LookupFailure> {};

TEST_P(SdpLookupFailure, FailsWithItsStatusAndClosesWhatItOpened) {
  const LookupFailure& c = GetParam();
  remote({{kServiceClass, 0x1001}});
  machine().faults().arm(c.faultPoint, c.fault);
  auto r = lookup(kRemote);
  EXPECT_EQ(r.status, c.expected);
  EXPECT_EQ(r.information, 0u);
  EXPECT_EQ(count(IOCTL_BTH_SDP_DISCONNECT), c.disconnects);
  // The helper insists on a successful connect, which the cases expecting no disconnect do not
  // have.
  if (c.disconnects) expectDisconnectedOnce();
  expectInterfacesReleased();
}

// Probe and fetch share one fault point, as do the three reuses of the request, so skip picks the
// step: 0 is the reuse before the probe, 1 before the fetch, 2 before the disconnect. In that last
// case the lookup fails although both searches are already done.
INSTANTIATE_TEST_SUITE_P(
    Steps, SdpLookupFailure,
    testing::Values(
        LookupFailure{"RequestCreate", "WdfRequestCreate", {}, STATUS_INSUFFICIENT_RESOURCES, 0},
        LookupFailure{"Connect", "sdp:IOCTL_BTH_SDP_CONNECT", {.status = STATUS_INSUFFICIENT_RESOURCES},
                      STATUS_INSUFFICIENT_RESOURCES, 0},
        LookupFailure{"Probe", "sdp:IOCTL_BTH_SDP_SERVICE_ATTRIBUTE_SEARCH", {.status = STATUS_INSUFFICIENT_RESOURCES},
                      STATUS_INSUFFICIENT_RESOURCES, 1},
        LookupFailure{"Fetch", "sdp:IOCTL_BTH_SDP_SERVICE_ATTRIBUTE_SEARCH",
                      {.status = STATUS_INSUFFICIENT_RESOURCES, .skip = 1}, STATUS_INSUFFICIENT_RESOURCES, 1},
        LookupFailure{"ResponseBuffer", "pool:ifg6", {}, STATUS_INSUFFICIENT_RESOURCES, 1},
        LookupFailure{"ReuseBeforeTheProbe", "WdfRequestReuse", {}, STATUS_UNSUCCESSFUL, 1},
        LookupFailure{"ReuseBeforeTheFetch", "WdfRequestReuse", {.skip = 1}, STATUS_UNSUCCESSFUL, 1},
        // The disconnect then goes on a request of its own; the connection is not left open.
        LookupFailure{"ReuseBeforeTheDisconnect", "WdfRequestReuse", {.skip = 2}, STATUS_UNSUCCESSFUL, 1},
        LookupFailure{"ParseInterface", "WdfFdoQueryForInterface", {.status = STATUS_NOT_SUPPORTED}, STATUS_NOT_SUPPORTED,
                      1}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Several threads, several devices

TEST_F(SdpLookupTest, ConcurrentLookupsUseTheirOwnConnections) {
  constexpr int kDevices = 4, kThreads = 4, kLookups = 5;
  // Each device has a PSM of its own, 0x1001 + 2 * d, so device 2 has 0x1005. An answer that
  // reached the wrong lookup would show as a wrong PSM.
  for (int d = 0; d < kDevices; ++d)
    remote({{kSerialPort, 0x0003}, {kServiceClass, USHORT(0x1001 + 2 * d)}}, kRemote + d);
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int n = 0; n < kLookups; ++n) {
        // Each thread starts on a different device and moves on by one: thread 3 asks 3, 0, 1, 2,
        // 3. Over the whole test each device is looked up five times.
        int d = (t + n) % kDevices;
        auto r = lookup(kRemote + d);
        // The threads only count successes; the check follows on the main thread after the joins.
        if (r.status == STATUS_SUCCESS && As<SERVER_PSM_RECORD>(r.output).Psm == 0x1001 + 2 * d) ++found;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(found.load(), kThreads * kLookups);

  // One connection per lookup, each searched on and closed exactly once.
  auto connects = requests(IOCTL_BTH_SDP_CONNECT);
  auto searches = requests(IOCTL_BTH_SDP_SERVICE_ATTRIBUTE_SEARCH);
  auto disconnects = requests(IOCTL_BTH_SDP_DISCONNECT);
  EXPECT_EQ(connects.size(), size_t(kThreads * kLookups));
  // A probe and a fetch for each connection: 20 lookups make 40 searches.
  EXPECT_EQ(searches.size(), 2 * connects.size());
  // The set drops repeated handles. With 20 disconnects and 20 distinct handles, no connection was
  // closed twice and none was left open.
  std::set<HANDLE_SDP> closed;
  for (auto& d : disconnects) {
    EXPECT_EQ(d.status, STATUS_SUCCESS);
    closed.insert(As<HANDLE_SDP>(d.input));
  }
  EXPECT_EQ(closed.size(), connects.size());
  EXPECT_EQ(disconnects.size(), connects.size());
  // Ties each search to a connection that was also closed.
  for (auto& s : searches) EXPECT_TRUE(closed.count(As<BTH_SDP_SERVICE_ATTRIBUTE_SEARCH_REQUEST>(s.input).hConnection));
  expectInterfacesReleased();
}

}  // namespace
}  // namespace ferrowtest
