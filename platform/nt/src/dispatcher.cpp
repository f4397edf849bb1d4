// IRQL, dispatcher objects, waits, timers, DPCs, kernel spin locks and the kernel's own threads.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include <pthread.h>
#include <sched.h>

#include "kernel_impl.h"

namespace nt {

namespace {
// Stays -1 except on the threads running processorLoop; insertDpc uses it to keep follow-up work
// on the same processor.
thread_local int tProcessor = -1;
thread_local _KTHREAD* tThread = nullptr;
thread_local bool tOnWorker = false;  // running a system work item

std::string PointerText(const char* kind, const void* p) {
  char text[64];
  std::snprintf(text, sizeof text, "%s %p", kind, p);
  return text;
}

// Named, so that a debugger or profiler tells the emulated processors from the other threads.
void NameThread(const char* name) { pthread_setname_np(pthread_self(), name); }

// The host cores the booting thread may run on; the machine's threads inherit them.
int HostCores() {
  cpu_set_t cores;
  if (sched_getaffinity(0, sizeof cores, &cores) != 0) return 1;
  return CPU_COUNT(&cores);
}
}  // namespace

constinit std::atomic<Kernel*> detail::gCurrentKernel{nullptr};

void detail::NoKernelBooted() {
  std::fprintf(stderr, "fatal: a kernel routine was called with no machine booted\n");
  std::abort();
}

Kernel::Kernel(KernelOptions options) {
  Kernel* expected = nullptr;
  if (!detail::gCurrentKernel.compare_exchange_strong(expected, this)) {
    std::fprintf(stderr, "fatal: only one machine can be booted at a time\n");
    std::abort();
  }
  impl_ = std::make_unique<Impl>(*this, options);
}

Kernel::~Kernel() {
  impl_->stop();
  impl_.reset();
  detail::gCurrentKernel.store(nullptr, std::memory_order_release);
}

Kernel::Impl::Impl(Kernel& k, KernelOptions options) : owner(k) {
  InitializeListHead(&timerList);
  timerThread = std::thread([this] {
    NameThread("nt timers");
    timerLoop();
  });
  for (int i = 0; i < std::max(1, options.processors); ++i) processors.push_back(std::make_unique<Processor>());
  const bool oneCore = HostCores() <= 1;
  switch (options.anyProcessorWork) {
    case AnyProcessorWork::HostCores: spreadAnyProcessorWork = !oneCore; break;
    case AnyProcessorWork::Spread: spreadAnyProcessorWork = true; break;
    case AnyProcessorWork::Local: spreadAnyProcessorWork = false; break;
  }
  switch (options.dispatchWakeUps) {
    case DispatchWakeUps::HostCores: holdDispatchWakeUps = oneCore; break;
    case DispatchWakeUps::AtOnce: holdDispatchWakeUps = false; break;
    case DispatchWakeUps::Held: holdDispatchWakeUps = true; break;
  }
  for (int i = 0; i < (int)processors.size(); ++i)
    processors[i]->thread = std::thread([this, i] {
      NameThread(("nt cpu" + std::to_string(i)).c_str());
      processorLoop(i);
    });
}

Kernel::Impl::~Impl() { stop(); }

void Kernel::Impl::stop() {
  {
    std::lock_guard a(dispatcherLock);
    std::lock_guard b(dpcLock);
    std::lock_guard c(workLock);
    if (stopping) return;
    stopping = true;
  }
  owner.dpcHolds.releaseAll();  // a caught DPC would keep its processor from ever stopping
  owner.faults.resumeAll();
  timerCv.notify_all();
  // A processor that found its queue empty before the stop sleeps until this; one that looks
  // after it sees the stop.
  for (auto& p : processors) {
    p->asleep.store(0, std::memory_order_release);
    UnparkAll(p->asleep);
  }
  dpcIdle.fetch_add(1, std::memory_order_release);
  UnparkAll(dpcIdle);
  workCv.notify_all();
  if (timerThread.joinable()) timerThread.join();
  for (auto& p : processors)
    if (p->thread.joinable()) p->thread.join();
  for (auto& w : workers)
    if (w.joinable()) w.join();
  std::lock_guard lock(objectLock);
  for (auto& t : threads) {
    if (!t->thread.joinable()) continue;
    if (t->running.load()) t->thread.detach();  // already reported at unload; cannot be joined
    else t->thread.join();
  }
}

ULONGLONG Kernel::Impl::interruptTime() const {
  // Uses the steady clock, so a change of the host's wall clock does not move timers already set.
  // The unit is 100 ns: 1500 ns after boot reads as 15.
  auto elapsed = std::chrono::steady_clock::now() - bootTime;
  return (ULONGLONG)std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 100;
}

// ---------------------------------------------------------------------------------------------
// Waiting. Each waiter links a wait block on the object's list and sleeps on the block's word,
// which the signal sets after unlinking the block: a woken waiter returns without taking the
// dispatcher lock again, unless its time ran out and it must unlink the block itself.
namespace {
struct WaitBlock {
  LIST_ENTRY link;
  ParkingWord satisfied{0};
};

// The block may be gone as soon as its word is set: only the word's address is used after.
void Satisfy(WaitBlock* wb) {
  wb->satisfied.store(1, std::memory_order_release);
  Unpark(wb->satisfied);
}

// These types release one waiter per signal and reset themselves. The others, thread objects
// included, stay signalled until something clears them.
bool IsSynchronizationType(UCHAR type) {
  return type == kSynchronizationEventType || type == kSynchronizationTimerType;
}

// Reports an object that was never initialised. Its wait list is unusable, so the caller must
// then leave the object alone: a real kernel would stop the machine here.
bool CheckInitialized(DISPATCHER_HEADER* header, const char* what) {
  // An initialised empty list points at itself, so a null Flink means zeroed memory that no
  // initialise routine has touched.
  if (header->WaitListHead.Flink != nullptr) return true;
  Kernel::current().verifier.report("dispatcher object used before it was initialised", PointerText("object", header),
                                    what);
  return false;
}
}  // namespace

void Kernel::Impl::signalLocked(DISPATCHER_HEADER* header) {
  if (IsSynchronizationType(header->Type) && !IsListEmpty(&header->WaitListHead)) {
    // Hand the signal to exactly one waiter; the object stays non-signalled.
    Satisfy(CONTAINING_RECORD(RemoveHeadList(&header->WaitListHead), WaitBlock, link));
    header->SignalState = 0;
    return;
  }
  header->SignalState = 1;
  if (IsSynchronizationType(header->Type)) return;
  while (!IsListEmpty(&header->WaitListHead))
    Satisfy(CONTAINING_RECORD(RemoveHeadList(&header->WaitListHead), WaitBlock, link));
}

}  // namespace nt

