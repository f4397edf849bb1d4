// The framework's objects. Every handle the driver holds names one of these through the handle
// table, so a deleted or foreign handle is caught instead of dereferenced.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nt/block_pool.h"
#include "nt/thread_exit.h"
#include "nt/held_list.h"
#include "nt/host.h"
#include "nt/irp.h"
#include "wdf/host.h"
#include "wdf/wdf.h"

namespace wdf {

enum class Kind { Driver, Device, Queue, Request, IoTarget, Memory, SpinLock, String, FileObject, WorkItem, Generic };
const char* KindName(Kind kind);

class Device;
class Driver;
struct HandleSlot;

class Object : public std::enable_shared_from_this<Object> {
 public:
  explicit Object(Kind k) : kind(k) {}
  virtual ~Object();

  const Kind kind;
  uintptr_t id = 0;
  WDFOBJECT handle() const { return reinterpret_cast<WDFOBJECT>(id); }
  // The handle's slot, kept beside the handle so that reaching it needs no decoding and no table
  // lookup (null while unregistered).
  HandleSlot* slot = nullptr;
  std::string describe() const;

  Object* parent = nullptr;
  std::shared_ptr<Object> parentHold;  // keeps the parent's memory while this object exists
  // Children, oldest first, linked through themselves so that one leaves in constant time
  // however many its parent has (a queue has every request it holds); guarded by TreeLock().
  Object* firstChild = nullptr;
  Object* lastChild = nullptr;
  Object* prevSibling = nullptr;
  Object* nextSibling = nullptr;
  // How many, readable without the lock: most objects never have a child, and a child added
  // while the tree is deleted is missed just as after a snapshot taken under the lock.
  std::atomic<size_t> childCount{0};
  // In its parent's list. Set and cleared under the parent's childrenLock(); once cleared it stays
  // so, which a child deleted on its own reads without the lock.
  std::atomic<bool> linked{false};
  // What guards this object's children: the table's lock unless the object names one of its own
  // (a queue's requests join and leave under the queue's lock, which they take anyway).
  nt::SpinMutex* childLock = nullptr;
  nt::SpinMutex& childrenLock() const;
  void linkChildLocked(Object& child);
  void unlinkChildLocked(Object& child);
  std::vector<std::shared_ptr<Object>> heldChildren() const;

  struct Context {
    PCWDF_OBJECT_CONTEXT_TYPE_INFO type;
    void* memory;
    size_t size;  // of the block, from the block pool
  };
  // Nearly every object has at most one context: it is kept in place, without an allocation.
  class ContextList {
   public:
    const Context* begin() const { return more_.empty() ? &one_ : more_.data(); }
    const Context* end() const { return begin() + size_; }
    bool empty() const { return size_ == 0; }
    const Context& front() const { return *begin(); }
    void clear() {
      more_.clear();
      size_ = 0;
    }
    void push_back(Context context) {
      if (size_ == 1 && more_.empty()) more_.push_back(one_);
      if (size_ == 0) one_ = context;
      else more_.push_back(context);
      ++size_;
    }

   private:
    Context one_{};
    std::vector<Context> more_;  // all of them, once there are two or more
    size_t size_ = 0;
  };
  ContextList contexts;
  void dropContexts();  // gives their memory back
  // A zeroed context of the type's size, or `sizeOverride` when larger.
  void* addContext(PCWDF_OBJECT_CONTEXT_TYPE_INFO type, size_t sizeOverride);
  PFN_WDF_OBJECT_CONTEXT_CLEANUP cleanup = nullptr;
  PFN_WDF_OBJECT_CONTEXT_DESTROY destroy = nullptr;
  WDF_EXECUTION_LEVEL level = WdfExecutionLevelInheritFromParent;

