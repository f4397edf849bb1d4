// Arbitrary bytes as a program of steps against a booted machine: an application's control
// requests (any code, any buffer lengths and contents, biased towards records that pass the
// checks and name the channels, indications and registrations it has seen), cancels, handle
// closes with requests in flight, and the world around the driver (remote devices connecting,
// sending, hanging up, pairing, coming and going; sleep, wake, removal and re-add of the local
// service; fault points and stack holds). At the end everything is let go and torn down, and the
// program must leave every request completed once, no verifier finding and no pool.
//
// The encoding, for writing seeds by hand (tests/fuzz/corpus/sequence/): one byte of machine
// options, then steps. A step is an operation byte (values below kOpCount are the operation
// itself, 0x80 and above a control request, others the value modulo kOpCount), a flags byte
// (bits 0-1 the lane that runs it, bit 2 "overlap": the program does not wait for it, bit 3 the
// application), then the operation's arguments as read below. Missing bytes read as zero.
//
// Steps run on three lanes (threads), as an application's threads and the world act at once;
// the program waits for each step unless it overlaps, and then lets the machine settle, so a
// crashing input mostly replays the same way. SEQUENCE_FUZZ_TRACE=1 prints each step.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ferrow/client.h"
#include "machine/machine.h"
#include "wdf/host.h"

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
// The driver's DPC routines, which a hold can catch on entry.
KDEFERRED_ROUTINE ConnectionReaderDpcF;
KDEFERRED_ROUTINE IntervalTimerDpcF;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr BTH_ADDR kLocal = 0x00001A2B3C4D5E6FULL;
constexpr BTH_ADDR kUnknown = 0x0000112233445566ULL;  // on no air
constexpr const char* kServiceKey = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Velmoran";

// How long a step may take before the program goes on without it, and how long anything may
// take once nothing holds it: past that it is a hang.
constexpr auto kStepWait = 3s;
constexpr auto kHeldStepWait = 30ms;
constexpr auto kHang = 30s;
constexpr auto kProgramBudget = 10s;  // steps after that are skipped
constexpr size_t kMaxSteps = 64;
constexpr int kLanes = 3;
constexpr int kApps = 2;

bool Tracing() {
  static const bool on = std::getenv("SEQUENCE_FUZZ_TRACE") != nullptr;
  return on;
}

[[noreturn]] void Fail(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::fprintf(stderr, "sequence_fuzz: ");
  std::vfprintf(stderr, format, args);
  std::fprintf(stderr, "\n");
  va_end(args);
  std::abort();
}

using ferrow::encode;

// The record at `offset`, zeros where the bytes run out.
template <class T>
T RecordAt(std::span<const uint8_t> bytes, size_t offset = 0) {
  T value{};
  if (offset < bytes.size()) std::memcpy(&value, bytes.data() + offset, std::min(sizeof(T), bytes.size() - offset));
  return value;
}

// The input, read from the front; past its end every read is zero.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  uint8_t u8() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t u16() { return uint16_t(u8() | u8() << 8); }
  uint32_t u32() { return uint32_t(u16() | uint32_t(u16()) << 16); }
  uint64_t u64() { return u32() | uint64_t(u32()) << 32; }
  // `count` bytes: taken from the input when the next byte says so, otherwise a pattern, so that
  // long payloads do not eat the program.
  std::vector<uint8_t> payload(size_t count) {
    std::vector<uint8_t> bytes(count);
    uint8_t how = u8();
    if (how & 1) {
      for (auto& b : bytes) b = u8();
    } else {
      for (size_t i = 0; i < count; ++i) bytes[i] = uint8_t(how + i);
    }
    return bytes;
  }
  template <class T>
  void fill(T& record) {
    auto* bytes = reinterpret_cast<uint8_t*>(&record);
    for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = u8();
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// A thread that runs posted steps in order.
class Lane {
 public:
  Lane() : thread_([this] { run(); }) {}
  ~Lane() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  uint64_t post(std::function<void()> step) {
    std::lock_guard lock(mutex_);
    work_.push_back(std::move(step));
    cv_.notify_all();
    return ++posted_;
  }
  bool waitFor(uint64_t ticket, Clock::duration timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return finished_ >= ticket; });
  }
  bool idle() {
    std::lock_guard lock(mutex_);
    return finished_ == posted_;
  }
  bool waitIdle(Clock::duration timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return finished_ == posted_; });
  }
  std::string current() {
    std::lock_guard lock(mutex_);
    return running_;
  }
  void describe(std::string what) {
    std::lock_guard lock(mutex_);
    running_ = std::move(what);
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !work_.empty(); });
      if (work_.empty()) return;
      auto step = std::move(work_.front());
      work_.pop_front();
      lock.unlock();
      step();
      lock.lock();
      ++finished_;
      cv_.notify_all();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> work_;
  uint64_t posted_ = 0, finished_ = 0;
  std::string running_;
  bool stop_ = false;
  std::thread thread_;
};