using namespace nt;

thread_local constinit KIRQL nt::detail::tIrql = PASSIVE_LEVEL;

void nt::detail::ReportIrqlChange(const char* rule, KIRQL from, KIRQL to) {
  Kernel::current().verifier.report(rule, "IRQL " + std::to_string(from), "to " + std::to_string(to));
}

// Must not be used on an event that threads are waiting on: resetting the list head would drop
// their wait blocks and no later signal would find them.
VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
  Event->Header.Type = Type == SynchronizationEvent ? kSynchronizationEventType : kNotificationEventType;
  Event->Header.SignalState = State ? 1 : 0;
  InitializeListHead(&Event->Header.WaitListHead);
}

// Returns the state before the call. For a synchronization event with a waiter that is 0, and it
// remains 0 afterwards, because the signal went straight to the waiter.
LONG KeSetEvent(PRKEVENT Event, KPRIORITY, BOOLEAN) {
  auto& impl = Kernel::current().impl();
  std::lock_guard lock(impl.dispatcherLock);
  if (!CheckInitialized(&Event->Header, "KeSetEvent")) return 0;
  LONG previous = Event->Header.SignalState;
  impl.signalLocked(&Event->Header);
  return previous;
}

VOID KeClearEvent(PRKEVENT Event) { KeResetEvent(Event); }

LONG KeResetEvent(PRKEVENT Event) {
  auto& impl = Kernel::current().impl();
  std::lock_guard lock(impl.dispatcherLock);
  // Touches the state and not the wait list. A waiter already satisfied still returns success,
  // since it looks at its own wait block and not at this value.
  LONG previous = Event->Header.SignalState;
  Event->Header.SignalState = 0;
  return previous;
}

