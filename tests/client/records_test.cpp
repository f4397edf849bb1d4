// The client's records, upstream items, names, addresses and code catalogue, without a driver.
#include <gtest/gtest.h>

#include <numeric>

#include "bth/bthddi.h"
#include "ferrow/client.h"

namespace {

using ferrow::Bytes;

// ---------------------------------------------------------------------------------------------
// The catalogue, as the driver's documentation tables it: function, method, minimum input and
// output, information of a success (-1: varies or never succeeds).
struct CatalogueRow {
  ULONG code;
  ULONG function;
  ULONG method;
  ULONG inputMinimum;
  ULONG outputMinimum;
  // Signed so that -1 can stand beside the sizes. The test turns an empty optional in the
  // catalogue into the same -1 before it compares.
  long information;
};

// One-letter names that keep each row of the table on one line. D is also what the test counts to
// find the out-direct codes.
constexpr ULONG B = METHOD_BUFFERED;
constexpr ULONG D = METHOD_OUT_DIRECT;

// The sizes are plain numbers, not sizeof expressions, so they stay put when a record's layout
// moves. A code added to the driver needs a row here, because the row count is compared with the
// catalogue's size.
const CatalogueRow kRows[] = {
    {IOCTL_GET_LOCAL_ADDRESS, 0x801, B, 0, 8, 8},
    {IOCTL_L2CAP_REGISTER_PSM, 0x802, B, 8, 0, 8},
    {IOCTL_SDP_PUBLISH_RECORD, 0x805, B, 8, 8, 8},
    {IOCTL_SDP_REMOVE_RECORD, 0x806, B, 4, 4, 4},
    {IOCTL_SDP_RETRIEVE_SERVER_PSM, 0x807, B, 16, 16, 16},
    {IOCTL_L2CAP_OPEN_REMOTE_CONNECTION, 0x808, B, 80, 0, 80},
    {IOCTL_L2CAP_DISCONNECT_CHANNEL, 0x809, B, 24, 0, 24},
    {IOCTL_GET_REMOTE_DEVICE_STATE, 0x80C, B, 0, 16, 16},
    {IOCTL_L2CAP_SEND_CONNECT_RESPONSE, 0x810, B, 96, 0, 0},
    {IOCTL_WAIT_DRIVER_EXIT, 0x811, B, 0, 0, -1},
    {IOCTL_L2CAP_PING, 0x812, B, 96, 0, 96},
    {IOCTL_L2CAP_DISCONNECT_ALL, 0x813, B, 0, 0, 0},
    {IOCTL_RELEASE_ALL, 0x814, B, 0, 0, 0},
    {IOCTL_L2CAP_UNREGISTER_ALL_PSMS, 0x815, B, 0, 0, 0},
    {IOCTL_GET_REMOTE_INFO, 0x817, B, 0, 272, 272},
    {IOCTL_GET_DELETED_DEVICE, 0x819, B, 0, 272, 272},
    {IOCTL_OBTAIN_DELETED_SERVICE, 0x81B, B, 0, 16, 16},
    {IOCTL_L2CAP_WRITE_READ_CHANNEL, 0x821, D, 32, 0, -1},
    {IOCTL_CONTINUED_READ, 0x831, D, 8, 0, -1},
    {IOCTL_SCO_REGISTER_SERVER, 0x853, B, 16, 0, 16},
    {IOCTL_SCO_UNREGISTER_SERVER, 0x854, B, 16, 0, 16},
    {IOCTL_SCO_OPEN_REMOTE_CONNECTION, 0x858, B, 32, 0, 32},
    {IOCTL_SCO_DISCONNECT_CHANNEL, 0x859, B, 24, 0, 24},
    {IOCTL_SCO_SEND_CONNECT_RESPONSE, 0x85A, B, 48, 0, 0},
    {IOCTL_SCO_DISCONNECT_ALL, 0x863, B, 0, 0, 0},
    {IOCTL_SCO_UNREGISTER_ALL_SERVERS, 0x865, B, 0, 0, 0},
    {IOCTL_SCO_WRITE_CHANNEL, 0x871, D, 28, 0, -1},
};

// The equal sizes and the lookup of each row work together: the rows have distinct codes, so a
// code missing from the catalogue fails its lookup, and an extra one breaks the size check.
TEST(CodeCatalogue, EveryCodeHasItsMethodMinimumsAndInformation) {
  ASSERT_EQ(ferrow::Catalogue().size(), std::size(kRows));
  for (const CatalogueRow& row : kRows) {
    SCOPED_TRACE(ferrow::CodeName(row.code));
    EXPECT_EQ(METHOD_FROM_CTL_CODE(row.code), row.method);
    // A control code keeps its method in bits 0 and 1 and its function in the 12 bits above them.
    // For 0x22200C the shift gives 0x88803 and the mask leaves 0x803.
    EXPECT_EQ((row.code >> 2) & 0xFFF, row.function);
    const ferrow::CodeInfo* info = ferrow::FindCode(row.code);
    // The checks below read through this pointer, so a missing code has to end the test here.
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->method, row.method);
    EXPECT_EQ(info->inputMinimum, row.inputMinimum);
    EXPECT_EQ(info->outputMinimum, row.outputMinimum);
    EXPECT_EQ(info->information ? (long)*info->information : -1, row.information);
  }
  // The rows counted are functions 0x821, 0x831 and 0x871. A row whose method is changed by
  // mistake shifts this count even if the code's own bits were changed with it.
  auto outDirect = std::count_if(std::begin(kRows), std::end(kRows), [](auto& r) { return r.method == D; });
  EXPECT_EQ(outDirect, 3);
  EXPECT_EQ(ferrow::FindCode(0x22200C), nullptr);  // function 0x803 is not assigned
  // This is function 0x800, which has no row. An unknown code still yields printable text, so
  // callers can put the name straight into a message.
  EXPECT_STREQ(ferrow::CodeName(0x222000), "unknown code");
}

