// Application-side helpers for Ferrow: records to and from bytes, names for printing, Bluetooth
// address text, the catalogue of control codes, and FerrowDevice, which talks to the driver
// through an application's handle.
//
// The records of ferrow/ioctl.h are the value types: they are plain structs with named fields,
// and the driver reads the very same definitions. The helpers here add what a fixed layout
// cannot say: checked decoding, items with a data part, and the device's request plumbing.
//
// Included from C, this header declares the C ABI alone (ferrow/client_abi.h).
#pragma once

#include "ferrow/client_abi.h"

#ifdef __cplusplus

#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "ferrow/ioctl.h"
#include "ferrow/transport.h"
#include "io/io.h"

namespace ferrow {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------------------------
// Fixed records

template <class R>
concept FixedRecord = std::is_trivially_copyable_v<R> && std::is_standard_layout_v<R>;

// The records are little-endian; so is every host this builds for, which lets a record be its
// own byte image.
static_assert(std::endian::native == std::endian::little);

template <FixedRecord R>
Bytes encode(const R& record) {
  Bytes bytes(sizeof(R));
  std::memcpy(bytes.data(), &record, sizeof(R));
  return bytes;
}

// The record's own bytes, for a request's input without a copy.
template <FixedRecord R>
std::span<const uint8_t> BytesOf(const R& record) {
  return {reinterpret_cast<const uint8_t*>(&record), sizeof(R)};
}

// Nothing when the buffer is shorter than the record; bytes beyond it are ignored (a buffered
// reply may come back in a longer buffer).
template <FixedRecord R>
std::optional<R> decode(std::span<const uint8_t> bytes) {
  if (bytes.size() < sizeof(R)) return std::nullopt;
  R record;
  std::memcpy(&record, bytes.data(), sizeof(R));
  return record;
}

// Keys compare the fields the driver compares; reserved bytes are ignored.
bool SameChannel(const L2CAP_CHANNEL_KEY& a, const L2CAP_CHANNEL_KEY& b);
bool SameLink(const SCO_LINK_KEY& a, const SCO_LINK_KEY& b);

// The name bytes of a device record, bounded by NameLength, the longest name and the first NUL.
std::string DeviceName(const REM_DEVICE_INFO& info);

// The bit of ConfigOut.Flags and ConfigIn.Flags that makes the stack use the record's MTU range;
// without it the stack takes its default MTU. The driver passes the flags on unchanged.
inline constexpr ULONG kL2capConfigMtu = 0x00000001;

// Requests with sensible defaults; fields left 0 take the stack's defaults.
L2CAP_OPEN_REQUEST L2capOpenRequest(BTH_ADDR address, ULONG psm, ULONG readBufferSize);
// Answers a connect indication: address, PSM and channel handle are taken from it.
L2CAP_CONNECT_RESPONSE L2capConnectResponse(const L2CAP_SERVER_INDICATION& indication, USHORT selector,
                                            ULONG readBufferSize);
SCO_CONNECT_RESPONSE ScoConnectResponse(const SCO_CONNECT_INDICATION& indication, UCHAR responseCode,
                                        ULONG readBufferSize);
// Echo data beyond the record's area is not sent by the driver; it is cut here already.
L2CAP_PING_RECORD PingRecord(BTH_ADDR address, std::span<const uint8_t> echo);

// ---------------------------------------------------------------------------------------------
// Write records: a head and the data behind it.

struct L2capWrite {
  L2CAP_CHANNEL_KEY key{};
  Bytes data;
};
struct ScoWrite {
  SCO_LINK_KEY key{};
  Bytes data;
};

Bytes EncodeL2capWrite(const L2CAP_CHANNEL_KEY& key, std::span<const uint8_t> data);
Bytes EncodeScoWrite(const SCO_LINK_KEY& key, std::span<const uint8_t> data);
// The same into a buffer the caller keeps, whose room is reused: a stream writes every message.
void EncodeL2capWrite(const L2CAP_CHANNEL_KEY& key, std::span<const uint8_t> data, Bytes& into);
void EncodeScoWrite(const SCO_LINK_KEY& key, std::span<const uint8_t> data, Bytes& into);
// Nothing when the head is short or bufLength reaches past the buffer.
std::optional<L2capWrite> DecodeL2capWrite(std::span<const uint8_t> bytes);
std::optional<ScoWrite> DecodeScoWrite(std::span<const uint8_t> bytes);

// ---------------------------------------------------------------------------------------------
// Upstream items

struct L2capData {
  L2CAP_CHANNEL_KEY key{};
  Bytes data;
};
struct ScoData {
  SCO_LINK_KEY key{};
  Bytes data;
};
// A completed read whose bytes are not a well-formed item; kept so that nothing is lost silently.
struct UndecodedItem {
  Bytes bytes;
};

struct UpstreamItem {
  USHORT type = 0;  // UPSTREAM_*; for an undecoded item whatever its header said, if it had one
  std::variant<L2capData, L2CAP_SERVER_INDICATION, L2CAP_CONNECTION_STATE_RECORD, L2CAP_CONFIG_REQUEST_RECORD,
               L2CAP_CONFIG_RESPONSE_RECORD, ScoData, SCO_CONNECT_INDICATION, SCO_CONNECTION_STATE_RECORD,
               UndecodedItem>
      body;

