// The stack's request engine: arrival of a request on a node, the checks made on the sender's
// thread, the serial queues the work runs on, completion (with the test hooks: records, holds,
// faults) and cancellation. The BRB types themselves are in l2cap.cpp and sco.cpp.
#include <algorithm>

#include <pthread.h>

#include "stack_impl.h"

namespace bth {

// ---------------------------------------------------------------------------------------------
// Serial queues and timers

template <class Fill>
void SerialQueue::push(Fill fill) {
  {
    std::lock_guard lock(mutex_);
    fill(items_.pushSlot());
    if (running_) return;
    running_ = true;
    // Set only here and let go by the drain that ends under this lock, so no two drains share it.
    owner_ = stack_.shared_from_this();
  }
  kernel_.queueAtDispatch([this] { drain(); });
}

void SerialQueue::post(std::function<void()> fn) {
  push([&](Work& w) {
    w.kind = Work::Kind::Call;
    w.call = std::move(fn);
  });
}

void SerialQueue::postBrb(std::shared_ptr<Op> op) {
  push([&](Work& w) {
    w.kind = Work::Kind::Brb;
    w.op = std::move(op);
  });
}

void SerialQueue::postData(Work::Kind kind, uint32_t airId, std::span<const UCHAR> data) {
  push([&](Work& w) {
    w.kind = kind;
    w.airId = airId;
    w.data.assign(data.begin(), data.end());
  });
}

void SerialQueue::drain() {
  std::shared_ptr<Stack::Impl> owner;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (items_.empty()) {
        running_ = false;
        // Let go once the lock is: the stack, and the queue with it, may go then.
        owner = std::move(owner_);
        return;
      }
      // Only what the item's kind uses moves; the rest of its slot is empty already.
      Work& next = items_.front();
      current_.kind = next.kind;
      switch (next.kind) {
        case Work::Kind::Brb: current_.op = std::move(next.op); break;
        case Work::Kind::Data:
        case Work::Kind::ScoData:
          current_.airId = next.airId;
          std::swap(current_.data, next.data);  // each keeps a buffer
          break;
        case Work::Kind::Call: current_.call = std::move(next.call); break;
      }
      items_.pop();
    }
    stack_.run(current_);
    switch (current_.kind) {
      case Work::Kind::Brb: current_.op.reset(); break;
      case Work::Kind::Call: current_.call = nullptr; break;
      default: break;
    }
  }
}

Timers::Timers() : thread_([this] {
  pthread_setname_np(pthread_self(), "bth timers");
  run();
}) {}
Timers::~Timers() { stop(); }

uint64_t Timers::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  // Ids start at 1, which leaves 0 free to mean "no timer" in Op::timer.
  uint64_t id = next_++;
  entries_[id] = {std::chrono::steady_clock::now() + delay, std::move(fn)};
  // Wakes run(), which may be sleeping towards a later deadline than the one just added.
  cv_.notify_all();
  return id;
}

// Does not wait for a function that run() has already taken out, so it may still run after this
// returns. Callers must cope with that; expireAfter() does so by checking take(). An unknown or
// expired id is ignored.
void Timers::cancel(uint64_t id) {
  std::lock_guard lock(mutex_);
  entries_.erase(id);
}

// Drops the remaining entries without running them and waits for a function in progress. The lock
// must be released before the join, because run() needs it to see stop_. A second call finds
// nothing to join.
void Timers::stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    entries_.clear();
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void Timers::run() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    if (entries_.empty()) {
      cv_.wait(lock);
      continue;
    }
    // The map is ordered by id, not by time, so the nearest deadline has to be searched for. After
    // each wait the search starts again, since entries may have been added or cancelled meanwhile.
    auto first = std::min_element(entries_.begin(), entries_.end(),
                                  [](auto& a, auto& b) { return a.second.first < b.second.first; });
    auto deadline = first->second.first;  // a copy: the entry may go while we wait
    if (deadline > std::chrono::steady_clock::now()) {
      cv_.wait_until(lock, deadline);
      continue;
    }
    auto fn = std::move(first->second.second);
    entries_.erase(first);
    // The function runs unlocked because it may call after() or cancel(), which take this same
    // non-recursive mutex. The entry is already erased, so it fires once.
    lock.unlock();
    fn();
    lock.lock();
  }
}

