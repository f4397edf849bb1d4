// The emulated kernel as the rest of the platform sees it: one Kernel per booted machine, with
// its verifier, fault points, debug log, registry hive, object namespace and platform threads.
// Drivers never include this header.
#pragma once

#include <atomic>
#include <cstddef>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "nt/ntkernel.h"

namespace nt {

// ---------------------------------------------------------------------------------------------
// Work for a platform thread: a callable that is kept in place when what it captures fits (a few
// pointers and a result, as a completion captures), so that queueing it allocates nothing; a
// larger one is kept on the heap. Move-only, called once or more by its thread.
class Work {
 public:
  Work() noexcept = default;
  Work(std::nullptr_t) noexcept {}
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, Work> && std::is_invocable_r_v<void, std::decay_t<F>&>)
  Work(F&& f) {  // NOLINT: converts from any callable, as std::function does
    using T = std::decay_t<F>;
    if constexpr (Fits<T>()) {
      ::new (static_cast<void*>(storage_)) T(std::forward<F>(f));
      ops_ = &kInlineOps<T>;
    } else {
      ::new (static_cast<void*>(storage_)) T*(new T(std::forward<F>(f)));
      ops_ = &kHeapOps<T>;
    }
  }
  Work(Work&& other) noexcept { takeFrom(other); }
  Work& operator=(Work&& other) noexcept {
    if (this != &other) {
      reset();
      takeFrom(other);
    }
    return *this;
  }
  Work& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }
  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;
  ~Work() { reset(); }

  explicit operator bool() const noexcept { return ops_ != nullptr; }
  void operator()() { ops_->invoke(storage_); }

 private:
  static constexpr size_t kInline = 64;
  struct Ops {
    void (*invoke)(void* storage);
    void (*move)(void* from, void* to) noexcept;  // and destroys what is left in `from`
    void (*destroy)(void* storage) noexcept;
  };
  template <class T>
  static constexpr bool Fits() {
    return sizeof(T) <= kInline && alignof(T) <= alignof(std::max_align_t) && std::is_nothrow_move_constructible_v<T>;
  }
  template <class T>
  static constexpr Ops kInlineOps{
      [](void* s) { (*static_cast<T*>(s))(); },
      [](void* from, void* to) noexcept {
        ::new (to) T(std::move(*static_cast<T*>(from)));
        static_cast<T*>(from)->~T();
      },
      [](void* s) noexcept { static_cast<T*>(s)->~T(); }};
  template <class T>
  static constexpr Ops kHeapOps{
      [](void* s) { (**static_cast<T**>(s))(); },
      [](void* from, void* to) noexcept { ::new (to) T*(*static_cast<T**>(from)); },
      [](void* s) noexcept { delete *static_cast<T**>(s); }};

  void takeFrom(Work& other) noexcept {
    if (!other.ops_) return;
    other.ops_->move(other.storage_, storage_);
    ops_ = std::exchange(other.ops_, nullptr);
  }
  void reset() noexcept {
    if (ops_) std::exchange(ops_, nullptr)->destroy(storage_);
  }

  alignas(std::max_align_t) unsigned char storage_[kInline];
  const Ops* ops_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Verifier: records rule violations; the test fixture fails a test that leaves any behind.
struct Violation {
  std::string rule;    // short rule name, e.g. "request completed twice"
  std::string object;  // what it concerns, e.g. "WDFREQUEST 0x1a"
  std::string where;   // call site or context
};

class Verifier {
 public:
  void report(std::string rule, std::string object, std::string where = {});
  std::vector<Violation> violations() const;
  std::vector<Violation> take();  // returns and clears
  size_t count() const;
  bool any(std::string_view rule) const;

  // Lock order: two spin locks may be held at once only when (outer class, inner class) is
  // declared. A class is a name given when the lock is created (e.g. a framework context name).
  void declareLockOrder(std::string outer, std::string inner);
  bool lockOrderAllowed(std::string_view outer, std::string_view inner) const;

  std::function<void(const Violation&)> onViolation;  // e.g. echo to stderr

 private:
  mutable std::mutex mutex_;
  std::vector<Violation> violations_;
  std::vector<std::pair<std::string, std::string>> lockOrder_;
};

// Per-thread record of held spin locks, for the lock rules. A lock class is a name that lives as
// long as the program (a literal, a context type's name): the record keeps the pointer. A hold is
// released by its key, the name its holder gives the release (a framework handle; a kernel lock's
// own address), so that the holder keeps no record of its own.
struct HeldLock {
  const void* lock;
  const char* lockClass;
  const void* key;
};

