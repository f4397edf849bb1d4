// Parallel, power-managed queues and the stop/resume handshake.
#include <algorithm>
#include <chrono>

#include "wdf_impl.h"

namespace wdf {

namespace {
// How long a power-down waits for the driver to acknowledge or complete its requests before the
// verifier reports it; the real framework would wait for ever.
constexpr auto kStopHandshakeLimit = std::chrono::seconds(30);

// The caller keeps the request (a pin or a reference) while it completes.
void CompleteByFramework(Request& request, NTSTATUS status) {
  {
    std::lock_guard lock(request.mutex);
    if (request.completed) return;
    request.completed = true;
  }
  request.completeReceived(status, 0);
}

// A request the framework took out of a queue's waiting list is cancelled here, even when a
// cancellation has already taken its cancel routine: that routine looks for it in the list,
// finds nothing and completes nothing.
void CompleteTakenOut(Request& request) {
  request.received->setCancelRoutine(nullptr);
  CompleteByFramework(request, STATUS_CANCELLED);
}

// The cancel routine of a request waiting in a queue.
void CancelWaiting(nt::Irp& irp, void* context) {
  auto& queue = *static_cast<Queue*>(context);
  std::shared_ptr<Request> r;
  {
    std::lock_guard lock(queue.mutex);
    auto it = std::find_if(queue.waiting.begin(), queue.waiting.end(),
                           [&](const std::shared_ptr<Request>& w) { return w->received == &irp; });
    if (it == queue.waiting.end()) return;
    r = std::move(*it);
    queue.waiting.erase(it);
    if (queue.config.EvtIoCanceledOnQueue) queue.ownLocked(*r);
  }
  if (queue.config.EvtIoCanceledOnQueue) queue.config.EvtIoCanceledOnQueue((WDFQUEUE)queue.handle(), (WDFREQUEST)r->handle());
  else CompleteByFramework(*r, STATUS_CANCELLED);
}
}  // namespace

void Queue::present(Request& request, HandleSlot* pin) {
  // The request's handle is pinned from before it joins the driver's ones, where a stop on
  // another thread could find it and have it completed, until its dispatch has returned. The
  // queue and its device stay while the request's handle is open, which the I/O manager keeps
  // until the dispatch has returned.
  PresentScope presented(request, pin, this, device);
  presented.pinGoesWithHandle();
  std::unique_lock lock(mutex);
  linkChildLocked(request);  // the queue's lock guards its children too
  if (runState == State::Purged) {
    lock.unlock();
    CompleteByFramework(request, STATUS_DELETE_PENDING);
    return;
  }
  if (runState == State::Running || !powerManaged) {
    ownLocked(request);
    lock.unlock();
    dispatch(request);
    return;
  }
  // Waiting, the request is held by the queue.
  auto waiter = std::static_pointer_cast<Request>(request.shared_from_this());
  waiting.push_back(waiter);
  // A request waiting in the queue is cancelled by the framework. The routine needs only the
  // queue: it looks for the request by its packet, which is alive while its routine runs, so it
  // never takes a request that has gone, or another made at its address.
  request.received->setCancelRoutine(&CancelWaiting, this);
  if (request.received->cancelled() && request.received->setCancelRoutine(nullptr)) {
    std::erase(waiting, waiter);
    lock.unlock();
    CompleteByFramework(request, STATUS_CANCELLED);
  }
}

void Queue::deliver(Request& request) {
  PresentScope presented(request, this, device);
  presented.pinGoesWithHandle();
  dispatch(request);
}

void Queue::dispatch(Request& request) {
  const nt::Irp& irp = *request.received;
  if (!config.EvtIoDeviceControl) {
    requestCompleted(request);
    CompleteByFramework(request, STATUS_INVALID_DEVICE_REQUEST);
    return;
  }
  config.EvtIoDeviceControl((WDFQUEUE)handle(), (WDFREQUEST)request.handle(), irp.outputLength, irp.inputLength,
                            irp.ioControlCode);
}

void Queue::start() {
  std::deque<std::shared_ptr<Request>> ready;
  {
    std::lock_guard lock(mutex);
    runState = State::Running;
    ready.swap(waiting);
    for (auto& r : ready) ownLocked(*r);
  }
  for (auto& r : ready) {
    if (!r->received->setCancelRoutine(nullptr)) {
      // Its cancellation is running and will find it gone from the queue: complete it here.
      requestCompleted(*r);
      CompleteByFramework(*r, STATUS_CANCELLED);
      continue;
    }
    deliver(*r);
  }
}

void Queue::stop(bool purge) {
  std::vector<std::shared_ptr<Request>> owned;
  {
    std::lock_guard lock(mutex);
    if (runState == State::Purged) return;
    runState = purge ? State::Purged : State::Stopped;
    driverOwned.forEach([&](Request& r) {
      std::lock_guard rl(r.mutex);
      if (r.completed || (r.acknowledged && !purge)) return;
      r.stopInProgress = true;
      r.acknowledged = false;
      owned.push_back(RequestList::Held(r));
    });
  }
  if (config.EvtIoStop) {
    for (auto& r : owned) {
      ULONG flags = purge ? WdfRequestStopActionPurge : WdfRequestStopActionSuspend;
      {
        std::lock_guard rl(r->mutex);
        if (r->completed) continue;
        if (r->markedCancelable) flags |= WdfRequestStopRequestCancelable;
      }
      config.EvtIoStop((WDFQUEUE)handle(), (WDFREQUEST)r->handle(), flags);
      std::lock_guard lock(mutex);
      {
        std::lock_guard rl(r->mutex);
        r->stopCalled = true;
      }
      noteChangeLocked();
    }
  }
  std::unique_lock lock(mutex);
  auto settled = [&] {
    for (auto& r : owned) {
      std::lock_guard rl(r->mutex);
      bool stillOwned = r->listed();
      if (stillOwned && !r->completed && !(config.EvtIoStop && r->acknowledged)) return false;
    }
    return true;
  };
  if (!waitForChange(lock, kStopHandshakeLimit, settled)) {
    Report("requests neither completed nor acknowledged at power-down", describe(),
           purge ? "queue purge" : "queue stop");
  }
  if (purge) {
    std::deque<std::shared_ptr<Request>> dropped;
    dropped.swap(waiting);
    lock.unlock();
    for (auto& r : dropped) CompleteTakenOut(*r);
  }
}

bool Queue::waitForStopCalls(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex);
  return waitForChange(lock, timeout, [&] {
    size_t waitedFor = 0;
    driverOwned.forEach([&](Request& r) {
      std::lock_guard rl(r.mutex);
      if (r.stopCalled && !r.completed && !r.acknowledged) ++waitedFor;
    });
    return waitedFor >= count;
  });
}

