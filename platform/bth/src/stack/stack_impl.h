// Internals of the emulated Bluetooth stack: the request bookkeeping, the per-link serial queues,
// the L2CAP and SCO link tables, the SDP server and client, and the enumerator's nodes.
//
// Threads and locks. Driver requests arrive on the sender's thread; the stack checks the BRB
// header there and posts the work to a serial queue: one per remote address (so that everything
// the stack does about one link, its BRBs' work and the remote side's events with their
// indications, happens in order) and one for work that concerns no link. Queues run at
// DISPATCH_LEVEL on the kernel's DPC threads. Completions leave the queue: each is queued on the
// processors in turn, as a real stack's completions reach whichever processor took the
// interrupt. What a real stack keeps in order stays in order: a link's packets are handed to its
// pending reads in arrival order (on the queue), though their completions may then run together.
// `mutex` guards the tables; it is never held while the stack calls a driver (callbacks,
// completions) or the PnP manager, nor across a wait, so it is a spin lock. Lock order: mutex,
// then the air's lock, then a queue's lock.
#pragma once

#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <thread>

#include "bth/stack.h"
#include "nt/block_pool.h"
#include "nt/held_list.h"
#include "nt/slot_ring.h"
#include "nt/spin_mutex.h"

namespace bth {

using Bytes = std::vector<UCHAR>;

struct Op;

// What a serial queue runs: a BRB's work, a packet that arrived for a link, or anything else.
struct Work {
  enum class Kind : UCHAR { Brb, Data, ScoData, Call };
  Kind kind = Kind::Call;
  std::shared_ptr<Op> op;     // Brb
  uint32_t airId = 0;         // Data, ScoData
  Bytes data;                 // Data, ScoData; keeps its room from one packet to the next
  std::function<void()> call;  // Call
};

// Runs posted work one item at a time, in order, at DISPATCH_LEVEL on a DPC thread. Items wait in
// a ring whose slots keep their buffers, so a packet or a request costs the queue no allocation.
class SerialQueue {
 public:
  SerialQueue(nt::Kernel& kernel, Stack::Impl& stack) : kernel_(kernel), stack_(stack) {}
  void post(std::function<void()> fn);
  void postBrb(std::shared_ptr<Op> op);
  void postData(Work::Kind kind, uint32_t airId, std::span<const UCHAR> data);

 private:
  template <class Fill>
  void push(Fill fill);
  void drain();
  nt::Kernel& kernel_;
  Stack::Impl& stack_;
  nt::SpinMutex mutex_;
  nt::SlotRing<Work> items_;
  bool running_ = false;
  // While a drain is queued or running: the stack stays alive for it, and with it the queue, which
  // the stack keeps as long as it lives.
  std::shared_ptr<Stack::Impl> owner_;
  Work current_;  // the item being run; only the draining thread touches it
};

// Packets not yet read: an arriving packet's buffer is swapped into a free slot, and the slot's
// old buffer goes back to whoever brought the packet.
class PacketQueue {
 public:
  size_t size() const { return packets_.size(); }
  bool empty() const { return packets_.empty(); }
  size_t bytes() const { return bytes_; }  // of all the packets queued, whole
  Bytes& front() { return packets_.front(); }
  void push(Bytes& packet) {
    bytes_ += packet.size();
    std::swap(packets_.pushSlot(), packet);
  }
  void pop() {
    bytes_ -= packets_.front().size();
    packets_.pop();
  }
  void clear() {
    packets_.clear();
    bytes_ = 0;
  }

