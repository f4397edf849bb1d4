// The stack's SDP server and client through their control codes.
#include "stack_client.h"

namespace bth_test {
namespace {

// A record as a remote device publishes it: service class (a UUID128), protocol descriptors
// (L2CAP with the PSM, then SDP) and a name; written out byte by byte.
Bytes Record(UCHAR classTail, USHORT psm) {
  Bytes uuid = {0xBB, 0x55, 0x4E, 0x1C, 0xE5, 0xB9, 0x4A, 0x00, 0xAE, 0x89, 0x6B, 0x4E, 0xF3, 0x17, 0x4B, classTail};
  Bytes r = {0x35, 49, 0x09, 0x00, 0x01, 0x35, 0x11, 0x1C};
  r.insert(r.end(), uuid.begin(), uuid.end());
  Bytes rest = {0x09, 0x00, 0x04, 0x35, 0x0D, 0x35, 0x06, 0x19, 0x01, 0x00, 0x09, (UCHAR)(psm >> 8), (UCHAR)psm,
                0x35, 0x03, 0x19, 0x00, 0x01, 0x09, 0x01, 0x00, 0x25, 0x04, 'E', 'c', 'h', 'o'};
  r.insert(r.end(), rest.begin(), rest.end());
  return r;
}
const GUID kClass = {0xBB554E1C, 0xE5B9, 0x4A00, {0xAE, 0x89, 0x6B, 0x4E, 0xF3, 0x17, 0x4B, 0x88}};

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
};

TEST_F(StackSdpTest, RecordsAreValidatedStoredAndRemoved) {
  Bytes record = Record(0x88, 0x1001);
  auto r = client->control(IOCTL_BTH_SDP_SUBMIT_RECORD, record, sizeof(HANDLE_SDP));
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  ASSERT_EQ(r.information, sizeof(HANDLE_SDP));
  HANDLE_SDP handle;
  std::memcpy(&handle, r.output.data(), sizeof handle);
  EXPECT_NE(handle, 0u);
  EXPECT_EQ(handle >> 32, 0u);
  ASSERT_EQ(stack().localRecords().size(), 1u);
  EXPECT_EQ(stack().localRecords()[0].second, record);

  Bytes truncated(record.begin(), record.end() - 1);
  EXPECT_EQ(client->control(IOCTL_BTH_SDP_SUBMIT_RECORD, truncated, 8).status, STATUS_INVALID_PARAMETER);
  Bytes notARecord = {0x09, 0x00, 0x01};  // a valid stream, but no attribute list
  EXPECT_EQ(client->control(IOCTL_BTH_SDP_SUBMIT_RECORD, notARecord, 8).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(client->control(IOCTL_BTH_SDP_SUBMIT_RECORD, record, 4).status, STATUS_BUFFER_TOO_SMALL);

  EXPECT_EQ(client->control(IOCTL_BTH_SDP_REMOVE_RECORD, Client::Of(handle), 0).status, STATUS_SUCCESS);
  EXPECT_EQ(client->control(IOCTL_BTH_SDP_REMOVE_RECORD, Client::Of(handle), 0).status, STATUS_NOT_FOUND);
  EXPECT_TRUE(stack().localRecords().empty());
}

TEST_F(StackSdpTest, SearchTellsTheSizeFirstAndThenTheMatchingRecords) {
  peer->addSdpRecord(Record(0x00, 0x1003));  // another service class
  peer->addSdpRecord(Record(0x88, 0x1001));
  peer->addSdpRecord(Record(0x88, 0x1005));
  HANDLE_SDP connection = connect();

  auto first = search(connection, 9);
  ASSERT_EQ(first.status, STATUS_SUCCESS);
  ASSERT_EQ(first.information, 9u);
  BTH_SDP_STREAM_RESPONSE header;
  std::memcpy(&header, first.output.data(), 8);
  EXPECT_EQ(header.requiredSize, 2u + 2 * 51);  // two attribute lists of 49 bytes, each behind its own header
  EXPECT_EQ(header.responseSize, 1u);
  EXPECT_EQ(first.output[8], 0x35);

  auto whole = search(connection, 8 + header.requiredSize);
  ASSERT_EQ(whole.status, STATUS_SUCCESS);
  Bytes stream(whole.output.begin() + 8, whole.output.end());
  Bytes expected = {0x35, 102};
  for (USHORT psm : {0x1001, 0x1005}) {
    Bytes r = Record(0x88, psm);
    expected.insert(expected.end(), r.begin(), r.end());
  }
  EXPECT_EQ(stream, expected);

  // Only the attributes in the ranges come back.
  auto some = search(connection, 200, {{0x0004, 0x0004}});
  ASSERT_EQ(some.status, STATUS_SUCCESS);
  Bytes protocols = {0x35, 0x12, 0x09, 0x00, 0x04, 0x35, 0x0D, 0x35, 0x06, 0x19, 0x01, 0x00, 0x09, 0x10, 0x01,
                     0x35, 0x03, 0x19, 0x00, 0x01};
  EXPECT_EQ(Bytes(some.output.begin() + 10, some.output.begin() + 10 + protocols.size()), protocols);

  EXPECT_EQ(search(connection, 7).status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(search(connection, 64, {{5, 4}}).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(client->control(IOCTL_BTH_SDP_DISCONNECT, Client::Of(connection), 0).status, STATUS_SUCCESS);
  EXPECT_EQ(client->control(IOCTL_BTH_SDP_DISCONNECT, Client::Of(connection), 0).status, STATUS_INVALID_HANDLE);
  EXPECT_EQ(search(connection, 64).status, STATUS_INVALID_HANDLE);
}

TEST_F(StackSdpTest, UnreachableDeviceAndFaultsFailTheConnect) {
  machine().faults().arm("sdp:IOCTL_BTH_SDP_CONNECT", {.status = STATUS_INSUFFICIENT_RESOURCES});
  connect(STATUS_INSUFFICIENT_RESOURCES);
  peer->goOutOfRange();
  connect(STATUS_DEVICE_NOT_CONNECTED);
}

}  // namespace
}  // namespace bth_test