namespace detail {
// The held locks of this thread, innermost last. Fixed-size: a spin lock is taken on nearly every
// request, and no driver holds more than a few at once; one held beyond the limit is reported.
struct HeldLockStack {
  static constexpr unsigned kCapacity = 32;
  unsigned count = 0;
  HeldLock locks[kCapacity] = {};
};
extern thread_local constinit HeldLockStack tHeldLocks;
bool NoteNestedLockAcquire(const HeldLock& hold, const char* what);
}  // namespace detail

// Records that this thread takes `lock` and tells whether it may take it. The first lock a thread
// takes is only pushed; one taken inside another is checked against the held ones (twice by one
// thread, declared order). A lock this thread holds already is not to be taken again (that would
// hang it for ever), nor one the full record could not recognise at its release; both are reported.
inline bool NoteLockAcquire(const void* lock, const char* lockClass, const char* what, const void* key) {
  detail::HeldLockStack& held = detail::tHeldLocks;
  if (held.count == 0) [[likely]] {
    held.locks[0] = {lock, lockClass, key};
    held.count = 1;
    return true;
  }
  return detail::NoteNestedLockAcquire({lock, lockClass, key}, what);
}

// Takes the innermost hold named `key` off this thread's record, in one scan. `lock` is null when
// this thread holds none (the caller reports it, naming the lock as it can); `outerHold` tells that
// an outer hold stays, the one a reported second acquire left, which keeps the lock taken.
struct LockRelease {
  const void* lock = nullptr;
  bool outerHold = false;
};
inline LockRelease NoteLockRelease(const void* key) {
  detail::HeldLockStack& held = detail::tHeldLocks;
  for (unsigned i = held.count; i-- > 0;) {
    if (held.locks[i].key != key) continue;
    LockRelease release{held.locks[i].lock};
    for (unsigned j = i; j-- > 0;) release.outerHold |= held.locks[j].key == key;
    for (unsigned j = i + 1; j < held.count; ++j) held.locks[j - 1] = held.locks[j];
    --held.count;
    return release;
  }
  return {};
}
void ReportUnheldLockRelease(const void* lock, const char* what);

inline std::span<const HeldLock> HeldLocks() {
  const detail::HeldLockStack& held = detail::tHeldLocks;
  return {held.locks, held.count};
}
// Reports a violation when the current thread may not block: above APC_LEVEL or holding a lock.
void CheckMayBlock(std::string_view what);

// "{ba675d6a-3011-491b-9926-1ab763619cbe}": lower case and braced, as interface paths write it.
std::string GuidText(const GUID& guid);

// Names, paths and identifiers compare as Windows compares them: ASCII letters without case.
bool EqualNoCase(std::string_view a, std::string_view b);

// ---------------------------------------------------------------------------------------------
// Fault points: named places in the platform that a test can make fail, or pause: a paused hit
// waits where it is until the test resumes the point, so the test can act while the caller is
// known to be right there.
struct FaultPlan {
  int count = 1;  // how many hits fail (or pause); -1 for every hit
  NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
  int skip = 0;  // hits to let pass before the first failure
  bool pause = false;  // the hit waits for resume() and then goes on without failing
};

class Faults {
 public:
  void arm(std::string name, FaultPlan plan = {});
  void disarm(std::string_view name);
  void clear();
  // Counts the point's hits from now on without making it fail (hits() of a point nobody armed
  // or watched stays 0).
  void watch(std::string name) { arm(std::move(name), {.count = 0}); }
  // Called by the platform at the fault point; a status means "fail with this". Until a point is
  // armed or watched, a hit is one load and one branch: nothing is looked up or counted. A name
  // in two parts ("brb:" and the type) is joined only then.
  std::optional<NTSTATUS> hit(std::string_view name) {
    if (!watching()) [[likely]] return std::nullopt;
    return hitWatched(name);
  }
  std::optional<NTSTATUS> hit(std::string_view prefix, std::string_view suffix) {
    if (!watching()) [[likely]] return std::nullopt;
    return hitWatched(prefix, suffix);
  }
  // A suffix from a table of names is measured only when some point is watched.
  std::optional<NTSTATUS> hit(std::string_view prefix, const char* suffix) {
    if (!watching()) [[likely]] return std::nullopt;
    return hitWatched(prefix, suffix);
  }
  // Whether any point was ever armed or watched: a caller whose point's name costs something to
  // make asks this first.
  bool watching() const { return anyArmed_.load(std::memory_order_acquire); }
  int hits(std::string_view name) const;  // times the point was reached since it was watched or armed
  bool waitForPaused(std::string_view name, int count, std::chrono::milliseconds timeout) const;
  void resume(std::string_view name);  // lets the paused hits go
  void resumeAll();                    // at shutdown, so that nothing stays paused