// ---------------------------------------------------------------------------------------------
// BRB types

// The views are of literals, so they end in a null.
const char* BrbTypeName(USHORT type) { return BrbTypeView(type).data(); }

namespace {
const char* SdpCodeName(ULONG code) {
  switch (code) {
    case IOCTL_BTH_SDP_CONNECT: return "IOCTL_BTH_SDP_CONNECT";
    case IOCTL_BTH_SDP_DISCONNECT: return "IOCTL_BTH_SDP_DISCONNECT";
    case IOCTL_BTH_SDP_SERVICE_SEARCH: return "IOCTL_BTH_SDP_SERVICE_SEARCH";
    case IOCTL_BTH_SDP_ATTRIBUTE_SEARCH: return "IOCTL_BTH_SDP_ATTRIBUTE_SEARCH";
    case IOCTL_BTH_SDP_SERVICE_ATTRIBUTE_SEARCH: return "IOCTL_BTH_SDP_SERVICE_ATTRIBUTE_SEARCH";
    case IOCTL_BTH_SDP_SUBMIT_RECORD: return "IOCTL_BTH_SDP_SUBMIT_RECORD";
    case IOCTL_BTH_SDP_REMOVE_RECORD: return "IOCTL_BTH_SDP_REMOVE_RECORD";
    // Null doubles as the answer "not an SDP request": dispatch() uses this function to recognise
    // the SDP codes.
    default: return nullptr;
  }
}

// BRBs that concern one remote device run on that device's queue, in order with its events.
bool RunsOnLink(USHORT type) {
  switch (type) {
    case BRB_L2CA_OPEN_CHANNEL:
    case BRB_L2CA_OPEN_CHANNEL_RESPONSE:
    case BRB_L2CA_CLOSE_CHANNEL:
    case BRB_L2CA_ACL_TRANSFER:
    case BRB_L2CA_PING:
    case BRB_SCO_OPEN_CHANNEL:
    case BRB_SCO_OPEN_CHANNEL_RESPONSE:
    case BRB_SCO_CLOSE_CHANNEL:
    case BRB_SCO_TRANSFER:
    case BRB_SCO_GET_CHANNEL_INFO: return true;
    default: return false;
  }
}

// Every BRB type that runs on a link has its address at the same place, right after the header;
// the open BRB is the exception.
BTH_ADDR BrbAddress(PBRB brb) {
  if (brb->BrbHeader.Type == BRB_L2CA_OPEN_CHANNEL || brb->BrbHeader.Type == BRB_L2CA_OPEN_CHANNEL_RESPONSE)
    return brb->BrbL2caOpenChannel.BtAddress;
  // Reads past the header, so the BRB's length must have been checked first; dispatch() gets here
  // only for a BRB that was not refused.
  return *reinterpret_cast<BTH_ADDR*>(reinterpret_cast<PUCHAR>(brb) + sizeof(BRB_HEADER));
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Stack

Stack::Impl::Impl(nt::Kernel& k, NodeBus& p, std::shared_ptr<air::Air> a, StackOptions o)
    : kernel(k), pnp(p), air(std::move(a)), options(std::move(o)) {
  local = options.localAddress & BTH_ADDR_MASK;
  general = std::make_shared<SerialQueue>(kernel, *this);
  char hash[16];
  std::snprintf(hash, sizeof hash, "%08X", (unsigned)((local * 0x9E3779B1ULL) >> 16));
  radioHash = hash;
}

Stack::Impl::~Impl() {
  timers.stop();
  // Requests still here hold themselves for their cancel routines, which must not find the stack.
  pending.forEach([](const std::shared_ptr<Op>& op) { clearCancelRoutine(*op); });
}

SerialQueue& Stack::Impl::link(BTH_ADDR address) {
  std::lock_guard lock(linksMutex);
  if (lastLink && lastLinkAddress == address) return *lastLink;
  auto& queue = links[address];
  if (!queue) queue = std::make_shared<SerialQueue>(kernel, *this);
  lastLinkAddress = address;
  lastLink = queue.get();
  return *queue;
}

void Stack::Impl::run(Work& work) {
  switch (work.kind) {
    case Work::Kind::Brb: return processBrb(work.op);
    case Work::Kind::Data: return receive(work.airId, work.data);
    case Work::Kind::ScoData: return receiveSco(work.airId, work.data);
    case Work::Kind::Call: return work.call();
  }
}

bool Stack::Impl::isPending(const std::shared_ptr<Op>& op) const { return op->listed(); }

bool Stack::Impl::take(const std::shared_ptr<Op>& op) {
  if (!pending.remove(op.get())) return false;
  if (op->timer) timers.cancel(op->timer);
  op->timer = 0;
  op->onCancel = nullptr;
  op->readOf.reset();
  notifyChanged();
  return true;
}

bool Stack::Impl::withdraw(const std::shared_ptr<Op>& op) {
  auto undo = std::move(op->onCancel);
  auto link = std::move(op->readOf);
  if (!take(op)) return false;
  if (link) std::erase(link->reads, op);
  if (undo) undo();
  return true;
}

void Stack::Impl::clearCancelRoutine(Op& op) {
  if (op.irp->setCancelRoutine(nullptr)) op.cancelHold.reset();
}

void Stack::Impl::cancelled(nt::Irp&, void* context) {
  auto* raw = static_cast<Op*>(context);
  auto op = std::move(raw->cancelHold);  // the routine has been taken to run: nothing else lets it go
  auto self = op->stack.lock();
  if (!self) return;
  {
    std::lock_guard lock(self->mutex);
    if (!self->withdraw(op)) return;
  }
  self->queueCompletion(op, {STATUS_CANCELLED}, false);
}

void Stack::Impl::post(SerialQueue& queue, const std::shared_ptr<Op>& op, std::function<void()> fn) {
  queue.post([self = shared_from_this(), op, fn = std::move(fn)] {
    {
      std::lock_guard lock(self->mutex);
      if (!self->isPending(op)) return;
    }
    fn();
  });
}

std::optional<NTSTATUS> Stack::Impl::completionFault(const std::shared_ptr<Op>& op) {
  // The type's name is looked up only when some point is watched.
  if (op->brb && kernel.faults.watching()) return kernel.faults.hit("brb-complete:", BrbTypeView(op->type));
  return std::nullopt;
}

void Stack::Impl::finish(const std::shared_ptr<Op>& op, Outcome outcome) {
  // A racing cancel no longer finds it pending. The routine's hold, taken back, becomes the
  // completion's: one reference passed on instead of one dropped and another taken.
  std::shared_ptr<Op> hold;
  if (op->irp->setCancelRoutine(nullptr)) hold = std::move(op->cancelHold);
  if (op->brb && holdingAny.load(std::memory_order_acquire)) {
    std::lock_guard lock(mutex);
    if (holding.count(op->type) && !shutDown) {
      held.push_back({op, outcome});
      notifyChanged();
      return;
    }
  }
  // The work is done in the link's order; the completion runs where a real stack's would, on
  // either processor, so two completions of one link (its two pending reads, a read and a close)
  // may run at the same time and in either order.
  queueCompletion(op, outcome, true, std::move(hold));
}

void Stack::Impl::queueCompletion(const std::shared_ptr<Op>& op, Outcome outcome, bool anyProcessor,
                                  std::shared_ptr<Op> hold) {
  op->outcome = outcome;
  op->completionHold = hold ? std::move(hold) : op;
  op->completer = shared_from_this();
  auto run = [raw = op.get()] {
    auto op = std::move(raw->completionHold);
    auto self = std::move(op->completer);
    self->complete(op, op->outcome);
  };
  if (anyProcessor) kernel.queueAtDispatchOnAnyProcessor(run);
  else kernel.queueAtDispatch(run);
}

void Stack::Impl::complete(const std::shared_ptr<Op>& op, Outcome outcome) {
  {
    std::lock_guard lock(mutex);
    if (auto* entry = log.at(op->record)) entry->status = outcome.status;
    if (auto* entry = sdpLog.at(op->sdpRecord)) entry->status = outcome.status;
    notifyChanged();
  }
  if (op->brb) {
    op->brb->BrbHeader.Status = outcome.status;
    op->brb->BrbHeader.BtStatus = outcome.btStatus;
  }
  op->irp->complete(outcome.status, outcome.information);
}

void Stack::Impl::finishAll(FinishList& list) {
  while (auto op = list.pop()) finish(op, op->outcome);
}

void Stack::Impl::expireAfter(const std::shared_ptr<Op>& op, BTH_ADDR peer, std::chrono::milliseconds delay,
                              Outcome outcome) {
  std::weak_ptr<Impl> weak = weak_from_this();
  op->timer = timers.after(delay, [weak, op, peer, outcome] {
    auto self = weak.lock();
    if (!self) return;
    self->link(peer).post([self, op, outcome] {
      {
        std::lock_guard lock(self->mutex);
        if (!self->withdraw(op)) return;
      }
      self->finish(op, outcome);
    });
  });
}

void Stack::Impl::waitForPeer(const std::shared_ptr<Op>& op, BTH_ADDR peer, std::function<void()> undo,
                              Outcome onTimeout) {
  op->peer = peer;
  op->onCancel = std::move(undo);
  expireAfter(op, peer, options.answerTimeout, onTimeout);
}

void Stack::Impl::dispatch(const std::shared_ptr<nt::Irp>& irp, NodeDevice& device) {
  auto op = std::allocate_shared<Op>(nt::PoolAllocator<Op>());
  op->irp = irp;
  op->code = irp->ioControlCode;
  op->stack = weak_from_this();
  std::optional<NTSTATUS> refused;
  SerialQueue* queue = general.get();
  std::function<void()> work;  // what a request other than a BRB does on its queue
  bool internal = irp->major == nt::IrpMajor::InternalDeviceControl;

  bool isBrb = false;
  USHORT kept = 0;  // bytes of the BRB the log keeps
  bool onLink = false;
  BTH_ADDR address = 0;
  PVOID handle = nullptr;  // of the link a handle-based BRB follows
  if (!internal && irp->major != nt::IrpMajor::DeviceControl) {
    refused = STATUS_INVALID_DEVICE_REQUEST;
  } else if (irp->ioControlCode == IOCTL_INTERNAL_BTH_SUBMIT_BRB) {
    auto* brb = static_cast<PBRB>(irp->argument1);
    if (!internal) {
      refused = STATUS_INVALID_DEVICE_REQUEST;
    } else if (!brb) {
      refused = STATUS_INVALID_PARAMETER;
    } else {
      isBrb = true;
      op->brb = brb;
      op->type = brb->BrbHeader.Type;
      ULONG size = BrbSize(op->type);
      bool lengthOk = size != 0 && brb->BrbHeader.Length == size;
      // The stack reads nothing past the header of a BRB whose length is not its type's.
      kept = USHORT(lengthOk ? size : sizeof(BRB_HEADER));
      if (size == 0) refused = STATUS_NOT_SUPPORTED;
      else if (!lengthOk) refused = STATUS_INVALID_BUFFER_SIZE;
      else if (kernel.faults.watching())
        if (auto fault = kernel.faults.hit("brb:", BrbTypeView(op->type))) refused = *fault;
      if (!refused && RunsOnLink(op->type)) {
        onLink = true;
        address = BrbAddress(brb);
        // Handle-based BRBs follow their link even when the address in the BRB is wrong.
        if (op->type != BRB_L2CA_OPEN_CHANNEL && op->type != BRB_L2CA_PING && op->type != BRB_SCO_OPEN_CHANNEL)
          handle = op->type == BRB_L2CA_OPEN_CHANNEL_RESPONSE ? brb->BrbL2caOpenChannel.ChannelHandle
                   : op->type == BRB_L2CA_CLOSE_CHANNEL       ? brb->BrbL2caCloseChannel.ChannelHandle
                   : op->type == BRB_L2CA_ACL_TRANSFER        ? brb->BrbL2caAclTransfer.ChannelHandle
                   : op->type == BRB_SCO_CLOSE_CHANNEL        ? brb->BrbScoCloseChannel.ChannelHandle
                   : op->type == BRB_SCO_TRANSFER             ? brb->BrbScoTransfer.ChannelHandle
                   : op->type == BRB_SCO_GET_CHANNEL_INFO     ? brb->BrbScoGetChannelInfo.ChannelHandle
                                                              : brb->BrbScoOpenChannel.ChannelHandle;
      }
    }
  } else if (irp->ioControlCode == IOCTL_INTERNAL_BTHENUM_GET_DEVINFO) {
    if (auto fault = kernel.faults.hit("IOCTL_INTERNAL_BTHENUM_GET_DEVINFO")) refused = *fault;
    work = [this, op, node = device.shared_from_this()] {
      Outcome outcome;
      {
        std::lock_guard lock(mutex);
        if (!take(op)) return;
      }
      outcome = deviceInfo(op, *node);
      finish(op, outcome);
    };
  } else if (const char* name = SdpCodeName(irp->ioControlCode)) {
    if (auto fault = kernel.faults.hit("sdp:", name)) refused = *fault;
    BTH_ADDR peer = 0;
    if (irp->ioControlCode == IOCTL_BTH_SDP_CONNECT && irp->inputLength >= sizeof(BTH_ADDR) && irp->systemBuffer)
      peer = static_cast<PBTH_SDP_CONNECT>(irp->systemBuffer)->bthAddress;
    if (irp->ioControlCode == IOCTL_BTH_SDP_SERVICE_ATTRIBUTE_SEARCH && irp->inputLength >= sizeof(HANDLE_SDP) &&
        irp->systemBuffer) {
      std::lock_guard lock(mutex);
      auto it = sdpConnections.find(*static_cast<HANDLE_SDP*>(irp->systemBuffer));
      if (it != sdpConnections.end()) peer = it->second.peer;
    }
    if (peer) queue = &link(peer);
    work = [this, op] { processSdp(op); };
    SdpRequestRecord sdp;
    sdp.code = irp->ioControlCode;
    if (irp->systemBuffer) sdp.input.assign(static_cast<PUCHAR>(irp->systemBuffer),
                                            static_cast<PUCHAR>(irp->systemBuffer) + irp->inputLength);
    sdp.outputLength = irp->outputLength;
    std::lock_guard lock(mutex);
    op->sdpRecord = sdpLog.push(std::move(sdp));
  } else {
    refused = STATUS_INVALID_DEVICE_REQUEST;
  }

  auto submitted = isBrb ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  bool heldBack = false;
  {
    std::lock_guard lock(mutex);
    if (isBrb) {
      submittedByType.add(op->type);
      // Recorded in place, only its structure (the header alone when refused); formatted when read.
      auto& entry = log.append(op->record);
      entry.type = op->type;
      entry.length = op->brb->BrbHeader.Length;
      entry.submitted = submitted;
      entry.status = STATUS_PENDING;
      entry.size = kept;
      std::memcpy(entry.bytes.data(), op->brb, entry.size);
    }
    if (onLink) {
      auto key = reinterpret_cast<uint64_t>(handle);
      queue = nullptr;  // a known link's own, else the address's
      // A handle names a link of its BRB's kind: an L2CAP BRB's is looked for among the
      // channels, an SCO BRB's among the SCO links.
      if (handle && (op->type >> 8) == (BRB_L2CA_ACL_TRANSFER >> 8)) {
        if (auto c = channels.find(key); c != channels.end()) queue = c->second->queue;
      } else if (handle) {
        if (auto l = scoLinks.find(key); l != scoLinks.end()) queue = l->second->queue;
      }
      if (!queue) queue = &link(address);
    }
    pending.pushBack(op);
    // Requests of a held type wait here before any of their work. A cancel takes one out of the
    // held list under the lock, so a release that comes later does not find it, and one that
    // came first has already posted work that finds it no longer pending.
    if (isBrb && !refused && !shutDown && holdingSubmissions.count(op->type)) {
      heldSubmissions.push_back({op, queue});
      op->onCancel = [this, raw = op.get()] {
        std::erase_if(heldSubmissions, [raw](const HeldSubmission& h) { return h.op.get() == raw; });
      };
      heldBack = true;
    }
    notifyChanged();
  }

  // Cancellation: whoever takes the request out of the pending list completes it. The routine
  // needs only the op's address: the op holds itself for it.
  op->cancelHold = op;
  irp->setCancelRoutine(&cancelled, op.get());
  if (irp->cancelled() && irp->setCancelRoutine(nullptr)) {
    op->cancelHold.reset();
    {
      std::lock_guard lock(mutex);
      if (!withdraw(op)) return;
    }
    queueCompletion(op, {STATUS_CANCELLED}, false);
    return;
  }

  if (refused) {
    NTSTATUS status = *refused;
    post(*general, op, [this, op, status] {
      {
        std::lock_guard lock(mutex);
        if (!take(op)) return;
      }
      finish(op, {status});
    });
    return;
  }
  if (heldBack) return;
  // A BRB's work checks itself, under the lock, that the request is still pending.
  if (isBrb) queue->postBrb(std::move(op));  // its last use here
  else post(*queue, op, std::move(work));
}

void Stack::Impl::releaseSubmissions(USHORT type) {
  holdingSubmissions.erase(type);
  // Posted under the lock, so that a request of the type arriving now queues behind them.
  for (auto it = heldSubmissions.begin(); it != heldSubmissions.end();) {
    if (it->op->type != type) {
      ++it;
      continue;
    }
    it->op->onCancel = nullptr;
    it->queue->postBrb(it->op);
    it = heldSubmissions.erase(it);
  }
  notifyChanged();
}

void Stack::Impl::processBrb(const std::shared_ptr<Op>& op) {
  // Tested before the work itself, so a BRB failed this way changes nothing: a failed
  // registration, for example, registers no PSM.
  if (auto fault = completionFault(op)) {
    {
      std::lock_guard lock(mutex);
      if (!take(op)) return;
    }
    finish(op, {*fault});
    return;
  }
  using Simple = Outcome (Impl::*)(PBRB);
  // Types that set this are answered at once under the mutex. The others return through functions
  // of their own, which receive the op still pending and have to take it themselves.
  Simple simple = nullptr;
  switch (op->type) {
    case BRB_HCI_GET_LOCAL_BD_ADDR: simple = &Impl::localAddress; break;
    case BRB_REGISTER_PSM: simple = &Impl::registerPsm; break;
    case BRB_UNREGISTER_PSM: simple = &Impl::unregisterPsm; break;
    case BRB_L2CA_REGISTER_SERVER: simple = &Impl::registerServer; break;
    case BRB_L2CA_UNREGISTER_SERVER: simple = &Impl::unregisterServer; break;
    case BRB_SCO_REGISTER_SERVER: simple = &Impl::scoRegisterServer; break;
    case BRB_SCO_UNREGISTER_SERVER: simple = &Impl::scoUnregisterServer; break;
    case BRB_SCO_GET_CHANNEL_INFO: simple = &Impl::scoChannelInfo; break;
    case BRB_L2CA_OPEN_CHANNEL: return openChannel(op);
    case BRB_L2CA_OPEN_CHANNEL_RESPONSE: return openChannelResponse(op);
    case BRB_L2CA_CLOSE_CHANNEL: return closeChannel(op);
    case BRB_L2CA_ACL_TRANSFER: return aclTransfer(op);
    case BRB_L2CA_PING: return ping(op);
    case BRB_SCO_OPEN_CHANNEL: return scoOpenChannel(op);
    case BRB_SCO_OPEN_CHANNEL_RESPONSE: return scoOpenChannelResponse(op);
    case BRB_SCO_CLOSE_CHANNEL: return scoCloseChannel(op);
    case BRB_SCO_TRANSFER: return scoTransfer(op);
  }
  Outcome outcome;
  {
    std::lock_guard lock(mutex);
    if (!take(op)) return;
    // The pointer is set here because dispatch() refuses types that BrbSize() does not know, and
    // each type it knows has a case above. A type added there without a case would call through
    // null.
    outcome = (this->*simple)(op->brb);
  }
  finish(op, outcome);
}

void Stack::Impl::indicate(PFNBTHPORT_INDICATION_CALLBACK callback, PVOID context, INDICATION_CODE code,
                           PINDICATION_PARAMETERS p) {
  callback(context, code, p);
  std::lock_guard lock(mutex);
  ++indicated[code];
  notifyChanged();
}

Outcome Stack::Impl::localAddress(PBRB brb) {
  brb->BrbGetLocalBdAddress.BtAddress = local;
  return {};
}

// ---------------------------------------------------------------------------------------------
// Public face

Stack::Stack(nt::Kernel& kernel, NodeBus& pnp, std::shared_ptr<air::Air> air, StackOptions options)
    : impl_(std::make_shared<Impl>(kernel, pnp, std::move(air), std::move(options))) {
  // Done after make_shared has returned, because shared_from_this() and weak_from_this() do not
  // work inside Impl's own constructor.
  impl_->air->attach(impl_->local, impl_.get());
  for (air::Address paired : impl_->air->pairedDevices()) impl_->enumerate(paired);
}

Stack::~Stack() {
  // The air holds a plain pointer to the Impl, so it is detached first. The timers are stopped
  // here as well because queued work may keep the Impl alive after the Stack; joining now also
  // means that the timer thread cannot be the one to destroy the Impl and try to join itself.
  impl_->air->detach();
  impl_->timers.stop();
}

BTH_ADDR Stack::localAddress() const { return impl_->local; }

BrbRecord Stack::Impl::BrbEntry::record() const {
  BrbRecord r;
  r.type = type;
  r.length = length;
  r.submitted = submitted;
  // Only the first size bytes were ever written; the rest of the array is uninitialised.
  r.bytes.assign(bytes.begin(), bytes.begin() + size);
  r.status = status;
  return r;
}

std::vector<BrbRecord> Stack::submissions() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<BrbRecord> out;
  // Yields at most the latest 4096 records, whereas count() stays exact: after 5000 submissions
  // since a clear, this gives 4096 and the counts add up to 5000.
  impl_->log.forEach([&](const Impl::BrbEntry& e) { out.push_back(e.record()); });
  return out;
}

std::vector<BrbRecord> Stack::submissions(USHORT type) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<BrbRecord> out;
  impl_->log.forEach([&](const Impl::BrbEntry& e) {
    if (e.type == type) out.push_back(e.record());
  });
  return out;
}