// The loop runs over the catalogue and not over the rows above, and compares in both directions:
// an event code without the flag fails, and so does any other code that carries it.
TEST(CodeCatalogue, OnlyTheEventCodesAreRefusedWhileStopping) {
  for (const ferrow::CodeInfo& info : ferrow::Catalogue()) {
    bool event = info.code == IOCTL_WAIT_DRIVER_EXIT || info.code == IOCTL_GET_REMOTE_INFO ||
                 info.code == IOCTL_GET_DELETED_DEVICE || info.code == IOCTL_OBTAIN_DELETED_SERVICE ||
                 info.code == IOCTL_CONTINUED_READ;
    EXPECT_EQ(info.refusedWhileStopping, event) << info.name;
  }
}

// ---------------------------------------------------------------------------------------------
// Fixed records: every record kind survives encode and decode byte for byte, and a buffer one
// byte short is refused.

template <class R>
class FixedRecordCodec : public testing::Test {};

using AllRecords = testing::Types<LOCAL_ADDRESS_RECORD, REM_DEVICE_INFO, REM_DEVICE_STATE, SDP_PUBLISH_RECORD,
                                  SDP_REMOVE_RECORD, SERVER_PSM_RECORD, L2CAP_PSM_RECORD, L2CAP_PING_RECORD,
                                  L2CAP_SERVER_INDICATION, L2CAP_CHANNEL_KEY, L2CAP_OPEN_REQUEST,
                                  L2CAP_CONNECT_RESPONSE, L2CAP_CONNECTION_STATE_RECORD,
                                  L2CAP_CONFIG_REQUEST_RECORD, L2CAP_CONFIG_RESPONSE_RECORD, L2CAP_WRITEREAD_HEADER,
                                  SCO_SERVER_REGISTRATION, SCO_CONNECT_INDICATION, SCO_LINK_KEY, SCO_OPEN_REQUEST,
                                  SCO_CONNECT_RESPONSE, SCO_CONNECTION_STATE_RECORD, SCO_WRITE_HEADER,
                                  CONTI_READ_REQUEST, UPSTREAM_HEADER>;
// Each TYPED_TEST of this suite is compiled and run once per type in the list, so a new record is
// covered as soon as it is added there.
TYPED_TEST_SUITE(FixedRecordCodec, AllRecords);