  enum class State { Live, Deleting, Deleted };
  std::atomic<State> state{State::Live};
  // Live to Deleting: true for the one caller that makes the change, who deletes the object.
  bool beginDeletion() {
    State expected = State::Live;
    return state.compare_exchange_strong(expected, State::Deleting);
  }
  std::atomic<long> references{1};  // the creation reference, dropped at deletion

  // Its cleanup runs at PASSIVE_LEVEL: from its level and its parents', all fixed at creation, so
  // that a deletion need not read its parents, which may be gone once a request has completed.
  bool passive = false;
  bool passiveCleanup() const { return passive; }
  const char* lockClass() const;  // context name or kind, for the lock-order rule

  // Kind-specific teardown, run before the cleanup callback, children already deleted.
  virtual void disposing() {}
  // Runs when the last reference goes, after the destroy callback.
  virtual void finalRelease() {}
  // Deletes children (newest first), runs the cleanup callback (deferred to PASSIVE when the
  // object's execution level requires it) and drops the creation reference.
  void deleteTree();
  void deleteTreeNow();
  bool treeNeedsPassive() const;
  void addReference() { references.fetch_add(1, std::memory_order_relaxed); }
  void release();
};

// Handle table. The table keeps the object from here on (a caller that moves its own reference in
// pays no count for it). The child holds its parent's memory unless `holdParent` is false: the
// caller vouches that something else keeps the parent for as long as the child exists, and, with
// `linkLater`, links the child into its parent's list itself (under the parent's childrenLock()).
// With `pin` given, the handle's slot starts pinned once for the caller, who unpins it (or hands the
// pin to a PresentScope), and the slot is returned there. An object that comes with a slot of
// its own (a reused request's) takes a new handle in that slot.
struct HandleSlot;
Object* Register(std::shared_ptr<Object> object, PWDF_OBJECT_ATTRIBUTES attributes, Object* defaultParent,
                 bool holdParent = true, HandleSlot** pin = nullptr, bool linkLater = false);
template <class T>
T* Register(std::shared_ptr<T>&& object, PWDF_OBJECT_ATTRIBUTES attributes, Object* defaultParent, bool holdParent = true,
            HandleSlot** pin = nullptr, bool linkLater = false) {
  return static_cast<T*>(
      Register(std::shared_ptr<Object>(std::move(object)), attributes, defaultParent, holdParent, pin, linkLater));
}
// A slot kept with a reused request goes back to the table when the request goes instead.
void ReturnSlot(HandleSlot* slot);

// A handle's object held for the length of a framework call. The call pins the handle's slot,
// and the table lets go of the object only once its last reference is gone and no call holds it,
// so a lookup costs one compare-and-swap and one decrement, with no lock and no reference count.
struct HandleSlot;
void Unpin(HandleSlot* slot);
// One more pin on the handle of an object the caller holds pinned (or a scope presents).
HandleSlot* PinAgain(const Object& object);

template <class T>
class Borrowed {
 public:
  Borrowed() = default;
  Borrowed(T* object, HandleSlot* slot) : object_(object), slot_(slot) {}
  Borrowed(Borrowed&& other) noexcept
      : object_(std::exchange(other.object_, nullptr)), slot_(std::exchange(other.slot_, nullptr)) {}
  Borrowed& operator=(Borrowed&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
      slot_ = std::exchange(other.slot_, nullptr);
    }
    return *this;
  }
  ~Borrowed() { reset(); }

