// ferrow-demo: an application of the Ferrow driver from start to end. The machine it runs on,
// with its radio and the remote devices on the air, is staged in stage.cpp; everything in this
// file that talks to the driver does it the way any application does: through FerrowDevice on
// a handle of the driver's device interface.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <thread>
#include <vector>

// The SCO packet types, link types and voice settings, as an application takes them from the
// Bluetooth headers.
#include "bth/bthddi.h"
#include "ferrow/client.h"
#include "stage.h"
#include "transcript.h"

namespace {

using namespace std::chrono_literals;
using namespace ferrow;
using demo::Stage;
using demo::Transcript;
using Clock = std::chrono::steady_clock;

// The PSM this application offers to remote devices; the echo box's PSM it learns over SDP.
constexpr USHORT kServicePsm = 0x1001;
// Each channel's readers take packets of up to this many bytes; an item carries one packet.
constexpr ULONG kChannelReadBuffer = 32 * 1024;
// A continuous read holds the item's header, the longest record and a packet.
constexpr ULONG kReadLength = sizeof(UPSTREAM_HEADER) + UPSTREAM_LONGEST_RECORD + kChannelReadBuffer;
constexpr unsigned kParkedReads = 2;
// The echo stream: messages of each size, each one sent when the previous came back (the two
// readers of a channel may hand packets up in either order).
constexpr size_t kMessageSizes[] = {64, 1024, 4096, 16 * 1024, 32 * 1024};
constexpr size_t kMessagesPerSize = 100;
constexpr auto kWait = 5s;
// Voice: one second of a 1 kHz tone, 8 kHz 16-bit linear PCM, in packets of 30 samples (what an
// EV3 or HV3 link carries every 3.75 ms); each link's reads take a packet.
constexpr unsigned kToneHz = 1000, kSampleHz = 8000;
constexpr size_t kVoicePacket = 60;
constexpr ULONG kVoiceReadBuffer = 256;
constexpr auto kSlot = std::chrono::microseconds(625);

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }
std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

ULONG ServiceBit(uint16_t serviceClass) {
  for (unsigned row = 0; row < REMOTE_SERVICE_CLASS_COUNT; ++row)
    if (RemoteServiceClasses[row].ServiceClass == serviceClass) return 1u << row;
  return 0;
}

// Takes upstream items until one of `type` holds a T that `wanted` accepts; every item taken is
// shown. Other items may come first (a pairing is announced whatever else is going on).
template <class T, class Wanted>
std::optional<T> Await(FerrowDevice& device, Transcript& t, USHORT type, Wanted wanted) {
  auto deadline = Clock::now() + kWait;
  while (Clock::now() < deadline) {
    auto item = device.next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!item) break;
    t.item(*item);
    if (const T* body = item->get<T>(); body && item->type == type && wanted(*body)) return *body;
  }
  t.fail(std::string("no ") + UpstreamTypeName(type) + " came");
  return std::nullopt;
}

// The next state of the channel with `remote`, which must be `state`.
std::optional<L2CAP_CONNECTION_STATE_RECORD> AwaitState(FerrowDevice& device, Transcript& t, BTH_ADDR remote,
                                                        ULONG state) {
  auto record = Await<L2CAP_CONNECTION_STATE_RECORD>(device, t, UPSTREAM_L2CAP_CONNECTION_STATE,
                                                     [&](const auto& r) { return r.Key.RemoteAddress == remote; });
  if (record && record->State != state) {
    t.fail(std::string("the channel with ") + FormatAddress(remote) + " is " + StateName(record->State) + ", not " +
           StateName(state));
    return std::nullopt;
  }
  return record;
}

// ---------------------------------------------------------------------------------------------
// The application's steps

// This application takes packets as long as its channels' reads: it asks for that incoming MTU.
template <class Record>
Record TakingLongPackets(Record record) {
  record.ConfigIn.Mtu.Preferred = USHORT(kChannelReadBuffer);
  record.ConfigIn.Flags |= kL2capConfigMtu;
  return record;
}