// Aborts with a description when an armed deadline passes: how a wait that has no time-out of
// its own (a drain, a shutdown) becomes a finding instead of a stuck fuzzer.
class Watchdog {
 public:
  Watchdog() : thread_([this] { run(); }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void arm(std::string what, Clock::duration limit) {
    std::lock_guard lock(mutex_);
    what_ = std::move(what);
    deadline_ = Clock::now() + limit;
    armed_ = true;
    cv_.notify_all();
  }
  void disarm() {
    std::lock_guard lock(mutex_);
    armed_ = false;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      if (!armed_) {
        cv_.wait(lock);
        continue;
      }
      if (cv_.wait_until(lock, deadline_) == std::cv_status::timeout && armed_ && Clock::now() >= deadline_)
        Fail("hang: %s did not return", what_.c_str());
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string what_;
  Clock::time_point deadline_;
  bool armed_ = false, stop_ = false;
  std::thread thread_;
};

// The BRB types a hold or a fault point can name.
constexpr USHORT kBrbTypes[] = {
    BRB_HCI_GET_LOCAL_BD_ADDR,   BRB_L2CA_REGISTER_SERVER, BRB_L2CA_UNREGISTER_SERVER, BRB_L2CA_OPEN_CHANNEL,
    BRB_L2CA_OPEN_CHANNEL_RESPONSE, BRB_L2CA_CLOSE_CHANNEL, BRB_L2CA_ACL_TRANSFER,   BRB_L2CA_PING,
    BRB_REGISTER_PSM,            BRB_UNREGISTER_PSM,       BRB_SCO_REGISTER_SERVER,    BRB_SCO_UNREGISTER_SERVER,
    BRB_SCO_OPEN_CHANNEL,        BRB_SCO_OPEN_CHANNEL_RESPONSE, BRB_SCO_CLOSE_CHANNEL,  BRB_SCO_TRANSFER,
    BRB_SCO_GET_CHANNEL_INFO,
};

// What a hold catches: a BRB type's submissions or completions at the stack, or a DPC routine of
// the driver on entry.
enum class HoldKind { Submissions, Completions, Dpc };
struct Hold {
  HoldKind kind = HoldKind::Submissions;
  unsigned what = 0;  // the BRB type, or the index in kDpcRoutines
  auto operator<=>(const Hold&) const = default;
};
PKDEFERRED_ROUTINE const kDpcRoutines[] = {&ConnectionReaderDpcF, &IntervalTimerDpcF};

// The platform's named fault points; "brb:", "brb-complete:" and "sdp:" take a suffix.
const char* const kFaultPoints[] = {
    "WdfRequestCreate", "WdfRequestReuse", "WdfMemoryCreate", "WdfMemoryCreatePreallocated", "WdfObjectCreate",
    "WdfSpinLockCreate", "WdfWorkItemCreate", "WdfStringCreate", "WdfRequestRetrieveInputBuffer",
    "WdfRequestRetrieveOutputBuffer", "WdfIoQueueCreate", "WdfFdoQueryForInterface", "WdfDeviceCreate",
    "WdfDeviceCreateDeviceInterface", "WdfDeviceRetrieveDeviceInterfaceString", "WdfDeviceConfigureRequestDispatching",
    "WdfDriverCreate", "PsCreateSystemThread", "ObReferenceObjectByHandle", "ZwCreateFile", "ZwDeviceIoControlFile",
    "ZwOpenKey", "ZwQueryValueKey", "IOCTL_INTERNAL_BTHENUM_GET_DEVINFO", "ExAllocatePoolWithTag", "BthAllocateBrb",
    "pool:ifg0", "pool:ifg1", "pool:ifg2", "pool:ifg3", "pool:ifg4", "pool:ifg5", "pool:ifg6", "pool:what",
    "brb:", "brb-complete:", "sdp:",
};
const char* const kSdpCodes[] = {
    "IOCTL_BTH_SDP_CONNECT", "IOCTL_BTH_SDP_DISCONNECT", "IOCTL_BTH_SDP_SERVICE_ATTRIBUTE_SEARCH",
    "IOCTL_BTH_SDP_SUBMIT_RECORD", "IOCTL_BTH_SDP_REMOVE_RECORD",
};
constexpr NTSTATUS kFaultStatuses[] = {
    STATUS_INSUFFICIENT_RESOURCES, STATUS_UNSUCCESSFUL,    STATUS_CANCELLED,     STATUS_IO_TIMEOUT,
    STATUS_DEVICE_NOT_CONNECTED,   STATUS_INVALID_PARAMETER, STATUS_BUFFER_TOO_SMALL, STATUS_INVALID_BUFFER_SIZE,
};

// Service classes a device can gain or lose: tracked ones and one that is not.
constexpr uint16_t kServiceClasses[] = {0x1108, 0x110b, 0x111e, 0x1105, 0x1800, 0x1101};

enum Op : uint8_t {
  kOpOpenHandle,
  kOpCloseHandle,
  kOpRequest,
  kOpCancel,
  kOpParkReads,
  kOpLetGo,
  kOpPeerConnect,  // an L2CAP channel or an SCO link, as for the two below
  kOpPeerSend,
  kOpPeerHangUp,
  kOpPeerConfigure,
  kOpPeerSignal,
  kOpPairing,
  kOpRange,
  kOpBehaviour,
  kOpSleep,
  kOpWake,
  kOpSurpriseRemove,
  kOpEnableService,
  kOpDisableService,
  kOpArmFault,
  kOpHold,
  kOpRelease,
  kOpSettle,
  kOpPeerSdpSearch,
  kOpCount
};

// One request the application sent, and what it must come back as.
struct Request {
  std::shared_ptr<io::PendingIo> io;
  ULONG code = 0;
  size_t inputLength = 0;
  size_t outputLength = 0;
  ULONG readLength = 0;  // a continuous read's BufferLength
  int app = 0;
  io::Handle handle = 0;
  bool harvested = false;  // checked and learned from (main thread)
  // Cancelled by the application itself, or let go: its DriverExit coming back is no news. Shared
  // with the completion notifier, which may run after the program has dropped the request.
  std::shared_ptr<std::atomic<bool>> ours = std::make_shared<std::atomic<bool>>(false);
};

struct Program;

// One emulated computer and everything a program has learned about it.
struct Program {
  std::unique_ptr<machine::Machine> machine;
  std::shared_ptr<air::Device> devices[3];
  std::unique_ptr<io::Application> apps[kApps];
  Watchdog watchdog;

  std::mutex mutex;  // everything below
  std::vector<io::Handle> handles[kApps];
  std::vector<std::shared_ptr<Request>> requests;
  bool stopping = false;  // a DriverExit came back: the application lets go until the sequence ends

  // Learned from completed requests (main thread only).
  std::vector<L2CAP_CHANNEL_KEY> l2capKeys;
  std::vector<L2CAP_SERVER_INDICATION> l2capIndications;
  std::vector<SCO_LINK_KEY> scoKeys;
  std::vector<SCO_CONNECT_INDICATION> scoIndications;
  std::vector<USHORT> psms;
  std::vector<ULONG> sdpRecords;
  std::vector<ULONGLONG> scoServers;
  std::vector<air::ChannelId> peerChannels[3];
  std::vector<air::ScoId> peerLinks[3];

  // Holds as the program issued them (a release picks among these), and holds in effect in the
  // machine: a step runs when its lane gets to it, so a release may still wait behind a step
  // that waits for the hold, and the machine must not be drained meanwhile.
  std::set<Hold> holds;
  std::set<Hold> holdsInEffect;
  bool pausesArmed = false;
  // Set at the end, under `mutex`, as every hold and fault is let go: a hold or fault step still
  // queued on a lane then does nothing, so nothing is held again behind the release.
  bool ending = false;

  // The application's answer to a DriverExit: cancel everything and close every handle.
  std::mutex letGoMutex;
  std::condition_variable letGoCv;
  int letGoAsked = 0;
  bool responderStop = false;
  std::thread responder;

  std::unique_ptr<Lane> lanes[kLanes];

  Program() = default;
  ~Program() { stopResponder(); }

  // Before the applications go: a DriverExit the shutdown completes must find no one to answer.
  void stopResponder() {
    {
      std::lock_guard lock(letGoMutex);
      responderStop = true;
    }
    letGoCv.notify_all();
    if (responder.joinable()) responder.join();
  }

  void setHold(const Hold& hold, bool on) {
    auto& stack = machine->bluetooth();
    switch (hold.kind) {
      case HoldKind::Submissions: on ? stack.holdSubmissions(USHORT(hold.what)) : stack.releaseSubmissions(USHORT(hold.what)); break;
      case HoldKind::Completions: on ? stack.holdCompletions(USHORT(hold.what)) : stack.releaseCompletions(USHORT(hold.what)); break;
      case HoldKind::Dpc:
        on ? machine->kernel().dpcHolds.hold(kDpcRoutines[hold.what]) : machine->kernel().dpcHolds.release(kDpcRoutines[hold.what]);
        break;
    }
  }

  static std::string describe(const Hold& hold) {
    switch (hold.kind) {
      case HoldKind::Submissions: return std::string("submissions of ") + bth::BrbTypeName(USHORT(hold.what));
      case HoldKind::Completions: return std::string("completions of ") + bth::BrbTypeName(USHORT(hold.what));
      default: return hold.what == 0 ? "the channel readers' DPC" : "the interval timer's DPC";
    }
  }

  bool blockersActive() {
    std::lock_guard lock(mutex);
    return !holds.empty() || !holdsInEffect.empty() || pausesArmed;
  }

  const Clock::time_point born = Clock::now();
  void trace(const char* format, ...) {
    if (!Tracing()) return;
    std::fprintf(stderr, "%6.1f ", std::chrono::duration<double, std::milli>(Clock::now() - born).count());
    std::va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    std::fprintf(stderr, "\n");
    va_end(args);
  }

  // ---- boot
  void boot(uint8_t options) {
    machine = std::make_unique<machine::Machine>(machine::MachineOptions{
        .echoDebugLog = Tracing(), .echoViolations = Tracing(), .bluetooth = true, .localAddress = kLocal});
    machine->addRecordingDevice("\\Device\\KORVANUrbBthFilter");
    machine->linkDriver("ferrow.sys", DriverEntry);
    // Presence reports at once, or after the default 20 s (then the timer is pending at the end).
    if (!(options & 1)) machine->registry().setDword(kServiceKey, "RemDevTimeout", 0);
    std::string error;
    if (machine->installPackageFile(FERROW_INF_PATH, &error) != STATUS_SUCCESS) Fail("install: %s", error.c_str());
    // Peers that do not answer give up quickly.
    machine->bluetooth().setAnswerTimeout(25ms);
    auto& air = machine->air();
    devices[0] = air.addDevice({.address = 0x00001BDC0E0C40ULL,
                                .name = "EchoBox",
                                .classOfDevice = 0x240404,
                                .services = {0x1108, 0x111e},
                                .dataMode = air::DataMode::Echo,
                                .sdpServices = {{bth::ToUuid(SDP_SERVICE_CLASS_GUID), 0x1001, "EchoBox"}}});
    devices[0]->listen(0x1001, air::Listen::Accept);
    devices[1] = air.addDevice({.address = 0x00005CF370112233ULL,
                                .name = "Phone",
                                .classOfDevice = 0x5A020C,
                                .services = {0x110b, 0x110c, 0x1132},
                                .paired = (options & 2) != 0});
    devices[1]->listen(0x1003, air::Listen::Accept);
    devices[1]->listen(0x1005, air::Listen::Refuse);
    devices[1]->listen(0x1007, air::Listen::Pending);
    devices[2] = air.addDevice({.address = 0x0000AABBCCDD0002ULL,
                                .name = "Silent",
                                .answersPing = false,
                                .answersSignalling = false,
                                .acceptsSco = false,
                                .answersSdp = false});
    devices[2]->listen(0x1001, air::Listen::Accept);
    if (machine->bluetooth().enableLocalService() != STATUS_SUCCESS) Fail("the local service did not start");
    for (int i = 0; i < kApps; ++i) apps[i] = machine->application("fuzz" + std::to_string(i));
    io::Handle handle;
    if (apps[0]->openInterface(GUID_FERROW_DEVICE_INTERFACE, handle) != STATUS_SUCCESS) Fail("no device to open");
    handles[0].push_back(handle);
    responder = std::thread([this] { respond(); });
    for (auto& lane : lanes) lane = std::make_unique<Lane>();
  }

  // ---- the application
  void track(const std::shared_ptr<Request>& request) {
    {
      std::lock_guard lock(mutex);
      requests.push_back(request);
    }
    if (request->code != IOCTL_WAIT_DRIVER_EXIT) return;
    // At DISPATCH, maybe under platform locks: only post.
    request->io->onCompletion([this, ours = request->ours](const io::IoResult& result) {
      if (ours->load() || result.status != STATUS_CANCELLED) return;
      {
        std::lock_guard lock(letGoMutex);
        ++letGoAsked;
      }
      letGoCv.notify_all();
    });
  }

  void send(int app, io::Handle handle, ULONG code, std::vector<uint8_t> input, size_t outputLength, ULONG readLength) {
    auto request = std::make_shared<Request>();
    request->code = code;
    request->inputLength = input.size();
    request->outputLength = outputLength;
    request->readLength = readLength;
    request->app = app;
    request->handle = handle;
    request->io = apps[app]->ioctlAsync(handle, code, input, outputLength);
    track(request);
  }

  // Cancels what the application has outstanding and closes its handles, as it does when its
  // DriverExit comes back (or the process ends).
  void letGo(int app) {
    std::vector<std::shared_ptr<Request>> outstanding;
    std::vector<io::Handle> closing;
    {
      std::lock_guard lock(mutex);
      for (auto& r : requests)
        if (r->app == app && !r->io->done()) {
          *r->ours = true;
          outstanding.push_back(r);
        }
      closing.swap(handles[app]);
    }
    for (auto& r : outstanding) r->io->cancel();
    for (io::Handle h : closing) apps[app]->close(h);
  }

  void letGoAll() {
    for (int app = 0; app < kApps; ++app) letGo(app);
  }

  void respond() {
    std::unique_lock lock(letGoMutex);
    for (;;) {
      letGoCv.wait(lock, [&] { return responderStop || letGoAsked > 0; });
      if (responderStop) return;
      letGoAsked = 0;
      lock.unlock();
      {
        std::lock_guard state(mutex);
        stopping = true;
      }
      letGoAll();
      lock.lock();
    }
  }

  io::Handle pickHandle(int app, uint8_t choice) {
    std::lock_guard lock(mutex);
    auto& list = handles[app];
    if (choice >= 0xF0 || list.empty()) return io::Handle(choice & 0x0F);  // maybe closed, maybe never opened
    return list[choice % list.size()];
  }

  BTH_ADDR pickAddress(Input& in) {
    uint8_t choice = in.u8();
    switch (choice % 8) {
      case 0: case 3: return devices[0]->address();
      case 1: return devices[1]->address();
      case 2: return devices[2]->address();
      case 4: return kUnknown;
      case 5: return 0;
      case 6: return kLocal;
      default: return in.u64();
    }
  }

  USHORT pickPsm(Input& in) {
    uint8_t choice = in.u8();
    switch (choice % 8) {
      case 0: return 0x1001;
      case 1: return 0x1003;
      case 2: return 0x1005;
      case 3: return 0x1007;
      case 4: {
        std::lock_guard lock(mutex);
        if (!psms.empty()) return psms[(choice >> 3) % psms.size()];
        return 0x1011;
      }
      case 5: return 0;
      case 6: return 1;  // SDP
      default: return in.u16();
    }
  }

  ULONG pickBufferSize(Input& in) {
    static constexpr ULONG sizes[] = {1024, 4096, 0, 1, 48, 672, 65535, 1u << 20};
    uint8_t choice = in.u8();
    return choice < 0xF0 ? sizes[choice % 8] : in.u32();
  }

  template <class T>
  T pickLearned(Input& in, const std::vector<T>& learned) {
    uint8_t choice = in.u8();
    T value{};
    {
      std::lock_guard lock(mutex);
      if (!learned.empty() && choice < 0xC0) value = learned[choice % learned.size()];
    }
    if (choice >= 0xC0 && choice < 0xE0) in.fill(value);  // made up
    else if (choice >= 0xE0) {
      // A learned one with a field changed.
      std::lock_guard lock(mutex);
      if (!learned.empty()) value = learned[choice % learned.size()];
      reinterpret_cast<uint8_t*>(&value)[in.u8() % sizeof(T)] ^= uint8_t(1 + in.u8());
    }
    return value;
  }

  // The configuration of an open or a response: as the client makes it, the stack's defaults, a
  // preferred incoming MTU, or anything at all.
  void fillConfig(Input& in, L2CAP_OUT_CONFIG_RECORD& out, L2CAP_IN_CONFIG_RECORD& inConfig) {
    switch (in.u8() % 4) {
      case 0: break;
      case 1: out = {}, inConfig = {}; break;
      case 2: inConfig.Mtu.Preferred = in.u16(), inConfig.Flags |= ferrow::kL2capConfigMtu; break;
      default: in.fill(out), in.fill(inConfig); break;
    }
  }

  // A write's head mostly counts the bytes behind it; sometimes it says anything at all.
  static void misstateLength(Input& in, std::vector<uint8_t>& input, size_t offset) {
    if (in.u8() < 0xE0) return;
    ULONG length = in.u32();
    std::memcpy(input.data() + offset, &length, sizeof length);
  }

  // The request's input record, well formed (mostly) from what the program has seen.
  std::vector<uint8_t> record(const ferrow::CodeInfo& code, Input& in, size_t& outputLength, ULONG& readLength) {
    // A buffered record comes back in place: the output buffer takes what a success reports.
    outputLength = std::max<size_t>(code.outputMinimum, code.information.value_or(0));
    switch (code.code) {
      case IOCTL_L2CAP_REGISTER_PSM: {
        L2CAP_PSM_RECORD r{};
        uint8_t selector = in.u8();
        r.Selector = selector < 0xC0 ? (selector & 1 ? L2CAP_PSM_SELECTOR_REGISTER : 0) : selector;
        r.Psm = pickPsm(in);
        return encode(r);
      }
      case IOCTL_SDP_PUBLISH_RECORD: {
        SDP_PUBLISH_RECORD r{};
        r.Psm = pickPsm(in);
        return encode(r);
      }
      case IOCTL_SDP_REMOVE_RECORD: {
        SDP_REMOVE_RECORD r{};
        r.RecordHandle = pickLearned(in, sdpRecords);
        return encode(r);
      }
      case IOCTL_SDP_RETRIEVE_SERVER_PSM: {
        SERVER_PSM_RECORD r{};
        r.RemoteAddress = pickAddress(in);
        return encode(r);
      }
      case IOCTL_L2CAP_OPEN_REMOTE_CONNECTION: {
        BTH_ADDR address = pickAddress(in);
        USHORT psm = pickPsm(in);
        auto r = ferrow::L2capOpenRequest(address, psm, pickBufferSize(in));
        fillConfig(in, r.ConfigOut, r.ConfigIn);
        return encode(r);
      }
      case IOCTL_L2CAP_DISCONNECT_CHANNEL:
        return encode(pickLearned(in, l2capKeys));
      case IOCTL_GET_REMOTE_DEVICE_STATE: {
        REM_DEVICE_STATE r{};
        r.Address = pickAddress(in);
        return encode(r);
      }
      case IOCTL_L2CAP_SEND_CONNECT_RESPONSE: {
        auto indication = pickLearned(in, l2capIndications);
        ULONG bufferSize = pickBufferSize(in);
        uint8_t selector = in.u8();
        auto r = ferrow::L2capConnectResponse(indication, selector < 0xA0 ? L2CAP_RESPONSE_ACCEPT : selector % 8, bufferSize);
        fillConfig(in, r.ConfigOut, r.ConfigIn);
        r.ResponseStatus = in.u8() % 3;
        return encode(r);
      }
      case IOCTL_L2CAP_PING: {
        BTH_ADDR address = pickAddress(in);
        uint8_t length = in.u8();
        auto r = ferrow::PingRecord(address, in.payload(length % (L2CAP_PING_DATA_SIZE + 1)));
        if (length >= 0xF0) r.EchoDataLength = in.u32();  // more than the record holds
        return encode(r);
      }
      case IOCTL_L2CAP_WRITE_READ_CHANNEL: {
        auto key = pickLearned(in, l2capKeys);
        auto input = ferrow::EncodeL2capWrite(key, in.payload(in.u16() % 2048));
        misstateLength(in, input, FIELD_OFFSET(L2CAP_WRITEREAD_HEADER, bufLength));
        outputLength = input.size();  // the output buffer must be as long as the input
        return input;
      }
      case IOCTL_CONTINUED_READ: {
        CONTI_READ_REQUEST r{};
        uint8_t choice = in.u8();
        r.BufferLength = choice < 0xE0 ? ULONG(CONTI_READ_MINIMUM_BUFFER_LENGTH + (choice % 4) * 1024) : in.u16();
        outputLength = r.BufferLength;
        readLength = r.BufferLength;
        return encode(r);
      }
      case IOCTL_SCO_REGISTER_SERVER: {
        SCO_SERVER_REGISTRATION r{};
        r.ullBtAddr = pickAddress(in);
        return encode(r);
      }
      case IOCTL_SCO_UNREGISTER_SERVER: {
        SCO_SERVER_REGISTRATION r{};
        r.ullBtAddr = pickAddress(in);
        r.ScoServerHandle = pickLearned(in, scoServers);
        return encode(r);
      }
      case IOCTL_SCO_OPEN_REMOTE_CONNECTION: {
        SCO_OPEN_REQUEST r{};
        r.RemoteAddress = pickAddress(in);
        uint8_t how = in.u8();
        if (how < 0xC0) {
          r.TransmitBandwidth = r.ReceiveBandwidth = 8000;
          r.MaxLatency = how & 1 ? 0xFFFF : 10;
          r.PacketType = how & 2 ? 0x003F : 0x0008;
          r.ContentFormat = 0x0060;
          r.RetransmissionEffort = how & 4 ? 0xFF : 1;
          r.ReadBufferSize = pickBufferSize(in);
        } else {
          in.fill(r);
          r.RemoteAddress = pickAddress(in);
        }
        return encode(r);
      }
      case IOCTL_SCO_DISCONNECT_CHANNEL:
        return encode(pickLearned(in, scoKeys));
      case IOCTL_SCO_SEND_CONNECT_RESPONSE: {
        auto indication = pickLearned(in, scoIndications);
        ULONG bufferSize = pickBufferSize(in);
        uint8_t response = in.u8();
        return encode(ferrow::ScoConnectResponse(indication, response < 0xA0 ? SCO_RESPONSE_ACCEPT : response, bufferSize));
      }
      case IOCTL_SCO_WRITE_CHANNEL: {
        auto key = pickLearned(in, scoKeys);
        auto input = ferrow::EncodeScoWrite(key, in.payload(in.u8() < 0xF0 ? 60 : in.u16() % 1024));
        misstateLength(in, input, FIELD_OFFSET(SCO_WRITE_HEADER, bufLength));
        outputLength = input.size();
        return input;
      }
      default:
        return std::vector<uint8_t>(code.inputMinimum, 0);
    }
  }

  // ---- checks and learning, on the main thread
  void harvest(bool all = false) {
    std::vector<std::shared_ptr<Request>> done;
    {
      std::lock_guard lock(mutex);
      for (auto& r : requests)
        if (!r->harvested && r->io->done()) {
          r->harvested = true;
          done.push_back(r);
        }
      if (!all) {
        // Keep what may still complete; drop what is learned from.
        std::erase_if(requests, [](const std::shared_ptr<Request>& r) { return r->harvested; });
      }
    }
    for (auto& r : done) learn(*r, *r->io->wait(0ms));
  }

  template <class T>
  void remember(std::vector<T>& list, const T& value) {
    if constexpr (std::is_integral_v<T>)
      if (value == 0) return;  // a peer's link that did not come up
    std::lock_guard lock(mutex);
    list.push_back(value);
    if (list.size() > 16) list.erase(list.begin());
  }

  void learn(const Request& r, const io::IoResult& result) {
    const ferrow::CodeInfo* info = ferrow::FindCode(r.code);
    const char* name = ferrow::CodeName(r.code);
    if (r.code == IOCTL_CONTINUED_READ && result.information >= sizeof(UPSTREAM_HEADER))
      trace("  %s on handle %d: 0x%08X, item %u", name, r.handle, unsigned(result.status),
            RecordAt<UPSTREAM_HEADER>(result.output).Type);
    else
      trace("  %s on handle %d: 0x%08X, %zu bytes", name, r.handle, unsigned(result.status), size_t(result.information));
    if (result.status == STATUS_PENDING) Fail("%s completed with STATUS_PENDING", name);
    if (NT_ERROR(result.status) && result.information != 0)
      Fail("%s failed with 0x%08X and information %zu", name, unsigned(result.status), size_t(result.information));
    // The SCO write does not use its output buffer (direct I/O): its information counts the voice
    // bytes sent, which the input carried.
    size_t room = r.code == IOCTL_SCO_WRITE_CHANNEL ? r.inputLength - std::min<size_t>(r.inputLength, SCO_WRITE_HEADER_LEN)
                                                    : r.outputLength;
    if (result.information > room)
      Fail("%s reported %zu bytes for a buffer of %zu", name, size_t(result.information), room);
    if (!NT_SUCCESS(result.status)) return;
    if (info && info->information && result.information != *info->information)
      Fail("%s succeeded with %zu bytes, not %u", name, size_t(result.information), *info->information);
    const auto& out = result.output;
    switch (r.code) {
      case IOCTL_CONTINUED_READ: {
        if (result.information < sizeof(UPSTREAM_HEADER) || result.information > r.readLength)
          Fail("a continuous read came back with %zu bytes for a buffer of %u", size_t(result.information), r.readLength);
        auto header = RecordAt<UPSTREAM_HEADER>(out);
        if (sizeof(UPSTREAM_HEADER) + header.Length != result.information)
          Fail("an upstream item of type %u says %u bytes, the read returned %zu", header.Type, header.Length,
               size_t(result.information));
        // Its type known, its record whole, data only behind the two data records.
        auto item = ferrow::DecodeUpstream(std::span(out).first(result.information));
        if (!item) Fail("a malformed upstream item of type %u, %u bytes", header.Type, header.Length);
        if (auto indication = item->get<L2CAP_SERVER_INDICATION>(); indication && item->type == UPSTREAM_L2CAP_CONNECT_INDICATION)
          remember(l2capIndications, *indication);
        if (auto state = item->get<L2CAP_CONNECTION_STATE_RECORD>()) remember(l2capKeys, state->Key);
        if (auto indication = item->get<SCO_CONNECT_INDICATION>()) remember(scoIndications, *indication);
        if (auto state = item->get<SCO_CONNECTION_STATE_RECORD>()) remember(scoKeys, state->Key);
        break;
      }
      case IOCTL_L2CAP_REGISTER_PSM:
        if (result.information == sizeof(L2CAP_PSM_RECORD) && RecordAt<L2CAP_PSM_RECORD>(out).Psm != 0)
          remember(psms, RecordAt<L2CAP_PSM_RECORD>(out).Psm);
        break;
      case IOCTL_SDP_PUBLISH_RECORD:
        if (result.information == sizeof(SDP_PUBLISH_RECORD))
          remember(sdpRecords, RecordAt<SDP_PUBLISH_RECORD>(out).RecordHandle);
        break;
      case IOCTL_SCO_REGISTER_SERVER:
        if (result.information == sizeof(SCO_SERVER_REGISTRATION))
          remember(scoServers, RecordAt<SCO_SERVER_REGISTRATION>(out).ScoServerHandle);
        break;
      default:
        break;
    }
  }

  // ---- the world
  std::shared_ptr<air::Device> pickDevice(Input& in) { return devices[in.u8() % 3]; }
  int deviceIndex(const std::shared_ptr<air::Device>& d) {
    for (int i = 0; i < 3; ++i)
      if (devices[i] == d) return i;
    return 0;
  }

  // A channel (or voice link) the device has with the local radio: one it opened, or the newest
  // one the local side opened (to a PSM).
  std::optional<uint32_t> pickPeerLink(Input& in, int device, bool sco) {
    uint8_t choice = in.u8();
    if (choice < 0x80) {
      std::lock_guard lock(mutex);
      auto& list = sco ? peerLinks[device] : peerChannels[device];
      if (!list.empty()) return list[choice % list.size()];
    }
    if (sco) return devices[device]->waitForSco(0ms);
    static constexpr uint16_t psmChoices[] = {0x1001, 0x1003, 0x1007};
    return devices[device]->waitForChannel(psmChoices[choice % 3], 0ms);
  }

  // ---- one step: read its arguments now, run it on its lane
  struct Step {
    std::string what;
    std::function<void()> run;
  };

  Step parse(Input& in, uint8_t op, int app) {
    switch (Op(op)) {
      case kOpOpenHandle:
        return {"open a handle", [this, app] {
                  {
                    std::lock_guard lock(mutex);
                    if (stopping) return;  // told to let go: it does not come back while the stop runs
                  }
                  io::Handle h;
                  if (apps[app]->openInterface(GUID_FERROW_DEVICE_INTERFACE, h) != STATUS_SUCCESS) return;
                  std::lock_guard lock(mutex);
                  handles[app].push_back(h);
                }};
      case kOpCloseHandle: {
        io::Handle h = pickHandle(app, in.u8());
        return {"close handle " + std::to_string(h), [this, app, h] {
                  {
                    std::lock_guard lock(mutex);
                    std::erase(handles[app], h);
                    for (auto& r : requests)
                      if (r->app == app && r->handle == h) *r->ours = true;
                  }
                  apps[app]->close(h);
                }};
      }
      case kOpRequest: {
        uint8_t which = in.u8();
        uint8_t shape = in.u8();
        io::Handle h = pickHandle(app, in.u8());
        size_t outputLength = 0;
        ULONG readLength = 0;
        std::vector<uint8_t> input;
        ULONG code;
        const char* name;
        if (which < 0xF0) {
          const ferrow::CodeInfo& c = ferrow::Catalogue()[which % ferrow::Catalogue().size()];
          code = c.code;
          name = c.name;
          input = record(c, in, outputLength, readLength);
        } else {
          code = in.u32();  // any code at all
          name = "raw code";
          input = in.payload(in.u8());
          outputLength = in.u8();
        }
        // Most requests are well formed; some have their lengths changed.
        switch (shape % 8) {
          case 4:
            input.resize(in.u16() % 512, uint8_t(shape));
            break;
          case 5:
            outputLength = in.u16() % 512;
            break;
          case 6:
            input.resize(input.empty() ? 0 : input.size() - 1 - in.u8() % input.size());
            break;
          case 7:
            outputLength = outputLength ? outputLength - 1 - in.u8() % outputLength : 0;
            break;
          default:
            break;
        }
        // What a continuous read may fill is what its record (as sent) says, within its buffer.
        if (code == IOCTL_CONTINUED_READ)
          readLength = ULONG(std::min<size_t>(input.size() >= sizeof(ULONG) ? RecordAt<ULONG>(input) : 0, outputLength));
        char what[160];
        std::snprintf(what, sizeof what, "%s (0x%X) on handle %d, input %zu, output %zu", name, unsigned(code), h,
                      input.size(), outputLength);
        return {what, [this, app, h, code, input = std::move(input), outputLength, readLength] {
                  send(app, h, code, input, outputLength, readLength);
                }};
      }
      case kOpCancel: {
        uint8_t choice = in.u8();
        return {"cancel request " + std::to_string(choice), [this, choice] {
                  std::shared_ptr<Request> victim;
                  {
                    std::lock_guard lock(mutex);
                    std::vector<std::shared_ptr<Request>> open;
                    for (auto& r : requests)
                      if (!r->io->done()) open.push_back(r);
                    if (open.empty()) return;
                    victim = open[open.size() - 1 - choice % open.size()];  // 0: the newest
                    *victim->ours = true;
                  }
                  victim->io->cancel();
                }};
      }
      case kOpParkReads: {
        int count = 1 + in.u8() % 4;
        io::Handle h = pickHandle(app, in.u8());
        return {"park " + std::to_string(count) + " reads on handle " + std::to_string(h), [this, app, h, count] {
                  for (int i = 0; i < count; ++i) {
                    CONTI_READ_REQUEST r{4096, 0};
                    send(app, h, IOCTL_CONTINUED_READ, encode(r), 4096, 4096);
                  }
                }};
      }
      case kOpLetGo:
        return {"application " + std::to_string(app) + " lets go", [this, app] { letGo(app); }};

      case kOpPeerConnect: {
        auto d = pickDevice(in);
        bool sco = in.u8() & 1;
        uint16_t psm = pickPsm(in);  // for an SCO link: eSCO when odd
        return {sco ? "peer opens a voice link" : "peer connects to PSM " + std::to_string(psm), [this, d, sco, psm] {
                  int device = deviceIndex(d);
                  if (sco) remember(peerLinks[device], d->connectSco(psm & 1));
                  else remember(peerChannels[device], d->connect(psm));
                }};
      }
      case kOpPeerSend: {
        auto d = pickDevice(in);
        bool sco = in.u8() & 1;
        auto id = pickPeerLink(in, deviceIndex(d), sco);
        auto data = in.payload(sco && in.u8() < 0xF0 ? 60 : in.u16() % 1500);
        return {"peer sends " + std::to_string(data.size()) + " bytes", [d, sco, id, data] {
                  if (id && sco) d->sendSco(*id, data);
                  else if (id) d->send(*id, data);
                }};
      }
      case kOpPeerHangUp: {
        auto d = pickDevice(in);
        bool sco = in.u8() & 1;
        auto id = pickPeerLink(in, deviceIndex(d), sco);
        return {sco ? "peer hangs up a voice link" : "peer hangs up a channel", [d, sco, id] {
                  if (id && sco) d->disconnectSco(*id);
                  else if (id) d->disconnect(*id);
                }};
      }
      case kOpPeerConfigure: {
        auto d = pickDevice(in);
        auto id = pickPeerLink(in, deviceIndex(d), false);
        air::L2capConfig config;
        config.mtu = in.u8() < 0x80 ? 672 : in.u16();
        config.flushTimeout = in.u8() < 0x80 ? 0xFFFF : in.u16();
        return {"peer reconfigures a channel", [d, id, config] {
                  if (id) d->configure(*id, config);
                }};
      }
      case kOpPeerSignal: {
        auto d = pickDevice(in);
        uint8_t code = in.u8();
        auto data = in.payload(in.u8() % 48);
        return {"peer signals code " + std::to_string(code), [d, code, data] { d->signal(code, data); }};
      }
      case kOpPairing: {
        auto d = pickDevice(in);
        uint8_t what = in.u8();
        uint16_t service = kServiceClasses[in.u8() % std::size(kServiceClasses)];
        switch (what % 4) {
          case 0: return {"peer pairs", [d] { d->pair(); }};
          case 1: return {"peer unpairs", [d] { d->unpair(); }};
          case 2: return {"peer adds a service", [d, service] { d->addService(service); }};
          default: return {"peer removes a service", [d, service] { d->removeService(service); }};
        }
      }
      case kOpRange: {
        auto d = pickDevice(in);
        if (in.u8() & 1) return {"peer comes into range", [d] { d->comeIntoRange(); }};
        return {"peer goes out of range", [d] { d->goOutOfRange(); }};
      }
      case kOpBehaviour:
        return behaviour(in);
      case kOpSleep:
        return {"sleep", [this] { machine->sleep(); }};
      case kOpWake:
        return {"wake", [this] { machine->wake(); }};
      case kOpSurpriseRemove:
        return {"surprise removal of the local service", [this] { machine->bluetooth().disableLocalService(true); }};
      case kOpEnableService:
        return {"enable the local service", [this] { machine->bluetooth().enableLocalService(); }};
      case kOpDisableService:
        return {"disable the local service", [this] { machine->bluetooth().disableLocalService(false); }};
      case kOpArmFault: {
        std::string name = kFaultPoints[in.u8() % std::size(kFaultPoints)];
        uint8_t suffix = in.u8();
        if (name == "brb:" || name == "brb-complete:") name += bth::BrbTypeName(kBrbTypes[suffix % std::size(kBrbTypes)]);
        if (name == "sdp:") name += kSdpCodes[suffix % std::size(kSdpCodes)];
        uint8_t count = in.u8();
        nt::FaultPlan plan{.count = count == 0xFF ? -1 : 1 + count % 4,
                           .status = kFaultStatuses[in.u8() % std::size(kFaultStatuses)],
                           .skip = in.u8() % 8,
                           .pause = (count & 0x80) != 0 && count != 0xFF};
        if (plan.pause) {
          std::lock_guard lock(mutex);
          pausesArmed = true;
        }
        return {(plan.pause ? "pause at " : "fault at ") + name, [this, name, plan] {
                  std::lock_guard lock(mutex);
                  if (!ending) machine->faults().arm(name, plan);
                }};
      }
      case kOpHold: {
        Hold hold{HoldKind(in.u8() % 3), 0};
        uint8_t which = in.u8();
        hold.what = hold.kind == HoldKind::Dpc ? which % std::size(kDpcRoutines) : kBrbTypes[which % std::size(kBrbTypes)];
        {
          std::lock_guard lock(mutex);
          holds.insert(hold);
        }
        return {"hold " + describe(hold), [this, hold] {
                  std::lock_guard lock(mutex);
                  if (ending) return;
                  setHold(hold, true);
                  holdsInEffect.insert(hold);
                }};
      }
      case kOpRelease: {
        uint8_t which = in.u8();
        if (which == 0xFF) return {"resume paused fault points", [this] { machine->faults().resumeAll(); }};
        Hold hold;
        {
          std::lock_guard lock(mutex);
          if (holds.empty()) return {"release nothing", [] {}};
          hold = *std::next(holds.begin(), which % holds.size());
          holds.erase(hold);
        }
        return {"release " + describe(hold), [this, hold] {
                  setHold(hold, false);
                  std::lock_guard lock(mutex);
                  holdsInEffect.erase(hold);
                }};
      }
      case kOpSettle:
        return {"settle", [] { std::this_thread::sleep_for(2ms); }};
      case kOpPeerSdpSearch: {
        auto d = pickDevice(in);
        return {"peer searches the local SDP records", [d] { d->searchSdp(bth::ToUuid(SDP_SERVICE_CLASS_GUID)); }};
      }
      case kOpCount:
        break;
    }
    return {"nothing", [] {}};
  }

  Step behaviour(Input& in) {
    auto d = pickDevice(in);
    uint8_t what = in.u8();
    uint8_t value = in.u8();
    switch (what % 11) {
      case 0: {
        uint16_t psm = pickPsm(in);
        auto how = air::Listen(value % 3);
        return {"peer listens on PSM " + std::to_string(psm), [d, psm, how] { d->listen(psm, how); }};
      }
      case 1: return {"peer data mode", [d, value] { d->setDataMode(value & 1 ? air::DataMode::Echo : air::DataMode::Record); }};
      case 2: return {"peer answers pings", [d, value] { d->setAnswersPing(value & 1); }};
      case 3: {
        std::optional<air::Bytes> response;
        if (value & 1) response = in.payload(in.u8() % 64);
        return {"peer ping response", [d, response] { d->setPingResponse(response); }};
      }
      case 4: return {"peer accepts SCO", [d, value] { d->setAcceptsSco(value & 1); }};
      case 5: return {"peer supports eSCO", [d, value] { d->setSupportsEsco(value & 1); }};
      case 6: return {"peer answers signalling", [d, value] { d->setAnswersSignalling(value & 1); }};
      case 7: return {"peer answers SDP", [d, value] { d->setAnswersSdp(value & 1); }};
      case 8: {
        std::optional<air::Bytes> response;
        if (value & 1) {
          response = air::Bytes(in.u8() % 96);
          for (auto& b : *response) b = in.u8();
        }
        return {"peer SDP answer", [d, response] { d->setSdpResponse(response); }};
      }
      case 9: {
        std::vector<air::SdpService> services;
        if (value & 1) services.push_back({bth::ToUuid(SDP_SERVICE_CLASS_GUID), pickPsm(in), "Fuzzed"});
        if (value & 2) services.push_back({bth::ToUuid(SDP_SERVICE_CLASS_GUID), std::nullopt, ""});
        if (value & 4) services.push_back({air::Uuid::assigned(0x1101), 3, "Serial"});
        return {"peer SDP records", [d, services] { d->setSdpServices(services); }};
      }
      default: {
        air::L2capConfig config;
        config.mtu = value & 1 ? in.u16() : 672;
        config.flushTimeout = value & 2 ? in.u16() : 0xFFFF;
        return {"peer L2CAP configuration", [d, config] { d->setL2capConfig(config); }};
      }
    }
  }

  // Waits for the DPC and worker queues to empty, so the next step starts from a quiet machine.
  void settle() {
    if (blockersActive()) return;
    watchdog.arm("letting the machine settle", kHang);
    machine->kernel().drain();
    watchdog.disarm();
  }

  void run(Input& in) {
    const auto start = Clock::now();
    for (size_t n = 0; n < kMaxSteps && !in.empty() && Clock::now() - start < kProgramBudget; ++n) {
      uint8_t op = in.u8();
      op = op >= 0x80 ? kOpRequest : op % kOpCount;
      uint8_t flags = in.u8();
      int laneIndex = (flags & 3) % kLanes;
      bool overlap = flags & 4;
      int app = (flags >> 3) & 1;
      Step step = parse(in, op, app);
      trace("step %zu, lane %d%s: %s", n, laneIndex, overlap ? " (overlapping)" : "", step.what.c_str());
      Lane& lane = *lanes[laneIndex];
      bool laneWasIdle = lane.idle();
      uint64_t ticket = lane.post([&lane, what = step.what, fn = std::move(step.run)] {
        lane.describe(what);
        fn();
        lane.describe("");
      });
      if (!overlap && laneWasIdle) {
        // A held BRB or a paused fault point may keep it: then the program goes on without it.
        bool returned = lane.waitFor(ticket, blockersActive() ? Clock::duration(kHeldStepWait) : Clock::duration(kStepWait));
        if (returned) settle();
      }
      harvest();
      // A stop the application was told of has ended once the lanes have nothing in flight.
      bool idle = true;
      for (auto& l : lanes) idle = idle && l->idle();
      if (idle) {
        std::lock_guard lock(mutex);
        stopping = false;
      }
    }
  }

  // Lets everything go and checks what is left: every request completed, once; no finding; no
  // pool.
  void tearDown() {
    trace("tear down");
    {
      std::lock_guard lock(mutex);
      ending = true;
      machine->faults().clear();
      machine->faults().resumeAll();
      for (USHORT type : kBrbTypes) {
        machine->bluetooth().releaseSubmissions(type);
        machine->bluetooth().releaseCompletions(type);
      }
      machine->kernel().dpcHolds.releaseAll();
      holds.clear();
      holdsInEffect.clear();
      pausesArmed = false;
    }
    // The steps still running may open handles and send; the application lets go until they end.
    const auto deadline = Clock::now() + kHang;
    for (;;) {
      letGoAll();
      bool idle = true;
      for (auto& l : lanes) idle = l->waitIdle(20ms) && idle;
      if (idle) break;
      if (Clock::now() > deadline) {
        for (int i = 0; i < kLanes; ++i)
          if (!lanes[i]->idle()) Fail("hang: \"%s\" never returned", lanes[i]->current().c_str());
      }
    }
    for (auto& l : lanes) l.reset();
    letGoAll();
    // Wake a machine that sleeps, so that the end is an orderly removal.
    watchdog.arm("the last wake", kHang);
    machine->wake();
    watchdog.disarm();
    std::vector<std::shared_ptr<Request>> all;
    {
      std::lock_guard lock(mutex);
      all = requests;
    }
    const auto end = Clock::now() + kHang;
    for (auto& r : all) {
      auto left = end - Clock::now();
      if (!r->io->wait(std::chrono::duration_cast<std::chrono::milliseconds>(std::max<Clock::duration>(left, 0s)))) {
        Fail("a request was never completed: %s (0x%X) on handle %d", ferrow::CodeName(r->code), unsigned(r->code),
             r->handle);
      }
    }
    harvest(true);
    watchdog.arm("the applications' exit", kHang);
    stopResponder();
    letGoAll();
    for (auto& a : apps) a.reset();
    watchdog.arm("the machine's shutdown", kHang);
    machine->shutdown();
    watchdog.disarm();
    auto violations = machine->verifier().take();
    for (const nt::Violation& v : violations)
      std::fprintf(stderr, "verifier: %s: %s [%s]\n", v.rule.c_str(), v.object.c_str(), v.where.c_str());
    auto pool = machine->kernel().poolBlocks();
    for (const nt::PoolBlock& b : pool)
      std::fprintf(stderr, "pool left: tag %s, %zu bytes, %s\n", nt::TagText(b.tag).c_str(), size_t(b.size),
                   b.site().c_str());
    if (!violations.empty()) Fail("%zu verifier findings", violations.size());
    if (!pool.empty()) Fail("%zu pool blocks left", pool.size());
    machine.reset();
    // What would otherwise show only in a later input, and be blamed on it.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) Fail("the program's thread was left at IRQL %d", int(KeGetCurrentIrql()));
    if (size_t live = wdf::host::LiveObjectCount()) Fail("%zu framework objects outlive the machine", live);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  Program program;
  program.boot(in.u8());
  program.run(in);
  program.tearDown();
  return 0;
}