  void reset() {
    if (slot_) Unpin(slot_);
    object_ = nullptr;
    slot_ = nullptr;
  }
  T* get() const { return object_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // A reference that outlives the call.
  std::shared_ptr<T> share() const {
    return object_ ? std::static_pointer_cast<T>(object_->shared_from_this()) : nullptr;
  }

 private:
  T* object_ = nullptr;
  HandleSlot* slot_ = nullptr;
};

// For the length of a driver callback on this thread about `pinned` (a request being
// dispatched, say): calls on its handle and on those of `kept1` and `kept2` borrow without a pin
// each. The scope pins `pinned` once; the caller vouches that the kept ones outlive the scope by
// other means (a dispatch's queue and device stay while the request's handle is open). A handle
// the callback looks up besides these stays pinned by the scope from its first lookup on, while
// there is room, so that the callback's later calls on it need no pin either.
class PresentScope {
 public:
  PresentScope(Object& pinned, Object* kept1 = nullptr, Object* kept2 = nullptr);
  // With the caller's pin on `pinned`'s slot (from Register), which the scope takes over.
  PresentScope(Object& pinned, HandleSlot* pin, Object* kept1, Object* kept2);
  ~PresentScope();
  PresentScope(const PresentScope&) = delete;
  PresentScope& operator=(const PresentScope&) = delete;
  // For a dispatch, where nothing touches the request after the driver's callback and the driver
  // has only its handle: a release of the request inside the scope lets go of the scope's pin with
  // the handle's live bit, in one operation, and the request goes at once. (A completion routine's
  // driver has its completion parameters, in the request, until the routine returns.)
  void pinGoesWithHandle() { handles_.pinGoesWithHandle = true; }

  // The scope's handles (the pinned one first, then the kept ones, then those it took pins on),
  // their objects and slots, and what the top half of a slot's word reads while its object is
  // the handle's and live.
  struct Handles {
    // The scope's own (an unused one's handle is never a well-formed one), then taken ones.
    static constexpr size_t kFixed = 3, kCount = 8;
    size_t used = kFixed;
    bool pinGoesWithHandle = false;
    uintptr_t value[kCount] = {~uintptr_t(0), ~uintptr_t(0), ~uintptr_t(0)};
    Object* object[kCount];
    const std::atomic<uint64_t>* word[kCount];  // of each one's slot
    uint32_t liveHigh[kCount];
    HandleSlot* slot[kCount];
    // The entry of `handle`, or kCount: the scope's own entries compared without a loop.
    [[gnu::always_inline]] size_t find(uintptr_t handle) const {
      static_assert(kFixed == 3);
      if (handle == value[0]) return 0;
      if (handle == value[1]) return 1;
      if (handle == value[2]) return 2;
      for (size_t i = kFixed; i < used; ++i)
        if (handle == value[i]) return i;
      return kCount;
    }
    void set(size_t at, uintptr_t handle, Object* found, HandleSlot* itsSlot, const std::atomic<uint64_t>& itsWord,
             uint32_t live) {
      value[at] = handle;
      object[at] = found;
      word[at] = &itsWord;
      slot[at] = itsSlot;
      liveHigh[at] = live;
    }
    // Keeps the pin the caller took on `itsSlot` for the scope, if there is room.
    bool take(uintptr_t handle, Object* found, HandleSlot* itsSlot, const std::atomic<uint64_t>& itsWord, uint32_t live) {
      if (used == kCount) return false;
      set(used++, handle, found, itsSlot, itsWord, live);
      return true;
    }
  };