LONG KeReadStateEvent(PRKEVENT Event) {
  auto& impl = Kernel::current().impl();
  std::lock_guard lock(impl.dispatcherLock);
  return Event->Header.SignalState;
}

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Timeout) {
  Kernel& kernel = Kernel::current();
  auto& impl = kernel.impl();
  auto* header = static_cast<DISPATCHER_HEADER*>(Object);
  if (!header) {
    kernel.verifier.report("wait on a NULL object", "KeWaitForSingleObject");
    return STATUS_INVALID_PARAMETER;
  }
  bool poll = Timeout && Timeout->QuadPart == 0;
  if (!poll) {
    CheckMayBlock("KeWaitForSingleObject");
  } else if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
    kernel.verifier.report("wait above DISPATCH_LEVEL", PointerText("object", header), "KeWaitForSingleObject");
  }

  std::unique_lock lock(impl.dispatcherLock);
  // Fails at once rather than linking a wait block into a list that is not there.
  if (!CheckInitialized(header, "KeWaitForSingleObject")) return STATUS_INVALID_PARAMETER;
  if (header->SignalState > 0) {
    if (IsSynchronizationType(header->Type)) header->SignalState = 0;
    return STATUS_SUCCESS;
  }
  if (poll) return STATUS_TIMEOUT;

  std::chrono::steady_clock::time_point deadline;
  if (Timeout && Timeout->QuadPart < 0) {
    deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(-Timeout->QuadPart * 100);
  } else if (Timeout) {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    LONGLONG remaining = std::max<LONGLONG>(0, Timeout->QuadPart - now.QuadPart);
    deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(remaining * 100);
  }
  WaitBlock wb;
  InsertTailList(&header->WaitListHead, &wb.link);
  impl.waiterAdded.notify_all();
  lock.unlock();
  while (!wb.satisfied.load(std::memory_order_acquire)) {
    if (!Timeout) {
      Park(wb.satisfied, 0);
    } else if (!ParkUntil(wb.satisfied, 0, deadline)) {
      // A signal may come with the deadline: under the lock, the block is either still linked
      // or already satisfied.
      lock.lock();
      if (wb.satisfied.load(std::memory_order_relaxed)) return STATUS_SUCCESS;
      RemoveEntryList(&wb.link);
      return STATUS_TIMEOUT;
    }
  }
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Time
VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
  // 100-ns units since 1601-01-01, as the real clock counts.
  constexpr LONGLONG kEpochDifference = 116444736000000000LL;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  CurrentTime->QuadPart = kEpochDifference + std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100;
}

ULONGLONG KeQueryInterruptTime() { return Kernel::current().impl().interruptTime(); }

// ---------------------------------------------------------------------------------------------
// Timers
VOID KeInitializeTimer(PKTIMER Timer) { KeInitializeTimerEx(Timer, NotificationTimer); }

// Not for a timer that is still queued: clearing its list entry and Inserted would leave the
// neighbours in timerList pointing at it.
VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type) {
  Timer->Header.Type = Type == SynchronizationTimer ? kSynchronizationTimerType : kNotificationTimerType;
  Timer->Header.SignalState = 0;
  InitializeListHead(&Timer->Header.WaitListHead);
  InitializeListHead(&Timer->TimerListEntry);
  Timer->DueTime = 0;
  Timer->Dpc = NULL;
  Timer->Period = 0;
  Timer->Inserted = FALSE;
}

BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) { return KeSetTimerEx(Timer, DueTime, 0, Dpc); }

BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc) {
  auto& impl = Kernel::current().impl();
  std::lock_guard lock(impl.dispatcherLock);
  CheckInitialized(&Timer->Header, "KeSetTimer");
  BOOLEAN wasQueued = Timer->Inserted;
  // Setting a queued timer moves it. It has to leave the list first, as linking the same entry
  // twice would corrupt the list.
  if (wasQueued) impl.unlistTimerLocked(Timer);
  ULONGLONG now = impl.interruptTime();
  // Zero or negative is relative: -50000 is 50000 units of 100 ns, so the timer is due in 5 ms,
  // and 0 is due at once. A positive value is a system time, converted here to the interrupt
  // clock; one already past is also due at once.
  if (DueTime.QuadPart <= 0) {
    Timer->DueTime = now + (ULONGLONG)(-DueTime.QuadPart);
  } else {
    LARGE_INTEGER system;
    KeQuerySystemTime(&system);
    Timer->DueTime = now + (ULONGLONG)std::max<LONGLONG>(0, DueTime.QuadPart - system.QuadPart);
  }
  Timer->Header.SignalState = 0;
  Timer->Dpc = Dpc;
  Timer->Period = Period;
  impl.listTimerLocked(Timer);
  // The timer thread may be asleep until a later due time and has to look at the head of the list
  // again.
  impl.timerCv.notify_one();
  return wasQueued;
}

