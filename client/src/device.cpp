// FerrowDevice: one application handle on the driver, its continuous reads and its DriverExit
// request.
#include <algorithm>

#include "ferrow/client.h"

namespace ferrow {

namespace {

// How long the pump waits on its oldest read before it looks at the others, which complete out
// of order only when cancelled.
constexpr auto kSlice = std::chrono::milliseconds(20);
// A read or DriverExit request that its driver does not complete this long after being
// cancelled is left to the application, which reports it when it exits.
constexpr auto kCancelLimit = std::chrono::seconds(30);
// Handles start at 1; the application refuses 0 with STATUS_INVALID_HANDLE, which is what a call
// on a closed device should report.
constexpr io::Handle kNoHandle = 0;

Completion ToCompletion(const io::IoResult& result) { return {result.status, result.information}; }

}  // namespace

FerrowDevice::FerrowDevice(io::Application& app)
    : ownTransport_(std::make_unique<InProcessTransport>(app)), transport_(*ownTransport_) {}

FerrowDevice::FerrowDevice(Transport& transport) : transport_(transport) {}

FerrowDevice::~FerrowDevice() { close(); }

io::Handle FerrowDevice::currentHandle() const {
  std::lock_guard lock(handleMutex_);
  return handle_.value_or(kNoHandle);
}

bool FerrowDevice::isOpen() const { return currentHandle() != kNoHandle; }

io::Handle FerrowDevice::handle() const { return currentHandle(); }

NTSTATUS FerrowDevice::open() {
  std::lock_guard life(lifecycleMutex_);
  if (isOpen()) return STATUS_SUCCESS;
  io::Handle handle = kNoHandle;
  NTSTATUS status = transport_.open(handle);
  if (!NT_SUCCESS(status)) return status;
  std::lock_guard lock(handleMutex_);
  handle_ = handle;
  closing_ = false;
  return status;
}

void FerrowDevice::close() {
  closing_ = true;
  std::shared_ptr<PendingRequest> exit;
  {
    std::lock_guard lock(exitMutex_);
    exit = exit_;
  }
  if (exit) exit->cancel();
  if (exitWatcher_.joinable()) exitWatcher_.join();
  release();
}

// The order the driver's stop waits for: reads cancelled first, then the handle closed.
void FerrowDevice::release() {
  std::lock_guard life(lifecycleMutex_);
  stopReads();
  std::optional<io::Handle> handle;
  {
    std::lock_guard lock(handleMutex_);
    handle.swap(handle_);
  }
  if (handle) transport_.close(*handle);
}

// ---------------------------------------------------------------------------------------------
// Continuous reads

NTSTATUS FerrowDevice::startReads(unsigned count, ULONG bufferLength) {
  if (!isOpen()) return STATUS_INVALID_HANDLE;
  std::lock_guard pumpLock(pumpMutex_);
  std::lock_guard lock(readMutex_);
  readLength_ = bufferLength;
  stopping_ = false;
  // A failure is about the reads that ended with it; these are new.
  lastReadFailure_ = STATUS_SUCCESS;
  if (!pump_.joinable()) pump_ = std::thread([this] { pump(); });
  for (unsigned i = 0; i < count; ++i) issueReadLocked();
  // A read the driver refuses at once (it is stopping, the buffer is wrong) is worth saying now.
  for (const auto& read : reads_)
    if (read->done())
      if (auto result = read->wait(std::chrono::milliseconds(0)); !NT_SUCCESS(result->status)) return result->status;
  return STATUS_SUCCESS;
}

// Called with readMutex_ held, so that reads are listed in the order they reach the driver,
// which is the order it fills them in.
void FerrowDevice::issueReadLocked() {
  CONTI_READ_REQUEST request{readLength_, 0};
  reads_.push_back(transport_.ioctlAsync(currentHandle(), IOCTL_CONTINUED_READ, BytesOf(request), readLength_));
  readsChanged_.notify_all();
}

void FerrowDevice::stopReads() {
  std::lock_guard pumpLock(pumpMutex_);
  if (!pump_.joinable()) return;
  std::vector<std::shared_ptr<PendingRequest>> reads;
  {
    std::lock_guard lock(readMutex_);
    stopping_ = true;
    reads.assign(reads_.begin(), reads_.end());
    readsChanged_.notify_all();
  }
  for (auto& read : reads) read->cancel();
  pump_.join();
}

size_t FerrowDevice::parkedReads() const {
  std::lock_guard lock(readMutex_);
  return std::count_if(reads_.begin(), reads_.end(), [](const auto& read) { return !read->done(); });
}

NTSTATUS FerrowDevice::lastReadFailure() const {
  std::lock_guard lock(readMutex_);
  return lastReadFailure_;
}

void FerrowDevice::pump() {
  std::unique_lock lock(readMutex_);
  std::optional<std::chrono::steady_clock::time_point> giveUp;
  for (;;) {
    if (stopping_) {
      if (reads_.empty()) return;
      if (!giveUp) giveUp = std::chrono::steady_clock::now() + kCancelLimit;
      else if (std::chrono::steady_clock::now() > *giveUp) return;
    }
    if (reads_.empty()) {
      readsChanged_.wait(lock, [&] { return stopping_ || !reads_.empty(); });
      continue;
    }
    auto oldest = reads_.front();
    lock.unlock();
    oldest->wait(kSlice);
    lock.lock();

    // Only the completed reads at the front, in the order they were issued: the driver fills
    // them in that order, but a later read's completion may finish before an earlier one's.
    std::vector<io::IoResult> finished;
    while (!reads_.empty() && reads_.front()->done()) {
      finished.push_back(*reads_.front()->wait(std::chrono::milliseconds(0)));
      reads_.pop_front();
    }
    for (auto& result : finished) {
      if (NT_SUCCESS(result.status)) {
        queueItem(std::move(result));
        if (!stopping_) issueReadLocked();
      } else if (!(stopping_ && result.status == STATUS_CANCELLED)) {
        // Issuing again would only repeat the refusal (a stopping driver refuses every new read).
        lastReadFailure_ = result.status;
      }
    }
  }
}

void FerrowDevice::queueItem(io::IoResult&& result) {
  Bytes& bytes = result.output;
  std::optional<UpstreamItem> item;
  if (result.information <= bytes.size()) {
    bytes.resize(result.information);
    // The information must be exactly the item: header and Length bytes.
    auto header = decode<UPSTREAM_HEADER>(bytes);
    if (header && sizeof(UPSTREAM_HEADER) + header->Length == bytes.size()) item = DecodeUpstream(std::move(bytes));
  }
  if (!item) {
    // DecodeUpstream leaves the bytes it refuses as they were.
    auto header = decode<UPSTREAM_HEADER>(bytes);
    item = UpstreamItem{header ? header->Type : USHORT{0}, UndecodedItem{std::move(bytes)}};
  }
  {
    std::lock_guard lock(itemMutex_);
    items_.push_back(std::move(*item));
  }
  itemArrived_.notify_all();
}

std::optional<UpstreamItem> FerrowDevice::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(itemMutex_);
  if (!itemArrived_.wait_for(lock, timeout, [&] { return !items_.empty(); })) return std::nullopt;
  UpstreamItem item = std::move(items_.front());
  items_.pop_front();
  return item;
}