// Opens the device, keeps continuous reads and a DriverExit request parked, and reads the local
// radio's address. With the DriverExit parked, FerrowDevice lets go of the driver (reads
// cancelled, handle closed) as soon as the driver says it is stopping.
bool OpenDevice(FerrowDevice& device, Transcript& t) {
  NTSTATUS status = device.open();
  if (!NT_SUCCESS(status)) return t.fail("opening the driver's device interface failed with " + StatusName(status));
  t.note("opened the driver's device interface");
  status = device.startReads(kParkedReads, kReadLength);
  for (unsigned i = 0; i < kParkedReads; ++i) t.parked(IOCTL_CONTINUED_READ, std::to_string(kReadLength) + " bytes");
  if (!NT_SUCCESS(status)) return t.fail("the continuous reads were refused with " + StatusName(status));
  status = device.parkDriverExit(true);
  t.parked(IOCTL_WAIT_DRIVER_EXIT, "completes when the driver stops");
  if (status != STATUS_PENDING) return t.fail("the DriverExit request was refused with " + StatusName(status));

  auto local = device.getLocalAddress();
  if (!t.request(IOCTL_GET_LOCAL_ADDRESS, local)) return t.fail("no local address");
  return t.check(*local.record == Stage::kLocalRadio, "the local address is not the radio's");
}

// The application registers its PSM and publishes an SDP record for it; a remote device finds the
// PSM in the record, connects, and the application accepts, receives what the device says and
// answers. The record is withdrawn at the end.
bool ServeAPeer(Stage& world, FerrowDevice& device, Transcript& t) {
  if (!t.request(IOCTL_L2CAP_REGISTER_PSM, device.registerPsm(kServicePsm))) return t.fail("registering the PSM");
  auto published = device.publishSdpRecord(kServicePsm);
  if (!t.request(IOCTL_SDP_PUBLISH_RECORD, published)) return t.fail("publishing the SDP record");
  auto found = world.phoneLooksUp();
  if (!t.check(found == kServicePsm, "the phone did not find the application's PSM in its SDP record")) return false;

  auto channel = world.phoneConnects(*found);
  auto indication = Await<L2CAP_SERVER_INDICATION>(device, t, UPSTREAM_L2CAP_CONNECT_INDICATION,
                                                   [](const auto& i) { return i.RemoteAddress == Stage::kPhone; });
  if (!indication) return false;
  auto accept = device.sendL2capConnectResponse(
      TakingLongPackets(L2capConnectResponse(*indication, L2CAP_RESPONSE_ACCEPT, kChannelReadBuffer)));
  if (!t.request(IOCTL_L2CAP_SEND_CONNECT_RESPONSE, accept, "accept " + FormatAddress(indication->RemoteAddress)))
    return t.fail("accepting the connection");
  auto connected = AwaitState(device, t, Stage::kPhone, ConnectionStateConnected);
  if (!connected || !t.check(world.phoneWaitsOpen(channel), "the phone's channel did not open")) return false;
  L2CAP_CHANNEL_KEY key = connected->Key;

  const std::string hello = "hello from the phone";
  world.phoneSays(channel, hello);
  auto said = Await<L2capData>(device, t, UPSTREAM_L2CAP_DATA, [&](const auto& d) { return SameChannel(d.key, key); });
  if (!said || !t.check(Text(said->data) == hello, "the phone's message arrived changed")) return false;
  t.note("received \"" + Text(said->data) + "\"");

  const std::string answer = "hello phone, ferrow-demo here";
  auto written = device.writeL2cap(key, Text(answer));
  t.countSent(written.information);
  if (!t.request(IOCTL_L2CAP_WRITE_READ_CHANNEL, written, std::to_string(answer.size()) + " bytes on " + demo::Describe(key)))
    return t.fail("writing the answer");
  if (!t.check(written.information == answer.size(), "the write reported the wrong length")) return false;
  if (!t.check(world.phoneHears(channel, answer), "the phone did not receive the answer")) return false;

  if (!t.request(IOCTL_L2CAP_DISCONNECT_CHANNEL, device.disconnectL2cap(key))) return t.fail("closing the channel");
  if (!AwaitState(device, t, Stage::kPhone, ConnectionStateDisconnected)) return false;
  if (!t.check(world.phoneSeesClosed(channel), "the phone's channel stayed open")) return false;
  // The driver refuses a write on a channel it no longer has, and says why in its debug log.
  auto late = device.writeL2cap(key, Text(answer));
  t.request(IOCTL_L2CAP_WRITE_READ_CHANNEL, late, "on the closed channel");
  if (!t.check(late.status == STATUS_UNSUCCESSFUL, "a write on the closed channel was not refused")) return false;

  if (!t.request(IOCTL_SDP_REMOVE_RECORD, device.removeSdpRecord(published.record->RecordHandle)))
    return t.fail("withdrawing the SDP record");
  if (!t.check(!world.phoneLooksUp(), "the phone still finds the withdrawn record")) return false;
  auto unregistered = device.unregisterPsm(kServicePsm);
  std::string what = "unregister " + demo::Describe(L2CAP_PSM_RECORD{0, kServicePsm, 0});
  return t.request(IOCTL_L2CAP_REGISTER_PSM, unregistered, what) || t.fail("unregistering the PSM");
}

