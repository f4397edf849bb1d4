// Verifier, lock tracking, fault points and the debug log.
#include <algorithm>
#include <cstdio>

#include "kernel_impl.h"

namespace nt {

// Collects rule violations and debug output, tracks the spin locks each thread holds, and lets
// tests make named points fail or pause. The lock checks read a per-thread stack and pass what
// they find to the current kernel's verifier, which stores it and then calls the hook. A fault
// point comes into being when first armed or hit; its plan and counters sit under one mutex, and
// one condition variable serves both the paused threads and the tests that wait for them.
void Verifier::report(std::string rule, std::string object, std::string where) {
  Violation v{std::move(rule), std::move(object), std::move(where)};
  std::function<void(const Violation&)> hook;
  {
    std::lock_guard lock(mutex_);
    violations_.push_back(v);
    hook = onViolation;
  }
  // The mutex is released by now, so the hook may call back into this verifier, count() or take()
  // say, without deadlock.
  if (hook) hook(v);
}

std::vector<Violation> Verifier::violations() const {
  std::lock_guard lock(mutex_);
  return violations_;
}

std::vector<Violation> Verifier::take() {
  std::lock_guard lock(mutex_);
  // Handing over and emptying happen under one lock, so a violation reported meanwhile lands in
  // this result or stays for the next call, not both.
  return std::exchange(violations_, {});
}

size_t Verifier::count() const {
  std::lock_guard lock(mutex_);
  return violations_.size();
}

bool Verifier::any(std::string_view rule) const {
  std::lock_guard lock(mutex_);
  return std::any_of(violations_.begin(), violations_.end(), [&](const Violation& v) { return v.rule == rule; });
}

void Verifier::declareLockOrder(std::string outer, std::string inner) {
  std::lock_guard lock(mutex_);
  lockOrder_.emplace_back(std::move(outer), std::move(inner));
}

// Only a declared pair matches, and nothing is inferred: with A then B and B then C declared, A
// then C is still refused. Two locks of one class need that class declared with itself.
bool Verifier::lockOrderAllowed(std::string_view outer, std::string_view inner) const {
  std::lock_guard lock(mutex_);
  return std::any_of(lockOrder_.begin(), lockOrder_.end(),
                     [&](const auto& pair) { return pair.first == outer && pair.second == inner; });
}

// ---------------------------------------------------------------------------------------------
namespace detail {
thread_local constinit HeldLockStack tHeldLocks;
}  // namespace detail

namespace {
std::string LockText(const void* lock) {
  char text[40];
  std::snprintf(text, sizeof text, "spin lock %p", lock);
  return text;
}
}  // namespace

// Returns true only when the lock was recorded and this thread did not hold it already. A second
// acquire of the same lock is still pushed, but gives false. Without a current kernel the stack is
// kept all the same and nothing is reported.
bool detail::NoteNestedLockAcquire(const HeldLock& hold, const char* what) {
  HeldLockStack& held = tHeldLocks;
  bool again = false;
  for (unsigned i = 0; i < held.count; ++i) again |= held.locks[i].lock == hold.lock;
  if (Kernel* kernel = Kernel::currentOrNull()) {
    // The new lock is checked against every lock held, not just the latest: holding A and B,
    // taking C needs both A then C and B then C declared.
    for (unsigned i = 0; i < held.count; ++i) {
      const HeldLock& outer = held.locks[i];
      if (outer.lock == hold.lock) {
        kernel->verifier.report("spin lock acquired twice by one thread", LockText(hold.lock), what);
      } else if (!kernel->verifier.lockOrderAllowed(outer.lockClass, hold.lockClass)) {
        kernel->verifier.report("two spin locks held outside the declared order",
                                std::string(outer.lockClass) + " then " + hold.lockClass, what);
      }
    }
    if (held.count == HeldLockStack::kCapacity) {
      kernel->verifier.report("more spin locks held at once than the verifier tracks",
                              std::to_string(HeldLockStack::kCapacity) + " held, then " + LockText(hold.lock), what);
    }
  }
  // A full stack leaves the lock unrecorded; the false result is how the caller learns of it.
  if (held.count == HeldLockStack::kCapacity) return false;
  held.locks[held.count++] = hold;
  return !again;
}

void ReportUnheldLockRelease(const void* lock, const char* what) {
  if (Kernel* kernel = Kernel::currentOrNull())
    kernel->verifier.report("spin lock released when not held", LockText(lock), what);
}

void CheckMayBlock(std::string_view what) {
  Kernel* kernel = Kernel::currentOrNull();
  if (!kernel) return;
  // One report at most: a held spin lock is named first, and the IRQL is looked at only when no
  // lock is held.
  if (auto held = HeldLocks(); !held.empty()) {
    kernel->verifier.report("spin lock held across a blocking call", LockText(held.back().lock),
                            std::string(what));
  } else if (KeGetCurrentIrql() > APC_LEVEL) {
    kernel->verifier.report("blocking call above PASSIVE_LEVEL",
                            "IRQL " + std::to_string(KeGetCurrentIrql()), std::string(what));
  }
}

// ---------------------------------------------------------------------------------------------
Faults::Point* Faults::find(std::string_view name) {
  // The caller holds mutex_. hitWatched keeps the pointer while its wait releases that mutex, so
  // entries must not move or go away when other points are added.
  for (Point& p : points_)
    if (p.name == name) return &p;
  return nullptr;
}

const Faults::Point* Faults::find(std::string_view name) const {
  for (const Point& p : points_)
    if (p.name == name) return &p;
  return nullptr;
}

void Faults::arm(std::string name, FaultPlan plan) {
  std::lock_guard lock(mutex_);
  Point* p = find(name);
  if (!p) {
    points_.push_back({std::move(name)});
    p = &points_.back();
  }
  // Arming again replaces the plan but keeps the hit count. A count of 0 leaves the point unarmed,
  // and a negative one never runs out, as hitWatched counts down positive values only.
  p->plan = plan;
  p->armed = plan.count != 0;
  anyArmed_.store(true, std::memory_order_release);
}

void Faults::disarm(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (Point* p = find(name)) p->armed = false;
}

// Points stay in the list with their hit counts, and threads already paused stay paused until
// resume or resumeAll.
void Faults::clear() {
  std::lock_guard lock(mutex_);
  for (Point& p : points_) p.armed = false;
}

std::optional<NTSTATUS> Faults::hitWatched(std::string_view name) {
  std::unique_lock lock(mutex_);
  Point* p = find(name);
  if (!p) {
    points_.push_back({std::string(name)});
    p = &points_.back();
  }
  // Hits are counted whether or not the point is armed, which is why an unknown name gets an entry
  // above.
  ++p->hits;
  if (!p->armed) return std::nullopt;
  // Skips are used up before the count. With skip 2 and count 1, hits one and two pass, the third
  // takes the count to 0, disarms the point and returns the status, and the fourth passes.
  if (p->plan.skip > 0) {
    --p->plan.skip;
    return std::nullopt;
  }
  if (p->plan.count > 0 && --p->plan.count == 0) p->armed = false;
  if (!p->plan.pause) return p->plan.status;
  ++p->paused;
  // Taken under the mutex before waiting, so a resume cannot be missed. An earlier resume leaves
  // no credit either: this thread waits for the number to change from here.
  unsigned resumes = p->resumes;
  changed_.notify_all();
  nt::HeldWakeUps::Pay();  // the test may wait for what this thread's work readied
  changed_.wait(lock, [&] { return p->resumes != resumes; });
  return std::nullopt;
}

std::optional<NTSTATUS> Faults::hitWatched(std::string_view prefix, std::string_view suffix) {
  std::string name;
  name.reserve(prefix.size() + suffix.size());
  name.append(prefix).append(suffix);
  return hitWatched(name);
}

int Faults::hits(std::string_view name) const {
  std::lock_guard lock(mutex_);
  const Point* p = find(name);
  return p ? p->hits : 0;
}

// Counts the threads paused since the last resume, which sets the number back to 0. A name not yet
// hit is waited for too; false means the timeout passed first.
bool Faults::waitForPaused(std::string_view name, int count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    const Point* p = find(name);
    return p && p->paused >= count;
  });
}