size_t FerrowDevice::queuedItems() const {
  std::lock_guard lock(itemMutex_);
  return items_.size();
}

// ---------------------------------------------------------------------------------------------
// DriverExit

NTSTATUS FerrowDevice::parkDriverExit(bool releaseOnExit) {
  if (!isOpen()) return STATUS_INVALID_HANDLE;
  {
    std::lock_guard lock(exitMutex_);
    if (exit_ && !exit_->done()) return STATUS_INVALID_DEVICE_STATE;  // one at a time
  }
  if (exitWatcher_.joinable()) exitWatcher_.join();
  auto exit = transport_.ioctlAsync(currentHandle(), IOCTL_WAIT_DRIVER_EXIT, {}, 0);
  {
    std::lock_guard lock(exitMutex_);
    exit_ = exit;
    exitStatus_.reset();
  }
  if (exit->done()) {
    NTSTATUS status = exit->wait(std::chrono::milliseconds(0))->status;
    if (status != STATUS_CANCELLED) {
      std::lock_guard lock(exitMutex_);
      exitStatus_ = status;
      exitChanged_.notify_all();
      return status;
    }
  }
  exitWatcher_ = std::thread([this, exit, releaseOnExit] { watchDriverExit(exit, releaseOnExit); });
  return STATUS_PENDING;
}

void FerrowDevice::watchDriverExit(std::shared_ptr<PendingRequest> exit, bool releaseOnExit) {
  std::optional<std::chrono::steady_clock::time_point> giveUp;
  std::optional<io::IoResult> result;
  while (!(result = exit->wait(kSlice))) {
    if (!closing_) continue;
    if (!giveUp) giveUp = std::chrono::steady_clock::now() + kCancelLimit;
    else if (std::chrono::steady_clock::now() > *giveUp) return;
  }
  {
    std::lock_guard lock(exitMutex_);
    exitStatus_ = result->status;
  }
  exitChanged_.notify_all();
  // The driver's stop waits until the reads are cancelled and the handle is closed.
  if (releaseOnExit && !closing_) release();
}