size_t Stack::count(USHORT type) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->submittedByType.count(type);
}

bool Stack::waitForSubmissions(USHORT type, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->waitChanged(lock, timeout, [&] { return impl_->submittedByType.count(type) >= n; });
}

std::vector<SdpRequestRecord> Stack::sdpRequests() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<SdpRequestRecord> out;
  impl_->sdpLog.forEach([&](const SdpRequestRecord& r) { out.push_back(r); });
  return out;
}

void Stack::clearSubmissions() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
  impl_->sdpLog.clear();
  impl_->submittedByType.clear();
  // Requests still in progress lose their link to the log, so their completion updates no record.
  // Held completions have left the pending list and need the same step. Indication counts are not
  // reset.
  impl_->pending.forEach([](const std::shared_ptr<Op>& op) { op->record = op->sdpRecord = SIZE_MAX; });
  for (auto& h : impl_->held) h.op->record = h.op->sdpRecord = SIZE_MAX;
}

void Stack::holdCompletions(USHORT type) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->shutDown) return;
  impl_->holding.insert(type);
  impl_->holdingAny.store(true, std::memory_order_release);
}

void Stack::releaseCompletions(USHORT type) {
  std::vector<Impl::Held> release;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->holding.erase(type);
    impl_->holdingAny.store(!impl_->holding.empty(), std::memory_order_release);
    for (auto it = impl_->held.begin(); it != impl_->held.end();) {
      if (it->op->type == type) {
        release.push_back(*it);
        it = impl_->held.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& h : release) impl_->general->post([self = impl_, h] { self->complete(h.op, h.outcome); });
}

void Stack::holdSubmissions(USHORT type) {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->shutDown) impl_->holdingSubmissions.insert(type);
}