// The PSM on which the echo box offers the service, from its SDP record.
std::optional<USHORT> LookUpEchoPsm(FerrowDevice& device, Transcript& t) {
  auto lookup = device.retrieveServerPsm(Stage::kEchoBox);
  if (!t.request(IOCTL_SDP_RETRIEVE_SERVER_PSM, lookup)) {
    t.fail("looking up the echo box's PSM");
    return std::nullopt;
  }
  return lookup.record->Psm;
}

bool Ping(FerrowDevice& device, Transcript& t, BTH_ADDR remote) {
  const std::string echo = "are you there?";
  auto ping = device.ping(PingRecord(remote, Text(echo)));
  if (!t.request(IOCTL_L2CAP_PING, ping)) return t.fail("the ping failed");
  const auto& r = *ping.record;
  return t.check(std::string(r.ResponseData, r.ResponseData + r.ResponseLength) == echo,
                 "the ping's answer is not its echo");
}

// Sends `message` on the channel and checks that exactly it comes back.
bool EchoOnce(FerrowDevice& device, Transcript& t, const L2CAP_CHANNEL_KEY& key, const Bytes& message) {
  auto written = device.writeL2cap(key, message);
  t.countSent(written.information);
  if (!t.request(IOCTL_L2CAP_WRITE_READ_CHANNEL, written,
                 std::to_string(message.size()) + " bytes on " + demo::Describe(key)))
    return t.fail("writing " + std::to_string(message.size()) + " bytes");
  auto echoed = Await<L2capData>(device, t, UPSTREAM_L2CAP_DATA, [&](const auto& d) { return SameChannel(d.key, key); });
  if (!echoed) return false;
  if (echoed->data.size() != message.size())
    return t.fail("sent " + std::to_string(message.size()) + " bytes, " + std::to_string(echoed->data.size()) +
                  " came back");
  auto mismatch = std::mismatch(message.begin(), message.end(), echoed->data.begin());
  if (mismatch.first != message.end())
    return t.fail("echoed byte " + std::to_string(mismatch.first - message.begin()) + " differs");
  return true;
}

Bytes Message(size_t size, size_t sequence) {
  Bytes bytes(size);
  uint32_t x = uint32_t(sequence * 2654435761u + size);
  for (auto& b : bytes) b = uint8_t((x = x * 1664525u + 1013904223u) >> 24);
  return bytes;
}