// TRUE means the timer was still queued. Neither the signal state nor a DPC already queued by an
// earlier expiry is touched. A periodic timer goes back on the list at each expiry, so this ends
// the repetition.
BOOLEAN KeCancelTimer(PKTIMER Timer) {
  auto& impl = Kernel::current().impl();
  std::lock_guard lock(impl.dispatcherLock);
  if (!Timer->Inserted) return FALSE;
  impl.unlistTimerLocked(Timer);
  return TRUE;
}

// Keeps the list in due order; equal due times fire in the order they were set.
void Kernel::Impl::listTimerLocked(PKTIMER timer) {
  PLIST_ENTRY next = timerList.Flink;
  // With 100, 200 and 300 listed, a new 200 passes the old one and stops at 300. InsertTailList
  // then links it just before that entry, or at the end when the walk has come back to the head.
  while (next != &timerList && CONTAINING_RECORD(next, KTIMER, TimerListEntry)->DueTime <= timer->DueTime)
    next = next->Flink;
  InsertTailList(next, &timer->TimerListEntry);
  timer->Inserted = TRUE;
  listedTimers.fetch_add(1, std::memory_order_relaxed);
}

void Kernel::Impl::unlistTimerLocked(PKTIMER timer) {
  RemoveEntryList(&timer->TimerListEntry);
  timer->Inserted = FALSE;
  listedTimers.fetch_sub(1, std::memory_order_relaxed);
}

BOOLEAN KeReadStateTimer(PKTIMER Timer) {
  auto& impl = Kernel::current().impl();
  std::lock_guard lock(impl.dispatcherLock);
  return Timer->Header.SignalState != 0;
}

// Sleeping gives up the dispatcher lock, so after every wake the loop starts again from the list
// head: the timer it slept for may have been cancelled or overtaken by an earlier one.
void Kernel::Impl::timerLoop() {
  std::unique_lock lock(dispatcherLock);
  while (!stopping) {
    if (IsListEmpty(&timerList)) {
      timerCv.wait(lock);
      continue;
    }
    auto* timer = CONTAINING_RECORD(timerList.Flink, KTIMER, TimerListEntry);
    ULONGLONG now = interruptTime();
    if (timer->DueTime > now) {
      timerCv.wait_for(lock, std::chrono::nanoseconds((timer->DueTime - now) * 100));
      continue;
    }
    unlistTimerLocked(timer);
    signalLocked(&timer->Header);
    PKDPC dpc = timer->Dpc;
    // The period is in milliseconds, 10000 units each, so 50 adds 500000. It counts from this
    // expiry and not from the old due time, so a late timer thread does not cause a burst of
    // catch-up expiries.
    if (timer->Period > 0) {
      // Periodic timers are re-queued before the DPC so a cancel from the DPC sees them.
      timer->DueTime = now + (ULONGLONG)timer->Period * 10000;
      listTimerLocked(timer);
    }
    // Queued before the dispatcher lock is let go, as the expiry that signals the timer: once a
    // cancel finds the timer gone, its DPC is already queued, where a removal or a flush finds it
    // before its owner frees them.
    if (dpc) insertDpc(dpc, nullptr, kThisProcessor, NULL, NULL);
  }
}

// ---------------------------------------------------------------------------------------------
// DPCs
VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
  Dpc->Type = kDpcType;
  Dpc->Importance = 1;
  Dpc->Number = 0;
  InitializeListHead(&Dpc->DpcListEntry);
  Dpc->DeferredRoutine = DeferredRoutine;
  Dpc->DeferredContext = DeferredContext;
  Dpc->SystemArgument1 = Dpc->SystemArgument2 = NULL;
  // DpcData doubles as the queued mark: null when the DPC is on no queue, otherwise the processor
  // whose queue holds it. dpcLock guards it from here on.
  Dpc->DpcData = NULL;
}