void Stack::releaseSubmissions(USHORT type) {
  std::lock_guard lock(impl_->mutex);
  impl_->releaseSubmissions(type);
}

namespace {
// Entries of a held list whose request is of the type.
template <class List>
size_t HeldOfType(const List& list, USHORT type) {
  return std::count_if(list.begin(), list.end(), [&](auto& h) { return h.op->type == type; });
}
}  // namespace

size_t Stack::heldSubmissions(USHORT type) const {
  std::lock_guard lock(impl_->mutex);
  return HeldOfType(impl_->heldSubmissions, type);
}

bool Stack::waitForHeldSubmissions(USHORT type, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->waitChanged(lock, timeout, [&] { return HeldOfType(impl_->heldSubmissions, type) >= n; });
}

size_t Stack::held(USHORT type) const {
  // These requests were already taken, so a cancel can no longer end them; they wait for a release
  // or for shutdown.
  std::lock_guard lock(impl_->mutex);
  return HeldOfType(impl_->held, type);
}

bool Stack::waitForHeld(USHORT type, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->waitChanged(lock, timeout, [&] { return HeldOfType(impl_->held, type) >= n; });
}

size_t Stack::indications(INDICATION_CODE code) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->indicated.find(code);
  return it == impl_->indicated.end() ? 0 : it->second;
}