// Looks up the echo box's PSM, opens a channel to it and streams messages of the given sizes
// through it; every byte that comes back is checked.
bool EchoStream(FerrowDevice& device, Transcript& t, std::span<const size_t> sizes, size_t perSize) {
  auto psm = LookUpEchoPsm(device, t);
  if (!psm) return false;
  auto open = device.openL2cap(TakingLongPackets(L2capOpenRequest(Stage::kEchoBox, *psm, kChannelReadBuffer)));
  if (!t.request(IOCTL_L2CAP_OPEN_REMOTE_CONNECTION, open)) return t.fail("opening a channel to the echo box");
  auto connected = AwaitState(device, t, Stage::kEchoBox, ConnectionStateConnected);
  if (!connected) return false;
  if (!t.check(connected->InResults.Params.Mtu == kChannelReadBuffer, "the channel's incoming MTU is not the asked one"))
    return false;
  L2CAP_CHANNEL_KEY key = connected->Key;

  size_t messages = 0, bytes = 0;
  auto start = Clock::now();
  for (size_t size : sizes) {
    for (size_t n = 0; n < perSize; ++n) {
      t.setQuiet(n > 0);  // the first of each size is shown
      bool echoed = EchoOnce(device, t, key, Message(size, messages));
      t.setQuiet(false);
      if (!echoed) return false;
      ++messages;
      bytes += size;
    }
    t.note(std::to_string(perSize) + " message(s) of " + std::to_string(size) + " bytes: every byte echoed");
  }
  t.echoStream(messages, bytes, Clock::now() - start);

  if (!t.request(IOCTL_L2CAP_DISCONNECT_CHANNEL, device.disconnectL2cap(key))) return t.fail("closing the channel");
  return AwaitState(device, t, Stage::kEchoBox, ConnectionStateDisconnected).has_value();
}

// One second of the tone, little-endian 16-bit samples at `phase` (in samples).
Bytes Tone(unsigned phase) {
  Bytes bytes;
  for (unsigned n = 0; n < kSampleHz; ++n) {
    double angle = 2 * std::acos(-1.0) * kToneHz * double(n + phase) / kSampleHz;
    auto sample = uint16_t(int16_t(std::lround(12000 * std::sin(angle))));
    bytes.push_back(uint8_t(sample));
    bytes.push_back(uint8_t(sample >> 8));
  }
  return bytes;
}

std::vector<Bytes> Packets(const Bytes& voice) {
  std::vector<Bytes> packets;
  for (size_t at = 0; at < voice.size(); at += kVoicePacket)
    packets.emplace_back(voice.begin() + at, voice.begin() + std::min(voice.size(), at + kVoicePacket));
  return packets;
}

// Whether `got` is `want`; says where they first differ when not.
bool SameVoice(Transcript& t, const Bytes& got, const Bytes& want, const std::string& who) {
  if (got.size() != want.size())
    return t.fail(who + " " + std::to_string(got.size()) + " voice bytes, not " + std::to_string(want.size()));
  auto mismatch = std::mismatch(want.begin(), want.end(), got.begin());
  if (mismatch.first != want.end())
    return t.fail(who + " voice byte " + std::to_string(mismatch.first - want.begin()) + " changed");
  return true;
}

// The state record of the voice link with `remote`, which must be `state`.
std::optional<SCO_CONNECTION_STATE_RECORD> AwaitVoiceState(FerrowDevice& device, Transcript& t, BTH_ADDR remote,
                                                           ULONG state) {
  auto record = Await<SCO_CONNECTION_STATE_RECORD>(device, t, UPSTREAM_SCO_CONNECTION_STATE,
                                                   [&](const auto& r) { return r.Key.RemoteAddress == remote; });
  if (record && record->State != state) {
    t.fail("the voice link with " + FormatAddress(remote) + " is " + StateName(record->State) + ", not " +
           StateName(state));
    return std::nullopt;
  }
  return record;
}

