// The SDP PDUs of a btsnoop capture, in order, as the local host sent and received them, for tests
// that look at how a search crossed the air. Only SDP is taken to travel on data channels in
// such a test; a frame is one ACL packet, as every SDP PDU of the local client's MTU is.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "air/btsnoop.h"
#include "air/hci.h"
#include "air/l2cap.h"
#include "air/sdp.h"

namespace testsupport {

struct SdpOnAir {
  bool received = false;  // by the local host
  air::sdp::Pdu pdu;
};

inline std::vector<SdpOnAir> SdpPdus(const std::string& capture) {
  std::vector<SdpOnAir> out;
  auto records = air::ReadBtsnoop(capture);
  if (!records) return out;
  for (const auto& r : *records) {
    if (r.data.empty() || r.data[0] != uint8_t(air::hci::PacketType::Acl)) continue;
    auto acl = air::hci::ParseAcl(std::span(r.data).subspan(1));
    auto frame = acl ? air::l2cap::ParseFrame(acl->data) : std::nullopt;
    if (!frame || frame->cid == air::l2cap::kSignallingCid) continue;
    if (auto pdu = air::sdp::ParsePdu(frame->payload)) out.push_back({(r.flags & 1) != 0, std::move(*pdu)});
  }
  return out;
}

}  // namespace testsupport
