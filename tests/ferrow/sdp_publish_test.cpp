// Publishing the application's SDP record and withdrawing it: the bytes the stack receives, the
// handle the driver keeps for the release, failures at every step, and remote devices finding it.
#include "sdp_fixture.h"

namespace ferrowtest {
namespace {

// The record for PSM 0x1001, written out by hand from the data-element rules: ServiceClassIDList,
// ProtocolDescriptorList (L2CAP with the PSM, then SDP), LanguageBaseAttributeIDList ("en",
// UTF-8, base 0x0100), ServiceName and ServiceDescription ("Orvasel", no terminator).
ByteVector RecordFor1001() {
  return Hex("35 4E"
             "  09 0001 35 11 " + std::string(kServiceClassElement) +
             "  09 0004 35 0D 35 06 19 0100 09 1001 35 03 19 0001"
             "  09 0006 35 09 09 656E 09 006A 09 0100"
             "  09 0100 25 07 4F72766173656C"
             "  09 0101 25 07 4F72766173656C");
}

using SdpPublish = SdpTest;

TEST_F(SdpPublish, TheRecordForThePsmReachesTheStackByteForByte) {
  auto r = publish(0x1001, 0xBEEF);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, sizeof(SDP_PUBLISH_RECORD));
  auto record = As<SDP_PUBLISH_RECORD>(r.output);
  EXPECT_EQ(record.Psm, 0x1001);
  EXPECT_EQ(record.Unused, 0xBEEF);
  auto submitted = requests(IOCTL_BTH_SDP_SUBMIT_RECORD);
  ASSERT_EQ(submitted.size(), 1u);
  EXPECT_EQ(submitted[0].input, RecordFor1001());
  EXPECT_EQ(submitted[0].outputLength, sizeof(HANDLE_SDP));
  auto records = stack().localRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(record.RecordHandle, records[0].first);
  expectInterfacesReleased();
}

TEST_F(SdpPublish, ReleaseAllRemovesOnlyTheRecordPublishedLast) {
  ULONG first = As<SDP_PUBLISH_RECORD>(publish(0x1001).output).RecordHandle;
  ULONG second = As<SDP_PUBLISH_RECORD>(publish(0x1003).output).RecordHandle;
  ASSERT_NE(first, second);
  EXPECT_EQ(call(IOCTL_RELEASE_ALL).status, STATUS_SUCCESS);
  auto removed = requests(IOCTL_BTH_SDP_REMOVE_RECORD);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(As<HANDLE_SDP>(removed[0].input), second);
  // The earlier record stays in the database until the application removes it by its handle.
  auto records = stack().localRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].first, first);
  call(IOCTL_RELEASE_ALL);
  EXPECT_EQ(count(IOCTL_BTH_SDP_REMOVE_RECORD), 1u);
}

