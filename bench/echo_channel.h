// An echo over one L2CAP channel or one voice link, as an application streams it: the device
// opened, continuous reads parked, the link opened to an echoing device, writes overlapped and each
// echo checked.
// Shared by the benchmarks and the memory check.
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "bth/bthddi.h"
#include "ferrow/client.h"
#include "machine/machine.h"

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace bench {

constexpr BTH_ADDR kEchoDevice = 0x0000EC4000000001ULL;
constexpr USHORT kPsm = 0x1001;
// Messages in flight at once: well under the stack's receive queue, which drops beyond 32.
constexpr size_t kWindow = 8;
// Room for the item's header and key and then some: a read the data fills exactly is traced as
// too short.
constexpr size_t kReadSlack = 64;
// Enough parked reads that an echo rarely waits for one.
constexpr unsigned kReads = kWindow + 4;

// At least 4 bytes: the first four carry the message's sequence number.
inline std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(i * 7 + 3);
  return bytes;
}

// Every byte the same, in the same order.
inline bool Same(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// The device opened with reads parked, for a link to an echoing device; the writes in flight are
// awaited and the reads cancelled before the device is closed.
class ParkedReads {
 public:
  ParkedReads(ferrow::Transport& transport, size_t messageSize)
      : transport_(transport), readLength_(ULONG(std::max(kReadSlack + messageSize, CONTI_READ_MINIMUM_BUFFER_LENGTH))) {
    if (transport_.open(handle_) != STATUS_SUCCESS) return;
    open_ = true;
    for (unsigned i = 0; i < kReads; ++i) reads_.push_back(park());
  }
  ~ParkedReads() {
    for (auto& write : writes_) write->wait();
    for (auto& read : reads_) read->cancel();
    for (auto& read : reads_) read->wait();
    if (open_) transport_.close(handle_);
  }

 protected:
  std::shared_ptr<ferrow::PendingRequest> park() {
    const CONTI_READ_REQUEST request{readLength_, 0};
    return transport_.ioctlAsync(handle_, IOCTL_CONTINUED_READ, ferrow::BytesOf(request), readLength_);
  }

  // The oldest parked read's bytes, cut to what it returned; the read is parked again at once.
  std::optional<ferrow::Bytes> takeBytes() {
    auto read = std::move(reads_.front());
    reads_.pop_front();
    auto result = read->take();
    reads_.push_back(park());
    if (!result || result->status != STATUS_SUCCESS) return std::nullopt;
    result->output.resize(std::min<size_t>(result->information, result->output.size()));
    return std::move(result->output);
  }

  // The oldest parked read's item.
  std::optional<ferrow::UpstreamItem> take() {
    auto bytes = takeBytes();
    if (!bytes) return std::nullopt;
    return ferrow::DecodeUpstream(std::move(*bytes));
  }

  // Overlapped, as an application streaming data writes.
  void write(ULONG code, const std::vector<uint8_t>& input, size_t outputLength) {
    writes_.push_back(transport_.ioctlAsync(handle_, code, input, outputLength));
  }

  // The record of the write being sent; the transport copies it, so one buffer serves them all.
  std::vector<uint8_t> input_;

  // The oldest write's completion and the next data item's bytes, checked where they arrived
  // against what was sent; `view` reads the item.
  template <class View>
  bool echoed(const std::vector<uint8_t>& message, View view) {
    auto written = writes_.front()->take();
    writes_.pop_front();
    if (!written || written->status != STATUS_SUCCESS || written->information != message.size()) return false;
    auto bytes = takeBytes();
    auto data = bytes ? view(*bytes) : std::nullopt;
    return data && Same(data->data, message);
  }

  ferrow::Transport& transport_;
  ULONG readLength_;
  io::Handle handle_ = 0;
  bool open_ = false;
  std::deque<std::shared_ptr<ferrow::PendingRequest>> reads_, writes_;
};

// Channels to an echoing device through any transport: the device is opened, reads parked, the
// channels opened. The host (the machine in this process, or ferrowd in another) is the caller's.
// Messages go to the channels in turn, the first four bytes numbering them; with several
// channels the echoes of different channels may come back in either order, so an echo that
// arrives before its turn is kept until it is asked for, and each is checked against the
// channel it was sent on.
class EchoChannel : ParkedReads {
 public:
  EchoChannel(ferrow::Transport& transport, size_t messageSize, size_t channels = 1)
      : ParkedReads(transport, messageSize) {
    if (!open_) return;
    auto request = ferrow::L2capOpenRequest(kEchoDevice, kPsm, ULONG(messageSize));
    request.ConfigIn.Flags = CFG_MTU;
    request.ConfigIn.Mtu = {L2CAP_MIN_MTU, USHORT(std::max<size_t>(messageSize, L2CAP_MIN_MTU)), L2CAP_MAX_MTU, 0};
    for (size_t i = 0; i < channels; ++i) {
      auto open = transport_.ioctl(handle_, IOCTL_L2CAP_OPEN_REMOTE_CONNECTION, ferrow::encode(request), sizeof request);
      if (open.status != STATUS_SUCCESS) return;
      // The configuration exchange of the open comes before its state record.
      auto state = take();
      while (state && (state->type == UPSTREAM_L2CAP_CONFIG_REQUEST || state->type == UPSTREAM_L2CAP_CONFIG_RESPONSE))
        state = take();
      auto record = state ? state->get<L2CAP_CONNECTION_STATE_RECORD>() : nullptr;
      if (!record || record->State != ConnectionStateConnected) return;
      keys_.push_back(record->Key);
    }
    ready_ = !keys_.empty();
  }

  bool ready() const { return ready_; }
  bool write(const std::vector<uint8_t>& message) {
    ferrow::EncodeL2capWrite(keys_[Number(message) % keys_.size()], message, input_);
    ParkedReads::write(IOCTL_L2CAP_WRITE_READ_CHANNEL, input_, input_.size());
    return true;
  }
  bool echoed(const std::vector<uint8_t>& message) {
    auto written = writes_.front()->take();
    writes_.pop_front();
    if (!written || written->status != STATUS_SUCCESS || written->information != message.size()) return false;
    uint32_t number = Number(message);
    const L2CAP_CHANNEL_KEY& sentOn = keys_[number % keys_.size()];
    auto matches = [&](const L2CAP_CHANNEL_KEY& key, std::span<const uint8_t> bytes) {
      return std::memcmp(&key, &sentOn, sizeof key) == 0 && Same(bytes, message);
    };
    for (auto& early : early_) {
      if (early.bytes.empty() || early.number != number) continue;
      auto data = ferrow::ViewL2capData(early.bytes);
      bool ok = data && matches(data->key, data->data);
      early.bytes.clear();
      --earlyCount_;
      return ok;
    }
    for (;;) {
      auto bytes = takeBytes();
      auto data = bytes ? ferrow::ViewL2capData(*bytes) : std::nullopt;
      if (!data || data->data.size() < sizeof number) return false;
      if (Number(data->data) == number) return matches(data->key, data->data);
      // A later message's echo, from another channel: checked when its turn comes. The window
      // bounds how many wait here; the read's bytes are kept as they came, not copied.
      if (earlyCount_ == early_.size()) return false;
      auto free = std::find_if(early_.begin(), early_.end(), [](const Early& e) { return e.bytes.empty(); });
      free->number = Number(data->data);
      free->bytes = std::move(*bytes);
      ++earlyCount_;
    }
  }

 private:
  static uint32_t Number(std::span<const uint8_t> message) {
    uint32_t n;
    std::memcpy(&n, message.data(), sizeof n);
    return n;
  }

  std::vector<L2CAP_CHANNEL_KEY> keys_;
  // Echoes ahead of their turn, each the whole item its read returned (empty: a free place). At
  // most the window's worth wait at once, so a short search finds one.
  struct Early {
    uint32_t number = 0;
    ferrow::Bytes bytes;
  };
  std::array<Early, kWindow + 1> early_;
  size_t earlyCount_ = 0;
  bool ready_ = false;
};

// A voice link to the same echoing device: an eSCO link of 64 kb/s each way.
class ScoEchoLink : ParkedReads {
 public:
  ScoEchoLink(ferrow::Transport& transport, size_t packetSize) : ParkedReads(transport, packetSize) {
    if (!open_) return;
    SCO_OPEN_REQUEST request{};
    request.RemoteAddress = kEchoDevice;
    request.TransmitBandwidth = request.ReceiveBandwidth = 8000;
    request.MaxLatency = 0xFFFF;
    request.PacketType = SCO_EV3;
    request.ContentFormat = SCO_VS_SETTING_DEFAULT;
    request.RetransmissionEffort = SCO_RETRANSMISSION_DONT_CARE;
    request.ReadBufferSize = ULONG(packetSize);
    auto open = transport_.ioctl(handle_, IOCTL_SCO_OPEN_REMOTE_CONNECTION, ferrow::encode(request), sizeof request);
    if (open.status != STATUS_SUCCESS) return;
    auto state = take();
    auto record = state ? state->get<SCO_CONNECTION_STATE_RECORD>() : nullptr;
    if (!record || record->State != ConnectionStateConnected) return;
    key_ = record->Key;
    ready_ = true;
  }

  bool ready() const { return ready_; }
  bool write(const std::vector<uint8_t>& packet) {
    ferrow::EncodeScoWrite(key_, packet, input_);
    ParkedReads::write(IOCTL_SCO_WRITE_CHANNEL, input_, 0);
    return true;
  }
  bool echoed(const std::vector<uint8_t>& packet) { return ParkedReads::echoed(packet, ferrow::ViewScoData); }

 private:
  SCO_LINK_KEY key_{};
  bool ready_ = false;
};

// A started driver in this process with an echoing device on the air.
class InProcessHost {
 public:
  InProcessHost() : machine_({.echoViolations = true, .bluetooth = true}) {
    machine_.linkDriver("ferrow.sys", DriverEntry);
    machine_.addRecordingDevice("\\Device\\KORVANUrbBthFilter");
    auto device = machine_.air().addDevice(
        {.address = kEchoDevice, .name = "Echo", .dataMode = air::DataMode::Echo, .l2cap = {.mtu = 0xFFFF}});
    device->listen(kPsm);
    machine_.installPackageFile(FERROW_INF_PATH);
    machine_.bluetooth().enableLocalService();
    app_ = machine_.application();
    transport_ = std::make_unique<ferrow::InProcessTransport>(*app_);
  }
  ~InProcessHost() {
    transport_.reset();
    app_.reset();
    machine_.shutdown();
  }
  ferrow::Transport& transport() { return *transport_; }
  bool up() const { return true; }

 private:
  machine::Machine machine_;
  std::unique_ptr<io::Application> app_;
  std::unique_ptr<ferrow::InProcessTransport> transport_;
};

}  // namespace bench
