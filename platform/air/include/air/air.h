// The radio medium and the simulated remote devices on it. The machine's own radio belongs to the
// Bluetooth stack, which attaches to the air as its listener; tests and the demo script the remote
// devices through Device. Timing, ordering per link and everything the driver sees are the
// stack's.
//
// Between the local radio and each device runs an ACL link with the units a real one carries: the
// local host and controller exchange HCI commands, events and ACL data packets (segmented at the
// controller's buffer size, reassembled on the other side), and the L2CAP entities at both ends
// (the local radio's, which the stack's requests drive, and the device's) speak the signalling
// channel and basic frames; SDP requests and responses travel as PDUs on channels to PSM 1, where
// each device runs an SDP server over its database and the local radio one over the records its
// stack publishes. Synchronous links ride on the ACL link: the
// local host sets them up, accepts or refuses them with HCI commands and learns of them from its
// controller's events; the device's controller and host take or refuse what the local side asks;
// voice crosses in SCO data packets at the controller's buffer size. A capture, when asked for,
// records what the local host and controller exchange as a btsnoop file.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <span>
#include <vector>

#include "air/btsnoop.h"
#include "air/hci.h"
#include "air/l2cap.h"
#include "air/sdp.h"
#include "nt/spin_mutex.h"

namespace air {

using Address = unsigned long long;  // a Bluetooth device address in the low 48 bits
using Bytes = std::vector<uint8_t>;
using ChannelId = uint32_t;  // one L2CAP channel between the local radio and a device
using ScoId = uint32_t;      // one SCO link

inline constexpr std::chrono::milliseconds kWait{10000};

enum class Listen { Accept, Refuse, Pending };  // how a device answers a connect on a PSM
enum class DataMode { Record, Echo };           // what a device does with data it receives

// A device's flow description (the QoS option) of the traffic it sends.
using L2capFlow = l2cap::Flow;

// One direction's configuration as a device states it: the MTU it can receive, its flush
// timeout and, when it sends the option, its flow description.
struct L2capConfig {
  uint16_t mtu = 672;
  uint16_t flushTimeout = 0xFFFF;
  std::optional<L2capFlow> flow;
};

// The parameters a device's controller settles for an eSCO link, reported as they are (including
// values a well-behaved controller would not use). An SCO link takes its packet type, bandwidth
// and packet lengths from the HV packet it uses instead; both take the air mode the local side's
// content format asks for.
struct ScoParameters {
  uint32_t transmitBandwidth = 8000;
  uint32_t receiveBandwidth = 8000;
  uint16_t maxLatency = 10;
  uint16_t packetType = 0x0008;  // EV3
  uint16_t contentFormat = 0x0060;
  uint32_t retransmissionEffort = 0x01;
  uint8_t transmissionInterval = 6;  // eSCO only; reported as 0 on an SCO link
  uint8_t retransmissionWindow = 2;  // eSCO only
  uint8_t airMode = 0x02;            // CVSD
  uint16_t receivePacketLength = 30;
  uint16_t transmitPacketLength = 30;
};

enum class ChannelState { Connecting, Pending, Open, Refused, Closed };

// How a device streams voice: one packet every transmission interval of the link, or as fast as
// the local side takes them.
enum class ScoPace { LinkRate, AsFastAsPossible };

// What the local side asks of a link: the packet types it allows (SCO's HV and eSCO's EV bits),
// its content format (voice setting), whose low two bits name the air coding, and what its setup
// or accept command states besides.
struct ScoRequest {
  uint16_t packetTypes = 0x003F;
  uint16_t contentFormat = 0x0060;
  uint32_t transmitBandwidth = 8000;
  uint32_t receiveBandwidth = 8000;
  uint16_t maxLatency = 0xFFFF;
  uint8_t retransmissionEffort = 0xFF;
};

struct DeviceSetup {
  Address address = 0;
  std::string name;
  uint32_t classOfDevice = 0;
  std::vector<uint16_t> services;  // 16-bit service classes the device offers once paired
  bool paired = false;
  bool inRange = true;
  DataMode dataMode = DataMode::Record;
  L2capConfig l2cap;
  bool answersPing = true;
  bool answersSignalling = true;  // false: takes L2CAP signalling requests and never answers them
  std::optional<Bytes> pingResponse;  // what the device answers to every ping; default: the echo
  bool acceptsSco = true;
  bool supportsEsco = true;
  ScoParameters sco;
  std::vector<SdpService> sdpServices;  // the SDP database, in the order searches return it
  std::optional<Bytes> sdpResponse;     // its server sends these as the attribute lists of every search
  std::optional<Bytes> sdpAnswer;       // answers every SDP request PDU with exactly these octets
  bool answersSdp = true;               // false: its SDP server keeps silent, to connects on PSM 1 and requests
  uint16_t vendorId = 0x005D;
  uint16_t productId = 0x0001;
};

// What the local radio learns from the air. Calls arrive on the thread of whoever acts on the
// air. Everything except the pairing call must only post work and return: the air may hold its
// lock. That one comes without the air's lock, from a test's thread, and may block.
class RadioListener {
 public:
  virtual ~RadioListener() = default;
  virtual void onConnectRequest(Address from, ChannelId id, uint16_t psm, L2capConfig remote) = 0;
  // The data is the caller's and valid only during the call: a listener keeps a copy.
  virtual void onData(Address from, ChannelId id, std::span<const uint8_t> data) = 0;
  virtual void onDisconnect(Address from, ChannelId id) = 0;
  virtual void onConfigRequest(Address from, ChannelId id, L2capConfig requested) = 0;
  virtual void onScoConnectRequest(Address from, ScoId id, bool esco) = 0;
  virtual void onScoData(Address from, ScoId id, std::span<const uint8_t> data) = 0;
  virtual void onScoDisconnect(Address from, ScoId id) = 0;
  virtual void onLinkLost(Address from) = 0;  // out of range: every channel and link dropped
  virtual void onPairingChanged(Address device) = 0;  // paired, unpaired, services changed
};

class Air;

// A simulated remote device. Handles stay valid as long as someone holds them; once the air is
// gone their calls do nothing.
class Device {
 public:
  Address address() const { return address_; }