// Counting bytes make each position differ from its neighbours, so a swapped, dropped or shifted
// byte shows up. The pattern covers padding and reserved members too, which therefore have to
// survive the round trip. Past 255 the count wraps to 0.
TYPED_TEST(FixedRecordCodec, RoundTripsAndRefusesAShortBuffer) {
  Bytes pattern(sizeof(TypeParam));
  std::iota(pattern.begin(), pattern.end(), uint8_t{1});
  auto record = ferrow::decode<TypeParam>(pattern);
  ASSERT_TRUE(record);
  EXPECT_EQ(ferrow::encode(*record), pattern);

  // A buffer longer than the record is accepted and its tail ignored: the 0xEE must not turn up in
  // the encoded result.
  Bytes longer = pattern;
  longer.push_back(0xEE);
  auto fromLonger = ferrow::decode<TypeParam>(longer);
  ASSERT_TRUE(fromLonger);
  EXPECT_EQ(ferrow::encode(*fromLonger), pattern);

  // Size minus one is the exact boundary of the refusal. The empty span after it checks the case
  // where there is no data at all to read.
  EXPECT_FALSE(ferrow::decode<TypeParam>(std::span(pattern).first(pattern.size() - 1)));
  EXPECT_FALSE(ferrow::decode<TypeParam>(std::span<const uint8_t>{}));
}

// Values travel little-endian at the offsets of the layout: one multi-byte field per record
// family, read back from the bytes.
TEST(FixedRecords, MultiByteFieldsAreLittleEndianAtTheirOffsets) {
  // Builds the value byte by byte, lowest first, so the result does not depend on the byte order
  // of the machine running the test. Each byte is widened before the shift, since shifts of up to
  // 56 bits do not fit an int.
  auto read64 = [](const Bytes& b, size_t at) {
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i) v |= uint64_t{b[at + i]} << (8 * i);
    return v;
  };
  L2CAP_CONNECTION_STATE_RECORD state{};
  state.Key.RemoteAddress = 0x0000AABBCCDDEEFF;
  state.InResults.ExtraOptionsBufferSize = 0x01020304;
  Bytes bytes = ferrow::encode(state);
  // The address follows two 32-bit members and the 64-bit channel handle of the key, 4 + 4 + 8 =
  // 16 bytes in.
  EXPECT_EQ(read64(bytes, 16), 0x0000AABBCCDDEEFFu);
  EXPECT_EQ((Bytes{bytes.begin() + 120, bytes.begin() + 124}), (Bytes{0x04, 0x03, 0x02, 0x01}));

  SCO_WRITE_HEADER head{};
  head.Key.ChannelHandle = 0x1122334455667788;
  head.bufLength = 0x0A0B0C0D;
  bytes = ferrow::encode(head);
  EXPECT_EQ(read64(bytes, 0), 0x1122334455667788u);
  // The range runs to the end of the buffer, so this also proves that the header stops at byte 28
  // with no padding behind bufLength.
  EXPECT_EQ((Bytes{bytes.begin() + 24, bytes.end()}), (Bytes{0x0D, 0x0C, 0x0B, 0x0A}));
}

// The stack's flow description travels unpadded inside a configuration block: Flags and
// ServiceType, the five 32-bit members from byte 2 on, then the 2 bytes that follow it at the
// stack. Each byte below is written out from that rule.
TEST(FixedRecords, FlowDescriptionIsUnpaddedInsideTheConfigurationBlock) {
  // The values are chosen so that the block reads 1, 2, 3 up to 24 in memory: TokenRate 0x06050403
  // is stored as 03 04 05 06 right behind the two single bytes. With ordinary alignment it would
  // start at byte 4 and the sequence would break.
  L2CAP_CONFIG_REQUEST_RECORD request{};
  auto& flow = request.RequestedParams.Flow;
  flow.Flags = 0x01;
  flow.ServiceType = 0x02;
  flow.TokenRate = 0x06050403;
  flow.TokenBucketSize = 0x0A090807;
  flow.PeakBandwidth = 0x0E0D0C0B;
  flow.Latency = 0x1211100F;
  flow.DelayVariation = 0x16151413;
  flow.Reserved = 0x1817;
  Bytes bytes = ferrow::encode(request);
  Bytes expected(24);
  std::iota(expected.begin(), expected.end(), uint8_t{1});
  // RequestedParams at 64, its Flow 16 bytes in.
  EXPECT_EQ((Bytes{bytes.begin() + 80, bytes.begin() + 104}), expected);
  // Decoding has to undo the same packing, so a member near the end is read back; a shift earlier
  // in the block would change it.
  auto decoded = ferrow::decode<L2CAP_CONFIG_REQUEST_RECORD>(bytes);
  ASSERT_TRUE(decoded);
  // The braces make a copy, because EXPECT_EQ takes its arguments by reference and this member
  // lies at 80 + 18 = 98, which is not a multiple of four.
  EXPECT_EQ(ULONG{decoded->RequestedParams.Flow.DelayVariation}, 0x16151413u);
}

