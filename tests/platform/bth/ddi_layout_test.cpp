// Layout facts of the Bluetooth DDI that drivers and the stack rely on beyond the sizes the
// header already asserts: shared storage, which bytes a member really occupies, and the BRB union.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "bth/bthddi.h"

namespace {

// The byte range a write through one member changes, in an otherwise zero object.
struct ByteRange {
  size_t offset;
  size_t width;
  bool operator==(const ByteRange&) const = default;
};

template <typename T>
ByteRange TouchedBytes(void (*write)(T&)) {
  T object;
  std::memset(&object, 0, sizeof object);
  write(object);
  const auto* bytes = reinterpret_cast<const unsigned char*>(&object);
  size_t first = sizeof object, last = 0;
  for (size_t i = 0; i < sizeof object; ++i) {
    if (bytes[i] != 0) {
      if (first == sizeof object) first = i;
      last = i;
    }
  }
  return first == sizeof object ? ByteRange{0, 0} : ByteRange{first, last - first + 1};
}

template <typename T>
struct FieldCase {
  const char* name;
  ByteRange expected;
  void (*write)(T&);
};

template <typename F>
void SetAllOnes(F& field) {
  field = static_cast<F>(~0ULL);
}

template <typename T>
void ExpectFieldsAt(const std::vector<FieldCase<T>>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(TouchedBytes<T>(c.write), c.expected) << c.name;
  }
}

}  // namespace

TEST(BrbLayout, OpenChannelPsmAndResponseShareStorageAndResponseStatusFollows) {
  BRB brb;
  std::memset(&brb, 0, sizeof brb);
  auto& open = brb.BrbL2caOpenChannel;

  open.Psm = 0x1001;
  EXPECT_EQ(open.Response, 0x1001);  // a response BRB that is given a PSM answers with it

  open.Response = CONNECT_RSP_RESULT_PENDING;
  open.ResponseStatus = CONNECT_RSP_STATUS_AUTHORIZATION_PENDING;
  EXPECT_EQ(open.Psm, CONNECT_RSP_RESULT_PENDING);
  EXPECT_EQ(offsetof(struct _BRB_L2CA_OPEN_CHANNEL, ResponseStatus),
            offsetof(struct _BRB_L2CA_OPEN_CHANNEL, Response) + sizeof(USHORT));
}

TEST(BrbLayout, EveryBrbStructIsAViewOfTheUnionStartingWithTheHeader) {
  BRB brb;
  std::memset(&brb, 0, sizeof brb);
  struct View {
    const char* name;
    const void* start;
    const BRB_HEADER* header;
    size_t size;
  };
#define VIEW(member) View{#member, &brb.member, &brb.member.Hdr, sizeof(brb.member)}
  const View views[] = {
      VIEW(BrbGetLocalBdAddress), VIEW(BrbPsm),           VIEW(BrbL2caRegisterServer),
      VIEW(BrbL2caUnregisterServer), VIEW(BrbL2caOpenChannel), VIEW(BrbL2caCloseChannel),
      VIEW(BrbL2caAclTransfer),   VIEW(BrbL2caPing),      VIEW(BrbScoRegisterServer),
      VIEW(BrbScoUnregisterServer), VIEW(BrbScoOpenChannel), VIEW(BrbScoCloseChannel),
      VIEW(BrbScoTransfer),       VIEW(BrbScoGetChannelInfo),
  };
#undef VIEW
  size_t largest = 0;
  for (const auto& v : views) {
    EXPECT_EQ(v.start, static_cast<const void*>(&brb)) << v.name;
    EXPECT_EQ(v.header, &brb.BrbHeader) << v.name;
    EXPECT_LE(v.size, sizeof(BRB)) << v.name;
    largest = std::max(largest, v.size);
  }
  EXPECT_EQ(largest, sizeof(BRB));  // no padding beyond the largest BRB
}