 private:
  void present(size_t at, Object* object);
  void enter(Object& pinned, Object* kept1, Object* kept2);
  HandleSlot* pinned_ = nullptr;
  Handles handles_;
  Handles* saved_ = nullptr;  // of an enclosing scope on this thread
};

namespace detail {
// What the framework is presenting to the driver on this thread (the innermost PresentScope).
extern constinit thread_local PresentScope::Handles* tPresented;
// A handle no scope of this thread presents, or a presented one gone meanwhile: pinned in its slot.
Object* PinSlot(uintptr_t value, std::optional<Kind> kind, const char* api, bool allowDeleted, HandleSlot*& slot);
// A presented object the call may not use (deleted, or of another kind): reported, and null.
Object* PresentedUnusable(const Object& object, std::optional<Kind> kind, const char* api, bool allowDeleted);
}  // namespace detail

// The lookup itself: the handle's object, pinned through `slot` unless a scope keeps it, or null
// (reported). With `kind` given, an object of another kind is reported as the wrong type. A
// handle the thread's scope presents costs one load and a compare, made at the call, with no pin.
// A slot no longer live (a request completed meanwhile) takes the full lookup, which reports it.
[[gnu::always_inline]] inline Object* Pin(WDFOBJECT handle, std::optional<Kind> kind, const char* api, bool allowDeleted,
                                          HandleSlot*& slot) {
  auto value = reinterpret_cast<uintptr_t>(handle);
  if (const PresentScope::Handles* presented = detail::tPresented) {
    size_t i = presented->find(value);
    if (i != PresentScope::Handles::kCount &&
        presented->word[i]->load(std::memory_order_acquire) >> 32 == presented->liveHigh[i]) {
      Object* object = presented->object[i];
      if ((!allowDeleted && object->state.load(std::memory_order_relaxed) == Object::State::Deleted) ||
          (kind && object->kind != *kind)) [[unlikely]]
        return detail::PresentedUnusable(*object, kind, api, allowDeleted);
      return object;
    }
  }
  return detail::PinSlot(value, kind, api, allowDeleted, slot);
}

// With `api` null, a handle that is gone is not reported: the caller expects it may be.
[[gnu::always_inline]] inline Borrowed<Object> Borrow(WDFOBJECT handle, const char* api, bool allowDeleted = false) {
  HandleSlot* slot = nullptr;
  Object* object = Pin(handle, std::nullopt, api, allowDeleted, slot);
  return Borrowed<Object>(object, slot);
}

// One lookup that checks the kind, built in place.
template <class T>
[[gnu::always_inline]] inline Borrowed<T> BorrowAs(WDFOBJECT handle, Kind kind, const char* api, bool allowDeleted = false) {
  HandleSlot* slot = nullptr;
  Object* object = Pin(handle, kind, api, allowDeleted, slot);
  return Borrowed<T>(static_cast<T*>(object), slot);
}
inline std::shared_ptr<Object> Find(WDFOBJECT handle, const char* api, bool allowDeleted = false) {
  return Borrow(handle, api, allowDeleted).share();
}
template <class T>
std::shared_ptr<T> FindAs(WDFOBJECT handle, Kind kind, const char* api, bool allowDeleted = false) {
  return BorrowAs<T>(handle, kind, api, allowDeleted).share();
}
nt::SpinMutex& TreeLock();
NTSTATUS CheckAttributes(PWDF_OBJECT_ATTRIBUTES attributes, const char* api);
void Report(const std::string& rule, const std::string& object, const std::string& where);

// ---------------------------------------------------------------------------------------------
class Memory : public Object {
 public:
  Memory() : Object(Kind::Memory) {}
  void* buffer = nullptr;
  size_t size = 0;
  bool ownsBuffer = false;  // allocated from pool by the framework
  ULONG tag = 0;
  void finalRelease() override;
};

class StringObject : public Object {
 public:
  StringObject() : Object(Kind::String) {}
  std::u16string text;
};

// The lock itself is its handle's slot (see AcquireSpinLock).
class SpinLock : public Object {
 public:
  SpinLock() : Object(Kind::SpinLock) {}
  KIRQL oldIrql = PASSIVE_LEVEL;  // the holder's: the level its acquire raised from
  const char* lockClassName = "WDFSPINLOCK";  // lives as long as the program
};
// Raises to DISPATCH_LEVEL, records the hold for the verifier's lock rules and takes the lock,
// its handle pinned for the length of the hold; or reports why not, at the level it found, and
// returns null. `old` is the level raised from.
SpinLock* AcquireSpinLock(WDFSPINLOCK handle, const char* api, KIRQL& old);
// Lets go of the lock and of the hold's pin, in one atomic operation.
void ReleaseSpinLock(const SpinLock& lock);
// Releases it so, then lowers to the level its acquire raised from.
void ReleaseSpinLockAndLower(const SpinLock& lock);

class WorkItem : public Object {
 public:
  WorkItem() : Object(Kind::WorkItem) {}
  EVT_WDF_WORKITEM* routine = nullptr;
  std::mutex mutex;
  std::condition_variable idle;
  bool queued = false;
  bool running = false;
  void disposing() override;
};

class IoTarget : public Object {
 public:
  IoTarget() : Object(Kind::IoTarget) {}
  Device* device = nullptr;
  std::shared_ptr<nt::LowerDevice> lower;
};

class Queue;
class FileObject;

// A request's place in its queue's list of the requests the driver owns.
struct QueueLink {
  QueueLink* listPrev = nullptr;
  QueueLink* listNext = nullptr;
};

class Request : public Object, public QueueLink {
 public:
  Request() : Object(Kind::Request) {}