// A response must name the same address and channel handle as the indication it answers, for L2CAP
// also the same PSM. The helpers copy these from the indication; the caller adds just the response
// code and the read buffer size.
TEST(FixedRecords, ResponsesCarryTheIndicationsIdentity) {
  L2CAP_SERVER_INDICATION indication{0x001122334455, 0x1001, {}, 0xCAFE0001};
  // Applications name the stack's configuration flag without its kit.
  static_assert(ferrow::kL2capConfigMtu == CFG_MTU);
  L2CAP_CONNECT_RESPONSE l2cap = ferrow::L2capConnectResponse(indication, L2CAP_RESPONSE_PENDING, 512);
  EXPECT_EQ(l2cap.RemoteAddress, indication.RemoteAddress);
  EXPECT_EQ(l2cap.Psm, 0x1001);
  EXPECT_EQ(l2cap.ChannelHandle, 0xCAFE0001u);
  EXPECT_EQ(l2cap.ResponseSelector, L2CAP_RESPONSE_PENDING);
  EXPECT_EQ(l2cap.ReadBufferSize, 512u);

  SCO_CONNECT_INDICATION sco{0x001122334455, 1, 0, 0xBEEF};
  SCO_CONNECT_RESPONSE answer = ferrow::ScoConnectResponse(sco, SCO_RESPONSE_BAD_BD_ADDR, 240);
  EXPECT_EQ(answer.RemoteAddress, sco.RemoteAddress);
  EXPECT_EQ(answer.ChannelHandle, 0xBEEFu);
  EXPECT_EQ(answer.ResponseCode, SCO_RESPONSE_BAD_BD_ADDR);
  EXPECT_EQ(answer.ReadBufferSize, 240u);
}

// The length field reports what was stored, not what was passed: 100 bytes go in, 40 are kept, and
// EchoDataLength says 40. The echo counts up from 0, so the comparison also shows that the first
// bytes are the ones kept.
TEST(FixedRecords, PingEchoIsCutToItsArea) {
  Bytes echo(100);
  std::iota(echo.begin(), echo.end(), uint8_t{0});
  L2CAP_PING_RECORD record = ferrow::PingRecord(0x42, echo);
  EXPECT_EQ(record.EchoDataLength, (ULONG)L2CAP_PING_DATA_SIZE);
  EXPECT_EQ(Bytes(record.EchoData, record.EchoData + L2CAP_PING_DATA_SIZE), Bytes(echo.begin(), echo.begin() + 40));
  EXPECT_EQ(ferrow::PingRecord(0x42, {}).EchoDataLength, 0u);
}

// Two keys that differ just in Reserved are the same channel or link, while a different role or
// HCI handle makes them different. A plain memory comparison would get the first case wrong.
TEST(FixedRecords, KeysCompareWhatTheDriverCompares) {
  L2CAP_CHANNEL_KEY a{CONNECTION_ROLE_CLIENT, 0, 7, 0x1234};
  L2CAP_CHANNEL_KEY b = a;
  b.Reserved = 0xFFFFFFFF;
  EXPECT_TRUE(ferrow::SameChannel(a, b));
  b.Role = CONNECTION_ROLE_SERVER;
  EXPECT_FALSE(ferrow::SameChannel(a, b));

  SCO_LINK_KEY x{9, 0x0101, CONNECTION_ROLE_SERVER, 0, 0x1234};
  SCO_LINK_KEY y = x;
  y.Reserved = 5;
  EXPECT_TRUE(ferrow::SameLink(x, y));
  y.HciConnectionHandle = 0x0102;
  EXPECT_FALSE(ferrow::SameLink(x, y));
}

