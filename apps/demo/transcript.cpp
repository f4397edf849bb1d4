/*
 * Turns requests, completions, upstream items and the world's events into single lines of text and
 * keeps the counts for the closing summary. The Describe overloads decode one record each and need
 * no Transcript, so ferrowctl's watch command uses them too. The Transcript methods count first
 * and then print a line whose mark tells its kind: "->" for a request sent, "<=" for a parked
 * request that completed, "<-" for an upstream item, "~~" for the world and "ok" for a finding.
 * Quiet mode holds back lines but not counts.
 */
#include "transcript.h"

#include <cstdarg>
#include <cstdio>
#include <iterator>

#include "bth/bthddi.h"

namespace demo {

using ferrow::FormatAddress;

namespace {

// Cuts the result at 511 characters, as vsnprintf stays within the buffer and leaves room for the
// null. Arguments pass through C varargs, so a std::string must be given as c_str() and each type
// must match its conversion; hence the casts of handles to unsigned long long for %llx.
std::string Format(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

std::string Channel(ULONG role, ULONGLONG handle, BTH_ADDR remote) {
  return Format("%s channel 0x%llx with %s", ferrow::RoleName(role), (unsigned long long)handle,
                FormatAddress(remote).c_str());
}

// A request's line: its code, how it ended and what it carried.
std::string Row(ULONG code, const std::string& outcome, const std::string& detail) {
  // Without a detail the outcome is left unpadded, so the line has no trailing blanks. The
  // 34-column name matches the one in Transcript::item, which keeps requests and items aligned.
  if (detail.empty()) return Format("%-34s %s", ferrow::CodeName(code), outcome.c_str());
  return Format("%-34s %-20s %s", ferrow::CodeName(code), outcome.c_str(), detail.c_str());
}

std::string Sco(const SCO_LINK_KEY& key) {
  return Format("%s SCO link 0x%llx with %s", ferrow::RoleName(key.Role), (unsigned long long)key.ChannelHandle,
                FormatAddress(key.RemoteAddress).c_str());
}

}  // namespace

std::string Describe(BTH_ADDR address) { return FormatAddress(address); }

std::string Describe(const SCO_SERVER_REGISTRATION& record) {
  return Format("SCO server 0x%llx for %s", (unsigned long long)record.ScoServerHandle,
                FormatAddress(record.ullBtAddr).c_str());
}

std::string Describe(const SCO_OPEN_REQUEST& record) {
  return Format("%s packet types 0x%04x, content format 0x%04x", FormatAddress(record.RemoteAddress).c_str(),
                record.PacketType, record.ContentFormat);
}

std::string Describe(const SCO_LINK_KEY& key) { return Sco(key); }

std::string Describe(const SCO_CHANNEL_INFO& info) {
  static constexpr const char* kAirModes[] = {"u-law", "A-law", "CVSD", "transparent"};
  // The bound is tested before indexing because the value comes from the record: 2 gives "CVSD", 4
  // gives "unknown air mode".
  const char* air = info.AirMode < std::size(kAirModes) ? kAirModes[info.AirMode] : "unknown air mode";
  std::string packet = Format("packet type 0x%04x", info.PacketType);
  // Only a value equal to one of these single types gets a name. Other values, a combination of
  // types among them, keep the hexadecimal text set above.
  switch (info.PacketType) {
    case SCO_HV1: packet = "HV1"; break;
    case SCO_HV2: packet = "HV2"; break;
    case SCO_HV3: packet = "HV3"; break;
    case SCO_EV3: packet = "EV3"; break;
    case SCO_EV4: packet = "EV4"; break;
    case SCO_EV5: packet = "EV5"; break;
  }
  std::string text = Format("%s %s, HCI handle 0x%04x, %u/%u B/s, latency %u ms, %s, %u/%u-byte packets",
                            info.LinkType == eScoLinkType ? "eSCO" : "SCO", packet.c_str(), info.HciConnectionHandle,
                            info.TransmitBandwidth, info.ReceiveBandwidth, info.MaxLatency, air,
                            info.TransmitPacketLength, info.ReceivePacketLength);
  // Interval and window are shown for eSCO links only; a SCO link's line ends with the packet
  // lengths.
  if (info.LinkType == eScoLinkType)
    text += Format(", interval %u slots, window %u", info.TransmissionInterval, info.RetransmissionWindow);
  return text;
}

std::string Describe(const L2CAP_PSM_RECORD& record) { return Format("PSM 0x%04x", record.Psm); }

std::string Describe(const L2CAP_PING_RECORD& record) {
  return Format("%s answered %u of %u echo bytes", FormatAddress(record.RemoteAddress).c_str(), record.ResponseLength,
                record.EchoDataLength);
}

std::string Describe(const L2CAP_OPEN_REQUEST& record) {
  return Format("to %s PSM 0x%04x, reads of %u bytes", FormatAddress(record.RemoteAddress).c_str(), record.Psm,
                record.ReadBufferSize);
}

std::string Describe(const L2CAP_CHANNEL_KEY& key) { return Channel(key.Role, key.ChannelHandle, key.RemoteAddress); }

std::string Describe(const REM_DEVICE_STATE& record) {
  return Format("%s services %s (%u)", FormatAddress(record.Address).c_str(),
                ferrow::ServiceMaskNames(record.ServiceMask).c_str(), record.ServiceCount);
}

std::string Describe(const REM_DEVICE_INFO& record) {
  return Format("%s \"%s\" class 0x%06x services %s (%u)", FormatAddress(record.Address).c_str(),
                ferrow::DeviceName(record).c_str(), record.ClassOfDevice,
                ferrow::ServiceMaskNames(record.ServiceMask).c_str(), record.ServiceCount);
}

std::string Describe(const SDP_PUBLISH_RECORD& record) {
  return Format("PSM 0x%04x, record handle 0x%08x", record.Psm, record.RecordHandle);
}

std::string Describe(const SDP_REMOVE_RECORD& record) { return Format("record handle 0x%08x", record.RecordHandle); }

std::string Describe(const SERVER_PSM_RECORD& record) {
  return Format("%s offers the service on PSM 0x%04x", FormatAddress(record.RemoteAddress).c_str(), record.Psm);
}

// Tries the record types in turn; get returns null unless the item holds the type asked for. A new
// kind of item needs a branch here, or its text stays empty.
std::string Describe(const ferrow::UpstreamItem& item) {
  if (auto* data = item.get<ferrow::L2capData>())
    return Format("%zu bytes on %s", data->data.size(), Describe(data->key).c_str());
  if (auto* indication = item.get<L2CAP_SERVER_INDICATION>()) {
    // Several item types share this record, so item.type has to tell them apart. PSM and channel
    // are printed only for a connect indication.
    if (item.type != UPSTREAM_L2CAP_CONNECT_INDICATION) return FormatAddress(indication->RemoteAddress);  // pairing
    return Format("%s PSM 0x%04x channel 0x%llx", FormatAddress(indication->RemoteAddress).c_str(), indication->Psm,
                  (unsigned long long)indication->ChannelHandle);
  }
  if (auto* state = item.get<L2CAP_CONNECTION_STATE_RECORD>()) {
    std::string text = Format("%s PSM 0x%04x %s", Describe(state->Key).c_str(), state->Psm,
                              ferrow::StateName(state->State));
    // The MTUs are added only in the connected state; for other states the line ends with the
    // state's name.
    if (state->State == ConnectionStateConnected)
      text += Format(", MTU out %u in %u", state->OutResults.Params.Mtu, state->InResults.Params.Mtu);
    return text;
  }
  if (auto* request = item.get<L2CAP_CONFIG_REQUEST_RECORD>())
    return Format("%s asks MTU %u", Describe(request->Key).c_str(), request->RequestedParams.Mtu);
  if (auto* response = item.get<L2CAP_CONFIG_RESPONSE_RECORD>())
    return Format("%s answered %u", Describe(response->Key).c_str(), response->Response);
  if (auto* data = item.get<ferrow::ScoData>())
    return Format("%zu bytes on %s", data->data.size(), Sco(data->key).c_str());
  if (auto* indication = item.get<SCO_CONNECT_INDICATION>())
    return Format("%s asks for an %s link", FormatAddress(indication->RemoteAddress).c_str(),
                  indication->LinkType == eScoLinkType ? "eSCO" : "SCO");
  if (auto* state = item.get<SCO_CONNECTION_STATE_RECORD>())
  {
    // As with L2CAP, the link's parameters are described only once it is connected.
    if (state->State != ConnectionStateConnected)
      return Format("%s %s", Sco(state->Key).c_str(), ferrow::StateName(state->State));
    return Format("%s %s: %s", Sco(state->Key).c_str(), ferrow::StateName(state->State),
                  Describe(state->ChannelInfo).c_str());
  }
  if (auto* undecoded = item.get<ferrow::UndecodedItem>())
    return Format("%zu bytes that are not a well-formed item", undecoded->bytes.size());
  // Reached when no branch matched. Transcript::item then prints the type's name with nothing
  // after it.
  return {};
}

// ---------------------------------------------------------------------------------------------

void Transcript::line(const char* mark, const std::string& text) const { std::printf("  %s %s\n", mark, text.c_str()); }

void Transcript::section(const std::string& title) { std::printf("\n== %s\n", title.c_str()); }

void Transcript::world(const std::string& text) { line("~~", text); }

void Transcript::note(const std::string& text) { line("ok", text); }

bool Transcript::fail(const std::string& why) {
  // The only place where failures_ grows. The constant false lets check() and the templates in
  // transcript.h use the call as their own result.
  ++failures_;
  line("!! FAILED:", why);
  return false;
}

bool Transcript::request(ULONG code, const ferrow::Completion& completion, const std::string& detail) {
  ++requests_;
  // A request that did not succeed is printed even in quiet mode. It is not added to failures_:
  // the caller gets false and decides whether the refusal was expected.
  if (!quiet_ || !completion.ok())
    line("->", Row(code, ferrow::StatusName(completion.status), detail));
  return completion.ok();
}

void Transcript::parked(ULONG code, const std::string& detail) {
  // Counted as a request here, while completed() counts a report. One plain request plus one
  // parked request that completes therefore gives 2 requests and 1 report.
  ++requests_;
  line("->", Row(code, "parked", detail));
}

bool Transcript::completed(ULONG code, const ferrow::Completion& completion, const std::string& detail) {
  ++reports_;
  line("<=", Row(code, ferrow::StatusName(completion.status), detail));
  return completion.ok();
}

void Transcript::item(const ferrow::UpstreamItem& item) {
  ++items_;
  // Payload is added before quiet_ is looked at, so a long silent stream still shows up in the
  // received totals.
  if (auto* data = item.get<ferrow::L2capData>()) bytesReceived_ += data->data.size();
  if (auto* voice = item.get<ferrow::ScoData>()) voiceReceived_ += voice->data.size();
  if (!quiet_) line("<-", Format("%-34s %s", ferrow::UpstreamTypeName(item.type), Describe(item).c_str()));
}

void Transcript::echoStream(size_t messages, size_t bytes, std::chrono::duration<double> elapsed) {
  // Adds up over calls, so the summary shows one combined rate for all streams rather than one for
  // each.
  stream_.messages += messages;
  stream_.bytes += bytes;
  stream_.seconds += elapsed.count();
}

void Transcript::summary(std::chrono::duration<double> elapsed, bool ok) const {
  std::printf("\n== Summary\n");
  std::printf("  requests sent          %zu (and %zu parked requests completed with a report)\n", requests_, reports_);
  std::printf("  upstream items         %zu\n", items_);
  std::printf("  channel bytes          %zu sent, %zu received\n", bytesSent_, bytesReceived_);
  std::printf("  voice bytes            %zu sent, %zu received\n", voiceSent_, voiceReceived_);
  // Skips the block when no stream was timed, which also keeps the divisions below from dividing
  // by zero.
  if (stream_.seconds > 0) {
    // For example, 10485760 bytes in 1000 messages over 2 seconds print as 10.00 MiB, 5.0 MiB/s
    // and 500 round trips/s. The bytes are those of one direction.
    double mib = double(stream_.bytes) / (1024.0 * 1024.0);
    std::printf("  echo stream            %zu messages, %.2f MiB each way in %.0f ms: %.1f MiB/s, %.0f round trips/s\n",
                stream_.messages, mib, stream_.seconds * 1000, mib / stream_.seconds,
                double(stream_.messages) / stream_.seconds);
  }
  std::printf("  run time               %.0f ms\n", elapsed.count() * 1000);
  // The verdict is the caller's ok; failures_ only supplies the number. The temporary string
  // behind c_str() lives until the printf call has finished.
  std::printf("  result                 %s\n",
              ok ? "every step passed" : Format("FAILED (%zu failures)", failures_).c_str());
}

}  // namespace demo