  bool driverCreated = false;
  // The application's packet (received requests), borrowed until its completion; past it, only
  // whether there was one is asked.
  nt::Irp* received = nullptr;
  std::shared_ptr<nt::Irp> lower;     // the packet formatted for a target
  Queue* queue = nullptr;
  // In its queue's driverOwned list (under the queue's mutex). The list holds a request only once
  // its last reference has gone while it is still listed (listHold); until then its handle's slot
  // keeps it. A completed request has left the list for good (leftQueue, set by the completion
  // before it lets the request go).
  bool listed() const { return listPrev != nullptr; }
  std::shared_ptr<Request> listHold;
  std::atomic<bool> leftQueue{false};

  nt::SpinMutex mutex;
  PFN_WDF_REQUEST_CANCEL cancelRoutine = nullptr;
  bool markedCancelable = false;
  bool cancelStarted = false;
  bool completed = false;
  ULONG_PTR information = 0;
  NTSTATUS status = STATUS_SUCCESS;

  // Power-down handshake
  bool stopInProgress = false;
  bool stopCalled = false;  // EvtIoStop has returned for it in this stop
  bool acknowledged = false;

  // Formatting and sending
  bool formatted = false;
  std::atomic<bool> inFlight{false};
  IoTarget* target = nullptr;
  PFN_WDF_REQUEST_COMPLETION_ROUTINE completionRoutine = nullptr;
  WDFCONTEXT completionContext = nullptr;
  WDF_REQUEST_COMPLETION_PARAMS completionParams{};
  std::array<Object*, 3> formatReferences{};  // each holds a reference until the format is dropped
  // From a send until its completion has run: the completion's pin on the request's handle, which
  // its completion routine's scope takes over, and the target's handle it reports.
  HandleSlot* sentPin = nullptr;
  WDFIOTARGET sentTo = nullptr;
  void* sentWait = nullptr;  // a synchronous sender's, woken by the completion

  // Received from a queue: once its handle's slot lets go of it, and nobody else holds it, its
  // memory and context are kept for the next request its thread receives (see Lookaside).
  bool recyclable = false;
  void recycle();  // back to a new request's state, its context kept

  void dropFormat();
  void runCancel();
  void finalRelease() override;
  // Completes a received request towards the application (after the driver's checks).
  void completeReceived(NTSTATUS status, ULONG_PTR information);
};

// A queue's requests that the driver owns, linked through themselves: joining and leaving
// allocate nothing and count no reference (see Request::listHold).
class RequestList {
 public:
  RequestList() { head_.listPrev = head_.listNext = &head_; }
  RequestList(const RequestList&) = delete;
  RequestList& operator=(const RequestList&) = delete;