TEST(FixedRecords, DeviceNameStopsAtItsLengthTheLimitAndTheFirstNul) {
  REM_DEVICE_INFO info{};
  // With the whole array filled there is no terminator to find, so the first two checks rest on
  // the length and the limit alone.
  std::fill(std::begin(info.Name), std::end(info.Name), 'n');
  info.NameLength = 300;  // beyond the record: bounded by the longest name
  EXPECT_EQ(ferrow::DeviceName(info), std::string(REM_DEVICE_NAME_MAX_LENGTH, 'n'));
  info.NameLength = 5;
  EXPECT_EQ(ferrow::DeviceName(info), "nnnnn");
  // The terminator at index 2 wins over the NameLength of 5 still set, leaving two characters.
  info.Name[2] = 0;
  EXPECT_EQ(ferrow::DeviceName(info), "nn");
}

// ---------------------------------------------------------------------------------------------
// Write records

TEST(WriteRecords, RoundTripWithTheirData) {
  L2CAP_CHANNEL_KEY key{CONNECTION_ROLE_SERVER, 0, 0x77, 0x001122334455};
  Bytes data{1, 2, 3, 4, 5};
  Bytes l2cap = ferrow::EncodeL2capWrite(key, data);
  ASSERT_EQ(l2cap.size(), L2CAP_WRITEREAD_HEAD_LEN + data.size());
  auto decoded = ferrow::DecodeL2capWrite(l2cap);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(ferrow::SameChannel(decoded->key, key));
  EXPECT_EQ(decoded->data, data);

  SCO_LINK_KEY link{0x99, 0x0042, CONNECTION_ROLE_CLIENT, 0, 0x001122334455};
  Bytes sco = ferrow::EncodeScoWrite(link, data);
  ASSERT_EQ(sco.size(), SCO_WRITE_HEADER_LEN + data.size());
  // Byte 24 is the low byte of bufLength, and the 5 data bytes fit in it.
  EXPECT_EQ(sco[24], data.size());
  auto decodedSco = ferrow::DecodeScoWrite(sco);
  ASSERT_TRUE(decodedSco);
  EXPECT_TRUE(ferrow::SameLink(decodedSco->key, link));
  EXPECT_EQ(decodedSco->data, data);
  // A write without data is a valid record: it decodes to empty data and is not refused.
  EXPECT_EQ(ferrow::DecodeScoWrite(ferrow::EncodeScoWrite(link, {}))->data, Bytes{});
}

TEST(WriteRecords, DecodingRefusesAShortHeadAndALengthBeyondTheBuffer) {
  Bytes l2cap = ferrow::EncodeL2capWrite({}, {});
  EXPECT_FALSE(ferrow::DecodeL2capWrite(std::span(l2cap).first(L2CAP_WRITEREAD_HEAD_LEN - 1)));
  l2cap[28] = 1;  // bufLength 1, no data
  EXPECT_FALSE(ferrow::DecodeL2capWrite(l2cap));
  // Added in 32 bits, the 32-byte head and 0xFFFFFFFF would give 31, which looks as if it fitted
  // the 32-byte buffer. The length check has to hold without that wrap.
  for (size_t i = 28; i < 32; ++i) l2cap[i] = 0xFF;  // 0xFFFFFFFF must not wrap
  EXPECT_FALSE(ferrow::DecodeL2capWrite(l2cap));

  Bytes sco = ferrow::EncodeScoWrite({}, Bytes{7});
  EXPECT_FALSE(ferrow::DecodeScoWrite(std::span(sco).first(SCO_WRITE_HEADER_LEN - 1)));
  // Here the head is complete but its bufLength still says 1, so it is the missing data byte that
  // causes the refusal.
  EXPECT_FALSE(ferrow::DecodeScoWrite(std::span(sco).first(SCO_WRITE_HEADER_LEN)));
  for (size_t i = 24; i < 28; ++i) sco[i] = 0xFF;
  EXPECT_FALSE(ferrow::DecodeScoWrite(sco));
}