 private:
  nt::SlotRing<Bytes> packets_;
  size_t bytes_ = 0;
};

// The latest records of a log, by sequence number: the oldest are overwritten once it is full.
// Numbers are never reused, not even after a clear, so a late completion finds no record rather
// than a newer one. The capacity is a constant, so that finding a record's slot, at every
// submission and completion, is no division.
template <class T, size_t Capacity>
class Ring {
 public:
  // A new record's slot, which the caller fills whole; `sequence` gets its number.
  T& append(size_t& sequence) {
    sequence = next_++;
    if (entries_.size() < Capacity) return entries_.emplace_back();
    return entries_[slot(sequence)];
  }
  // Appends a record and returns its sequence number.
  size_t push(T value) {
    if (entries_.size() < Capacity) entries_.push_back(std::move(value));
    else entries_[slot(next_)] = std::move(value);
    return next_++;
  }
  // The record with that number, while the ring still holds it.
  T* at(size_t sequence) {
    if (sequence >= next_ || sequence < base_ || next_ - sequence > entries_.size()) return nullptr;
    return &entries_[slot(sequence)];
  }
  // Oldest first.
  template <class Fn>
  void forEach(Fn fn) const {
    for (size_t i = next_ - entries_.size(); i < next_; ++i) fn(entries_[slot(i)]);
  }
  void clear() {
    entries_.clear();
    base_ = next_;
  }

 private:
  size_t slot(size_t sequence) const { return (sequence - base_) % Capacity; }
  std::vector<T> entries_;
  size_t base_ = 0;  // number of the first record since the last clear
  size_t next_ = 0;
};

// Deadlines for peers that do not answer and for transfers with a time-out. Expired work is
// handed to its function on the timer thread, which posts it to a queue.
class Timers {
 public:
  Timers();
  ~Timers();
  uint64_t after(std::chrono::milliseconds delay, std::function<void()> fn);
  void cancel(uint64_t id);
  void stop();

 private:
  void run();
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<uint64_t, std::pair<std::chrono::steady_clock::time_point, std::function<void()>>> entries_;
  uint64_t next_ = 1;
  bool stop_ = false;
  std::thread thread_;
};

// What a finished request completes with.
struct Outcome {
  NTSTATUS status = STATUS_SUCCESS;
  ULONG_PTR information = 0;
  BTHSTATUS btStatus = BTH_ERROR_SUCCESS;
};

struct Link;

// A request at the stack, from its arrival to its completion. Whoever takes it out of the pending
// list completes it: the work that finishes it, or the cancel routine.
struct Op : nt::HeldList<Op>::Hook {
  std::shared_ptr<nt::Irp> irp;
  PBRB brb = nullptr;  // BRB requests
  USHORT type = 0;     // BRB type; 0 for control codes
  ULONG code = 0;      // control code
  size_t record = SIZE_MAX;  // sequence number in the submission log
  size_t sdpRecord = SIZE_MAX;  // sequence number in the SDP request log
  BTH_ADDR peer = 0;         // set while the request waits for a peer's answer
  uint64_t timer = 0;
  std::shared_ptr<Link> readOf;    // an incoming transfer waiting among this link's reads
  std::function<void()> onCancel;  // undoes any other waiting, under the stack's lock
  // In the stack's pending list while listed() (the stack's mutex).
  std::weak_ptr<Stack::Impl> stack;
  // The request's own holds, so that what runs for it needs to capture only its address: one for
  // its cancel routine, from when it is set until it has run or been taken back, and one for its
  // completion, from when it is queued until it has run (with the stack, which it uses).
  std::shared_ptr<Op> cancelHold;
  std::shared_ptr<Op> completionHold;
  std::shared_ptr<Stack::Impl> completer;
  Outcome outcome;  // what it finishes with, once taken
  std::shared_ptr<Op> nextFinished;  // in a FinishList
};

// Requests taken out of the pending list under the lock, to be finished once it is let go, in
// order. Linked through themselves: a list costs nothing to build.
class FinishList {
 public:
  void add(std::shared_ptr<Op> op, Outcome outcome) {
    op->outcome = outcome;
    Op* raw = op.get();
    if (tail_) tail_->nextFinished = std::move(op);
    else head_ = std::move(op);
    tail_ = raw;
  }
  std::shared_ptr<Op> pop() {
    auto op = std::move(head_);
    if (op) head_ = std::move(op->nextFinished);
    if (!head_) tail_ = nullptr;
    return op;
  }