  void pushBack(Request& request) {
    request.listPrev = head_.listPrev;
    request.listNext = &head_;
    head_.listPrev->listNext = &request;
    head_.listPrev = &request;
    ++size_;
  }
  // Out of the list, if there: its list hold, if it has one (the caller drops it outside the lock).
  std::shared_ptr<Request> remove(Request& request) {
    if (!request.listed()) return nullptr;
    request.listPrev->listNext = request.listNext;
    request.listNext->listPrev = request.listPrev;
    request.listPrev = request.listNext = nullptr;
    --size_;
    return std::move(request.listHold);
  }
  // Every member, held, out of the list.
  std::vector<std::shared_ptr<Request>> takeAll() {
    std::vector<std::shared_ptr<Request>> all;
    all.reserve(size_);
    while (head_.listNext != &head_) {
      Request& request = *static_cast<Request*>(head_.listNext);
      std::shared_ptr<Request> hold = remove(request);
      all.push_back(hold ? std::move(hold) : Held(request));
    }
    return all;
  }
  // A member's reference, for use outside the lock.
  static std::shared_ptr<Request> Held(Request& request) {
    return request.listHold ? request.listHold : std::static_pointer_cast<Request>(request.shared_from_this());
  }
  // Calls f with each member, oldest first; f must not change the list.
  template <class F>
  void forEach(F f) const {
    for (QueueLink* link = head_.listNext; link != &head_; link = link->listNext) f(*static_cast<Request*>(link));
  }

 private:
  QueueLink head_;
  size_t size_ = 0;
};

class Queue : public Object {
 public:
  Queue() : Object(Kind::Queue) { childLock = &mutex; }
  Device* device = nullptr;
  WDF_IO_QUEUE_CONFIG config{};
  bool powerManaged = true;

  // Short sections only (every request takes it on arrival and on completion); a stop that waits
  // for its requests waits on `changed`.
  nt::SpinMutex mutex;
  std::condition_variable_any changed;
  int changeWaiters = 0;  // threads waiting on `changed` (mutex): a change nobody waits for wakes nobody
  // A request's state changed (mutex held).
  void noteChangeLocked() {
    if (changeWaiters) changed.notify_all();
  }
  template <class Predicate>
  bool waitForChange(std::unique_lock<nt::SpinMutex>& lock, std::chrono::milliseconds timeout, Predicate done) {
    ++changeWaiters;
    bool ok = changed.wait_for(lock, timeout, done);
    --changeWaiters;
    return ok;
  }
  enum class State { Running, Stopped, Purged } runState = State::Stopped;
  std::deque<std::shared_ptr<Request>> waiting;  // framework-owned, not yet presented
  RequestList driverOwned;
  void ownLocked(Request& request) { driverOwned.pushBack(request); }
  // Out of driverOwned, if there: the list's hold, if it has one.
  std::shared_ptr<Request> disownLocked(Request& request) { return driverOwned.remove(request); }

  // Deliver now or keep waiting; `pin` is the caller's pin on the request's handle, taken over.
  void present(Request& request, HandleSlot* pin);
  void deliver(Request& request);  // owned by the driver (driverOwned) by now
  void dispatch(Request& request);  // deliver, its handle already presented
  void start();                                     // running; presents what waits
  void stop(bool purge);                            // EvtIoStop handshake
  // Requests EvtIoStop has returned for and the stop still waits for.
  bool waitForStopCalls(size_t count, std::chrono::milliseconds timeout);
  void restart();                                   // EvtIoResume, then presents what waits
  // Out of the driver's ones for good; with `takeDeletion`, also whether the caller is to delete
  // it (it was live, and is now being deleted).
  bool requestCompleted(Request& request, bool takeDeletion = false);
  void cancelWaitingFor(WDFFILEOBJECT file);
  void disposing() override;
};

class FileObject : public Object {
 public:
  FileObject() : Object(Kind::FileObject) {}
  Device* device = nullptr;
};

class Device : public Object, public wdf::host::DeviceHost {
 public:
  Device() : Object(Kind::Device) {}
  Driver* driver = nullptr;
  std::string instanceId;
  std::shared_ptr<nt::LowerDevice> lower;
  DEVICE_OBJECT deviceObject{IO_TYPE_DEVICE, sizeof(DEVICE_OBJECT), 0, nullptr};
  WDF_PNPPOWER_EVENT_CALLBACKS pnp{};
  WDF_FILEOBJECT_CONFIG fileConfig{};
  WDF_OBJECT_ATTRIBUTES fileAttributes{};
  bool hasFileAttributes = false;
  WDF_OBJECT_ATTRIBUTES requestAttributes{};
  bool hasRequestAttributes = false;
  WDF_DEVICE_IO_TYPE ioType = WdfDeviceIoBuffered;
  std::shared_ptr<IoTarget> target;
  std::vector<std::pair<GUID, std::u16string>> interfaceList;  // guid, reference string
  std::shared_ptr<Queue> deviceControlQueue;
  // Every queue's memory stays as long as the device's: a received request needs no hold of its
  // own on its queue, as its packet holds the device (see DeviceHost::deviceControl).
  std::vector<std::shared_ptr<Queue>> queues;