void Queue::restart() {
  std::vector<std::shared_ptr<Request>> resumed;
  {
    std::lock_guard lock(mutex);
    if (runState == State::Purged) return;
    driverOwned.forEach([&](Request& r) {
      std::lock_guard rl(r.mutex);
      if (r.acknowledged && !r.completed) resumed.push_back(RequestList::Held(r));
      r.acknowledged = false;
      r.stopInProgress = false;
      r.stopCalled = false;
    });
  }
  if (config.EvtIoResume)
    for (auto& r : resumed) config.EvtIoResume((WDFQUEUE)handle(), (WDFREQUEST)r->handle());
  start();
}

bool Queue::requestCompleted(Request& request, bool takeDeletion) {
  std::shared_ptr<Request> hold;  // let go after the lock
  std::lock_guard lock(mutex);
  hold = disownLocked(request);
  // It leaves the queue's children now, under the lock taken anyway, rather than at its deletion.
  if (request.parent == this) unlinkChildLocked(request);
  request.leftQueue.store(true, std::memory_order_relaxed);
  noteChangeLocked();
  // Every other change of a queue's request's state from live is made under this lock (a
  // deletion of the queue's children), so no atomic exchange is needed here.
  if (!takeDeletion) return false;
  if (request.parent != this) return request.beginDeletion();
  if (request.state.load(std::memory_order_relaxed) != Object::State::Live) return false;
  request.state.store(Object::State::Deleting, std::memory_order_relaxed);
  return true;
}