std::optional<NTSTATUS> FerrowDevice::waitDriverExit(std::chrono::milliseconds timeout) {
  std::unique_lock lock(exitMutex_);
  if (!exitChanged_.wait_for(lock, timeout, [&] { return exitStatus_.has_value(); })) return std::nullopt;
  return exitStatus_;
}

// ---------------------------------------------------------------------------------------------
// Control codes

io::IoResult FerrowDevice::ioctl(ULONG code, std::span<const uint8_t> input, size_t outputLength) {
  return transport_.ioctl(currentHandle(), code, input, outputLength);
}

std::shared_ptr<PendingRequest> FerrowDevice::ioctlAsync(ULONG code, std::span<const uint8_t> input,
                                                        size_t outputLength) {
  return transport_.ioctlAsync(currentHandle(), code, input, outputLength);
}

// Buffered codes return their record in the same buffer, so the output is as long as the record.
template <class Out, class In>
Reply<Out> FerrowDevice::exchange(ULONG code, const In& input) {
  return MakeReply<Out>(ioctl(code, BytesOf(input), sizeof(Out)));
}

Completion FerrowDevice::plain(ULONG code, std::span<const uint8_t> input) {
  return ToCompletion(ioctl(code, input, 0));
}

template <class T>
Parked<T> FerrowDevice::park(ULONG code) {
  return Parked<T>(ioctlAsync(code, {}, sizeof(T)));
}

Reply<BTH_ADDR> FerrowDevice::getLocalAddress() {
  auto reply = MakeReply<LOCAL_ADDRESS_RECORD>(ioctl(IOCTL_GET_LOCAL_ADDRESS, {}, sizeof(LOCAL_ADDRESS_RECORD)));
  Reply<BTH_ADDR> address{{reply.status, reply.information}, std::nullopt};
  if (reply.record) address.record = reply.record->LocalAddress;
  return address;
}

Reply<L2CAP_PSM_RECORD> FerrowDevice::registerPsm(USHORT psm) {
  return exchange<L2CAP_PSM_RECORD>(IOCTL_L2CAP_REGISTER_PSM, L2CAP_PSM_RECORD{L2CAP_PSM_SELECTOR_REGISTER, psm, 0});
}

Reply<L2CAP_PSM_RECORD> FerrowDevice::unregisterPsm(USHORT psm, ULONG selector) {
  return exchange<L2CAP_PSM_RECORD>(IOCTL_L2CAP_REGISTER_PSM, L2CAP_PSM_RECORD{selector, psm, 0});
}

Reply<SDP_PUBLISH_RECORD> FerrowDevice::publishSdpRecord(USHORT psm) {
  return exchange<SDP_PUBLISH_RECORD>(IOCTL_SDP_PUBLISH_RECORD, SDP_PUBLISH_RECORD{psm, 0, 0});
}

Reply<SDP_REMOVE_RECORD> FerrowDevice::removeSdpRecord(ULONG recordHandle) {
  return exchange<SDP_REMOVE_RECORD>(IOCTL_SDP_REMOVE_RECORD, SDP_REMOVE_RECORD{recordHandle});
}

Reply<SERVER_PSM_RECORD> FerrowDevice::retrieveServerPsm(BTH_ADDR address) {
  SERVER_PSM_RECORD record{};
  record.RemoteAddress = address;
  return exchange<SERVER_PSM_RECORD>(IOCTL_SDP_RETRIEVE_SERVER_PSM, record);
}

Reply<L2CAP_OPEN_REQUEST> FerrowDevice::openL2cap(const L2CAP_OPEN_REQUEST& request) {
  return exchange<L2CAP_OPEN_REQUEST>(IOCTL_L2CAP_OPEN_REMOTE_CONNECTION, request);
}

Reply<L2CAP_CHANNEL_KEY> FerrowDevice::disconnectL2cap(const L2CAP_CHANNEL_KEY& key) {
  return exchange<L2CAP_CHANNEL_KEY>(IOCTL_L2CAP_DISCONNECT_CHANNEL, key);
}