 private:
  struct Point {
    std::string name;
    FaultPlan plan;
    bool armed = false;
    int hits = 0;
    int paused = 0;
    unsigned resumes = 0;
  };
  std::optional<NTSTATUS> hitWatched(std::string_view name);
  std::optional<NTSTATUS> hitWatched(std::string_view prefix, std::string_view suffix);
  Point* find(std::string_view name);
  const Point* find(std::string_view name) const;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<Point> points_;  // a paused hit keeps a reference to its point
  std::atomic<bool> anyArmed_{false};  // set by the first arm() or watch(), never cleared
};

// ---------------------------------------------------------------------------------------------
// DPC holds: a test catches the runs of one DPC routine on entry, on their processor at
// DISPATCH_LEVEL, and lets them go when it chooses, so that it can act while the routine is
// known to be running. The processor stays busy meanwhile, as with a long DPC.
class DpcHolds {
 public:
  // Every run of the routine from now on waits on entry until the hold is released.
  void hold(PKDEFERRED_ROUTINE routine);
  // Lets the held runs go; later runs are not held.
  void release(PKDEFERRED_ROUTINE routine);
  void releaseAll();  // at shutdown, so that no processor stays caught
  size_t held(PKDEFERRED_ROUTINE routine) const;  // runs waiting under the current hold
  bool waitForHeld(PKDEFERRED_ROUTINE routine, size_t count, std::chrono::milliseconds timeout) const;
  // Called by a processor before it runs a DPC routine.
  void enter(PKDEFERRED_ROUTINE routine);

 private:
  struct Hold {
    PKDEFERRED_ROUTINE routine;
    unsigned long long id;
    size_t held = 0;
  };
  Hold* find(PKDEFERRED_ROUTINE routine);
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<Hold> holds_;
  unsigned long long nextId_ = 1;
  std::atomic<bool> any_{false};
};

// ---------------------------------------------------------------------------------------------
// The machine's debug log: every DbgPrint line, in order.
class DebugLog {
 public:
  void append(std::string_view text);
  std::vector<std::string> lines() const;
  bool contains(std::string_view fragment) const;
  size_t countOf(std::string_view fragment) const;
  void clear();
  std::atomic<bool> echo{false};

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::string partial_;
};

// ---------------------------------------------------------------------------------------------
// In-memory registry hive. Paths are kernel paths ("\Registry\Machine\System\...") and are
// compared case-insensitively, as value names are.
class Registry {
 public:
  void setValue(std::string_view keyPath, std::string_view valueName, ULONG type, std::vector<UCHAR> data);
  void setDword(std::string_view keyPath, std::string_view valueName, ULONG value);
  void createKey(std::string_view keyPath);
  void removeValue(std::string_view keyPath, std::string_view valueName);

  struct Value {
    std::string name;
    ULONG type = REG_NONE;
    std::vector<UCHAR> data;
  };
  bool keyExists(std::string_view keyPath) const;
  std::optional<Value> value(std::string_view keyPath, std::string_view valueName) const;

 private:
  struct Key {
    std::string path;
    std::vector<Value> values;
  };
  Key* findKey(std::string_view path);
  const Key* findKey(std::string_view path) const;
  mutable std::mutex mutex_;
  std::vector<Key> keys_;
};

// ---------------------------------------------------------------------------------------------
// Named devices that ZwCreateFile opens (e.g. "\Device\SomeFilter").
class NamedDevice {
 public:
  virtual ~NamedDevice() = default;
  virtual NTSTATUS open() { return STATUS_SUCCESS; }
  virtual NTSTATUS deviceControl(ULONG code, const void* input, ULONG inputLength, void* output,
                                 ULONG outputLength, ULONG_PTR& information) = 0;
};

// A stand-in device that records the control codes it receives and can be made to fail.
class RecordingDevice : public NamedDevice {
 public:
  NTSTATUS open() override;
  NTSTATUS deviceControl(ULONG code, const void*, ULONG, void*, ULONG, ULONG_PTR& information) override;
  std::vector<ULONG> codes() const;
  std::atomic<NTSTATUS> openStatus{STATUS_SUCCESS};
  std::atomic<NTSTATUS> controlStatus{STATUS_SUCCESS};

 private:
  mutable std::mutex mutex_;
  std::vector<ULONG> codes_;
};

class Namespace {
 public:
  void add(std::string name, std::shared_ptr<NamedDevice> device);
  void remove(std::string_view name);
  std::shared_ptr<NamedDevice> find(std::string_view name) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::shared_ptr<NamedDevice>>> devices_;
};

// ---------------------------------------------------------------------------------------------
// Pool accounting.
struct PoolBlock {
  const void* address;
  SIZE_T size;
  ULONG tag;
  POOL_TYPE type;
  const char* file;
  unsigned line;
  const char* function;
  std::string site() const;
};
std::string TagText(ULONG tag);  // "ifg0"