 private:
  std::shared_ptr<Op> head_;
  Op* tail_ = nullptr;
};

// What a request that needs a remote device ends with when the device is out of reach, keeps
// silent, or refuses a channel; chosen as a real stack would report the situation.
inline constexpr Outcome kUnreachable{STATUS_DEVICE_NOT_CONNECTED, 0, BTH_ERROR_PAGE_TIMEOUT};
inline constexpr Outcome kNoAnswer{STATUS_IO_TIMEOUT, 0, BTH_ERROR_HOST_TIMEOUT};
inline constexpr Outcome kRefusedByPeer{STATUS_CONNECTION_REFUSED};

// An L2CAP channel or an SCO link: what the two have in common.
struct Link {
  enum class State { Incoming, Open, Disconnected };
  uint64_t handle = 0;
  BTH_ADDR remote = 0;
  SerialQueue* queue = nullptr;  // the remote device's
  uint32_t airId = 0;
  State state = State::Incoming;
  PDEVICE_OBJECT reference = nullptr;
  ULONG callbackFlags = 0;
  PVOID callbackContext = nullptr;
  PacketQueue received;  // packets not yet read; the head may be partly read
  size_t headOffset = 0;
  size_t queueDepth = 32;
  std::deque<std::shared_ptr<Op>> reads;  // incoming transfers waiting for data
};

struct Channel : Link {
  USHORT psm = 0;
  PFNBTHPORT_INDICATION_CALLBACK callback = nullptr;
  air::L2capConfig remoteConfig;
  CHANNEL_CONFIG_PARAMETERS out{};  // negotiated outgoing direction
  CHANNEL_CONFIG_PARAMETERS in{};   // negotiated incoming direction
};

struct ScoLink : Link {
  // Voice not yet read: more than a second of it at the shortest interval (a packet every 3.75 ms),
  // so a host held up for a moment loses none; past that new packets are dropped, as voice is.
  ScoLink() { queueDepth = 320; }
  PFNSCO_INDICATION_CALLBACK callback = nullptr;
  bool esco = false;
  ULONG channelFlags = 0;
  ULONG hciHandle = 0;
  air::ScoParameters parameters;
};

// An SDP connection: the L2CAP channel on PSM 1 to a remote device's SDP server.
struct SdpConnection {
  BTH_ADDR peer = 0;
  uint32_t airId = 0;
  USHORT remoteMtu = 0;    // the longest request PDU the server takes
  USHORT transaction = 0;  // of the latest request PDU
};

struct L2capServer {
  uint64_t handle = 0;
  BTH_ADDR address = 0;
  USHORT psm = 0;
  PFNBTHPORT_INDICATION_CALLBACK callback = nullptr;
  PVOID context = nullptr;
  PDEVICE_OBJECT reference = nullptr;
};

struct ScoServer {
  uint64_t handle = 0;
  BTH_ADDR address = 0;
  ULONG filter = 0;
  PFNSCO_INDICATION_CALLBACK callback = nullptr;
  PVOID context = nullptr;
  PDEVICE_OBJECT reference = nullptr;
};

class NodeDevice;

struct Stack::Impl : std::enable_shared_from_this<Stack::Impl>, air::RadioListener {
  Impl(nt::Kernel& kernel, NodeBus& pnp, std::shared_ptr<air::Air> air, StackOptions options);
  ~Impl() override;

  nt::Kernel& kernel;
  NodeBus& pnp;
  std::shared_ptr<air::Air> air;
  StackOptions options;
  BTH_ADDR local = 0;

  mutable nt::SpinMutex mutex;
  mutable std::condition_variable_any changed;  // only tests wait
  mutable int waiting = 0;  // threads waiting on `changed`; a change nobody waits for wakes no one
  // Tells the waiters, when there are any, that something changed (mutex held).
  void notifyChanged() const {
    if (waiting) changed.notify_all();
  }
  template <class Predicate>
  bool waitChanged(std::unique_lock<nt::SpinMutex>& lock, std::chrono::milliseconds timeout, Predicate done) const {
    ++waiting;
    bool met = changed.wait_for(lock, timeout, done);
    --waiting;
    return met;
  }