Reply<REM_DEVICE_STATE> FerrowDevice::getRemoteDeviceState(BTH_ADDR address) {
  return exchange<REM_DEVICE_STATE>(IOCTL_GET_REMOTE_DEVICE_STATE, REM_DEVICE_STATE{address, 0, 0});
}

Completion FerrowDevice::sendL2capConnectResponse(const L2CAP_CONNECT_RESPONSE& response) {
  return plain(IOCTL_L2CAP_SEND_CONNECT_RESPONSE, BytesOf(response));
}

Reply<L2CAP_PING_RECORD> FerrowDevice::ping(const L2CAP_PING_RECORD& record) {
  return exchange<L2CAP_PING_RECORD>(IOCTL_L2CAP_PING, record);
}

Completion FerrowDevice::disconnectAllL2cap() { return plain(IOCTL_L2CAP_DISCONNECT_ALL); }
Completion FerrowDevice::releaseAll() { return plain(IOCTL_RELEASE_ALL); }
Completion FerrowDevice::unregisterAllPsms() { return plain(IOCTL_L2CAP_UNREGISTER_ALL_PSMS); }

Parked<REM_DEVICE_INFO> FerrowDevice::parkRemoteInfo() { return park<REM_DEVICE_INFO>(IOCTL_GET_REMOTE_INFO); }
Parked<REM_DEVICE_INFO> FerrowDevice::parkDeletedDevice() { return park<REM_DEVICE_INFO>(IOCTL_GET_DELETED_DEVICE); }
Parked<DELETED_SERVICE_INFO> FerrowDevice::parkDeletedService() {
  return park<DELETED_SERVICE_INFO>(IOCTL_OBTAIN_DELETED_SERVICE);
}

// The L2CAP write wants an output buffer as long as its input; the driver does not write it.
std::shared_ptr<PendingRequest> FerrowDevice::writeL2capAsync(const L2CAP_CHANNEL_KEY& key,
                                                             std::span<const uint8_t> data) {
  Bytes record = EncodeL2capWrite(key, data);
  return ioctlAsync(IOCTL_L2CAP_WRITE_READ_CHANNEL, record, record.size());
}

Completion FerrowDevice::writeL2cap(const L2CAP_CHANNEL_KEY& key, std::span<const uint8_t> data) {
  Bytes record = EncodeL2capWrite(key, data);
  return ToCompletion(ioctl(IOCTL_L2CAP_WRITE_READ_CHANNEL, record, record.size()));
}

Reply<SCO_SERVER_REGISTRATION> FerrowDevice::registerScoServer(BTH_ADDR address) {
  return exchange<SCO_SERVER_REGISTRATION>(IOCTL_SCO_REGISTER_SERVER, SCO_SERVER_REGISTRATION{address, 0});
}

Reply<SCO_SERVER_REGISTRATION> FerrowDevice::unregisterScoServer(const SCO_SERVER_REGISTRATION& registration) {
  return exchange<SCO_SERVER_REGISTRATION>(IOCTL_SCO_UNREGISTER_SERVER, registration);
}

Reply<SCO_OPEN_REQUEST> FerrowDevice::openSco(const SCO_OPEN_REQUEST& request) {
  return exchange<SCO_OPEN_REQUEST>(IOCTL_SCO_OPEN_REMOTE_CONNECTION, request);
}

Reply<SCO_LINK_KEY> FerrowDevice::disconnectSco(const SCO_LINK_KEY& key) {
  return exchange<SCO_LINK_KEY>(IOCTL_SCO_DISCONNECT_CHANNEL, key);
}

Completion FerrowDevice::sendScoConnectResponse(const SCO_CONNECT_RESPONSE& response) {
  return plain(IOCTL_SCO_SEND_CONNECT_RESPONSE, BytesOf(response));
}

Completion FerrowDevice::disconnectAllSco() { return plain(IOCTL_SCO_DISCONNECT_ALL); }
Completion FerrowDevice::unregisterAllScoServers() { return plain(IOCTL_SCO_UNREGISTER_ALL_SERVERS); }

// The SCO write uses no output buffer.
std::shared_ptr<PendingRequest> FerrowDevice::writeScoAsync(const SCO_LINK_KEY& key, std::span<const uint8_t> data) {
  return ioctlAsync(IOCTL_SCO_WRITE_CHANNEL, EncodeScoWrite(key, data), 0);
}

Completion FerrowDevice::writeSco(const SCO_LINK_KEY& key, std::span<const uint8_t> data) {
  return ToCompletion(ioctl(IOCTL_SCO_WRITE_CHANNEL, EncodeScoWrite(key, data), 0));
}

}  // namespace ferrow