void Faults::resume(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (Point* p = find(name)) {
    p->paused = 0;
    ++p->resumes;
  }
  // Paused threads for other names and waiting tests share this condition variable, so all are
  // woken and each checks its own condition.
  changed_.notify_all();
}

void Faults::resumeAll() {
  std::lock_guard lock(mutex_);
  for (Point& p : points_) {
    p.paused = 0;
    ++p.resumes;
  }
  changed_.notify_all();
}

// ---------------------------------------------------------------------------------------------
void DebugLog::append(std::string_view text) {
  std::vector<std::string> complete;
  {
    std::lock_guard lock(mutex_);
    partial_.append(text);
    size_t start = 0;
    // Only finished lines move to lines_. Appending "a\nb" stores "a" and keeps "b"; a later "c\n"
    // then stores "bc".
    for (size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines_.push_back(partial_.substr(start, nl - start));
      if (echo) complete.push_back(lines_.back());
    }
    partial_.erase(0, start);
  }
  // Written after the mutex is released, so a slow stderr does not hold up other threads that log.
  for (const std::string& line : complete) std::fprintf(stderr, "[dbg] %s\n", line.c_str());
}

std::vector<std::string> DebugLog::lines() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> all = lines_;
  if (!partial_.empty()) all.push_back(partial_);
  return all;
}

bool DebugLog::contains(std::string_view fragment) const { return countOf(fragment) > 0; }

// Counts lines, not occurrences: a line with the fragment twice adds one. The unfinished line
// counts too, and a fragment split by a newline is not found.
size_t DebugLog::countOf(std::string_view fragment) const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const std::string& line : lines_)
    if (line.find(fragment) != std::string::npos) ++n;
  if (partial_.find(fragment) != std::string::npos) ++n;
  return n;
}

void DebugLog::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
  partial_.clear();
}

// Keeps the part after the last '/': "src/a.c", 12 and "Foo" give "a.c:12 (Foo)". A null file or
// function becomes "?".
std::string SiteText(const char* file, unsigned line, const char* function) {
  std::string name = file ? file : "?";
  if (auto slash = name.find_last_of('/'); slash != std::string::npos) name = name.substr(slash + 1);
  return name + ":" + std::to_string(line) + " (" + (function ? function : "?") + ")";
}

}  // namespace nt