// ---------------------------------------------------------------------------------------------
// Upstream items

template <class R>
R Patterned(uint8_t seed) {
  // The buffer is exactly as long as the record, so the decode cannot come back empty and may be
  // dereferenced at once.
  Bytes bytes(sizeof(R));
  std::iota(bytes.begin(), bytes.end(), seed);
  return *ferrow::decode<R>(bytes);
}

// One item with the lengths expected on the wire. recordLength is the fixed part that the type
// determines; dataLength is the variable part, which is zero except for the L2CAP and SCO data
// types.
struct UpstreamCase {
  const char* name;
  ferrow::UpstreamItem item;
  size_t recordLength;
  size_t dataLength;
};

std::vector<UpstreamCase> UpstreamCases() {
  // With 300 data bytes the length needs both bytes of its field: 24 + 300 = 324, or 0x0144, sent
  // as 44 01.
  Bytes data(300);
  std::iota(data.begin(), data.end(), uint8_t{9});
  return {
      {"l2cap data", {UPSTREAM_L2CAP_DATA, ferrow::L2capData{Patterned<L2CAP_CHANNEL_KEY>(1), data}}, 24, 300},
      {"l2cap data, empty", {UPSTREAM_L2CAP_DATA, ferrow::L2capData{Patterned<L2CAP_CHANNEL_KEY>(2), {}}}, 24, 0},
      {"connect indication", {UPSTREAM_L2CAP_CONNECT_INDICATION, Patterned<L2CAP_SERVER_INDICATION>(3)}, 24, 0},
      {"l2cap state", {UPSTREAM_L2CAP_CONNECTION_STATE, Patterned<L2CAP_CONNECTION_STATE_RECORD>(4)}, 128, 0},
      {"config request", {UPSTREAM_L2CAP_CONFIG_REQUEST, Patterned<L2CAP_CONFIG_REQUEST_RECORD>(5)}, 152, 0},
      {"config response", {UPSTREAM_L2CAP_CONFIG_RESPONSE, Patterned<L2CAP_CONFIG_RESPONSE_RECORD>(6)}, 200, 0},
      {"pair", {UPSTREAM_PAIR_DEVICE, Patterned<L2CAP_SERVER_INDICATION>(7)}, 24, 0},
      {"unpair", {UPSTREAM_UNPAIR_DEVICE, Patterned<L2CAP_SERVER_INDICATION>(8)}, 24, 0},
      {"sco data", {UPSTREAM_SCO_DATA, ferrow::ScoData{Patterned<SCO_LINK_KEY>(9), data}}, 24, 300},
      {"sco connect indication", {UPSTREAM_SCO_CONNECT_INDICATION, Patterned<SCO_CONNECT_INDICATION>(10)}, 24, 0},
      {"sco state", {UPSTREAM_SCO_CONNECTION_STATE, Patterned<SCO_CONNECTION_STATE_RECORD>(11)}, 72, 0},
  };
}