bool Kernel::Impl::insertDpc(PKDPC dpc, Work&& fn, int processor, PVOID arg1, PVOID arg2) {
  std::unique_lock lock(dpcLock);
  if (stopping) return false;
  if (dpc && dpc->DpcData) return false;
  if (dpc) {
    dpc->SystemArgument1 = arg1;
    dpc->SystemArgument2 = arg2;
  }
  int index;
  if (processor >= 0) {
    index = processor % (int)processors.size();
  } else if (processor == kThisProcessor && tProcessor >= 0) {
    index = tProcessor;
  } else {
    index = (int)(nextProcessor++ % processors.size());
    // Host work queued from a thread that is on no processor goes to one that is awake, if any,
    // rather than waking another; DPCs and work for any processor keep to their turn, so that
    // they run on both processors at once.
    if (!dpc && processor == kThisProcessor && processors[index]->asleep.load(std::memory_order_relaxed))
      for (size_t i = 0; i < processors.size(); ++i)
        if (!processors[i]->asleep.load(std::memory_order_relaxed)) {
          index = (int)i;
          break;
        }
  }
  Processor& p = *processors[index];
  if (dpc) dpc->DpcData = &p;
  Item& item = p.queue.pushSlot();
  item.dpc = dpc;
  item.fn = std::move(fn);
  if (dpc) queuedDpcs.listLocked(dpc);
  // A processor that is running drains its queue before it sleeps again: no wake-up needed. A
  // sleeping one is woken after the lock is let go, so that it does not wake only to wait for it.
  if (p.asleep.load(std::memory_order_relaxed)) {
    p.asleep.store(0, std::memory_order_release);
    lock.unlock();
    // Never held: a DPC may spin on work it queued to the other processor.
    UnparkNow(p.asleep);
  }
  return true;
}

BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
  return Kernel::current().impl().insertDpc(Dpc, nullptr, Kernel::Impl::kThisProcessor, SystemArgument1, SystemArgument2) ? TRUE : FALSE;
}

BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc) {
  auto& impl = Kernel::current().impl();
  std::lock_guard lock(impl.dpcLock);
  if (!Dpc->DpcData) return FALSE;
  auto* p = static_cast<Kernel::Impl::Processor*>(Dpc->DpcData);
  if (p->queue.eraseIf([&](const Kernel::Impl::Item& item) { return item.dpc == Dpc; }) != 0)
    impl.queuedDpcs.unlistLocked(Dpc);
  Dpc->DpcData = NULL;
  return TRUE;
}

void Kernel::Impl::processorLoop(int index) {
  tProcessor = index;
  Processor& p = *processors[index];
  // Paid once the processor runs out of work, before it waits, and when it stops.
  std::optional<HeldWakeUps> held;
  if (holdDispatchWakeUps) held.emplace();
  std::unique_lock lock(dpcLock);
  for (;;) {
    // Out of work, with threads readied meanwhile: they get the core first, and the work they
    // queue meanwhile finds the processor awake, with no wake-up to pay.
    if (held && held->holding() && !stopping && p.queue.empty()) {
      lock.unlock();
      YieldCore();
      lock.lock();
      continue;
    }
    while (!stopping && p.queue.empty()) {
      // Announced under the lock, so the next insertion sees it and wakes the processor; the
      // queue is looked at again under the lock once the announcement is gone.
      p.asleep.store(1, std::memory_order_relaxed);
      lock.unlock();
      while (p.asleep.load(std::memory_order_acquire)) Park(p.asleep, 1);
      lock.lock();
    }
    if (stopping) return;
    Item item = std::move(p.queue.front());
    p.queue.pop();
    if (item.dpc) queuedDpcs.unlistLocked(item.dpc);
    PKDEFERRED_ROUTINE routine = nullptr;
    PVOID context = nullptr, arg1 = nullptr, arg2 = nullptr;
    if (item.dpc) {
      routine = item.dpc->DeferredRoutine;
      context = item.dpc->DeferredContext;
      arg1 = item.dpc->SystemArgument1;
      arg2 = item.dpc->SystemArgument2;
      item.dpc->DpcData = NULL;
    }
    p.busy = true;
    lock.unlock();
    {
      IrqlScope dispatch(DISPATCH_LEVEL);
      if (item.dpc) {
        owner.dpcHolds.enter(routine);
        routine(item.dpc, context, arg1, arg2);
      } else {
        item.fn();
      }
    }
    if (!HeldLocks().empty())
      owner.verifier.report("DPC returned holding a spin lock", PointerText("DPC", item.dpc), "DPC thread");
    item.fn = nullptr;  // what the work captured goes before the lock is taken again
    if (held) held->ran();
    lock.lock();
    p.busy = false;
    if (p.queue.empty() && flushers != 0) {
      dpcIdle.fetch_add(1, std::memory_order_release);
      lock.unlock();
      UnparkAll(dpcIdle);
      lock.lock();
    }
  }
}