  // Submission log and test hooks. The logs are rings of the latest records, so a machine that
  // carries millions of transfers keeps a bounded log; counts by BRB type stay exact.
  // On a line of its own: a record is written whole at submission, and a transfer's (its fields
  // and the head of its BRB) then fills three lines rather than straddling four.
  struct alignas(64) BrbEntry {
    USHORT type = 0;
    ULONG length = 0;
    std::chrono::steady_clock::time_point submitted;
    NTSTATUS status = STATUS_PENDING;
    USHORT size = 0;  // bytes of the BRB kept: its structure, or the header alone when refused
    std::array<UCHAR, sizeof(BRB)> bytes;
    BrbRecord record() const;  // formatted only when a test reads the log
  };
  // Each record goes where one that many submissions older was: a thousand (about 450 KB) stay
  // in the cache, several thousand would not.
  static constexpr size_t kLogCapacity = 1024;
  Ring<BrbEntry, kLogCapacity> log;
  Ring<SdpRequestRecord, kLogCapacity> sdpLog;
  // Submissions by BRB type since boot or the last clear: the known types in place, any other
  // type a driver makes up in a map.
  class TypeCounts {
   public:
    void add(USHORT type) {
      if (int i = slot(type); i >= 0) ++known_[i];
      else ++other_[type];
    }
    size_t count(USHORT type) const {
      if (int i = slot(type); i >= 0) return known_[i];
      auto it = other_.find(type);
      return it == other_.end() ? 0 : it->second;
    }
    void clear() {
      known_.fill(0);
      other_.clear();
    }

   private:
    // The known types are 0x0001 and 0x01xx, 0x02xx below 0x0210.
    static int slot(USHORT type) {
      unsigned group = type >> 8, index = type & 0xFF;
      return group <= 2 && index < 16 ? int(group * 16 + index) : -1;
    }
    std::array<size_t, 48> known_{};
    std::map<USHORT, size_t> other_;
  };
  TypeCounts submittedByType;
  std::set<USHORT> holding;
  // Whether `holding` has any type, read without the lock: a completion looks no further when not.
  std::atomic<bool> holdingAny{false};
  struct Held {
    std::shared_ptr<Op> op;
    Outcome outcome;
  };
  std::vector<Held> held;
  std::set<USHORT> holdingSubmissions;
  struct HeldSubmission {
    std::shared_ptr<Op> op;
    SerialQueue* queue = nullptr;  // the queue its work goes to
  };
  std::vector<HeldSubmission> heldSubmissions;
  std::map<INDICATION_CODE, size_t> indicated;  // L2CAP indications whose callback returned
  bool shutDown = false;

  nt::HeldList<Op> pending;

  // Tables.
  uint64_t nextHandle = 0x1000;
  std::map<USHORT, int> psms;  // registered PSM -> registrations
  std::vector<L2capServer> servers;
  std::unordered_map<uint64_t, std::shared_ptr<Channel>> channels;
  std::unordered_map<uint32_t, Channel*> channelByAir;  // the channels' own, entered and erased with them
  std::vector<ScoServer> scoServers;
  std::unordered_map<uint64_t, std::shared_ptr<ScoLink>> scoLinks;
  std::unordered_map<uint32_t, ScoLink*> scoByAir;
  // The local SDP database. Handles count up from the first one an SDP server gives to a
  // service's record; they fit in 32 bits, so a driver that keeps only the low half can still
  // name them.
  std::map<HANDLE_SDP, Bytes> records;
  HANDLE_SDP nextRecord = 0x00010000;
  std::map<HANDLE_SDP, SdpConnection> sdpConnections;

  // Queues. A link's queue, once made, stays as long as the stack.
  nt::SpinMutex linksMutex;
  std::map<BTH_ADDR, std::shared_ptr<SerialQueue>> links;
  // The queue found last, and its address: a device's packets follow one another (linksMutex).
  BTH_ADDR lastLinkAddress = 0;
  SerialQueue* lastLink = nullptr;
  std::shared_ptr<SerialQueue> general;
  Timers timers;

  // Enumerator (enumerator.cpp).
  std::mutex enumMutex;  // one node change at a time
  struct Node {
    std::string instanceId;
    std::shared_ptr<NodeDevice> device;
    BTH_ADDR address = 0;
    uint16_t service = 0;
  };
  std::map<std::string, Node> nodes;
  std::map<BTH_ADDR, bool> knownPaired;
  bool localEnabled = false;
  std::string radioHash;

