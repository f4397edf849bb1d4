// Upstream delivery: continuous reads, the saved-data list and its limits. Items are handed to
// Deliver2AppF as the producers do; what the application receives is checked at its reads.
#include <atomic>
#include <set>
#include <thread>

#include "ferrow.h"
#include "ferrow_fixture.h"

namespace ferrowtest {
namespace {

// Each test plays both ends of one queue: Deliver pushes a record in, the fixture's read takes it
// out, and Decode turns the completed request into an Item. Whether the read or the delivery comes
// first decides the path, since an item that finds no waiting read goes to the saved list. The
// ChannelHandle set by Indication serves as a sequence number, so order and loss show up in the
// values read back. The tests also look straight into the driver's global state, where
// usMoreDataItemCnt counts the saved items.
struct Item {
  USHORT type;
  USHORT length;
  std::vector<uint8_t> content;
};

// Gives nothing unless the read succeeded and its byte count is exactly the 4 header bytes plus
// Length, so a truncated or padded completion fails the caller's check. The size test has to come
// before the header is read.
std::optional<Item> Decode(const io::IoResult& r) {
  if (r.status != STATUS_SUCCESS || r.information < 4) return std::nullopt;
  auto header = As<UPSTREAM_HEADER>(r.output);
  if (r.information != 4u + header.Length) return std::nullopt;
  return Item{header.Type, header.Length, std::vector<uint8_t>(r.output.begin() + 4, r.output.begin() + 4 + header.Length)};
}

// The number goes into both the address and the handle: 1 gives address 0x0000AABBCCDDEE01 and
// handle 1. All other fields stay zero.
L2CAP_SERVER_INDICATION Indication(ULONGLONG n) {
  L2CAP_SERVER_INDICATION record{};
  record.RemoteAddress = 0x0000AABBCCDDEE00ULL + n;
  record.ChannelHandle = n;
  return record;
}

// The casts are there because Deliver2AppF takes non-const pointers. Leaving out the last two
// arguments delivers a record with no data part.
void Deliver(USHORT type, const void* record, ULONG recordLength, const void* data = nullptr, ULONG dataLength = 0) {
  Deliver2AppF(nullptr, type, const_cast<void*>(record), recordLength, const_cast<void*>(data), dataLength);
}

void DeliverIndication(ULONGLONG n) {
  auto record = Indication(n);
  Deliver(UPSTREAM_PAIR_DEVICE, &record, sizeof record);
}

using Upstream = FerrowTest;

TEST_F(Upstream, ItemsWithoutAReadAreSavedAndReturnedOldestFirst) {
  DeliverIndication(1);
  DeliverIndication(2);
  EXPECT_TRUE(logged("No continued Read ListEntry available, and the Data will be saved temporarily"));
  EXPECT_TRUE(logged("Earlier more data found,  its count --- 1, so this new data will be saved into its tail temporarily"));
  for (ULONGLONG n : {1, 2}) {
    auto r = read()->wait();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->information, 4u + sizeof(L2CAP_SERVER_INDICATION));
    auto item = Decode(*r);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->type, UPSTREAM_PAIR_DEVICE);
    EXPECT_EQ(As<L2CAP_SERVER_INDICATION>(item->content).ChannelHandle, n);
  }
}

TEST_F(Upstream, AParkedReadTakesTheNextItemAndEmptiesTheList) {
  auto parked = read();
  EXPECT_FALSE(parked->done());
  // Cleared after the read is parked, so the signalled state checked at the end must come from the
  // delivery that took the read.
  KeResetEvent(&_gGlobalInfo->ContiReadEmptyEvent);
  DeliverIndication(7);
  auto r = parked->wait();
  ASSERT_TRUE(r);
  EXPECT_EQ(As<L2CAP_SERVER_INDICATION>(Decode(*r)->content).ChannelHandle, 7u);
  EXPECT_EQ(KeReadStateEvent(&_gGlobalInfo->ContiReadEmptyEvent), 1);
}

TEST_F(Upstream, CancellingTheOnlyParkedReadCompletesItAndSignalsEmpty) {
  auto parked = read();
  KeResetEvent(&_gGlobalInfo->ContiReadEmptyEvent);
  parked->cancel();
  auto r = parked->wait();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, STATUS_CANCELLED);
  EXPECT_EQ(r->information, 0u);
  EXPECT_EQ(KeReadStateEvent(&_gGlobalInfo->ContiReadEmptyEvent), 1);
  // The cancelled read took nothing: the next item is saved for the next read.
  DeliverIndication(3);
  EXPECT_EQ(_gGlobalInfo->usMoreDataItemCnt, 1);
}

TEST_F(Upstream, WithoutAnOpenHandleItemsAreDropped) {
  app->close(handle);
  DeliverIndication(1);
  EXPECT_EQ(_gGlobalInfo->usMoreDataItemCnt, 0);
}

TEST_F(Upstream, TheFirstOpenDropsWhatAnEarlierApplicationLeft) {
  DeliverIndication(1);
  DeliverIndication(2);
  EXPECT_EQ(_gGlobalInfo->usMoreDataItemCnt, 2);
  app->close(handle);
  EXPECT_EQ(_gGlobalInfo->usMoreDataItemCnt, 2);  // kept until someone opens again
  // Reopens into the same handle variable that the fixture's reads use, so the read below goes
  // through the new handle.
  ASSERT_EQ(app->openInterface(GUID_FERROW_DEVICE_INTERFACE, handle), STATUS_SUCCESS);
  EXPECT_EQ(_gGlobalInfo->usMoreDataItemCnt, 0);
  auto parked = read();
  EXPECT_FALSE(parked->done());
  parked->cancel();
}