VOID KeFlushQueuedDpcs() {
  CheckMayBlock("KeFlushQueuedDpcs");
  auto& impl = Kernel::current().impl();
  std::unique_lock lock(impl.dpcLock);
  auto idle = [&] {
    for (auto& p : impl.processors)
      if (!p->queue.empty() || p->busy) return impl.stopping;
    return true;
  };
  ++impl.flushers;
  while (!idle()) {
    // Read under the lock, where a processor going idle moves it on.
    const uint32_t seen = impl.dpcIdle.load(std::memory_order_relaxed);
    lock.unlock();
    Park(impl.dpcIdle, seen);
    lock.lock();
  }
  --impl.flushers;
}

namespace nt {

namespace {
size_t CountWaitersLocked(const void* object) {
  auto* header = static_cast<const DISPATCHER_HEADER*>(object);
  size_t count = 0;
  if (header->WaitListHead.Flink == nullptr) return 0;  // never initialised: nobody waits
  for (PLIST_ENTRY e = header->WaitListHead.Flink; e != &header->WaitListHead; e = e->Flink) ++count;
  return count;
}
}  // namespace

size_t Kernel::waiters(const void* object) const {
  std::lock_guard lock(impl_->dispatcherLock);
  return CountWaitersLocked(object);
}

// Lets a test make sure a thread is really waiting before it signals. Returns false if the count
// is not reached within the timeout.
bool Kernel::waitForWaiters(const void* object, size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->dispatcherLock);
  return impl_->waiterAdded.wait_for(lock, timeout, [&] { return CountWaitersLocked(object) >= count; });
}

// ---------------------------------------------------------------------------------------------
// DPC holds
DpcHolds::Hold* DpcHolds::find(PKDEFERRED_ROUTINE routine) {
  // The caller holds mutex_, and the pointer is good only until holds_ next changes.
  for (Hold& h : holds_)
    if (h.routine == routine) return &h;
  return nullptr;
}

void DpcHolds::hold(PKDEFERRED_ROUTINE routine) {
  std::lock_guard lock(mutex_);
  // Holding a routine twice keeps the first hold with its id and count, so one release is enough.
  if (find(routine)) return;
  holds_.push_back({routine, nextId_++});
  any_ = true;
}

void DpcHolds::release(PKDEFERRED_ROUTINE routine) {
  {
    std::lock_guard lock(mutex_);
    // Removing the entry is what lets the caught runs go: each one waits for its id to disappear
    // from holds_.
    std::erase_if(holds_, [&](const Hold& h) { return h.routine == routine; });
    any_ = !holds_.empty();
  }
  cv_.notify_all();
}

void DpcHolds::releaseAll() {
  {
    std::lock_guard lock(mutex_);
    holds_.clear();
    any_ = false;
  }
  cv_.notify_all();
}

// Counts the runs caught since the hold was placed, and is 0 when there is no hold.
size_t DpcHolds::held(PKDEFERRED_ROUTINE routine) const {
  std::lock_guard lock(mutex_);
  for (const Hold& h : holds_)
    if (h.routine == routine) return h.held;
  return 0;
}

bool DpcHolds::waitForHeld(PKDEFERRED_ROUTINE routine, size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] {
    for (const Hold& h : holds_)
      if (h.routine == routine) return h.held >= count;
    return false;
  });
}