  // ---- Requests (stack.cpp)
  void dispatch(const std::shared_ptr<nt::Irp>& irp, NodeDevice& node);
  SerialQueue& link(BTH_ADDR address);
  void run(Work& work);  // on a queue
  // Posts fn for op to the queue; fn does not run when op was cancelled meanwhile.
  void post(SerialQueue& queue, const std::shared_ptr<Op>& op, std::function<void()> fn);
  bool isPending(const std::shared_ptr<Op>& op) const;  // mutex held
  bool take(const std::shared_ptr<Op>& op);             // mutex held
  // Takes op and undoes its waiting, if it is still pending (mutex held).
  bool withdraw(const std::shared_ptr<Op>& op);
  // Takes back op's cancel routine; when it can no longer run, its hold on op goes too.
  static void clearCancelRoutine(Op& op);
  static void cancelled(nt::Irp& irp, void* op);  // the cancel routine itself
  // Completes a taken op (mutex not held; on a queue or DPC thread).
  void finish(const std::shared_ptr<Op>& op, Outcome outcome);
  // Queues op's completion on a DPC: on either processor, or on the current one. `hold`, when
  // given, is a reference to op the completion keeps instead of taking one of its own.
  void queueCompletion(const std::shared_ptr<Op>& op, Outcome outcome, bool anyProcessor,
                       std::shared_ptr<Op> hold = nullptr);
  void complete(const std::shared_ptr<Op>& op, Outcome outcome);
  std::optional<NTSTATUS> completionFault(const std::shared_ptr<Op>& op);
  void releaseSubmissions(USHORT type);  // mutex held
  // Makes op wait for a peer: fails after the answer time-out, on cancel runs undo.
  void waitForPeer(const std::shared_ptr<Op>& op, BTH_ADDR peer, std::function<void()> undo, Outcome onTimeout);
  // Ends op with outcome after delay unless it finished before (mutex held).
  void expireAfter(const std::shared_ptr<Op>& op, BTH_ADDR peer, std::chrono::milliseconds delay, Outcome outcome);
  uint64_t newHandle() { return nextHandle += 0x10; }

  // ---- BRBs (l2cap.cpp, sco.cpp)
  void processBrb(const std::shared_ptr<Op>& op);
  Outcome localAddress(PBRB brb);
  Outcome registerPsm(PBRB brb);
  Outcome unregisterPsm(PBRB brb);
  Outcome registerServer(PBRB brb);
  Outcome unregisterServer(PBRB brb);
  void openChannel(const std::shared_ptr<Op>& op);
  void openChannelResponse(const std::shared_ptr<Op>& op);
  void closeChannel(const std::shared_ptr<Op>& op);
  void aclTransfer(const std::shared_ptr<Op>& op);
  void ping(const std::shared_ptr<Op>& op);
  Outcome scoRegisterServer(PBRB brb);
  Outcome scoUnregisterServer(PBRB brb);
  void scoOpenChannel(const std::shared_ptr<Op>& op);
  void scoOpenChannelResponse(const std::shared_ptr<Op>& op);
  void scoCloseChannel(const std::shared_ptr<Op>& op);
  void scoTransfer(const std::shared_ptr<Op>& op);
  Outcome scoChannelInfo(PBRB brb);