  // Behaviour.
  void listen(uint16_t psm, Listen how = Listen::Accept);
  void setDataMode(DataMode mode);
  void setL2capConfig(L2capConfig config);
  void setAnswersPing(bool answers);
  void setPingResponse(std::optional<Bytes> response);
  void setScoParameters(ScoParameters parameters);
  void setAcceptsSco(bool accepts);
  void setSupportsEsco(bool supports);
  void addSdpService(SdpService service);
  void setSdpServices(std::vector<SdpService> services);
  void setSdpResponse(std::optional<Bytes> response);
  void setSdpAnswer(std::optional<Bytes> pdu);
  void setAnswersSdp(bool answers);
  void setAnswersSignalling(bool answers);
  // Searches the local radio's SDP database for records that carry the UUID, as a phone does
  // before it connects: a channel to the local PSM 1, the search's request and response PDUs on
  // it, and the channel closed again. Nothing when the device is out of range, no local radio is
  // attached, or the search does not end whole.
  std::vector<SdpFoundRecord> searchSdp(const Uuid& uuid);
  int pingsAnswered() const;

  // Pairing and presence. These return once the local machine has reacted (nodes added or removed).
  void pair();
  void unpair();
  void addService(uint16_t serviceClass);
  void removeService(uint16_t serviceClass);
  void goOutOfRange();
  void comeIntoRange();

  // L2CAP channels, from the device's side.
  ChannelId connect(uint16_t psm);  // the device opens a channel to the local radio
  ChannelState state(ChannelId id) const;
  uint16_t answer(ChannelId id) const;  // the connect result the local side sent
  bool waitForState(ChannelId id, ChannelState state, std::chrono::milliseconds timeout = kWait) const;
  // The newest channel on the PSM that the local side opened (or the device opened), once open.
  std::optional<ChannelId> waitForChannel(uint16_t psm, std::chrono::milliseconds timeout = kWait) const;
  // False when the channel is not open or the data is longer than the local side's MTU (the
  // device's stack refuses it; nothing goes on the air).
  bool send(ChannelId id, Bytes data);
  void disconnect(ChannelId id);
  // A configuration request to the local side; its answer is kept (configAnswers).
  void configure(ChannelId id, L2capConfig config);
  std::vector<uint16_t> configAnswers(ChannelId id) const;
  // Sends the local side any signalling command, understood or not.
  void signal(uint8_t code, Bytes data);
  L2capConfig localConfig(ChannelId id) const;  // what the local side stated for its direction
  std::vector<Bytes> received(ChannelId id) const;
  bool waitForReceived(ChannelId id, size_t count, std::chrono::milliseconds timeout = kWait) const;

  // SCO links.
  ScoId connectSco(bool esco = false);
  std::optional<ScoId> waitForSco(std::chrono::milliseconds timeout = kWait) const;  // newest open link
  ChannelState scoState(ScoId id) const;
  bool waitForScoState(ScoId id, ChannelState state, std::chrono::milliseconds timeout = kWait) const;
  void sendSco(ScoId id, Bytes data);
  // Sends the packets in order at the pace asked, on the caller's thread; returns how many went
  // out before the link closed.
  size_t streamSco(ScoId id, const std::vector<Bytes>& packets, ScoPace pace);
  ScoParameters scoLinkParameters(ScoId id) const;  // as settled; zero before the link is open
  void disconnectSco(ScoId id);
  std::vector<Bytes> scoReceived(ScoId id) const;
  bool waitForScoReceived(ScoId id, size_t count, std::chrono::milliseconds timeout = kWait) const;