TEST(UpstreamItems, EveryTypeRoundTripsWithItsHeader) {
  for (const UpstreamCase& c : UpstreamCases()) {
    SCOPED_TRACE(c.name);
    Bytes bytes = ferrow::EncodeUpstream(c.item);
    ASSERT_EQ(bytes.size(), 4 + c.recordLength + c.dataLength);
    EXPECT_EQ(bytes[0] | bytes[1] << 8, c.item.type);
    EXPECT_EQ(size_t(bytes[2] | bytes[3] << 8), c.recordLength + c.dataLength);
    EXPECT_EQ(ferrow::UpstreamRecordLength(c.item.type), c.recordLength);

    auto decoded = ferrow::DecodeUpstream(bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->type, c.item.type);
    EXPECT_EQ(decoded->body.index(), c.item.body.index());
    EXPECT_EQ(ferrow::EncodeUpstream(*decoded), bytes);

    // Bytes after the item (the rest of the read's buffer) are not part of it.
    Bytes padded = bytes;
    padded.resize(bytes.size() + 16, 0xEE);
    auto fromPadded = ferrow::DecodeUpstream(padded);
    ASSERT_TRUE(fromPadded);
    EXPECT_EQ(ferrow::EncodeUpstream(*fromPadded), bytes);

    EXPECT_FALSE(ferrow::DecodeUpstream(std::span(bytes).first(bytes.size() - 1)));

    // Decoding from bytes given up to it gives the same item, and leaves refused bytes alone.
    auto fromMoved = ferrow::DecodeUpstream(Bytes(padded));
    ASSERT_TRUE(fromMoved);
    EXPECT_EQ(fromMoved->body.index(), c.item.body.index());
    EXPECT_EQ(ferrow::EncodeUpstream(*fromMoved), bytes);
    Bytes cut(bytes.begin(), bytes.end() - 1);
    EXPECT_FALSE(ferrow::DecodeUpstream(std::move(cut)));
    EXPECT_EQ(cut, Bytes(bytes.begin(), bytes.end() - 1));

    // A data item viewed where it lies has the decoded key and data, in the bytes themselves;
    // any other item, a cut one or a data item of the other kind is not one.
    auto l2cap = ferrow::ViewL2capData(padded);
    auto sco = ferrow::ViewScoData(padded);
    auto viewed = [&](const auto& view, const auto* data) {
      SCOPED_TRACE(c.name);
      ASSERT_EQ(view.has_value(), data != nullptr);
      if (!data) return;
      EXPECT_EQ(std::memcmp(&view->key, &data->key, sizeof data->key), 0);
      EXPECT_EQ(Bytes(view->data.begin(), view->data.end()), data->data);
      EXPECT_EQ(view->data.data(), padded.data() + 4 + c.recordLength);
    };
    viewed(l2cap, decoded->get<ferrow::L2capData>());
    viewed(sco, decoded->get<ferrow::ScoData>());
    EXPECT_FALSE(ferrow::ViewL2capData(std::span(bytes).first(bytes.size() - 1)));
    EXPECT_FALSE(ferrow::ViewScoData(std::span(bytes).first(bytes.size() - 1)));
  }
}

// The length field and the number of content bytes are set separately so that they can disagree: a
// length of 30 with 29 bytes behind it is an item cut off in its buffer.
Bytes Header(USHORT type, USHORT length, size_t contentBytes) {
  Bytes bytes{uint8_t(type), uint8_t(type >> 8), uint8_t(length), uint8_t(length >> 8)};
  bytes.resize(4 + contentBytes, 0x5A);
  return bytes;
}

// Each case with a full header breaks one rule and keeps the others. Types 8 and 0 come with a
// plausible 24 bytes, so just the type is wrong; the state records have a length that matches the
// buffer but is one off the fixed 128 or 72.
TEST(UpstreamItems, MalformedItemsAreRefused) {
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"nothing", {}},
      {"three bytes", {1, 0, 0}},
      {"length beyond the buffer", Header(UPSTREAM_L2CAP_DATA, 30, 29)},
      {"unassigned type 8", Header(8, 24, 24)},
      {"type 0", Header(0, 24, 24)},
      {"record cut short", Header(UPSTREAM_L2CAP_CONNECTION_STATE, 127, 127)},
      {"data record shorter than its key", Header(UPSTREAM_SCO_DATA, 23, 23)},
      {"data part on a state record", Header(UPSTREAM_SCO_CONNECTION_STATE, 73, 73)},
      {"data part on an indication", Header(UPSTREAM_PAIR_DEVICE, 25, 25)},
  };
  for (const Case& c : cases) EXPECT_FALSE(ferrow::DecodeUpstream(c.bytes)) << c.name;
}

TEST(UpstreamItems, AnItemTooLongForTheLengthFieldIsNotEncoded) {
  // The length field has 16 bits and counts the key with the data. 65511 data bytes and the
  // 24-byte key make 65535, the largest length that fits; one byte more would wrap to 0, so the
  // encoder returns an empty buffer instead.
  ferrow::UpstreamItem item{UPSTREAM_L2CAP_DATA, ferrow::L2capData{{}, Bytes(0xFFFF - 24)}};
  EXPECT_EQ(ferrow::EncodeUpstream(item).size(), 4u + 0xFFFF);
  std::get<ferrow::L2capData>(item.body).data.push_back(0);
  EXPECT_TRUE(ferrow::EncodeUpstream(item).empty());
}