  template <class T>
  const T* get() const {
    return std::get_if<T>(&body);
  }
};

// Record length of an upstream type, 0 for an unknown type.
size_t UpstreamRecordLength(USHORT type);
// Decodes the first 4 + Length bytes: the type must be known, the record whole, and only the
// two data types may carry bytes after their record. Bytes after the item are ignored.
std::optional<UpstreamItem> DecodeUpstream(std::span<const uint8_t> bytes);
// The same from bytes given up to it (a completed read's output cut to its information): a data
// item keeps their buffer instead of a copy of its part. When nothing is returned they are left
// as they were.
std::optional<UpstreamItem> DecodeUpstream(Bytes&& bytes);
// A data item read where it lies: its key and a view of its data in the bytes it came in, as an
// application that only looks at the data takes it, without a copy.
template <class Key>
struct DataView {
  Key key{};
  std::span<const uint8_t> data;
};
// The data item of that type `bytes` holds, checked as DecodeUpstream checks it; nothing for a
// malformed item or one of another type. The view lasts as long as the bytes.
std::optional<DataView<L2CAP_CHANNEL_KEY>> ViewL2capData(std::span<const uint8_t> bytes);
std::optional<DataView<SCO_LINK_KEY>> ViewScoData(std::span<const uint8_t> bytes);
// The item as the driver sends it; an undecoded item is returned as it came, and an item too
// long for the 16-bit length as nothing (empty).
Bytes EncodeUpstream(const UpstreamItem& item);

// ---------------------------------------------------------------------------------------------
// Names, for printing

const char* CodeName(ULONG code);           // "IOCTL_L2CAP_PING", or "unknown code"
const char* StateName(ULONG state);         // "ConnectionStateConnected", or "unknown state"
const char* UpstreamTypeName(USHORT type);  // "UPSTREAM_SCO_DATA", or "unknown type"
const char* RoleName(ULONG role);           // "client", "server", or "unknown role"
std::string StatusName(NTSTATUS status);    // "STATUS_CANCELLED", or "0xC0001234"
// "HANDSFREE|AUDIO_SINK" for the bits of a service mask, "-" for none, "bit31" for bits
// beyond the table.
std::string ServiceMaskNames(ULONG mask);

// ---------------------------------------------------------------------------------------------
// Bluetooth addresses as "AA:BB:CC:DD:EE:FF", most significant byte first.

std::string FormatAddress(BTH_ADDR address);
// Exactly six two-digit hexadecimal groups separated by colons, either case.
std::optional<BTH_ADDR> ParseAddress(std::string_view text);

// ---------------------------------------------------------------------------------------------
// The catalogue of control codes: how each is sent and what a successful completion reports.

struct CodeInfo {
  ULONG code;
  const char* name;
  ULONG method;            // METHOD_BUFFERED or METHOD_OUT_DIRECT
  ULONG inputMinimum;      // smallest accepted input; for the writes, their head
  ULONG outputMinimum;     // smallest accepted output buffer
  bool refusedWhileStopping;
  bool parked;             // a successful request stays pending until an event completes it
  std::optional<ULONG> information;  // fixed information of a success; none when it varies
};

std::span<const CodeInfo> Catalogue();
const CodeInfo* FindCode(ULONG code);

// ---------------------------------------------------------------------------------------------
// FerrowDevice

struct Completion {
  NTSTATUS status = STATUS_PENDING;
  ULONG_PTR information = 0;
  bool ok() const { return NT_SUCCESS(status); }
};

// A completion and its decoded output: the record is present when the request succeeded and
// reported at least the record's length.
template <class T>
struct Reply : Completion {
  std::optional<T> record;
};

template <FixedRecord T>
Reply<T> MakeReply(const io::IoResult& result) {
  Reply<T> reply{{result.status, result.information}, std::nullopt};
  if (reply.ok() && result.information >= sizeof(T)) reply.record = decode<T>(result.output);
  return reply;
}

// A request the driver keeps until an event completes it.
template <FixedRecord T>
class Parked {
 public:
  Parked() = default;
  explicit Parked(std::shared_ptr<PendingRequest> io) : io_(std::move(io)) {}