void Queue::cancelWaitingFor(WDFFILEOBJECT file) {
  std::vector<std::shared_ptr<Request>> mine;
  {
    std::lock_guard lock(mutex);
    for (auto it = waiting.begin(); it != waiting.end();) {
      if ((*it)->received->fileObject == file) {
        mine.push_back(*it);
        it = waiting.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& r : mine) CompleteTakenOut(*r);
}

void Queue::disposing() {
  std::vector<std::shared_ptr<Request>> leftover;
  {
    std::lock_guard lock(mutex);
    leftover = driverOwned.takeAll();
  }
  // A request the driver still holds when its queue goes is a leak; complete it so the
  // application is not left waiting for ever.
  for (auto& r : leftover) {
    bool open;
    {
      std::lock_guard rl(r->mutex);
      open = !r->completed;
    }
    if (!open) continue;
    Report("request still owned by the driver when its queue was deleted", r->describe(), "queue deletion");
    r->received->setCancelRoutine(nullptr);
    CompleteByFramework(*r, STATUS_CANCELLED);
  }
}

}  // namespace wdf

using namespace wdf;

NTSTATUS WdfIoQueueCreate(WDFDEVICE DeviceHandle, PWDF_IO_QUEUE_CONFIG Config, PWDF_OBJECT_ATTRIBUTES QueueAttributes,
                          WDFQUEUE* QueueHandle) {
  if (NTSTATUS status = CheckAttributes(QueueAttributes, "WdfIoQueueCreate"); !NT_SUCCESS(status)) return status;
  auto device = BorrowAs<Device>(DeviceHandle, Kind::Device, "WdfIoQueueCreate");
  if (!device || !Config || Config->Size != sizeof(WDF_IO_QUEUE_CONFIG)) return STATUS_INVALID_PARAMETER;
  if (auto status = nt::Kernel::current().faults.hit("WdfIoQueueCreate")) return *status;
  if (Config->DispatchType != WdfIoQueueDispatchParallel) {
    Report("queue dispatch type not supported by this framework", "WDFQUEUE", "WdfIoQueueCreate");
    return STATUS_NOT_SUPPORTED;
  }
  auto queue = std::make_shared<Queue>();
  queue->device = device.get();
  queue->config = *Config;
  queue->powerManaged = Config->PowerManaged != WdfFalse;
  Register(queue, QueueAttributes, device.get());
  {
    std::lock_guard lock(device->mutex);
    device->queues.push_back(queue);
    if (Config->DefaultQueue) device->deviceControlQueue = queue;
    if (device->started) queue->runState = Queue::State::Running;
  }
  if (QueueHandle) *QueueHandle = (WDFQUEUE)queue->handle();
  return STATUS_SUCCESS;
}

NTSTATUS WdfDeviceConfigureRequestDispatching(WDFDEVICE DeviceHandle, WDFQUEUE QueueHandle, WDF_REQUEST_TYPE RequestType) {
  auto device = BorrowAs<Device>(DeviceHandle, Kind::Device, "WdfDeviceConfigureRequestDispatching");
  auto queue = BorrowAs<Queue>(QueueHandle, Kind::Queue, "WdfDeviceConfigureRequestDispatching");
  if (!device || !queue) return STATUS_INVALID_PARAMETER;
  if (auto status = nt::Kernel::current().faults.hit("WdfDeviceConfigureRequestDispatching")) return *status;
  if (RequestType != WdfRequestTypeDeviceControl) return STATUS_NOT_SUPPORTED;
  std::lock_guard lock(device->mutex);
  // The device takes a shared reference, as the borrowed one ends with this call. A queue set here
  // earlier, or by DefaultQueue, is replaced.
  device->deviceControlQueue = queue.share();
  return STATUS_SUCCESS;
}

WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE QueueHandle) {
  auto queue = BorrowAs<Queue>(QueueHandle, Kind::Queue, "WdfIoQueueGetDevice");
  return queue ? (WDFDEVICE)queue->device->handle() : NULL;
}