TEST(IndicationLayout, ConnectRequestComesFirstInTheParameterUnion) {
  // Drivers read the first word of the union for every server-side indication, pairing included.
  INDICATION_PARAMETERS l2cap;
  std::memset(&l2cap, 0, sizeof l2cap);
  l2cap.Parameters.Connect.Request.PSM = 0x1003;
  USHORT firstWord = 0;
  std::memcpy(&firstWord, &l2cap.Parameters, sizeof firstWord);
  EXPECT_EQ(firstWord, 0x1003);
  EXPECT_EQ(offsetof(INDICATION_PARAMETERS, ConnectionHandle), 0u);
  EXPECT_EQ(offsetof(INDICATION_PARAMETERS, BtAddress), 8u);

  SCO_INDICATION_PARAMETERS sco;
  std::memset(&sco, 0, sizeof sco);
  sco.Parameters.Connect.Request.LinkType = eScoLinkType;
  ULONG firstLong = 0;
  std::memcpy(&firstLong, &sco.Parameters, sizeof firstLong);
  EXPECT_EQ(firstLong, static_cast<ULONG>(eScoLinkType));
}

TEST(BrbLayout, ScoChannelInfoFieldsOccupyTheirFixedBytes) {
  using Info = struct _BRB_SCO_GET_CHANNEL_INFO;
#define FIELD(f, off, width) FieldCase<Info>{#f, {off, width}, [](Info& i) { SetAllOnes(i.f); }}
  ExpectFieldsAt<Info>({
      FIELD(InfoFlags, 128, 4),
      FIELD(TransmitBandwidth, 132, 4),
      FIELD(ReceiveBandwidth, 136, 4),
      FIELD(MaxLatency, 140, 2),
      FIELD(PacketType, 142, 2),
      FIELD(ContentFormat, 144, 2),
      FIELD(RetransmissionEffort, 148, 4),
      FIELD(ChannelFlags, 152, 4),
      FIELD(HciConnectionHandle, 156, 4),
      FIELD(LinkType, 160, 4),
      FIELD(TransmissionInterval, 164, 1),
      FIELD(RetransmissionWindow, 165, 1),
      FIELD(AirMode, 166, 1),
      FIELD(ReceivePacketLength, 168, 2),
      FIELD(TransmitPacketLength, 170, 2),
  });
#undef FIELD
}

TEST(ConfigLayout, ParametersStartWithTheBlockReportedToApplications) {
  // The driver reports a channel configuration as 40 bytes: Flags, Mtu, FlushTO,
  // NumExtraOptions, 4 reserved bytes, the 22 bytes of Flow without padding and the 2 bytes
  // after it. Clients decode Flow's members at these positions.
  using Params = CHANNEL_CONFIG_PARAMETERS;
  // Written through the object rather than a reference: Flow's members are unaligned.
#define FIELD(f, off, width) FieldCase<Params>{#f, {off, width}, [](Params& p) { p.f = static_cast<decltype(p.f)>(~0ULL); }}
  ExpectFieldsAt<Params>({
      FIELD(Flags, 0, 4),
      FIELD(Mtu, 4, 2),
      FIELD(FlushTO, 6, 2),
      FIELD(NumExtraOptions, 8, 4),
      FIELD(Flow.Flags, 16, 1),
      FIELD(Flow.ServiceType, 17, 1),
      FIELD(Flow.TokenRate, 18, 4),
      FIELD(Flow.TokenBucketSize, 22, 4),
      FIELD(Flow.PeakBandwidth, 26, 4),
      FIELD(Flow.Latency, 30, 4),
      FIELD(Flow.DelayVariation, 34, 4),
      FIELD(FlowReserved, 38, 2),
  });
#undef FIELD
  EXPECT_EQ(offsetof(Params, ExtraOptions), 40u);
}

TEST(ConfigLayout, TheOpenBrbsOutgoingConfigurationKeepsItsMembersAfterTheUnpaddedFlow) {
  using Open = struct _BRB_L2CA_OPEN_CHANNEL;
  const size_t base = offsetof(Open, ConfigOut);
#define FIELD(f, off, width) FieldCase<Open>{#f, {base + off, width}, [](Open& o) { o.ConfigOut.f = static_cast<decltype(o.ConfigOut.f)>(~0ULL); }}
  ExpectFieldsAt<Open>({
      FIELD(Flags, 0, 4),
      FIELD(Mtu.Min, 4, 2),
      FIELD(FlushTO.Max, 14, 2),
      FIELD(Flow.Flags, 16, 1),
      FIELD(Flow.DelayVariation, 34, 4),
      FIELD(LinkTO, 38, 2),
      FIELD(NumExtraOptions, 44, 4),
  });
#undef FIELD
  EXPECT_EQ(offsetof(Open, ConfigOut.ExtraOptions) - base, 48u);
}
