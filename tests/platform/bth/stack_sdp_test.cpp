// The stack's SDP server and client through their control codes, remote devices' databases
// built from their descriptions, a remote device searching the local database, and the counted
// SDP interfaces.
#include <cstdio>
#include <filesystem>

#include "hex_bytes.h"
#include "sdp_on_air.h"
#include "stack_client.h"

namespace bth_test {
namespace {

using namespace std::chrono_literals;

const GUID kClass = {0xBB554E1C, 0xE5B9, 0x4A00, {0xAE, 0x89, 0x6B, 0x4E, 0xF3, 0x17, 0x4B, 0x88}};

using testsupport::Hex;

// Written out by hand from the data-element rules.
constexpr std::string_view kClassUuid = "1C BB554E1C E5B9 4A00 AE89 6B4EF3174B88";
// A record as a profile driver submits it: service class, protocol descriptors (L2CAP with PSM
// 0x1001, then SDP) and a name, without a handle.
Bytes Submitted() {
  return Hex("35 31  09 0001 35 11 " + std::string(kClassUuid) +
             "  09 0004 35 0D 35 06 19 0100 09 1001 35 03 19 0001  09 0100 25 04 4563686F");
}

// One search's PDUs in a capture, request and response in turn: each request repeats the state of
// the last response, each response answers its request within the client's MTU, and only the
// last has no state. The attribute lists joined.
Bytes FollowContinuation(const std::vector<testsupport::SdpOnAir>& pdus, bool localClient, size_t mtu) {
  EXPECT_EQ(pdus.size() % 2, 0u);
  Bytes joined, state;
  for (size_t i = 0; i + 1 < pdus.size(); i += 2) {
    SCOPED_TRACE(i / 2);
    EXPECT_EQ(pdus[i].received, !localClient);
    auto request = air::sdp::ParseRequest(pdus[i].pdu).request;
    EXPECT_TRUE(request);
    if (request) EXPECT_EQ(request->continuation, state);
    EXPECT_EQ(pdus[i + 1].received, localClient);
    EXPECT_EQ(pdus[i + 1].pdu.transaction, pdus[i].pdu.transaction);
    EXPECT_LE(air::sdp::Encode(pdus[i + 1].pdu).size(), mtu);
    auto response = air::sdp::ParseResponse(pdus[i + 1].pdu);
    if (!response) {
      ADD_FAILURE() << "not a response";
      return joined;
    }
    EXPECT_EQ(response->continuation.empty(), i + 2 == pdus.size());
    joined.insert(joined.end(), response->attributeLists.begin(), response->attributeLists.end());
    state = response->continuation;
  }
  return joined;
}

class StackSdpTest : public StackTest {
 protected:
  HANDLE_SDP connect(NTSTATUS expected = STATUS_SUCCESS) {
    BTH_SDP_CONNECT c{};
    c.bthAddress = kPeer;
    auto r = client->control(IOCTL_BTH_SDP_CONNECT, Client::Of(c), sizeof c);
    EXPECT_EQ(r.status, expected);
    if (!NT_SUCCESS(r.status)) return 0;
    EXPECT_EQ(r.information, sizeof c);
    std::memcpy(&c, r.output.data(), sizeof c);
    EXPECT_NE(c.hConnection, 0u);
    return c.hConnection;
  }
  Client::Result search(HANDLE_SDP connection, ULONG outputLength, std::vector<SdpAttributeRange> ranges = {{0, 0xFFFF}}) {
    BTH_SDP_SERVICE_ATTRIBUTE_SEARCH_REQUEST request{};
    request.hConnection = connection;
    request.uuids[0].u.uuid128 = kClass;
    request.uuids[0].uuidType = SDP_ST_UUID128;
    Bytes input = Client::Of(request);
    input.resize(offsetof(BTH_SDP_SERVICE_ATTRIBUTE_SEARCH_REQUEST, range));
    for (auto& r : ranges) {
      Bytes one = Client::Of(r);
      input.insert(input.end(), one.begin(), one.end());
    }
    return client->control(IOCTL_BTH_SDP_SERVICE_ATTRIBUTE_SEARCH, input, outputLength);
  }
  static Bytes Stream(const Client::Result& r) { return Bytes(r.output.begin() + 8, r.output.end()); }
  HANDLE_SDP submit(const Bytes& record) {
    auto r = client->control(IOCTL_BTH_SDP_SUBMIT_RECORD, record, sizeof(HANDLE_SDP));
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, sizeof(HANDLE_SDP));
    HANDLE_SDP handle = 0;
    if (r.output.size() >= sizeof handle) std::memcpy(&handle, r.output.data(), sizeof handle);
    return handle;
  }
};

TEST_F(StackSdpTest, RecordsGetHandlesFromTheFirstServiceHandleAndTheServerAddsThem) {
  EXPECT_EQ(submit(Submitted()), 0x00010000u);
  EXPECT_EQ(submit(Submitted()), 0x00010001u);
  auto records = stack().localRecords();
  ASSERT_EQ(records.size(), 2u);
  // The stored copy starts with ServiceRecordHandle (UINT32 the handle); the rest is as sent.
  Bytes record = Submitted();
  Bytes stored = Hex("35 39  09 0000 0A 00010000");
  stored.insert(stored.end(), record.begin() + 2, record.end());
  EXPECT_EQ(records[0].second, stored);

  Bytes truncated(record.begin(), record.end() - 1);
  EXPECT_EQ(client->control(IOCTL_BTH_SDP_SUBMIT_RECORD, truncated, 8).status, STATUS_INVALID_PARAMETER);
  Bytes notARecord = Hex("09 0001");  // a valid stream, but no attribute list
  EXPECT_EQ(client->control(IOCTL_BTH_SDP_SUBMIT_RECORD, notARecord, 8).status, STATUS_INVALID_PARAMETER);
  Bytes ownHandle = Hex("35 08 09 0000 0A 12345678");  // the server gives handles
  EXPECT_EQ(client->control(IOCTL_BTH_SDP_SUBMIT_RECORD, ownHandle, 8).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(client->control(IOCTL_BTH_SDP_SUBMIT_RECORD, record, 4).status, STATUS_BUFFER_TOO_SMALL);

  HANDLE_SDP first = 0x00010000;
  EXPECT_EQ(client->control(IOCTL_BTH_SDP_REMOVE_RECORD, Client::Of(first), 0).status, STATUS_SUCCESS);
  EXPECT_EQ(client->control(IOCTL_BTH_SDP_REMOVE_RECORD, Client::Of(first), 0).status, STATUS_NOT_FOUND);
  ASSERT_EQ(stack().localRecords().size(), 1u);
  EXPECT_EQ(stack().localRecords()[0].first, 0x00010001u);
}

TEST_F(StackSdpTest, SearchTellsTheSizeFirstAndThenTheDescribedRecordsThatMatch) {
  peer->setSdpServices({{.serviceClass = air::Uuid::assigned(0x1101), .psm = 0x0003, .name = "Serial"},
                        {.serviceClass = bth::ToUuid(kClass), .psm = 0x1001, .name = "Echo"},
                        {.serviceClass = bth::ToUuid(kClass), .psm = 0x1005}});
  HANDLE_SDP connection = connect();
  const std::string uuid(kClassUuid);
  // Each record: its handle (counted from the device's first), service class, L2CAP with the PSM,
  // and, with a name, the language base and the name.
  Bytes expected = Hex("35 71"
                       "  35 42  09 0000 0A 00010001  09 0001 35 11 " + uuid +
                       "    09 0004 35 08 35 06 19 0100 09 1001"
                       "    09 0006 35 09 09 656E 09 006A 09 0100  09 0100 25 04 4563686F"
                       "  35 2B  09 0000 0A 00010002  09 0001 35 11 " + uuid +
                       "    09 0004 35 08 35 06 19 0100 09 1005");

  auto probe = search(connection, 9);
  ASSERT_EQ(probe.status, STATUS_SUCCESS);
  ASSERT_EQ(probe.information, 9u);
  BTH_SDP_STREAM_RESPONSE header;
  std::memcpy(&header, probe.output.data(), 8);
  EXPECT_EQ(header.requiredSize, expected.size());
  EXPECT_EQ(header.responseSize, 1u);
  EXPECT_EQ(probe.output[8], 0x35);

  auto whole = search(connection, 8 + header.requiredSize);
  ASSERT_EQ(whole.status, STATUS_SUCCESS);
  EXPECT_EQ(Stream(whole), expected);

  // Only the attributes in the ranges come back.
  auto some = search(connection, 200, {{0x0004, 0x0004}});
  ASSERT_EQ(some.status, STATUS_SUCCESS);
  EXPECT_EQ(Stream(some), Hex("35 1E  35 0D 09 0004 35 08 35 06 19 0100 09 1001"
                              "       35 0D 09 0004 35 08 35 06 19 0100 09 1005"));

  EXPECT_EQ(search(connection, 7).status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(search(connection, 64, {{5, 4}}).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(client->control(IOCTL_BTH_SDP_DISCONNECT, Client::Of(connection), 0).status, STATUS_SUCCESS);
  EXPECT_EQ(client->control(IOCTL_BTH_SDP_DISCONNECT, Client::Of(connection), 0).status, STATUS_INVALID_HANDLE);
  EXPECT_EQ(search(connection, 64).status, STATUS_INVALID_HANDLE);
}

TEST_F(StackSdpTest, AScriptedResponseIsPassedOnAsItCame) {
  peer->addSdpService({.serviceClass = bth::ToUuid(kClass), .psm = 0x1001});
  peer->setSdpResponse(Hex("35 05 01"));  // claims five bytes, brings one
  HANDLE_SDP connection = connect();
  auto r = search(connection, 64);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(Stream(r), Hex("35 05 01"));
}

// Hexadecimal digits of a value, most significant first.
std::string Digits(unsigned long value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*lX", digits, value);
  return text;
}

// A database larger than one response PDU: the client repeats the request with each continuation
// state it is given, and the stream it returns is the whole answer, byte for byte.
TEST_F(StackSdpTest, AnAnswerLargerThanOnePduArrivesThroughContinuationWhole) {
  std::string path = (std::filesystem::temp_directory_path() / ("stack-sdp-" + std::to_string(getpid()) + ".btsnoop")).string();
  std::string error;
  ASSERT_TRUE(machine().air().startCapture(path, error)) << error;
  std::vector<air::SdpService> services;
  std::string lists;
  constexpr int kRecords = 12;
  for (int i = 0; i < kRecords; ++i) {
    std::string name = "Service " + std::to_string(10 + i) + std::string(40, '.');  // 50 characters
    services.push_back({.serviceClass = bth::ToUuid(kClass), .psm = uint16_t(0x1001 + 2 * i), .name = name});
    std::string nameHex;
    for (char c : name) nameHex += Digits((unsigned char)c, 2);
    // 112 octets of attributes: the handle, class, L2CAP with the PSM, language base, name.
    lists += "35 70  09 0000 0A " + Digits(0x00010000 + i, 8) + "  09 0001 35 11 " + std::string(kClassUuid) +
             "  09 0004 35 08 35 06 19 0100 09 " + Digits(0x1001 + 2 * i, 4) +
             "  09 0006 35 09 09 656E 09 006A 09 0100  09 0100 25 32 " + nameHex;
  }
  Bytes expected = Hex("36 " + Digits(kRecords * 114, 4) + lists);
  peer->setSdpServices(services);
  HANDLE_SDP connection = connect();
  auto r = search(connection, 8 + 4096);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(Stream(r), expected);
  EXPECT_EQ(client->control(IOCTL_BTH_SDP_DISCONNECT, Client::Of(connection), 0).status, STATUS_SUCCESS);
  machine().air().stopCapture();

  // 1371 octets: three requests, each answered with at most what one PDU of the client's MTU
  // holds; the first two answers carry the state the next request repeats.
  auto pdus = testsupport::SdpPdus(path);
  std::filesystem::remove(path);
  EXPECT_EQ(pdus.size(), 6u);
  EXPECT_EQ(FollowContinuation(pdus, true, L2CAP_DEFAULT_MTU), expected);
}

// Whatever a remote SDP server answers, the search ends: with the stream when it is a response to
// the request, else with a failure that says so.
TEST_F(StackSdpTest, AnAnswerThatIsNotTheResponseEndsTheSearchWithAFailure) {
  struct Row {
    const char* what;
    Bytes answer;  // to every request PDU
    NTSTATUS expected;
  };
  Bytes tooLong = Hex("07 0001 028C  0289");  // one octet more than the client asks for
  tooLong.resize(tooLong.size() + 0x289, 0x00);
  tooLong.push_back(0x00);
  const Row rows[] = {
      {"a response in one part", Hex("07 0001 0006  0003 350109  00"), STATUS_SUCCESS},
      {"an error response", Hex("01 0001 0002  0003"), STATUS_REQUEST_NOT_ACCEPTED},
      {"another transaction's response", Hex("07 0009 0003  0000 00"), STATUS_INVALID_NETWORK_RESPONSE},
      {"shorter than a header", Hex("07 00"), STATUS_INVALID_NETWORK_RESPONSE},
      {"a byte count past the data", Hex("07 0001 0005  0005 3500 00"), STATUS_INVALID_NETWORK_RESPONSE},
      {"a request instead of a response", Hex("06 0001 0003  3500 00"), STATUS_INVALID_NETWORK_RESPONSE},
      {"a continuation that brings nothing", Hex("07 0001 0005  0000 02 AABB"), STATUS_INVALID_NETWORK_RESPONSE},
      // The next request has the next transaction ID; the same answer is not its response.
      {"the same part again", Hex("07 0001 0006  0001 35 02 AABB"), STATUS_INVALID_NETWORK_RESPONSE},
      {"more octets than asked for", tooLong, STATUS_INVALID_NETWORK_RESPONSE},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    peer->setSdpAnswer(row.answer);
    HANDLE_SDP connection = connect();
    auto r = search(connection, 64);
    EXPECT_EQ(r.status, row.expected);
    if (NT_SUCCESS(row.expected)) {
      EXPECT_EQ(Stream(r), Hex("35 01 09"));
    }
    EXPECT_EQ(client->control(IOCTL_BTH_SDP_DISCONNECT, Client::Of(connection), 0).status, STATUS_SUCCESS);
  }

  // A request longer than the server's MTU is refused before it goes out: twelve UUID128s do not
  // fit the 48 octets a device may state.
  peer->setSdpAnswer(std::nullopt);
  peer->setL2capConfig({.mtu = 48});
  HANDLE_SDP connection = connect();
  BTH_SDP_SERVICE_ATTRIBUTE_SEARCH_REQUEST request{};
  request.hConnection = connection;
  for (auto& uuid : request.uuids) {
    uuid.u.uuid128 = kClass;
    uuid.uuidType = SDP_ST_UUID128;
  }
  request.range[0] = {0, 0xFFFF};
  EXPECT_EQ(client->control(IOCTL_BTH_SDP_SERVICE_ATTRIBUTE_SEARCH, Client::Of(request), 64).status,
            STATUS_INVALID_PARAMETER);
}

TEST_F(StackSdpTest, ConnectFailsAfterItsTimeOutWhenTheDeviceIsAwayOrSilent) {
  stack().setAnswerTimeout(50ms);
  machine().faults().arm("sdp:IOCTL_BTH_SDP_CONNECT", {.status = STATUS_INSUFFICIENT_RESOURCES});
  connect(STATUS_INSUFFICIENT_RESOURCES);

  peer->setAnswersSdp(false);
  auto start = std::chrono::steady_clock::now();
  connect(STATUS_IO_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

  peer->setAnswersSdp(true);
  HANDLE_SDP connection = connect();
  peer->setAnswersSdp(false);  // took the connection, then stops answering
  EXPECT_EQ(search(connection, 64).status, STATUS_IO_TIMEOUT);

  peer->goOutOfRange();
  start = std::chrono::steady_clock::now();
  connect(STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

TEST_F(StackSdpTest, ARemoteDeviceSearchesTheLocalDatabase) {
  HANDLE_SDP handle = submit(Submitted());
  auto found = peer->searchSdp(bth::ToUuid(kClass));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].handle, handle);
  EXPECT_EQ(found[0].serviceClass, bth::ToUuid(kClass));
  EXPECT_EQ(found[0].psm, 0x1001);
  EXPECT_EQ(found[0].name, "Echo");
  Bytes list = stack().localRecords()[0].second;
  EXPECT_EQ(found[0].attributeList, list);
  using Attribute = std::pair<uint16_t, std::string>;
  EXPECT_EQ(found[0].attributes,
            (std::vector<Attribute>{{0x0000, "UINT32 0x00010000"},
                                    {0x0001, "{UUID128 bb554e1c-e5b9-4a00-ae89-6b4ef3174b88}"},
                                    {0x0004, "{{UUID16 0x0100, UINT16 0x1001}, {UUID16 0x0001}}"},
                                    {0x0100, "\"Echo\""}}));

  // The L2CAP UUID is in the record too, as a 16-bit assigned number.
  EXPECT_EQ(peer->searchSdp(air::Uuid::assigned(0x0100)).size(), 1u);
  EXPECT_TRUE(peer->searchSdp(air::Uuid::assigned(0x1101)).empty());
  peer->goOutOfRange();
  EXPECT_TRUE(peer->searchSdp(bth::ToUuid(kClass)).empty());
}

TEST_F(StackSdpTest, ALocalAnswerLongerThanTheDevicesMtuReachesItThroughContinuation) {
  // A record with a 600-character name (a string with a 16-bit length) next to the usual one.
  std::string name(600, 'n');
  std::string nameHex;
  for (char c : name) nameHex += Digits((unsigned char)c, 2);
  submit(Submitted());
  submit(Hex("36 0274  09 0001 35 11 " + std::string(kClassUuid) + "  09 0100 26 0258 " + nameHex));
  peer->setL2capConfig({.mtu = 128});
  std::string path = (std::filesystem::temp_directory_path() / ("stack-sdp-local-" + std::to_string(getpid()) + ".btsnoop")).string();
  std::string error;
  ASSERT_TRUE(machine().air().startCapture(path, error)) << error;
  auto found = peer->searchSdp(bth::ToUuid(kClass));
  machine().air().stopCapture();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].name, "Echo");
  EXPECT_EQ(found[1].handle, 0x00010001u);
  EXPECT_EQ(found[1].name, name);

  // The device asks, the local server answers with at most what the device's MTU takes and the
  // state the device's next request repeats, until the last answer.
  auto pdus = testsupport::SdpPdus(path);
  std::filesystem::remove(path);
  EXPECT_GT(pdus.size(), 10u);
  Bytes lists = FollowContinuation(pdus, false, 128);
  auto read = air::sdp::ReadAttributeLists(lists);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[1].attributeList, found[1].attributeList);
}

TEST_F(StackSdpTest, InterfacesAreCountedAndAReferenceLeftAtUnloadIsReported) {
  BTHDDI_SDP_PARSE_INTERFACE parse{};
  auto device = stack().localServiceDevice();
  ASSERT_EQ(device->queryInterface(GUID_BTHDDI_SDP_PARSE_INTERFACE, sizeof parse,
                                   BTHDDI_SDP_PARSE_INTERFACE_VERSION_FOR_QI, &parse.Interface, nullptr),
            STATUS_SUCCESS);
  auto& kernel = machine().kernel();
  const char* name = "GUID_BTHDDI_SDP_PARSE_INTERFACE";
  EXPECT_EQ(kernel.interfaceReferences(name), 1);
  parse.Interface.InterfaceReference(parse.Interface.Context);
  EXPECT_EQ(kernel.interfaceReferences(name), 2);
  parse.Interface.InterfaceDereference(parse.Interface.Context);
  kernel.checkDriverUnloaded("probe.sys");
  expectViolation("interface reference held at driver unload", name);
  parse.Interface.InterfaceDereference(parse.Interface.Context);
  EXPECT_EQ(kernel.interfaceReferences(name), 0);
  parse.Interface.InterfaceDereference(parse.Interface.Context);
  expectViolation("interface dereferenced more often than referenced", name);
}

}  // namespace
}  // namespace bth_test