// What this application asks of a voice link: 64 kb/s each way, 16-bit linear PCM coded as the
// link's air mode says.
template <class Record>
Record Voice(Record record, USHORT packetTypes) {
  record.TransmitBandwidth = record.ReceiveBandwidth = 8000;
  record.MaxLatency = 0xFFFF;
  record.PacketType = packetTypes;
  record.ContentFormat = SCO_VS_SETTING_DEFAULT;
  record.RetransmissionEffort = SCO_RETRANSMISSION_DONT_CARE;
  record.ReadBufferSize = kVoiceReadBuffer;
  return record;
}

// The tone goes both ways at once at the link's rate: the headset streams it on its own thread
// while the application writes its own packets at the same pace, then takes the headset's from
// its continuous reads. Each side checks every byte it received.
bool ToneBothWays(Stage& world, FerrowDevice& device, Transcript& t, air::ScoId id, const SCO_LINK_KEY& key,
                  const SCO_CHANNEL_INFO& info) {
  const Bytes heard = Tone(0), said = Tone(2);  // the application's tone a quarter period later
  auto interval = kSlot * std::max<unsigned>(info.TransmissionInterval, 2);
  world.headsetStreams(id, Packets(heard));
  auto start = Clock::now();
  auto due = start;
  const auto packets = Packets(said);
  for (size_t n = 0; n < packets.size(); ++n) {
    std::this_thread::sleep_until(due);
    due += interval;
    t.setQuiet(n > 0);
    auto written = device.writeSco(key, packets[n]);
    t.countVoiceSent(written.information);
    bool ok = t.request(IOCTL_SCO_WRITE_CHANNEL, written, std::to_string(packets[n].size()) + " bytes on " + demo::Describe(key));
    t.setQuiet(false);
    if (!ok) return t.fail("writing voice packet " + std::to_string(n));
    if (!t.check(written.information == packets[n].size(), "a voice write reported the wrong length")) return false;
  }
  t.note(std::to_string(packets.size()) + " voice packets written, one every " + std::to_string(interval.count()) +
         " us, in " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()) +
         " ms");

  Bytes received;
  for (size_t n = 0; received.size() < heard.size(); ++n) {
    t.setQuiet(n > 0);
    auto data = Await<ScoData>(device, t, UPSTREAM_SCO_DATA, [&](const auto& d) { return SameLink(d.key, key); });
    t.setQuiet(false);
    if (!data) return false;
    received.insert(received.end(), data->data.begin(), data->data.end());
  }
  size_t streamed = world.headsetStreamed();
  if (!t.check(streamed == Packets(heard).size(), "the headset's stream was cut short")) return false;
  if (!SameVoice(t, received, heard, "the application received")) return false;
  t.note(std::to_string(received.size()) + " voice bytes received from the headset, every one as sent");
  return t.check(world.headsetHears(id, said, packets.size()), "the headset did not receive the tone as sent");
}