 private:
  friend class Air;
  Device(std::weak_ptr<Air> air, Address address) : air_(std::move(air)), address_(address) {}
  std::weak_ptr<Air> air_;
  Address address_;
};

// The medium. One per machine; create it with Air::create().
class Air : public std::enable_shared_from_this<Air> {
 public:
  static std::shared_ptr<Air> create();
  ~Air();

  std::shared_ptr<Device> addDevice(DeviceSetup setup);
  std::shared_ptr<Device> device(Address address) const;
  // Takes the device off the air: out of range, unpaired, forgotten.
  void removeDevice(Address address);

  // The local radio.
  void attach(Address local, RadioListener* listener);
  void detach();
  Address localAddress() const;
  // The records the local radio's SDP server answers devices' searches from, each encoded whole
  // with its handle. Detaching empties them.
  void setLocalSdpRecords(std::vector<Bytes> records);

  // Records what the local radio's host and controller exchange from now on, as a btsnoop file;
  // false (and why) when the file cannot be created. Another capture replaces this one.
  bool startCapture(const std::string& path, std::string& error);
  void stopCapture();

  // ---- Requests of the local radio, answered at once with the remote side's reaction.
  enum class Outcome { Accepted, Refused, NoAnswer, Unreachable };
  struct ConnectAnswer {
    Outcome outcome = Outcome::Unreachable;
    ChannelId id = 0;
    L2capConfig remote;  // the device's configuration, when accepted
  };
  ConnectAnswer connect(Address to, uint16_t psm, L2capConfig local);
  void abandon(ChannelId id);  // the local side gave up waiting for an answer
  // The local side's answer to a device's connect request: a connect response result code.
  void answer(ChannelId id, uint16_t result, L2capConfig local);
  bool transmit(ChannelId id, std::span<const uint8_t> data);  // false when the channel is no longer open
  bool transmit(ChannelId id, const Bytes& data) { return transmit(id, std::span<const uint8_t>(data)); }
  void close(ChannelId id);
  void configAnswer(ChannelId id, uint16_t response);

  enum class PingOutcome { Answered, NoAnswer, Unreachable };
  PingOutcome ping(Address to, const Bytes& data, Bytes& response);

  // A synchronous link as the local host learns it from its controller's Synchronous Connection
  // Complete event. An eSCO link the device cannot take is asked again as SCO.
  struct ScoAnswer {
    Outcome outcome = Outcome::Unreachable;
    ScoId id = 0;
    uint16_t handle = 0;  // the link's HCI connection handle
    bool esco = false;
    ScoParameters parameters;
  };
  ScoAnswer connectSco(Address to, bool wantEsco, ScoRequest request = {});
  // The local side's answer to a device's request: Accept or Reject Synchronous Connection
  // Request. Refused when the request is no longer waiting (the device gave up or went away).
  ScoAnswer acceptSco(ScoId id, ScoRequest request = {});
  void rejectSco(ScoId id, uint8_t reason);
  ScoParameters scoParameters(ScoId id) const;
  // Voice in SCO data packets at the controller's buffer size; false when the link is not open.
  bool transmitSco(ScoId id, std::span<const uint8_t> data);
  void closeSco(ScoId id);

  // The local radio's SDP client: a channel to the device's SDP server on PSM 1, whose frames
  // come back to the caller instead of the listener, and one request PDU at a time on it, answered
  // at once or not at all. Closed with close().
  ConnectAnswer connectSdp(Address to, L2capConfig local);
  using SdpAnswer = sdp::Answer;
  SdpAnswer sdpRequest(ChannelId id, const Bytes& pdu);

  struct RemoteInfo {
    std::string name;
    uint32_t classOfDevice = 0;
    bool paired = false;
    bool inRange = false;
    std::vector<uint16_t> services;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
  };
  std::optional<RemoteInfo> info(Address address) const;
  std::vector<Address> pairedDevices() const;