bool Stack::waitForIndications(INDICATION_CODE code, size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->waitChanged(lock, timeout, [&] {
    auto it = impl_->indicated.find(code);
    return it != impl_->indicated.end() && it->second >= count;
  });
}

size_t Stack::pending() const {
  std::lock_guard lock(impl_->mutex);
  // Held completions are added because they left the pending list when taken. Held submissions are
  // still in that list and must not be added again.
  return impl_->pending.size() + impl_->held.size();
}

size_t Stack::channels() const {
  std::lock_guard lock(impl_->mutex);
  // Includes channels that the remote side has dropped: DropLink() marks an open one Disconnected
  // but leaves it in the table. SCO links are not counted.
  return impl_->channels.size();
}

void Stack::setAnswerTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(impl_->mutex);
  // Affects waits that start later; timers already running keep their old deadline.
  impl_->options.answerTimeout = timeout;
}

std::vector<std::pair<HANDLE_SDP, std::vector<UCHAR>>> Stack::localRecords() const {
  std::lock_guard lock(impl_->mutex);
  return {impl_->records.begin(), impl_->records.end()};
}

void Stack::shutdown() {
  std::vector<USHORT> types;
  {
    std::lock_guard lock(impl_->mutex);
    // Set under the same lock that collects the types, so no hold or parked request can slip in
    // afterwards and be missed.
    impl_->shutDown = true;
    types.assign(impl_->holding.begin(), impl_->holding.end());
    for (auto& h : impl_->held) types.push_back(h.op->type);
    // A copy, because releaseSubmissions() erases from the original set while the loop runs.
    std::set<USHORT> submissions(impl_->holdingSubmissions);
    for (auto& h : impl_->heldSubmissions) submissions.insert(h.op->type);
    for (USHORT t : submissions) impl_->releaseSubmissions(t);
  }
  // Called after the lock is dropped because it locks the mutex itself. A type listed twice does
  // no harm: the second call finds nothing to release.
  for (USHORT t : types) releaseCompletions(t);
}

std::vector<std::string> Stack::leftovers() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> out;
  // Lists requests that nobody has taken yet; completions being held are not among them. The BRB
  // is printed as an address, with its type read from the op, so its memory is not touched.
  impl_->pending.forEach([&](const std::shared_ptr<Op>& op) {
    char text[96];
    if (op->brb) std::snprintf(text, sizeof text, "%s %p", BrbTypeName(op->type), (void*)op->brb);
    else std::snprintf(text, sizeof text, "control code 0x%X", op->code);
    out.push_back(text);
  });
  return out;
}

}  // namespace bth