// The headset asks for an eSCO link; the application accepts it, learns its parameters, streams
// the tone both ways and closes it. It then opens an SCO link to the phone itself and closes it.
bool VoiceLinks(Stage& world, FerrowDevice& device, Transcript& t) {
  auto server = device.registerScoServer(Stage::kHeadset);
  if (!t.request(IOCTL_SCO_REGISTER_SERVER, server)) return t.fail("registering for the headset's voice links");
  auto id = world.headsetCallsForVoice();
  auto indication = Await<SCO_CONNECT_INDICATION>(device, t, UPSTREAM_SCO_CONNECT_INDICATION,
                                                  [](const auto& i) { return i.RemoteAddress == Stage::kHeadset; });
  if (!indication) return false;
  if (!t.check(indication->LinkType == eScoLinkType, "the headset's request is not for an eSCO link")) return false;
  auto accept = Voice(ScoConnectResponse(*indication, SCO_RESPONSE_ACCEPT, kVoiceReadBuffer), SCO_EV3 | SCO_HV3);
  if (!t.request(IOCTL_SCO_SEND_CONNECT_RESPONSE, device.sendScoConnectResponse(accept),
                 "accept " + FormatAddress(indication->RemoteAddress)))
    return t.fail("accepting the voice link");
  auto connected = AwaitVoiceState(device, t, Stage::kHeadset, ConnectionStateConnected);
  if (!connected || !world.headsetLinkOpen(id)) return t.fail("the headset's voice link did not open");
  const SCO_CHANNEL_INFO& info = connected->ChannelInfo;
  auto settled = world.headsetLinkParameters(id);
  if (!t.check(info.LinkType == eScoLinkType && info.PacketType == settled.packetType &&
                   info.TransmissionInterval == settled.transmissionInterval &&
                   info.AirMode == settled.airMode && info.HciConnectionHandle == connected->Key.HciConnectionHandle,
               "the link's channel information is not what the headset settled"))
    return false;
  const SCO_LINK_KEY key = connected->Key;
  if (!ToneBothWays(world, device, t, id, key, info)) return false;

  if (!t.request(IOCTL_SCO_DISCONNECT_CHANNEL, device.disconnectSco(key))) return t.fail("closing the voice link");
  if (!AwaitVoiceState(device, t, Stage::kHeadset, ConnectionStateDisconnected)) return false;
  if (!t.check(world.headsetSeesVoiceClosed(id), "the headset's voice link stayed open")) return false;
  if (!t.request(IOCTL_SCO_UNREGISTER_SERVER, device.unregisterScoServer(*server.record)))
    return t.fail("unregistering the voice server");

  SCO_OPEN_REQUEST open{};
  open.RemoteAddress = Stage::kPhone;
  if (!t.request(IOCTL_SCO_OPEN_REMOTE_CONNECTION, device.openSco(Voice(open, SCO_HV3))))
    return t.fail("opening a voice link to the phone");
  auto phoneLink = AwaitVoiceState(device, t, Stage::kPhone, ConnectionStateConnected);
  if (!phoneLink) return false;
  if (!t.check(phoneLink->ChannelInfo.LinkType == ScoLinkType && phoneLink->ChannelInfo.PacketType == SCO_HV3,
               "the phone's link is not an SCO link over HV3"))
    return false;
  auto phoneId = world.phoneVoiceLink();
  if (!t.check(phoneId.has_value(), "the phone has no voice link")) return false;
  if (!t.request(IOCTL_SCO_DISCONNECT_CHANNEL, device.disconnectSco(phoneLink->Key)))
    return t.fail("closing the phone's voice link");
  if (!AwaitVoiceState(device, t, Stage::kPhone, ConnectionStateDisconnected)) return false;
  return t.check(world.phoneSeesVoiceClosed(*phoneId), "the phone's voice link stayed open");
}