TEST_F(SdpPublish, RemovalByHandle) {
  ULONG handle = As<SDP_PUBLISH_RECORD>(publish(0x1001).output).RecordHandle;

  // Handle 0 names nothing: refused without asking the stack.
  auto zero = remove(0);
  EXPECT_EQ(zero.status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(zero.information, 0u);
  EXPECT_EQ(count(IOCTL_BTH_SDP_REMOVE_RECORD), 0u);
  EXPECT_TRUE(logged("BthSrvRemoveSdpRecordF failed"));

  // A handle the stack does not know fails with the stack's status; the current record is kept.
  auto unknown = remove(handle + 7);
  EXPECT_EQ(unknown.status, STATUS_NOT_FOUND);
  EXPECT_EQ(unknown.information, 0u);

  auto removed = remove(handle);
  EXPECT_EQ(removed.status, STATUS_SUCCESS);
  EXPECT_EQ(removed.information, sizeof(SDP_REMOVE_RECORD));
  EXPECT_EQ(As<SDP_REMOVE_RECORD>(removed.output).RecordHandle, handle);
  EXPECT_TRUE(stack().localRecords().empty());
  // The record the driver kept went with it: the release has nothing to remove.
  call(IOCTL_RELEASE_ALL);
  EXPECT_EQ(count(IOCTL_BTH_SDP_REMOVE_RECORD), 2u);
}

// A failed publication writes no handle back, leaves no record, and keeps the record published
// before it as the one the release removes.
struct PublishFailure {
  const char* name;
  const char* faultPoint;
  nt::FaultPlan fault;
  NTSTATUS expected;
  const char* message;
};

class SdpPublishFailure : public SdpTest, public testing::WithParamInterface<PublishFailure> {};

TEST_P(SdpPublishFailure, ChangesNothing) {
  const PublishFailure& c = GetParam();
  ULONG earlier = As<SDP_PUBLISH_RECORD>(publish(0x1001).output).RecordHandle;
  machine().faults().arm(c.faultPoint, c.fault);
  auto r = publish(0x1003, 0x5A5A, 0x12345678);
  EXPECT_EQ(r.status, c.expected);
  EXPECT_EQ(r.information, 0u);
  EXPECT_EQ(stack().localRecords().size(), 1u);
  EXPECT_TRUE(logged(c.message)) << c.message;
  EXPECT_TRUE(logged("BthCreatePublishSDPRecordF failed "));
  expectInterfacesReleased();

  machine().faults().clear();
  call(IOCTL_RELEASE_ALL);
  auto removed = requests(IOCTL_BTH_SDP_REMOVE_RECORD);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(As<HANDLE_SDP>(removed[0].input), earlier);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SdpPublishFailure,
    testing::Values(
        PublishFailure{"ParseInterface", "WdfFdoQueryForInterface", {.status = STATUS_NOT_SUPPORTED},
                       STATUS_NOT_SUPPORTED,
                       "BthCreatePublishSDPRecordF failed, for WdfFdoQueryForInterfaceF GUID_BTHDDI_SDP_PARSE_INTERFACE failed"},
        PublishFailure{"NodeInterface", "WdfFdoQueryForInterface", {.status = STATUS_NOT_SUPPORTED, .skip = 1},
                       STATUS_NOT_SUPPORTED,
                       "BthCreatePublishSDPRecordF failed, for WdfFdoQueryForInterfaceF GUID_BTHDDI_SDP_NODE_INTERFACE failed"},
        PublishFailure{"AnsiName", "pool:Strg", {}, STATUS_NO_MEMORY,
                       "BthSdpBuildRecordStreamF failed, for RtlUnicodeStringToAnsiStringF failed"},
        PublishFailure{"Stream", "pool:what", {.skip = 20}, STATUS_INSUFFICIENT_RESOURCES,
                       "BthSdpBuildRecordStreamF failed, for SdpConvertTreeToStreamF failed"},
        PublishFailure{"RequestReuse", "WdfRequestReuse", {.status = STATUS_INVALID_DEVICE_STATE},
                       STATUS_INVALID_DEVICE_STATE, "BthSrvSubmitSdpRecordF failed, for WdfRequestReuseF failed"},
        PublishFailure{"Submission", "sdp:IOCTL_BTH_SDP_SUBMIT_RECORD", {.status = STATUS_INSUFFICIENT_RESOURCES},
                       STATUS_INSUFFICIENT_RESOURCES, "BthCreatePublishSDPRecordF failed, for BthSrvSubmitSdpRecordF failed"}),
    [](const auto& info) { return info.param.name; });

// Every node, the tree and the stream come from pool; running out at any one of them fails the
// publication with nothing left behind.
TEST_F(SdpPublish, RunningOutOfPoolAtAnyNodeFailsCleanly) {
  int failures = 0;
  for (int skip = 0;; ++skip) {
    machine().faults().arm("pool:what", {.skip = skip});
    auto r = publish(0x1001);
    machine().faults().clear();
    if (NT_SUCCESS(r.status)) break;
    ASSERT_EQ(r.status, STATUS_INSUFFICIENT_RESOURCES) << "allocation " << skip;
    EXPECT_EQ(count(IOCTL_BTH_SDP_SUBMIT_RECORD), 0u);
    for (const auto& block : machine().kernel().poolBlocks())
      EXPECT_NE(nt::TagText(block.tag), "what") << "allocation " << skip << " left " << block.site();
    ++failures;
  }
  // The tree, 19 nodes (five of them the attribute IDs) and the stream.
  EXPECT_EQ(failures, 21);
  EXPECT_EQ(count(IOCTL_BTH_SDP_SUBMIT_RECORD), 1u);
  expectInterfacesReleased();
}

// An output buffer shorter than the record the code returns is refused before anything is done.
struct ShortOutput {
  const char* name;
  ULONG code;
  size_t length;
};

class SdpShortOutput : public SdpTest, public testing::WithParamInterface<ShortOutput> {};

TEST_P(SdpShortOutput, IsRefusedBeforeTheOperation) {
  const ShortOutput& c = GetParam();
  auto r = call(c.code, ByteVector(c.length, 0x11), c.length - 1);
  EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(r.information, 0u);
  EXPECT_TRUE(stack().sdpRequests().empty());
  EXPECT_TRUE(logged("WdfRequestRetrieveOutputBufferF failed"));
}

INSTANTIATE_TEST_SUITE_P(Codes, SdpShortOutput,
                         testing::Values(ShortOutput{"Publish", IOCTL_SDP_PUBLISH_RECORD, sizeof(SDP_PUBLISH_RECORD)},
                                         ShortOutput{"Remove", IOCTL_SDP_REMOVE_RECORD, sizeof(SDP_REMOVE_RECORD)},
                                         ShortOutput{"Lookup", IOCTL_SDP_RETRIEVE_SERVER_PSM, sizeof(SERVER_PSM_RECORD)}),
                         [](const auto& info) { return info.param.name; });

TEST_F(SdpPublish, ARemoteDeviceFindsThePublishedRecordAsAPhoneDoes) {
  auto phone = machine().air().addDevice({.address = 0x00005CF370112233ULL, .name = "Phone"});
  auto uuid = bth::ToUuid(SDP_SERVICE_CLASS_GUID);
  EXPECT_TRUE(phone->searchSdp(uuid).empty());

  ULONG handle = As<SDP_PUBLISH_RECORD>(publish(0x1001).output).RecordHandle;
  auto found = phone->searchSdp(uuid);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].handle, handle);
  EXPECT_EQ(found[0].psm, 0x1001);
  EXPECT_EQ(found[0].name, "Orvasel");

  remove(handle);
  EXPECT_TRUE(phone->searchSdp(uuid).empty());
}

}  // namespace
}  // namespace ferrowtest