TEST_F(Upstream, AtMostOneHundredItemsAreKept) {
  // The 101st delivery is the one refused. The limit drops the newest item, which is why the reads
  // below still return 1 to 100 without a gap.
  for (ULONGLONG n = 1; n <= 101; ++n) DeliverIndication(n);
  EXPECT_EQ(_gGlobalInfo->usMoreDataItemCnt, 100);
  EXPECT_TRUE(logged("Saved2MoreDataListF failed, for its data item is so enough, usMoreDataItemCnt --- 100"));
  for (ULONGLONG n = 1; n <= 100; ++n) {
    auto r = read()->wait();
    ASSERT_TRUE(r);
    ASSERT_EQ(As<L2CAP_SERVER_INDICATION>(Decode(*r)->content).ChannelHandle, n);
  }
}

// Four threads deliver 60 items each, 240 against a limit of 100, so they compete for the last
// places. The count is read only after all have joined.
TEST_F(Upstream, ConcurrentDeliveriesHoldTheLimitExactly) {
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t)
    producers.emplace_back([t] {
      for (int i = 0; i < 60; ++i) DeliverIndication(ULONGLONG(t) * 1000 + i);
    });
  for (auto& p : producers) p.join();
  EXPECT_EQ(_gGlobalInfo->usMoreDataItemCnt, 100);
  MoreDataListFlushF();
}

// Length covers the 24 record bytes plus the data that fits. A 128-byte buffer leaves 128 - 4 - 24
// = 100 data bytes, hence 124 for both 1000 and 100 bytes of data. With 70000 the buffer has room
// for all 69000, but Length stops at 65535, which leaves 65511 data bytes.
struct CutCase {
  const char* name;
  ULONG bufferLength;
  ULONG dataLength;
  USHORT length;  // the item's Length as received
  // Follows the buffer's room, not whether data was lost: ExactFit loses nothing yet is traced,
  // while SixteenBitLength loses data and is not.
  bool traced;
};

class Cutting : public FerrowTest, public testing::WithParamInterface<CutCase> {};

TEST_P(Cutting, TheDataPartIsCutToTheRoomTheReadLeaves) {
  const CutCase& c = GetParam();
  auto key = Indication(1);
  std::vector<uint8_t> data(c.dataLength);
  // A counting pattern, wrapping at 256, so the comparison below notices shifted or reordered
  // bytes as well as missing ones.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
  auto parked = read(c.bufferLength);
  Deliver(UPSTREAM_L2CAP_DATA, &key, 24, data.data(), c.dataLength);
  auto r = parked->wait();
  ASSERT_TRUE(r);
  auto item = Decode(*r);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->length, c.length);
  EXPECT_EQ(r->information, 4u + c.length);
  EXPECT_TRUE(std::equal(item->content.begin() + 24, item->content.end(), data.begin()));
  EXPECT_EQ(loggedCount("Irp Buffer Length " + std::to_string(c.bufferLength) + ", is not enough for Data " +
                        std::to_string(c.dataLength) + " bytes"),
            c.traced ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Rooms, Cutting,
    testing::Values(CutCase{"Cut", 128, 1000, 124, true}, CutCase{"ExactFit", 128, 100, 124, true},
                    CutCase{"Roomy", 200, 100, 124, false},
                    // Length is 16 bits: the data part stops where it would overflow it.
                    CutCase{"SixteenBitLength", 70000, 69000, 65535, false}),
    [](const auto& info) { return info.param.name; });

TEST_F(Upstream, AReadLongerThanItsBufferFailsWithoutTouchingTheItem) {
  DeliverIndication(1);
  CONTI_READ_REQUEST request{512, 0};
  auto r = app->ioctl(handle, IOCTL_CONTINUED_READ, Bytes(request), 64);  // BufferLength > buffer
  EXPECT_EQ(r.status, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_TRUE(logged("WdfRequestRetrieveOutputBufferF  512 failed"));
  EXPECT_EQ(_gGlobalInfo->usMoreDataItemCnt, 1);
  auto parkedTooLong = app->ioctlAsync(handle, IOCTL_CONTINUED_READ, Bytes(request), 64);
  EXPECT_TRUE(parkedTooLong->done());  // the saved item answered it (with the same failure)
  // With the list empty the next read parks instead of being answered at once, so the same bad
  // length is met during delivery and reported with a different status.
  MoreDataListFlushF();
  auto later = app->ioctlAsync(handle, IOCTL_CONTINUED_READ, Bytes(request), 64);
  DeliverIndication(2);
  auto failed = later->wait();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(failed->information, 0u);
}

TEST_F(Upstream, AReadTooShortForTheRecordIsRefusedAndTheSavedItemWaits) {
  DeliverIndication(1);
  auto shortRead = read(16);  // 4 + 24 bytes would not fit
  auto r = shortRead->wait();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(_gGlobalInfo->usMoreDataItemCnt, 1);
  // 64 bytes hold the 28 needed, and the item refused to the short read comes back intact.
  auto good = read(64)->wait();
  ASSERT_TRUE(good);
  EXPECT_EQ(As<L2CAP_SERVER_INDICATION>(Decode(*good)->content).ChannelHandle, 1u);
}

TEST_F(Upstream, APairingReachesTheApplication) {
  auto parked = read();
  auto phone = machine().air().addDevice({.address = 0x0000C0FFEE000001ULL, .name = "Phone"});
  // Nothing here calls Deliver: the pairing starts at the emulated remote device, so the driver
  // itself has to produce the item.
  phone->pair();
  auto r = parked->wait();
  ASSERT_TRUE(r);
  auto item = Decode(*r);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->type, UPSTREAM_PAIR_DEVICE);
  EXPECT_EQ(As<L2CAP_SERVER_INDICATION>(item->content).RemoteAddress, 0x0000C0FFEE000001ULL);
}


}  // namespace
}  // namespace ferrowtest