// A device pairs with several services, loses one, and unpairs; the application hears of each
// through its parked report requests.
bool Presence(Stage& world, FerrowDevice& device, Transcript& t) {
  auto arrived = device.parkRemoteInfo();
  t.parked(IOCTL_GET_REMOTE_INFO, "completes when a device's services have settled");
  world.headsetPairs();
  if (!Await<L2CAP_SERVER_INDICATION>(device, t, UPSTREAM_PAIR_DEVICE,
                                      [](const auto& i) { return i.RemoteAddress == Stage::kHeadset; }))
    return false;
  auto report = arrived.wait(kWait);
  if (!t.completed(IOCTL_GET_REMOTE_INFO, report)) return t.fail("no report of the headset");
  const REM_DEVICE_INFO& info = *report->record;
  ULONG all = 0;
  for (uint16_t service : Stage::kHeadsetServices) all |= ServiceBit(service);
  if (!t.check(info.Address == Stage::kHeadset && info.ServiceMask == all &&
                   info.ServiceCount == std::size(Stage::kHeadsetServices),
               "the report does not show the headset with all its services"))
    return false;

  auto state = device.getRemoteDeviceState(Stage::kHeadset);
  if (!t.request(IOCTL_GET_REMOTE_DEVICE_STATE, state)) return t.fail("looking the headset up");
  if (!t.check(state.record->ServiceMask == all, "the looked-up services differ from the report")) return false;

  auto serviceGone = device.parkDeletedService();
  t.parked(IOCTL_OBTAIN_DELETED_SERVICE, "completes when a service goes away");
  auto deviceGone = device.parkDeletedDevice();
  t.parked(IOCTL_GET_DELETED_DEVICE, "completes when a device loses its last service");
  world.headsetDropsService(Stage::kHandsfree);
  auto dropped = serviceGone.wait(kWait);
  if (!t.completed(IOCTL_OBTAIN_DELETED_SERVICE, dropped)) return false;
  if (!t.check(dropped->record->Address == Stage::kHeadset && dropped->record->ServiceMask == ServiceBit(Stage::kHandsfree),
               "the removed service is not the headset's HANDSFREE"))
    return false;

  // One report per parked request: park again before the next removal.
  serviceGone = device.parkDeletedService();
  t.parked(IOCTL_OBTAIN_DELETED_SERVICE);
  world.headsetUnpairs();
  auto next = serviceGone.wait(kWait);
  if (!t.completed(IOCTL_OBTAIN_DELETED_SERVICE, next)) return false;
  auto forgotten = deviceGone.wait(kWait);
  if (!t.completed(IOCTL_GET_DELETED_DEVICE, forgotten)) return false;
  if (!t.check(forgotten->record->Address == Stage::kHeadset && forgotten->record->ServiceCount == 0,
               "the deleted device is not the headset without services"))
    return false;
  if (!Await<L2CAP_SERVER_INDICATION>(device, t, UPSTREAM_UNPAIR_DEVICE,
                                      [](const auto& i) { return i.RemoteAddress == Stage::kHeadset; }))
    return false;

  auto after = device.getRemoteDeviceState(Stage::kHeadset);
  t.request(IOCTL_GET_REMOTE_DEVICE_STATE, after, FormatAddress(Stage::kHeadset));
  return t.check(after.status == STATUS_UNSUCCESSFUL, "the driver still knows the unpaired headset");
}

// The system sleeps: the driver completes the DriverExit request, and FerrowDevice cancels the
// reads and closes the handle, which lets the sleep go on. After the wake the application opens
// the device again.
bool SleepAndWake(Stage& world, FerrowDevice& device, Transcript& t, bool& wedged) {
  world.beginSleep();
  auto exit = device.waitDriverExit(10s);
  if (!exit) return t.fail("the DriverExit request did not complete");
  t.completed(IOCTL_WAIT_DRIVER_EXIT, Completion{*exit, 0}, "the driver is stopping: let go of it");
  if (!world.finishSleep()) {
    wedged = true;
    return t.fail("the sleep did not finish: the driver still waits for the application");
  }
  if (!t.check(*exit == STATUS_CANCELLED, "the DriverExit request completed with " + StatusName(*exit))) return false;
  if (!t.check(!device.isOpen() && device.parkedReads() == 0, "the application still holds the driver")) return false;
  t.note("the reads were cancelled and the handle closed before the system slept");

  world.wake();
  constexpr size_t kOneSize[] = {1024};
  return OpenDevice(device, t) && Ping(device, t, Stage::kEchoBox) && EchoStream(device, t, kOneSize, 1);
}