  // Incoming data for a link's waiting reads: adds the reads to finish (mutex held). A packet
  // just arrived, `arriving`, comes after the queued ones and is queued with what is left of it;
  // its buffer is then swapped for a spare one.
  void deliverReads(Link& link, FinishList& done, Bytes* arriving = nullptr);
  // Ends every waiting read of the link with status (mutex held).
  void endReads(Link& link, NTSTATUS status, FinishList& done);
  void finishAll(FinishList& list);
  // Makes an incoming transfer wait among the link's reads (mutex held).
  void waitForData(const std::shared_ptr<Op>& op, const std::shared_ptr<Link>& link);
  // A packet that arrived for a link (on its queue); `data` gets a spare buffer back.
  void receive(uint32_t airId, Bytes& data);
  void receiveSco(uint32_t airId, Bytes& data);
  // After the disconnect indication: the link's waiting transfers end.
  void endReadsAfterDisconnect(Link& link);
  // The configuration exchange indicated to a channel's driver (mutex not held, the channel has a
  // callback): the remote side's request, then its response; returns the answer to the request.
  // A reconfiguration of an open channel also applies and sends the answer.
  USHORT indicateConfiguration(const std::shared_ptr<Channel>& c, const air::L2capConfig& requested, bool reconfiguration);
  std::optional<Outcome> configureDuringOpen(const std::shared_ptr<Op>& op, const std::shared_ptr<Channel>& c,
                                             Outcome outcome);
  void remoteDisconnect(BTH_ADDR from, uint32_t airId, L2CAP_DISCONNECT_REASON reason);
  void scoRemoteDisconnect(BTH_ADDR from, uint32_t airId, SCO_DISCONNECT_REASON reason);
  void indicatePairing(BTH_ADDR address, bool paired);
  // Calls a driver's L2CAP indication callback (mutex not held) and counts the indication.
  void indicate(PFNBTHPORT_INDICATION_CALLBACK callback, PVOID context, INDICATION_CODE code, PINDICATION_PARAMETERS p);

  // ---- SDP (sdp_service.cpp)
  void processSdp(const std::shared_ptr<Op>& op);

  // ---- Enumerator (enumerator.cpp)
  Outcome deviceInfo(const std::shared_ptr<Op>& op, NodeDevice& node);
  void enumerate(BTH_ADDR address);
  std::string localId() const;
  std::string remoteId(BTH_ADDR address, uint16_t serviceClass) const;

  // ---- air::RadioListener
  void onConnectRequest(air::Address from, air::ChannelId id, uint16_t psm, air::L2capConfig remote) override;
  void onData(air::Address from, air::ChannelId id, std::span<const uint8_t> data) override;
  void onDisconnect(air::Address from, air::ChannelId id) override;
  void onConfigRequest(air::Address from, air::ChannelId id, air::L2capConfig requested) override;
  void onScoConnectRequest(air::Address from, air::ScoId id, bool esco) override;
  void onScoData(air::Address from, air::ScoId id, std::span<const uint8_t> data) override;
  void onScoDisconnect(air::Address from, air::ScoId id) override;
  void onLinkLost(air::Address from) override;
  void onPairingChanged(air::Address device) override;
};

// Fills the reference routines of an SDP interface a driver queried and takes the caller's
// reference; `name` (static) names the interface in the verifier's findings.
void HandOutSdpInterface(INTERFACE& header, const char* name);

// The device below one enumerated node.
class NodeDevice : public nt::LowerDevice, public std::enable_shared_from_this<NodeDevice> {
 public:
  NodeDevice(std::weak_ptr<Stack::Impl> stack, BTH_ADDR address, uint16_t service)
      : stack_(std::move(stack)), address_(address), service_(service) {}
  void dispatch(std::shared_ptr<nt::Irp> irp) override;
  NTSTATUS queryInterface(const GUID& type, USHORT size, USHORT version, INTERFACE* out, PVOID specific) override;
  BTH_ADDR address() const { return address_; }  // 0 for the local-service node
  uint16_t service() const { return service_; }

