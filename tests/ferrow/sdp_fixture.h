// The driver's SDP codes on a booted machine: helpers to publish, remove and look up through the
// application interface, remote devices with SDP databases, and what the stack saw.
#pragma once

#include <string>
#include <string_view>

#include "bth/stack.h"
#include "ferrow_fixture.h"
#include "hex_bytes.h"

namespace ferrowtest {

using ByteVector = std::vector<uint8_t>;

using testsupport::Hex;

// The service class UUID128 as a data element, written out by hand.
constexpr std::string_view kServiceClassElement = "1C BB554E1C E5B9 4A00 AE89 6B4EF3174B88";

class SdpTest : public FerrowTest {
 protected:
  static constexpr const char* kParseInterface = "GUID_BTHDDI_SDP_PARSE_INTERFACE";
  static constexpr const char* kNodeInterface = "GUID_BTHDDI_SDP_NODE_INTERFACE";

  bth::Stack& stack() { return machine().bluetooth(); }

  io::IoResult publish(USHORT psm, USHORT unused = 0, ULONG handle = 0) {
    return callRecord(IOCTL_SDP_PUBLISH_RECORD, SDP_PUBLISH_RECORD{psm, unused, handle});
  }
  io::IoResult remove(ULONG handle) { return callRecord(IOCTL_SDP_REMOVE_RECORD, SDP_REMOVE_RECORD{handle}); }
  static SERVER_PSM_RECORD LookupRecord(BTH_ADDR address) {
    SERVER_PSM_RECORD record{};
    record.RemoteAddress = address;
    record.Psm = 0xABCD;  // must stay as it is unless the lookup succeeds
    for (size_t i = 0; i < sizeof record.Unused; ++i) record.Unused[i] = (UCHAR)(0xE0 + i);
    return record;
  }
  io::IoResult lookup(BTH_ADDR address) { return callRecord(IOCTL_SDP_RETRIEVE_SERVER_PSM, LookupRecord(address)); }
  // The record came back as sent, apart from the PSM.
  static void ExpectRestUnchanged(const io::IoResult& r, BTH_ADDR address) {
    auto sent = LookupRecord(address);
    auto back = As<SERVER_PSM_RECORD>(r.output);
    EXPECT_EQ(back.RemoteAddress, address);
    EXPECT_EQ(0, std::memcmp(back.Unused, sent.Unused, sizeof sent.Unused));
  }

  std::vector<bth::SdpRequestRecord> requests(ULONG code) {
    std::vector<bth::SdpRequestRecord> out;
    for (auto& r : stack().sdpRequests())
      if (r.code == code) out.push_back(r);
    return out;
  }
  size_t count(ULONG code) { return requests(code).size(); }

  // No interface reference outlives the call that took it.
  void expectInterfacesReleased() {
    EXPECT_EQ(machine().kernel().interfaceReferences(kParseInterface), 0);
    EXPECT_EQ(machine().kernel().interfaceReferences(kNodeInterface), 0);
  }
};

}  // namespace ferrowtest