  std::mutex mutex;
  std::condition_variable filesChanged;
  int openFiles = 0;
  bool removed = false;   // the removal sequence has run
  std::atomic<bool> deleted{false};
  bool started = false;

  // DeviceHost
  NTSTATUS start() override;
  NTSTATUS sleep() override;
  NTSTATUS wake() override;
  NTSTATUS queryRemove() override;
  void remove(bool surprise) override;
  bool gone() const override { return deleted.load(); }
  bool waitForStopCalls(size_t count, std::chrono::milliseconds timeout) override;
  std::vector<std::string> interfacePaths() const override;
  std::vector<std::pair<GUID, std::string>> interfaces() const override;
  NTSTATUS createFile(wdf::host::FileRef& file) override;
  void cleanupFile(const wdf::host::FileRef& file) override;
  void closeFile(const wdf::host::FileRef& file) override;
  void deviceControl(nt::Irp& irp) override;

  std::string interfacePath(const GUID& guid, const std::u16string& reference) const;
  void deleteIfUnused();
  void disposing() override;
  void finalRelease() override;
  Request* makeReceivedRequest(nt::Irp& irp, Queue* queue, HandleSlot** pin = nullptr);
};

class Driver : public Object, public wdf::host::DriverHost {
 public:
  Driver() : Object(Kind::Driver) {}
  std::string serviceName;
  DRIVER_OBJECT driverObject{};
  WDF_DRIVER_CONFIG config{};
  std::mutex mutex;
  std::vector<std::shared_ptr<Device>> devices;

  NTSTATUS addDevice(const wdf::host::NodeInfo& node, std::shared_ptr<wdf::host::DeviceHost>& out) override;
  size_t deviceCount() const override;
  void unload() override;
  const std::string& name() const override { return serviceName; }
  void deviceDeleted(Device* device);
};

// Received requests kept for reuse (request.cpp). Drop offers the table's last reference to a
// request and its dead, unpinned slot; the lookaside keeps both (true), or leaves them to go.
bool OfferForReuse(std::shared_ptr<Object>& last, HandleSlot* slot);
std::shared_ptr<Request> TakeReusedRequest();

struct WDFDEVICE_INIT_DATA;
Driver* CurrentDriver();  // the loaded driver (one per machine)
using nt::GuidText;

}  // namespace wdf

struct WDFDEVICE_INIT {
  wdf::Driver* driver = nullptr;
  wdf::host::NodeInfo node;
  WDF_PNPPOWER_EVENT_CALLBACKS pnp{};
  WDF_FILEOBJECT_CONFIG fileConfig{};
  WDF_OBJECT_ATTRIBUTES fileAttributes{};
  bool hasFileAttributes = false;
  WDF_OBJECT_ATTRIBUTES requestAttributes{};
  bool hasRequestAttributes = false;
  WDF_DEVICE_IO_TYPE ioType = WdfDeviceIoBuffered;
  bool powerPageable = true;
  std::shared_ptr<wdf::Device> created;
};