 private:
  friend class Device;
  Air() = default;
  struct DeviceState;
  struct Link;
  struct Channel;
  struct Sco;
  // The link (all with the air's lock held): HCI between the local host and controller, the
  // L2CAP entities at both ends.
  uint16_t newHandle();
  void trace(Direction direction, const hci::Packet& packet);
  ConnectAnswer open(Address to, uint16_t psm, L2capConfig local, bool sdpClient);
  bool linkUp(Address to, DeviceState* d);  // the local side pages the device; false: no answer
  void deviceLinkUp(Address from, DeviceState& d);
  void linkDown(DeviceState& d, std::optional<uint8_t> remoteReason);  // nothing: the local side ends it
  void dropIfIdle(DeviceState& d);
  void forget(DeviceState& d, Channel& c);
  Channel* channelAt(const std::unordered_map<uint16_t, ChannelId>& byCid, uint16_t cid);
  template <class Sent, class Arrived>
  void carry(DeviceState& d, Direction direction, uint8_t first, uint16_t cid, std::span<const uint8_t> payload,
             hci::Reassembler& at, Sent&& sent, Arrived&& arrived);
  // A data frame sent by an open channel names it as `on`: the receiving side, which would find
  // that very channel by the frame's channel id, takes it as it is.
  void hostSend(DeviceState& d, uint16_t cid, std::span<const uint8_t> payload, Channel* on = nullptr);
  void deviceSend(DeviceState& d, uint16_t cid, std::span<const uint8_t> payload, Channel* on = nullptr);
  void hostSignal(DeviceState& d, const l2cap::Command& command);
  void deviceSignal(DeviceState& d, const l2cap::Command& command);
  std::optional<l2cap::Command> hostRequest(DeviceState& d, const l2cap::Command& request);
  // A frame's channel and payload, as the receiving side joined it.
  void hostReceive(DeviceState& d, uint16_t cid, std::span<const uint8_t> payload, Channel* on);
  void deviceReceive(DeviceState& d, uint16_t cid, std::span<const uint8_t> payload, Channel* on);
  void serveSdp(DeviceState& d, Channel& c, std::span<const uint8_t> pdu);
  void serveLocalSdp(DeviceState& d, Channel& c, std::span<const uint8_t> pdu);
  void hostAnswer(DeviceState& d, Channel& c, uint16_t result, L2capConfig local);
  bool configureOpen(DeviceState& d, Channel& c);
  // The device's side: a channel it opens to a local PSM, and hanging one up.
  ChannelId deviceConnect(DeviceState& d, uint16_t psm);
  void deviceDisconnect(DeviceState& d, Channel& c);
  // Synchronous links (all with the air's lock held): the local controller's events and the host
  // reading them, the device's answer, SCO data packets both ways.
  Sco* scoAt(DeviceState& d, uint16_t handle);
  uint8_t deviceTakesSync(DeviceState& d, bool esco);
  hci::SyncComplete hostSetupSync(DeviceState& d, Sco& s, const ScoRequest& request, uint16_t packetTypes);
  hci::SyncComplete syncComplete(DeviceState& d, Sco& s, uint8_t status, const hci::SyncParameters& asked);
  ScoAnswer hostReads(DeviceState& d, const hci::SyncComplete& complete);
  void scoDown(DeviceState& d, Sco& s, const hci::Packet& event);
  void hostSendSco(DeviceState& d, Sco& s, std::span<const uint8_t> data);
  void deviceSendSco(DeviceState& d, Sco& s, std::span<const uint8_t> data);
  void hostReceiveSco(DeviceState& d, Sco& s, const hci::ScoHeader& packet);
  void deviceReceiveSco(DeviceState& d, Sco& s, const hci::ScoHeader& packet);
  void deviceSends(Address device, ScoId id, std::span<const uint8_t> data);  // takes the lock
  void hostDisconnect(uint16_t handle);
  // The device's side of a link: state waits, received data, sending and hanging up.
  template <class Links>
  bool waitForLink(const Links& links, uint32_t id, std::chrono::milliseconds timeout,
                   const std::function<bool(const Link&)>& done) const;
  template <class Links>
  std::vector<Bytes> receivedOn(const Links& links, Address device, uint32_t id) const;
  DeviceState* find(Address address);
  const DeviceState* find(Address address) const;
  RadioListener* listener() const;
  void notifyPairing(Address address);
  bool waitFor(std::chrono::milliseconds timeout, const std::function<bool()>& done) const;
  void wake();  // the lock held: tells the waiters, when there are any, that something changed

  // Held for short work only (the stack's listener calls under it just post), never across a
  // wait, so a spin lock; only tests wait for a change.
  mutable nt::SpinMutex mutex_;
  mutable std::condition_variable_any changed_;
  mutable int waiting_ = 0;  // threads in waitFor; a change nobody waits for wakes no one
  Address local_ = 0;
  RadioListener* listener_ = nullptr;
  std::mutex pairingMutex_;  // one pairing change at a time reaches the local radio
  std::map<Address, std::unique_ptr<DeviceState>> devices_;
  std::map<Address, std::shared_ptr<Device>> handles_;
  std::unordered_map<ChannelId, std::unique_ptr<Channel>> channels_;
  std::unordered_map<ScoId, std::unique_ptr<Sco>> scos_;
  ChannelId nextChannel_ = 1;
  ScoId nextSco_ = 1;
  uint16_t nextHandle_ = 0x0001;  // ACL connection handles the local controller gives out
  std::unique_ptr<BtsnoopWriter> capture_;
  std::vector<Bytes> localSdpRecords_;
};

}  // namespace air