  // Nothing while it is still pending when the time runs out.
  std::optional<Reply<T>> wait(std::chrono::milliseconds timeout) {
    if (!io_) return Reply<T>{{STATUS_INVALID_HANDLE, 0}, std::nullopt};
    auto result = io_->wait(timeout);
    if (!result) return std::nullopt;
    return MakeReply<T>(*result);
  }
  bool done() const { return !io_ || io_->done(); }
  void cancel() {
    if (io_) io_->cancel();
  }

 private:
  std::shared_ptr<PendingRequest> io_;
};

class FerrowDevice {
 public:
  // Enough for the longest record and a few kilobytes of data.
  static constexpr ULONG kDefaultReadLength = 4096;

  // An application of a machine in this process.
  explicit FerrowDevice(io::Application& app);
  // Any transport, e.g. a daemon's socket (ferrow/daemon.h); it must outlive this object.
  explicit FerrowDevice(Transport& transport);
  ~FerrowDevice();  // closes
  FerrowDevice(const FerrowDevice&) = delete;
  FerrowDevice& operator=(const FerrowDevice&) = delete;

  // Opens the driver's device interface; STATUS_OBJECT_NAME_NOT_FOUND when no device offers it.
  NTSTATUS open();
  // Cancels the continuous reads and the DriverExit request, then closes the handle.
  void close();
  bool isOpen() const;
  io::Handle handle() const;

  // Keeps `count` continuous reads parked, each allowing `bufferLength` bytes; every completed
  // one is decoded into the item queue and issued again. A read that fails is not issued again
  // (see lastReadFailure, which starts again at STATUS_SUCCESS here; a stopping driver completes
  // its parked reads as cancelled, and the reads started after the restart have not failed).
  NTSTATUS startReads(unsigned count = 2, ULONG bufferLength = kDefaultReadLength);
  // Cancels the parked reads and waits until they are completed.
  void stopReads();
  size_t parkedReads() const;
  NTSTATUS lastReadFailure() const;