 private:
  std::weak_ptr<Stack::Impl> stack_;
  BTH_ADDR address_;
  uint16_t service_;
};

// The remote side dropped a link (mutex held): one still waiting for the driver's answer is
// forgotten; an open one stays known, disconnected, until the driver closes it, and is returned.
template <class L>
std::shared_ptr<L> DropLink(std::unordered_map<uint64_t, std::shared_ptr<L>>& links,
                            std::unordered_map<uint32_t, L*>& byAir,
                            uint32_t airId) {
  auto it = byAir.find(airId);
  if (it == byAir.end()) return nullptr;
  auto link = links[it->second->handle];
  if (link->state == Link::State::Incoming) {
    byAir.erase(it);
    links.erase(link->handle);
    return nullptr;
  }
  if (link->state != Link::State::Open) return nullptr;
  link->state = Link::State::Disconnected;
  link->received.clear();
  link->headOffset = 0;
  return link;
}

// 0 for a type the stack does not know.
[[gnu::always_inline]] inline ULONG BrbSize(USHORT type) {
  switch (type) {
    case BRB_HCI_GET_LOCAL_BD_ADDR: return sizeof(_BRB_GET_LOCAL_BD_ADDR);
    case BRB_L2CA_REGISTER_SERVER: return sizeof(_BRB_L2CA_REGISTER_SERVER);
    case BRB_L2CA_UNREGISTER_SERVER: return sizeof(_BRB_L2CA_UNREGISTER_SERVER);
    case BRB_L2CA_OPEN_CHANNEL:
    case BRB_L2CA_OPEN_CHANNEL_RESPONSE: return sizeof(_BRB_L2CA_OPEN_CHANNEL);
    case BRB_L2CA_CLOSE_CHANNEL: return sizeof(_BRB_L2CA_CLOSE_CHANNEL);
    case BRB_L2CA_ACL_TRANSFER: return sizeof(_BRB_L2CA_ACL_TRANSFER);
    case BRB_L2CA_PING: return sizeof(_BRB_L2CA_PING);
    case BRB_REGISTER_PSM:
    case BRB_UNREGISTER_PSM: return sizeof(_BRB_PSM);
    case BRB_SCO_REGISTER_SERVER: return sizeof(_BRB_SCO_REGISTER_SERVER);
    case BRB_SCO_UNREGISTER_SERVER: return sizeof(_BRB_SCO_UNREGISTER_SERVER);
    case BRB_SCO_OPEN_CHANNEL:
    case BRB_SCO_OPEN_CHANNEL_RESPONSE: return sizeof(_BRB_SCO_OPEN_CHANNEL);
    case BRB_SCO_CLOSE_CHANNEL: return sizeof(_BRB_SCO_CLOSE_CHANNEL);
    case BRB_SCO_TRANSFER: return sizeof(_BRB_SCO_TRANSFER);
    case BRB_SCO_GET_CHANNEL_INFO: return sizeof(_BRB_SCO_GET_CHANNEL_INFO);
    default: return 0;
  }
}

// BrbTypeName's text, its length known. Inline, so that a fault point nothing armed does not
// make it.
[[gnu::always_inline]] inline std::string_view BrbTypeView(USHORT type) {
  using namespace std::string_view_literals;
  switch (type) {
#define NAME(t) \
  case t: return #t ""sv;
    NAME(BRB_HCI_GET_LOCAL_BD_ADDR)
    NAME(BRB_L2CA_REGISTER_SERVER)
    NAME(BRB_L2CA_UNREGISTER_SERVER)
    NAME(BRB_L2CA_OPEN_CHANNEL)
    NAME(BRB_L2CA_OPEN_CHANNEL_RESPONSE)
    NAME(BRB_L2CA_CLOSE_CHANNEL)
    NAME(BRB_L2CA_ACL_TRANSFER)
    NAME(BRB_L2CA_PING)
    NAME(BRB_REGISTER_PSM)
    NAME(BRB_UNREGISTER_PSM)
    NAME(BRB_SCO_REGISTER_SERVER)
    NAME(BRB_SCO_UNREGISTER_SERVER)
    NAME(BRB_SCO_OPEN_CHANNEL)
    NAME(BRB_SCO_OPEN_CHANNEL_RESPONSE)
    NAME(BRB_SCO_CLOSE_CHANNEL)
    NAME(BRB_SCO_TRANSFER)
    NAME(BRB_SCO_GET_CHANNEL_INFO)
#undef NAME
    default: return "BRB_UNKNOWN"sv;
  }
}

// The buffer of a transfer: Buffer, or the MDL's mapping when Buffer is NULL.
inline PUCHAR TransferBuffer(PVOID buffer, PMDL mdl) {
  return static_cast<PUCHAR>(buffer ? buffer : mdl ? mdl->MappedSystemVa : nullptr);
}

}  // namespace bth