void DpcHolds::enter(PKDEFERRED_ROUTINE routine) {
  if (!any_) return;
  std::unique_lock lock(mutex_);
  Hold* h = find(routine);
  if (!h) return;
  // A run waits for the hold it was caught by; a new hold of the same routine is another id.
  unsigned long long id = h->id;
  ++h->held;
  cv_.notify_all();
  HeldWakeUps::Pay();  // the test may wait for what this processor's work readied
  cv_.wait(lock, [&] {
    return std::none_of(holds_.begin(), holds_.end(), [&](const Hold& other) { return other.id == id; });
  });
}

void Kernel::queueAtDispatch(Work fn) { impl_->insertDpc(nullptr, std::move(fn), Impl::kThisProcessor, NULL, NULL); }

void Kernel::queueAtDispatchOnAnyProcessor(Work fn) {
  impl_->insertDpc(nullptr, std::move(fn), impl_->spreadAnyProcessorWork ? Impl::kAnyProcessor : Impl::kThisProcessor,
                   NULL, NULL);
}

bool Kernel::spreadsAnyProcessorWork() const { return impl_->spreadAnyProcessorWork; }

bool Kernel::holdsDispatchWakeUps() const { return impl_->holdDispatchWakeUps; }

void Kernel::queueWorkItem(std::function<void()> fn) {
  std::lock_guard lock(impl_->workLock);
  if (impl_->stopping) return;
  impl_->work.push_back(std::move(fn));
  if (impl_->workersIdle == 0 && impl_->workers.size() < 32)
    impl_->workers.emplace_back([this] {
      NameThread("nt worker");
      impl_->workerLoop();
    });
  else
    impl_->workCv.notify_one();
}

void Kernel::Impl::workerLoop() {
  std::unique_lock lock(workLock);
  for (;;) {
    ++workersIdle;
    workCv.wait(lock, [&] { return stopping || !work.empty(); });
    --workersIdle;
    // Unlike the DPC queues, work queued before shutdown is still run: a worker leaves only when
    // the queue is empty.
    if (work.empty() && stopping) return;
    auto fn = std::move(work.front());
    work.pop_front();
    // Raised in the same lock hold that took the item, so drain cannot see an empty queue and
    // overlook an item about to start.
    ++workersBusy;
    lock.unlock();
    tOnWorker = true;
    fn();
    tOnWorker = false;
    if (!HeldLocks().empty() || KeGetCurrentIrql() != PASSIVE_LEVEL)
      owner.verifier.report("work item returned holding a spin lock or above PASSIVE_LEVEL", "worker",
                            "system worker thread");
    lock.lock();
    --workersBusy;
    if (work.empty() && workersBusy == 0) workIdleCv.notify_all();
  }
}

void Kernel::drain() {
  const int self = tOnWorker ? 1 : 0;  // a work item that drains (an unload) waits for the others
  for (int round = 0; round < 3; ++round) {  // work can queue DPCs and DPCs can queue work
    KeFlushQueuedDpcs();
    std::unique_lock lock(impl_->workLock);
    impl_->workIdleCv.wait(lock, [&] { return impl_->stopping || (impl_->work.empty() && impl_->workersBusy == self); });
  }
}

// Reports queued timers and DPCs inside memory being freed, and takes them off their queues so
// the kernel never walks into the freed block afterwards. `what` is formatted only for a finding:
// pool is freed on every request.
void CheckNoQueuedObjectsIn(Kernel::Impl& impl, const void* base, size_t size, std::string (*what)(const void*),
                            const void* about) {
  std::vector<std::string> found;
  // Read without the locks: a timer or DPC inside a block being freed was queued by its owner
  // before the free, so no listed timer, or no queued DPC's place inside the block, means there is
  // none to find.
  if (impl.listedTimers.load(std::memory_order_acquire) != 0) {
    std::lock_guard lock(impl.dispatcherLock);
    for (PLIST_ENTRY e = impl.timerList.Flink; e != &impl.timerList;) {
      auto* timer = CONTAINING_RECORD(e, KTIMER, TimerListEntry);
      e = e->Flink;
      if (!AddressInRange(timer, base, size)) continue;
      found.push_back(PointerText("queued timer", timer));
      impl.unlistTimerLocked(timer);
    }
  }
  if (impl.queuedDpcs.anyIn(base, size)) {
    std::lock_guard lock(impl.dpcLock);
    for (auto& p : impl.processors) {
      p->queue.eraseIf([&](const Kernel::Impl::Item& item) {
        if (!item.dpc || !AddressInRange(item.dpc, base, size)) return false;
        found.push_back(PointerText("queued DPC", item.dpc));
        impl.queuedDpcs.unlistLocked(item.dpc);
        return true;
      });
    }
  }
  for (auto& f : found) impl.owner.verifier.report("memory freed while it holds a queued timer or DPC", f, what(about));
}