// ---------------------------------------------------------------------------------------------
// Names

TEST(Names, StatesTypesRolesAndServiceMasks) {
  // EXPECT_STREQ compares the characters; EXPECT_EQ on two C strings would compare their
  // addresses.
  EXPECT_STREQ(ferrow::StateName(ConnectionStateInitialized), "ConnectionStateInitialized");
  EXPECT_STREQ(ferrow::StateName(ConnectionStateDisconnected), "ConnectionStateDisconnected");
  EXPECT_STREQ(ferrow::StateName(0), "unknown state");
  EXPECT_STREQ(ferrow::StateName(7), "unknown state");
  EXPECT_STREQ(ferrow::UpstreamTypeName(UPSTREAM_SCO_CONNECTION_STATE), "UPSTREAM_SCO_CONNECTION_STATE");
  EXPECT_STREQ(ferrow::UpstreamTypeName(8), "unknown type");
  EXPECT_STREQ(ferrow::RoleName(CONNECTION_ROLE_SERVER), "server");
  EXPECT_STREQ(ferrow::RoleName(2), "unknown role");
  EXPECT_STREQ(ferrow::CodeName(IOCTL_SCO_WRITE_CHANNEL), "IOCTL_SCO_WRITE_CHANNEL");
  EXPECT_EQ(ferrow::StatusName(STATUS_CANCELLED), "STATUS_CANCELLED");
  EXPECT_EQ(ferrow::ServiceMaskNames(0), "-");
  // Bits with a name and bits without one can be mixed in a mask: a bit without a name appears by
  // its number, so nothing that is set gets lost in the text.
  EXPECT_EQ(ferrow::ServiceMaskNames((1u << 8) | (1u << 4) | (1u << 31)), "AUDIO_SINK|HANDSFREE|bit31");
  EXPECT_EQ(ferrow::ServiceMaskNames(1u << 17), "BPP_STATUS");
}

// ---------------------------------------------------------------------------------------------
// Addresses

TEST(Addresses, FormatAndParseRoundTrip) {
  // The highest of the six bytes is written first. The last case has a leading zero in each byte,
  // which must be kept for the text to stay at two digits per byte.
  struct Case {
    BTH_ADDR address;
    const char* text;
  } cases[] = {
      {0, "00:00:00:00:00:00"},
      {0x001122AABBCC, "00:11:22:AA:BB:CC"},
      {0xFFFFFFFFFFFF, "FF:FF:FF:FF:FF:FF"},
      {0x0A0B0C0D0E0F, "0A:0B:0C:0D:0E:0F"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ferrow::FormatAddress(c.address), c.text);
    // An empty optional is unequal to any value, so a failed parse fails here without being
    // dereferenced, and the all-zero address stays distinct from a refusal.
    EXPECT_EQ(ferrow::ParseAddress(c.text), c.address) << c.text;
  }
  // Lower-case digits are accepted, although formatting writes upper case.
  EXPECT_EQ(ferrow::ParseAddress("00:11:22:aa:bb:cc"), 0x001122AABBCCu);
}

TEST(Addresses, MalformedTextIsRefused) {
  // Several of these have the full 17 characters, so a length check alone would let them through.
  // The ones with a space or a plus sign matter because number parsers such as strtoul accept both
  // in front of the digits.
  for (const char* text : {"", "00:11:22:AA:BB", "00:11:22:AA:BB:CC:", "00:11:22:AA:BB:CC:DD", "00-11-22-AA-BB-CC",
                           "0:11:22:AA:BB:CCC", "GG:11:22:33:44:55", " 0:11:22:33:44:55", "00:11:22:33:44:5 ",
                           "0011:22:33:44:55:", "+0:11:22:33:44:55", "00::1:22:33:44:55"})
    EXPECT_FALSE(ferrow::ParseAddress(text)) << '"' << text << '"';
}

}  // namespace