// The application's story, start to end; false at the first step that fails.
bool Story(Stage& world, FerrowDevice& device, Transcript& t, bool& wedged) {
  t.section("1. The application opens the driver");
  if (!OpenDevice(device, t)) return false;
  t.section("2. A phone finds the application's PSM over SDP and connects to it");
  if (!ServeAPeer(world, device, t)) return false;
  t.section("3. Ping the echo box, find its PSM over SDP and stream messages through a channel to it");
  if (!Ping(device, t, Stage::kEchoBox) || !EchoStream(device, t, kMessageSizes, kMessagesPerSize)) return false;
  t.section("4. The headset calls: an eSCO link carries a tone both ways; then an SCO link to the phone");
  if (!VoiceLinks(world, device, t)) return false;
  t.section("5. A headset pairs, loses a service and unpairs");
  if (!Presence(world, device, t)) return false;
  t.section("6. The system sleeps and wakes");
  if (!SleepAndWake(world, device, t, wedged)) return false;
  t.section("7. The application closes everything");
  if (!t.request(IOCTL_RELEASE_ALL, device.releaseAll())) return t.fail("releasing everything");
  device.close();
  t.note("reads and DriverExit cancelled, handle closed");
  return t.check(device.lastReadFailure() == STATUS_SUCCESS,
                 "a continuous read failed with " + StatusName(device.lastReadFailure()));
}

void Usage() {
  std::puts(
      "usage: ferrow-demo [--verbose] [--capture FILE] [--help]\n"
      "\n"
      "Runs an application of the Ferrow Bluetooth driver on an emulated computer: the driver\n"
      "package is installed on a machine with a local radio and three remote devices (a phone, an\n"
      "echo box and a headset), and the application opens the driver, publishes an SDP record for\n"
      "its PSM, which the phone finds before it connects, accepts the phone's channel and answers\n"
      "it, pings the echo box, learns the echo box's PSM from its SDP record and streams messages\n"
      "through a channel to it, accepts the headset's eSCO link and streams a one-second tone\n"
      "both ways on it at the link's rate, opens and closes an SCO link to the phone, receives\n"
      "the headset's presence and removal reports, lives\n"
      "through a system sleep and wake, and closes; the package is then uninstalled and the\n"
      "machine stopped with its verifier's findings. Every request and every upstream item is\n"
      "shown on one line; a summary follows.\n"
      "The exit status is 0 when every step passed, 1 when one failed (it says why), 2 for a\n"
      "wrong option.\n"
      "\n"
      "  --verbose       also print the driver's debug log as it is written\n"
      "  --capture FILE  write what the local radio's host and controller exchange (HCI commands,\n"
      "                  events and ACL data) to FILE as a btsnoop capture, for Wireshark or tshark\n"
      "  --help          print this text");
}

}  // namespace

int main(int argc, char** argv) {
  bool verbose = false;
  std::string capture;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
      Usage();
      return 0;
    }
    if (!std::strcmp(argv[i], "--verbose")) {
      verbose = true;
      continue;
    }
    if (!std::strcmp(argv[i], "--capture") && i + 1 < argc) {
      capture = argv[++i];
      continue;
    }
    std::fprintf(stderr, "ferrow-demo: unknown option %s\n", argv[i]);
    Usage();
    return 2;
  }
  // Lines go out as they are written, interleaved correctly with the debug log on stderr.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  auto start = Clock::now();
  Transcript t;
  bool ok = false;
  {
    t.section("The machine");
    Stage world(t, verbose, capture);
    std::string why;
    if (!world.install(why)) {
      t.fail(why);
    } else {
      auto process = world.application("ferrow-demo");
      bool wedged = false;
      {
        FerrowDevice device(*process);
        ok = Story(world, device, t, wedged);
      }
      if (wedged) {
        // The driver waits for an application that will not come; nothing can stop the machine.
        t.summary(Clock::now() - start, false);
        std::fflush(stdout);
        std::_Exit(1);
      }
      process.reset();  // the application exits: whatever it left outstanding is cancelled
      t.section("The machine");
      if (!world.uninstall(why)) ok = t.fail(why);
    }
    if (!world.shutdown()) ok = false;
  }
  t.summary(Clock::now() - start, ok);
  return ok ? 0 : 1;
}