// ---------------------------------------------------------------------------------------------
// The kernel of one machine.
// Where work queued for any processor goes when a processor queues it (queueAtDispatchOnAnyProcessor).
enum class AnyProcessorWork {
  // Spread when the host lets the machine run on two cores or more, Local when on one: there the
  // processors cannot run at once anyway, and each turn would only cost a host context switch.
  HostCores,
  Spread,  // the processors in turn, so two pieces of work can run at the same time
  Local,   // the queuing processor, after what it has queued already
};

// When the host wakes a thread that work at DISPATCH_LEVEL readied (the waiter of an event a DPC
// sets or of a request it completes).
enum class DispatchWakeUps {
  // Held when the host gives the machine one core, at once when two or more: on one core the
  // woken thread would take it from the processor in the middle of its work.
  HostCores,
  AtOnce,  // the host may run the woken thread while the processor's work goes on
  Held,    // once the processor has run out of work or is about to wait (see nt::HeldWakeUps)
};

struct KernelOptions {
  int processors = 2;  // one DPC thread each
  AnyProcessorWork anyProcessorWork = AnyProcessorWork::HostCores;
  DispatchWakeUps dispatchWakeUps = DispatchWakeUps::HostCores;
};

class Kernel {
 public:
  explicit Kernel(KernelOptions options = {});
  ~Kernel();
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;

  static Kernel& current();  // the booted machine's kernel; fatal when none
  static Kernel* currentOrNull();

  Verifier verifier;
  Faults faults;
  DebugLog debugLog;
  Registry registry;
  Namespace names;
  DpcHolds dpcHolds;

  std::vector<PoolBlock> poolBlocks() const;
  size_t poolBytes() const;

  // Runs fn at DISPATCH_LEVEL on a platform thread (as a DPC would), in submission order per
  // processor. Used by lower drivers for completions and indications.
  void queueAtDispatch(Work fn);
  // The same on the processors in turn, whichever thread asks: how a device's completions reach
  // whichever processor took its interrupt, so two of them may run at the same time. With
  // AnyProcessorWork::Local (a machine on one host core, by default), as queueAtDispatch.
  void queueAtDispatchOnAnyProcessor(Work fn);
  // Whether queueAtDispatchOnAnyProcessor spreads work across the processors.
  bool spreadsAnyProcessorWork() const;
  // Whether the processors hold the wake-ups their work makes (DispatchWakeUps::Held).
  bool holdsDispatchWakeUps() const;
  // Runs fn at PASSIVE_LEVEL on the system worker thread, in order.
  void queueWorkItem(std::function<void()> fn);
  // Waits until the DPC queues and the worker queue are empty and idle.
  void drain();

  // Threads blocked in a wait on a dispatcher object (event, timer or thread): how a test sees
  // that a driver is stuck in a wait rather than merely slow.
  size_t waiters(const void* object) const;
  bool waitForWaiters(const void* object, size_t count, std::chrono::milliseconds timeout) const;

  // References on interfaces that lower devices hand out through query-interface: the query
  // takes one for its caller, InterfaceReference another, InterfaceDereference drops one.
  void interfaceReferenced(std::string_view interfaceName);
  void interfaceDereferenced(std::string_view interfaceName);  // a finding when none is held
  int interfaceReferences(std::string_view interfaceName) const;

  // The end-of-driver checks: pool still allocated, timers or DPCs still queued, system
  // threads still running, kernel handles still open, interface references still held. Each
  // finding is a violation.
  void checkDriverUnloaded(std::string_view driverName);

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

namespace detail {
extern constinit std::atomic<Kernel*> gCurrentKernel;
[[noreturn]] void NoKernelBooted();
}  // namespace detail

// Asked on nearly every kernel routine: inline.
inline Kernel* Kernel::currentOrNull() { return detail::gCurrentKernel.load(std::memory_order_acquire); }
inline Kernel& Kernel::current() {
  Kernel* kernel = currentOrNull();
  if (!kernel) [[unlikely]] detail::NoKernelBooted();
  return *kernel;
}

// Raises the current thread to `level` for the scope (platform code calling driver callbacks).
class IrqlScope {
 public:
  explicit IrqlScope(KIRQL level) { KeRaiseIrql(level, &old_); }
  ~IrqlScope() { KeLowerIrql(old_); }
  IrqlScope(const IrqlScope&) = delete;
  IrqlScope& operator=(const IrqlScope&) = delete;

 private:
  KIRQL old_ = PASSIVE_LEVEL;
};

// A short description of a call site for reports.
std::string SiteText(const char* file, unsigned line, const char* function);

}  // namespace nt