  // The next upstream item, oldest first; nothing when none arrives in time.
  std::optional<UpstreamItem> next(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The next item if it holds a T; the item is consumed either way.
  template <class T>
  std::optional<T> next(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto item = next(timeout);
    if (!item) return std::nullopt;
    if (const T* body = item->get<T>()) return *body;
    return std::nullopt;
  }
  size_t queuedItems() const;

  // Parks IOCTL_WAIT_DRIVER_EXIT. The driver completes it when it stops and then waits for the
  // application to cancel its continuous reads and close its handle; with `releaseOnExit` this
  // object does both as soon as the request completes.
  // STATUS_PENDING once parked, or the status with which the driver refused it.
  NTSTATUS parkDriverExit(bool releaseOnExit = true);
  // The DriverExit request's completion status; nothing if it is not completed in time.
  std::optional<NTSTATUS> waitDriverExit(std::chrono::milliseconds timeout);

  // One call per control code.
  Reply<BTH_ADDR> getLocalAddress();
  Reply<L2CAP_PSM_RECORD> registerPsm(USHORT psm);
  Reply<L2CAP_PSM_RECORD> unregisterPsm(USHORT psm, ULONG selector = 0);
  Reply<SDP_PUBLISH_RECORD> publishSdpRecord(USHORT psm);
  Reply<SDP_REMOVE_RECORD> removeSdpRecord(ULONG recordHandle);
  Reply<SERVER_PSM_RECORD> retrieveServerPsm(BTH_ADDR address);
  Reply<L2CAP_OPEN_REQUEST> openL2cap(const L2CAP_OPEN_REQUEST& request);
  Reply<L2CAP_CHANNEL_KEY> disconnectL2cap(const L2CAP_CHANNEL_KEY& key);
  Reply<REM_DEVICE_STATE> getRemoteDeviceState(BTH_ADDR address);
  Completion sendL2capConnectResponse(const L2CAP_CONNECT_RESPONSE& response);
  Reply<L2CAP_PING_RECORD> ping(const L2CAP_PING_RECORD& record);
  Completion disconnectAllL2cap();
  Completion releaseAll();
  Completion unregisterAllPsms();
  Parked<REM_DEVICE_INFO> parkRemoteInfo();
  Parked<REM_DEVICE_INFO> parkDeletedDevice();
  Parked<DELETED_SERVICE_INFO> parkDeletedService();
  // Completes when the stack has taken the data; information is the byte count it reports.
  Completion writeL2cap(const L2CAP_CHANNEL_KEY& key, std::span<const uint8_t> data);
  std::shared_ptr<PendingRequest> writeL2capAsync(const L2CAP_CHANNEL_KEY& key, std::span<const uint8_t> data);
  Reply<SCO_SERVER_REGISTRATION> registerScoServer(BTH_ADDR address);
  Reply<SCO_SERVER_REGISTRATION> unregisterScoServer(const SCO_SERVER_REGISTRATION& registration);
  Reply<SCO_OPEN_REQUEST> openSco(const SCO_OPEN_REQUEST& request);
  Reply<SCO_LINK_KEY> disconnectSco(const SCO_LINK_KEY& key);
  Completion sendScoConnectResponse(const SCO_CONNECT_RESPONSE& response);
  Completion disconnectAllSco();
  Completion unregisterAllScoServers();
  Completion writeSco(const SCO_LINK_KEY& key, std::span<const uint8_t> data);
  std::shared_ptr<PendingRequest> writeScoAsync(const SCO_LINK_KEY& key, std::span<const uint8_t> data);

  // Any code with any buffers, for requests the typed calls do not make (wrong lengths, unknown
  // codes). STATUS_INVALID_HANDLE when the device is not open.
  io::IoResult ioctl(ULONG code, std::span<const uint8_t> input, size_t outputLength);
  std::shared_ptr<PendingRequest> ioctlAsync(ULONG code, std::span<const uint8_t> input, size_t outputLength);

 private:
  template <class Out, class In>
  Reply<Out> exchange(ULONG code, const In& input);
  Completion plain(ULONG code, std::span<const uint8_t> input = {});
  template <class T>
  Parked<T> park(ULONG code);
  void issueReadLocked();
  void pump();
  void queueItem(io::IoResult&& result);  // a data item keeps the read's buffer
  void watchDriverExit(std::shared_ptr<PendingRequest> exit, bool releaseOnExit);
  void release();
  io::Handle currentHandle() const;

  std::unique_ptr<Transport> ownTransport_;
  Transport& transport_;

  mutable std::mutex handleMutex_;  // handle_
  std::optional<io::Handle> handle_;
  std::mutex lifecycleMutex_;  // one open or release at a time
  std::mutex pumpMutex_;       // starting and joining pump_

  mutable std::mutex readMutex_;  // the reads and their settings
  std::condition_variable readsChanged_;
  std::deque<std::shared_ptr<PendingRequest>> reads_;
  std::thread pump_;
  bool stopping_ = false;
  ULONG readLength_ = kDefaultReadLength;
  NTSTATUS lastReadFailure_ = STATUS_SUCCESS;

  mutable std::mutex itemMutex_;
  std::condition_variable itemArrived_;
  std::deque<UpstreamItem> items_;

  std::mutex exitMutex_;
  std::condition_variable exitChanged_;
  std::shared_ptr<PendingRequest> exit_;
  std::optional<NTSTATUS> exitStatus_;
  std::thread exitWatcher_;
  std::atomic<bool> closing_{false};
};

}  // namespace ferrow

#endif  // __cplusplus
