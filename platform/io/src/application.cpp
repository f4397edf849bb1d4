// Applications: handles, device I/O control with the I/O manager's buffer rules, cancel, close
// and exit.
#include "io/io.h"

namespace io {

namespace {
bool IsDirect(ULONG code) {
  const ULONG method = METHOD_FROM_CTL_CODE(code);
  return method == METHOD_OUT_DIRECT || method == METHOD_IN_DIRECT;
}

}  // namespace

struct OpenHandle {
  std::shared_ptr<wdf::host::DeviceHost> device;
  wdf::host::FileRef file;
  // Holds on the file object: the handle's own until its cleanup has returned, and two per
  // request (until it is completed and until its dispatch has returned). The last one closes.
  // Under the application's mutex, which a request takes anyway to join and leave its list.
  int holds = 1;
  bool closing = false;  // the handle is gone: no new request (application's mutex)
  // The holds' own reference: a request names its handle by pointer, and whoever lets go of the
  // last hold lets go of this, after the close.
  std::shared_ptr<OpenHandle> self;
};

namespace {
// The request whose dispatch this thread is in: a completion inside it leaves its hold to the
// dispatch's own, and the two go in one step.
constinit thread_local const PendingIo* tInDispatch = nullptr;
}  // namespace

std::optional<IoResult> PendingIo::wait(std::chrono::milliseconds timeout) {
  if (!done() && !block(&timeout)) return std::nullopt;
  return result_;
}

std::optional<IoResult> PendingIo::take(std::chrono::milliseconds timeout) {
  if (!done() && !block(&timeout)) return std::nullopt;
  return std::move(result_);
}

PendingIo::PendingIo() {}

bool PendingIo::done() const { return state_.load(std::memory_order_acquire) & kDone; }

// A waiter announces itself in the state before it looks at it, and the completion sets the
// state before it looks for a waiter: one read-modify-write of the word comes second and sees the
// other. The waiter sleeps on the word itself, so a completion wakes only its own request's
// waiters, and takes no lock.
bool PendingIo::block(const std::chrono::milliseconds* timeout) {
  unsigned state = state_.fetch_or(kWaiting, std::memory_order_acquire) | kWaiting;
  const auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout : std::chrono::steady_clock::time_point();
  while (!(state & kDone)) {
    if (!timeout) nt::Park(state_, state);
    else if (!nt::ParkUntil(state_, state, deadline)) return done();
    state = state_.load(std::memory_order_acquire);
  }
  return true;
}

void PendingIo::finish() {
  unsigned before = state_.fetch_or(kDone, std::memory_order_acq_rel);
  // The outstanding list keeps the request while its waiters are woken, and result_ no longer
  // changes.
  if (before & kWaiting) nt::UnparkAll(state_);
  if (before & kNotifier) {
    auto notify = std::move(notify_);
    notify(result_);
  }
}

void PendingIo::onCompletion(std::function<void(const IoResult&)> notify) {
  notify_ = std::move(notify);
  if (state_.fetch_or(kNotifier, std::memory_order_acq_rel) & kDone) {
    auto now = std::move(notify_);
    now(result_);
  }
}

// A request that never reached a driver (a bad handle) is done from the start.
void PendingIo::cancel() {
  if (!done()) irp_.cancel();
}

Application::Application(PnpManager& pnp, std::string name) : pnp_(pnp), name_(std::move(name)) {}

Application::~Application() {
  exit();
  // Completions refer to this application; a request the driver never completes keeps the
  // process from going, as on the real system.
  waitIdle(nullptr);
}

NTSTATUS Application::open(std::string_view path, Handle& handle) {
  auto device = pnp_.resolve(path);
  if (!device) return STATUS_OBJECT_NAME_NOT_FOUND;
  auto open = std::make_shared<Open>();
  open->device = device;
  NTSTATUS status = device->createFile(open->file);
  if (!NT_SUCCESS(status)) {
    pnp_.deviceMayBeGone();
    return status;
  }
  open->self = open;  // the holds' reference, from the first hold on
  std::lock_guard lock(mutex_);
  handle = next_++;
  handles_[handle] = open;
  return STATUS_SUCCESS;
}

NTSTATUS Application::openInterface(const GUID& interfaceClass, Handle& handle) {
  auto paths = pnp_.interfacePaths(interfaceClass);
  if (paths.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
  return open(paths.front(), handle);
}

std::shared_ptr<PendingIo> Application::ioctlAsync(Handle handle, ULONG code, std::span<const uint8_t> input,
                                                   size_t outputLength, std::span<const uint8_t> outputInitial) {
  auto pending = std::allocate_shared<PendingIo>(nt::PoolAllocator<PendingIo>());
  pending->code_ = code;
  pending->outputLength_ = outputLength;
  // The caller's buffer holds `outputInitial` and then zeros. A direct request's driver writes
  // into it, so it is whole from the start; a buffered one's is made whole at completion, around
  // the bytes copied back, so that no byte is filled only to be overwritten.
  const bool direct = IsDirect(code);
  IoResult& result = pending->result_;
  const auto initial = outputInitial.first(std::min(outputInitial.size(), outputLength));
  if (direct) {
    result.output.assign(outputLength, 0);
    std::ranges::copy(initial, result.output.begin());
  } else {
    result.output.reserve(outputLength);
    result.output.assign(initial.begin(), initial.end());
  }

  {
    std::lock_guard lock(mutex_);
    if (auto it = handles_.find(handle); it != handles_.end() && !it->second->closing) pending->open_ = it->second.get();
    if (!pending->open_) {
      result.status = STATUS_INVALID_HANDLE;
      result.output.resize(outputLength);
      pending->state_.store(PendingIo::kDone, std::memory_order_relaxed);
      return pending;
    }
    // A request holds the file object until it has completed and its dispatch has returned,
    // as the I/O manager's reference does: a close from inside the dispatch (the driver
    // completing at once the handle's last request) could unload the driver under its own call.
    pending->open_->holds += 2;
    // Listed until its completion and its dispatch let it go; an exit that finds it before it is
    // sent cancels a packet that no driver has yet. Until the dispatch returns, `pending` keeps it.
    pending->dispatching_ = &pending;
    list(*pending);
  }

  // The request's handle stays while the request does, and the caller holds the request.
  Open& open = *pending->open_;
  nt::Irp& irp = pending->irp_;
  irp.major = nt::IrpMajor::DeviceControl;
  irp.ioControlCode = code;
  irp.fileObject = open.file.handle;
  irp.inputLength = (ULONG)input.size();
  irp.outputLength = (ULONG)outputLength;
  // Buffered: one system buffer, large enough for either direction, holding the input.
  // Direct: the system buffer holds the input; the output is the caller's own buffer.
  pending->system_.assign(input, direct ? 0 : outputLength);
  irp.systemBuffer = pending->system_.empty() ? nullptr : pending->system_.data();
  if (direct && outputLength) {
    irp.outputMdl = {nullptr, result.output.data(), (ULONG)outputLength};
    irp.hasOutputMdl = true;
  }

  pending->app_ = this;
  irp.setCompletion(&Application::Completed, pending.get());
  // The framework borrows the packet: `pending` keeps it through the dispatch, and the list until
  // its completion routine has let the request go.
  const PendingIo* outer = std::exchange(tInDispatch, pending.get());
  open.device->deviceControl(irp);
  tInDispatch = outer;
  if (pending->completedInDispatch) letGo(open, 2, pending.get());
  else letGo(open, 1, nullptr, &pending);
  return pending;
}

void Application::Completed(nt::Irp& done, void* context) {
  auto* p = static_cast<PendingIo*>(context);
  p->result_.status = done.ioStatus.Status;
  p->result_.information = done.ioStatus.Information;
  // Exactly the reported bytes come back into the caller's buffer, and only on success or
  // a warning status, as the I/O manager copies them.
  // Past them, the buffer stays as it was: the initial bytes, then zeros.
  std::vector<uint8_t>& output = p->result_.output;
  if (!IsDirect(p->code_) && !NT_ERROR(done.ioStatus.Status)) {
    const uint8_t* back = p->system_.data();
    size_t n = std::min<size_t>(done.ioStatus.Information, p->outputLength_);
    size_t over = std::min(n, output.size());  // of the initial bytes
    std::copy_n(back, over, output.begin());
    output.insert(output.end(), back + over, back + n);
  }
  output.resize(p->outputLength_);
  // A completion inside the dispatch leaves its hold, and the request's leaving the list, to the
  // dispatch's return, which the dispatching thread is about to reach. Only that thread itself
  // writes the flag, which only it reads.
  if (tInDispatch == p) {
    p->finishInDispatch();
    p->completedInDispatch = true;
    return;
  }
  p->finish();
  p->app_->letGo(*p->open_, 1, p);
}

void Application::list(PendingIo& p) {
  p.prev_ = last_;
  p.next_ = nullptr;
  (last_ ? last_->next_ : first_) = &p;
  last_ = &p;
  p.listed_ = true;
  ++outstanding_;
}

std::shared_ptr<PendingIo> Application::unlist(PendingIo& p) {
  if (!p.listed_) return nullptr;
  (p.prev_ ? p.prev_->next_ : first_) = p.next_;
  (p.next_ ? p.next_->prev_ : last_) = p.prev_;
  p.prev_ = p.next_ = nullptr;
  p.listed_ = false;
  --outstanding_;
  return std::move(p.held_);
}

void Application::letGo(Open& open, int holds, PendingIo* done, const std::shared_ptr<PendingIo>* dispatched) {
  // The holds go before the request leaves the outstanding ones, or with it in one step: an exit
  // that finds none left then closes the handle itself, synchronously, instead of racing this
  // close. Once the request has left, the application may be gone before this returns. (A
  // completion inside the request's dispatch leaves its hold to the dispatch, which the
  // application's caller is still in.)
  std::shared_ptr<Open> last;
  std::shared_ptr<PendingIo> unlisted;  // let go after the locks
  {
    std::lock_guard lock(mutex_);
    if (holds && (open.holds -= holds) == 0) last = std::move(open.self);
    // Past its dispatch, only the list keeps a request for an exit to cancel.
    if (dispatched) {
      PendingIo& p = **dispatched;
      if (p.listed_) p.held_ = *dispatched;
      p.dispatching_ = nullptr;
    }
    // An exit counts itself before it looks at the list under its lock, so with none counted
    // here, any exit still to look finds the request gone.
    if (done && !last && idleWaiters_.load(std::memory_order_relaxed) == 0) {
      unlisted = unlist(*done);
      return;
    }
  }
  if (last) {
    // The last reference let go above PASSIVE_LEVEL (a request completed from a DPC): the close,
    // and the unload it may allow, go to a worker thread, as the object manager defers a deletion.
    if (KeGetCurrentIrql() > PASSIVE_LEVEL)
      nt::Kernel::current().queueWorkItem([&pnp = pnp_, last = std::move(last)] { FinishClose(pnp, last); });
    else
      FinishClose(pnp_, last);
  }
  if (!done) return;
  {
    std::lock_guard lock(mutex_);
    if (idleWaiters_.load(std::memory_order_relaxed) == 0) {
      unlisted = unlist(*done);
      return;
    }
  }
  // An exit waits: the request leaves, and the exit is woken, under the exit's lock, so that the
  // exit cannot find the list empty and let the application go before the wake-up is done.
  std::lock_guard idle(idleMutex_);
  {
    std::lock_guard lock(mutex_);
    unlisted = unlist(*done);
  }
  idle_.notify_all();
}

bool Application::waitIdle(const std::chrono::milliseconds* timeout) {
  std::unique_lock lock(idleMutex_);
  idleWaiters_.fetch_add(1);
  auto idle = [&] {
    std::lock_guard list(mutex_);
    return outstanding_ == 0;
  };
  bool ok = true;
  if (timeout) ok = idle_.wait_for(lock, *timeout, idle);
  else idle_.wait(lock, idle);
  idleWaiters_.fetch_sub(1, std::memory_order_relaxed);
  return ok;
}

IoResult Application::ioctl(Handle handle, ULONG code, std::span<const uint8_t> input, size_t outputLength,
                            std::span<const uint8_t> outputInitial) {
  auto pending = ioctlAsync(handle, code, input, outputLength, outputInitial);
  // As DeviceIoControl on a synchronous handle: no time-out.
  if (!pending->done()) pending->block(nullptr);
  // Nobody else reads the result of a request no caller was given.
  return std::move(pending->result_);
}

NTSTATUS Application::close(Handle handle) {
  std::shared_ptr<Open> open;
  {
    std::lock_guard lock(mutex_);
    auto it = handles_.find(handle);
    if (it == handles_.end()) return STATUS_INVALID_HANDLE;
    open = it->second;
    handles_.erase(it);
    open->closing = true;
  }
  // The close follows the cleanup, never overtakes it: a request that completes while the
  // cleanup runs (the framework cancels the handle's queued ones, the driver completes what it
  // kept for the handle) must not close the file object under the cleanup's feet.
  open->device->cleanupFile(open->file);
  letGo(*open, 1);
  return STATUS_SUCCESS;
}

void Application::FinishClose(PnpManager& pnp, const std::shared_ptr<Open>& open) {
  open->device->closeFile(open->file);
  if (open->device->gone()) pnp.deviceMayBeGone();
}

void Application::exit() {
  std::vector<std::shared_ptr<PendingIo>> outstanding;
  {
    std::lock_guard lock(mutex_);
    for (PendingIo* p = first_; p; p = p->next_) outstanding.push_back(p->held_ ? p->held_ : *p->dispatching_);
  }
  for (auto& p : outstanding) p->cancel();
  {
    // The I/O manager waits for cancelled requests before it closes the handles; a request the
    // driver never completes holds the handle open, as it would on the real system.
    const std::chrono::milliseconds limit = std::chrono::seconds(30);
    if (!waitIdle(&limit))
      nt::Kernel::current().verifier.report("request not completed after its application cancelled it",
                                            std::to_string(this->outstanding()) + " requests", name_);
  }
  std::vector<Handle> handles;
  {
    std::lock_guard lock(mutex_);
    for (auto& [h, open] : handles_) handles.push_back(h);
  }
  for (Handle h : handles) close(h);
}

size_t Application::outstanding() const {
  std::lock_guard lock(mutex_);
  return outstanding_;
}

}  // namespace io
