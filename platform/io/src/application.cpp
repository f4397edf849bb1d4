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

struct Application::Open {
  std::shared_ptr<wdf::host::DeviceHost> device;
  wdf::host::FileRef file;
  // Holds on the file object: the handle's own until its cleanup has returned, and two per
  // request (until it is completed and until its dispatch has returned). The last one closes.
  std::atomic<int> holds{1};
  bool closing = false;  // the handle is gone: no new request (application's mutex)
};

std::optional<IoResult> PendingIo::wait(std::chrono::milliseconds timeout) {
  if (done()) return result_;
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, timeout, [&] { return done_.load(); })) return std::nullopt;
  return result_;
}

bool PendingIo::done() const { return done_.load(std::memory_order_acquire); }

void PendingIo::onCompletion(std::function<void(const IoResult&)> notify) {
  {
    std::lock_guard lock(mutex_);
    if (!done_) {
      notify_ = std::move(notify);
      return;
    }
  }
  notify(result_);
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
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return pending_.empty(); });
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
  auto pending = std::make_shared<PendingIo>();
  pending->code_ = code;
  pending->result_.output.assign(outputLength, 0);
  std::copy_n(outputInitial.begin(), std::min(outputInitial.size(), outputLength), pending->result_.output.begin());

  std::shared_ptr<Open> open;
  {
    std::lock_guard lock(mutex_);
    if (auto it = handles_.find(handle); it != handles_.end() && !it->second->closing) open = it->second;
    if (!open) {
      pending->result_.status = STATUS_INVALID_HANDLE;
      pending->done_ = true;
      return pending;
    }
    // A request holds the file object until it has completed and its dispatch has returned,
    // as the I/O manager's reference does: a close from inside the dispatch (the driver
    // completing at once the handle's last request) could unload the driver under its own call.
    open->holds.fetch_add(2, std::memory_order_relaxed);
    // The request stays listed, and so alive, until its completion lets it go; an exit that
    // finds it before it is sent cancels a packet that no driver has yet.
    pending_.pushBack(pending);
  }

  nt::Irp& irp = pending->irp_;
  irp.major = nt::IrpMajor::DeviceControl;
  irp.ioControlCode = code;
  irp.fileObject = open->file.handle;
  irp.inputLength = (ULONG)input.size();
  irp.outputLength = (ULONG)outputLength;
  // Buffered: one system buffer, large enough for either direction, holding the input.
  // Direct: the system buffer holds the input; the output is the caller's own buffer.
  const bool direct = IsDirect(code);
  pending->system_.assign(direct ? input.size() : std::max(input.size(), outputLength), 0);
  std::copy(input.begin(), input.end(), pending->system_.begin());
  irp.systemBuffer = pending->system_.empty() ? nullptr : pending->system_.data();
  if (direct && outputLength) {
    irp.outputMdl = {nullptr, pending->result_.output.data(), (ULONG)outputLength};
    irp.hasOutputMdl = true;
  }
  pending->open_ = open;

  PendingIo* p = pending.get();
  irp.setCompletion([this, p](nt::Irp& done) {
    std::function<void(const IoResult&)> notify;
    {
      std::lock_guard lock(p->mutex_);
      p->result_.status = done.ioStatus.Status;
      p->result_.information = done.ioStatus.Information;
      // Exactly the reported bytes come back into the caller's buffer, and only on success or
      // a warning status, as the I/O manager copies them.
      if (!IsDirect(p->code_) && !NT_ERROR(done.ioStatus.Status)) {
        size_t n = std::min<size_t>(done.ioStatus.Information, p->result_.output.size());
        std::copy_n(p->system_.begin(), n, p->result_.output.begin());
      }
      p->done_.store(true, std::memory_order_release);
      notify.swap(p->notify_);
    }
    // Outside the request's lock (a waiter woken under it would only block on it again); the
    // outstanding list keeps the request, and result_ no longer changes.
    p->cv_.notify_all();
    if (notify) notify(p->result_);
    letGo(std::static_pointer_cast<Open>(p->open_), p);
  });
  // The packet shares the request's life.
  open->device->deviceControl(std::shared_ptr<nt::Irp>(pending, &irp));
  letGo(open);
  return pending;
}

void Application::letGo(const std::shared_ptr<Open>& open, PendingIo* done) {
  // The hold goes before the request leaves the outstanding ones: an exit that finds none left
  // then closes the handle itself, synchronously, instead of racing this close. Once the request
  // has left, the application may be gone before this returns.
  if (open->holds.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    // The last reference let go above PASSIVE_LEVEL (a request completed from a DPC): the close,
    // and the unload it may allow, go to a worker thread, as the object manager defers a deletion.
    if (KeGetCurrentIrql() > PASSIVE_LEVEL)
      nt::Kernel::current().queueWorkItem([&pnp = pnp_, open] { FinishClose(pnp, open); });
    else
      FinishClose(pnp_, open);
  }
  if (!done) return;
  std::shared_ptr<PendingIo> unlisted;  // let go after the lock
  std::lock_guard lock(mutex_);
  unlisted = pending_.remove(done);
  idle_.notify_all();
}

IoResult Application::ioctl(Handle handle, ULONG code, std::span<const uint8_t> input, size_t outputLength,
                            std::span<const uint8_t> outputInitial) {
  auto pending = ioctlAsync(handle, code, input, outputLength, outputInitial);
  // As DeviceIoControl on a synchronous handle: no time-out.
  if (!pending->done()) {
    std::unique_lock lock(pending->mutex_);
    pending->cv_.wait(lock, [&] { return pending->done_.load(); });
  }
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
  if (open->holds.fetch_sub(1, std::memory_order_acq_rel) == 1) FinishClose(pnp_, open);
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
    pending_.forEach([&](const std::shared_ptr<PendingIo>& p) { outstanding.push_back(p); });
  }
  for (auto& p : outstanding) p->cancel();
  {
    // The I/O manager waits for cancelled requests before it closes the handles; a request the
    // driver never completes holds the handle open, as it would on the real system.
    std::unique_lock lock(mutex_);
    if (!idle_.wait_for(lock, std::chrono::seconds(30), [&] { return pending_.empty(); }))
      nt::Kernel::current().verifier.report("request not completed after its application cancelled it",
                                            std::to_string(pending_.size()) + " requests", name_);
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
  return pending_.size();
}

}  // namespace io