bool AddressInRange(const void* address, const void* base, size_t size) {
  auto a = reinterpret_cast<uintptr_t>(address), b = reinterpret_cast<uintptr_t>(base);
  // The end is exclusive: with base 0x1000 and size 0x100, 0x10FF is inside and 0x1100 is not. A
  // size of 0 contains nothing.
  return a >= b && a < b + size;
}

}  // namespace nt

// ---------------------------------------------------------------------------------------------
// Kernel spin locks
VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock) { *SpinLock = 0; }

VOID KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql) {
  KeRaiseIrql(DISPATCH_LEVEL, OldIrql);
  if (!NoteLockAcquire(SpinLock, "KSPIN_LOCK", "KeAcquireSpinLock", SpinLock)) return;  // reported
  while (__atomic_exchange_n(SpinLock, (ULONG_PTR)1, __ATOMIC_ACQUIRE) != 0) YieldCore();
}

VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
  LockRelease release = NoteLockRelease(SpinLock);
  if (!release.lock) ReportUnheldLockRelease(SpinLock, "KeReleaseSpinLock");
  else if (!release.outerHold) __atomic_store_n(SpinLock, (ULONG_PTR)0, __ATOMIC_RELEASE);
  KeLowerIrql(NewIrql);
}

// ---------------------------------------------------------------------------------------------
// System threads
NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG, POBJECT_ATTRIBUTES, HANDLE, PCLIENT_ID,
                              PKSTART_ROUTINE StartRoutine, PVOID StartContext) {
  Kernel& kernel = Kernel::current();
  if (KeGetCurrentIrql() != PASSIVE_LEVEL)
    kernel.verifier.report("PsCreateSystemThread above PASSIVE_LEVEL", "thread", "PsCreateSystemThread");
  if (auto status = kernel.faults.hit("PsCreateSystemThread")) return *status;
  auto& impl = kernel.impl();
  auto owned = std::make_unique<_KTHREAD>();
  _KTHREAD* thread = owned.get();
  thread->Header.Type = kThreadType;
  thread->Header.SignalState = 0;
  InitializeListHead(&thread->Header.WaitListHead);
  thread->references = 1;  // the handle's reference
  {
    std::lock_guard lock(impl.objectLock);
    impl.threads.push_back(std::move(owned));
  }
  *ThreadHandle = impl.insertHandle({Kernel::Impl::HandleEntry::Kind::Thread, thread});
  thread->thread = std::thread([&impl, thread, StartRoutine, StartContext] {
    tThread = thread;
    NameThread("nt system");
    try {
      StartRoutine(StartContext);
    } catch (const ThreadTerminate&) {
    }
    if (!HeldLocks().empty() || KeGetCurrentIrql() != PASSIVE_LEVEL)
      impl.owner.verifier.report("system thread ended holding a spin lock or above PASSIVE_LEVEL",
                                 PointerText("thread", thread), "system thread");
    std::lock_guard lock(impl.dispatcherLock);
    thread->running = false;
    impl.signalLocked(&thread->Header);
  });
  return STATUS_SUCCESS;
}

// Ends the thread by throwing to the catch in PsCreateSystemThread, so the frames in between are
// unwound and their destructors run. A catch-all on the way would stop the exit.
NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus) {
  if (!tThread) {
    Kernel::current().verifier.report("PsTerminateSystemThread outside a system thread", "thread",
                                      "PsTerminateSystemThread");
  }
  throw ThreadTerminate{ExitStatus};
}

KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority) {
  return std::exchange(Thread->priority, Priority);
}

// Null on every thread not started by PsCreateSystemThread, including those that run DPCs and work
// items.
PKTHREAD KeGetCurrentThread() { return tThread; }
