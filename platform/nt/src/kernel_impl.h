// Internal state of the emulated kernel, shared by the nt sources.
#pragma once

#include <array>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <thread>
#include <unordered_map>

#include "nt/host.h"
#include "nt/parking.h"
#include "nt/slot_ring.h"
#include "nt/spin_mutex.h"

struct _KTHREAD {
  DISPATCHER_HEADER Header;
  std::atomic<LONG> references{0};
  std::atomic<bool> running{true};
  KPRIORITY priority = 8;
  std::thread thread;
  std::string name;
};

namespace nt {

enum DispatcherType : UCHAR {
  kNotificationEventType = 0,
  kSynchronizationEventType = 1,
  kThreadType = 6,
  kNotificationTimerType = 8,
  kSynchronizationTimerType = 9,
  kDpcType = 19,
};

// Thrown through a system thread's frames by PsTerminateSystemThread and caught at its base.
struct ThreadTerminate {
  NTSTATUS status;
};

// The allocated pool blocks by address, in one open-addressed table (linear probing, at most half
// full): recording, finding and forgetting a block touch a slot or two and allocate nothing.
class PoolTable {
 public:
  PoolTable() : slots_(kInitialSlots) {}
  // The block that starts at `address`, or nothing.
  PoolBlock* find(const void* address) {
    for (size_t i = home(address);; i = (i + 1) & mask()) {
      if (slots_[i].address == address) return &slots_[i];
      if (!slots_[i].address) return nullptr;
    }
  }
  // `block.address` is not recorded yet.
  void insert(const PoolBlock& block) {
    if (2 * (count_ + 1) > slots_.size()) grow();
    place(block);
    ++count_;
  }
  // Forgets a block find() returned; the blocks after it in its run move back over the gap, so
  // that a search never stops short of one.
  void erase(PoolBlock* found) {
    size_t gap = size_t(found - slots_.data());
    for (size_t i = (gap + 1) & mask(); slots_[i].address; i = (i + 1) & mask()) {
      const size_t want = home(slots_[i].address);
      // The block at i may fill the gap unless its home lies cyclically in (gap, i].
      const bool stays = gap < i ? (want > gap && want <= i) : (want > gap || want <= i);
      if (stays) continue;
      slots_[gap] = slots_[i];
      gap = i;
    }
    slots_[gap].address = nullptr;
    --count_;
  }
  template <class F>
  void forEach(F f) const {
    for (const PoolBlock& block : slots_)
      if (block.address) f(block);
  }

 private:
  static constexpr size_t kInitialSlots = 1024;  // a power of two
  size_t mask() const { return slots_.size() - 1; }
  // Fibonacci hashing: the top bits of the address times 2^64 / phi spread neighbouring blocks.
  size_t home(const void* address) const {
    return size_t((uint64_t(reinterpret_cast<uintptr_t>(address)) * 0x9E3779B97F4A7C15ULL) >> shift_);
  }
  void place(const PoolBlock& block) {
    size_t i = home(block.address);
    while (slots_[i].address) i = (i + 1) & mask();
    slots_[i] = block;
  }
  void grow() {
    std::vector<PoolBlock> old(slots_.size() * 2);
    old.swap(slots_);
    --shift_;
    for (const PoolBlock& block : old)
      if (block.address) place(block);
  }
  std::vector<PoolBlock> slots_;  // an empty slot's address is null
  size_t count_ = 0;
  int shift_ = 64 - 10;  // 64 - log2(slots)
};

// Where the queued KDPCs are, so that a pool free can tell without the DPC lock whether its block
// holds one: a KDPC keeps one slot while queued. Slots are written under the DPC lock and read by
// anyone; a KDPC inside a block being freed was queued by its owner before the free, so the
// reader sees its slot. When all slots are taken the KDPCs beyond are counted, and any block may
// then hold one.
class DpcPlaces {
 public:
  void listLocked(const void* dpc) {
    const size_t used = used_.load(std::memory_order_relaxed);
    for (size_t i = 0; i < used; ++i) {
      if (!slots_[i].load(std::memory_order_relaxed)) {
        slots_[i].store(dpc, std::memory_order_release);
        return;
      }
    }
    if (used == kSlots) {
      beyond_.fetch_add(1, std::memory_order_release);
      return;
    }
    slots_[used].store(dpc, std::memory_order_release);
    used_.store(used + 1, std::memory_order_release);
  }
  void unlistLocked(const void* dpc) {
    size_t used = used_.load(std::memory_order_relaxed);
    for (size_t i = 0; i < used; ++i) {
      if (slots_[i].load(std::memory_order_relaxed) != dpc) continue;
      slots_[i].store(nullptr, std::memory_order_release);
      while (used > 0 && !slots_[used - 1].load(std::memory_order_relaxed)) --used;
      used_.store(used, std::memory_order_release);
      return;
    }
    beyond_.fetch_sub(1, std::memory_order_release);
  }
  // Whether a queued KDPC may start inside [base, base + size).
  bool anyIn(const void* base, size_t size) const {
    if (beyond_.load(std::memory_order_acquire) != 0) return true;
    const size_t used = used_.load(std::memory_order_acquire);
    const auto begin = reinterpret_cast<uintptr_t>(base);
    for (size_t i = 0; i < used; ++i) {
      const auto at = reinterpret_cast<uintptr_t>(slots_[i].load(std::memory_order_acquire));
      if (at >= begin && at - begin < size) return true;
    }
    return false;
  }

 private:
  static constexpr size_t kSlots = 64;
  std::array<std::atomic<const void*>, kSlots> slots_{};
  std::atomic<size_t> used_{0};    // slots at or above are empty
  std::atomic<size_t> beyond_{0};  // queued KDPCs that found no slot
};

struct Kernel::Impl {
  explicit Impl(Kernel& owner, KernelOptions options);
  ~Impl();
  void stop();

  Kernel& owner;
  std::chrono::steady_clock::time_point bootTime = std::chrono::steady_clock::now();
  ULONGLONG interruptTime() const;  // 100-ns units since boot

  // Dispatcher database: every event, timer and thread state change and every wait.
  std::mutex dispatcherLock;
  void signalLocked(DISPATCHER_HEADER* header);  // wakes waiters by the object's kind
  std::condition_variable waiterAdded;  // for Kernel::waitForWaiters

  // Pool
  mutable SpinMutex poolLock;
  PoolTable pool;
  size_t poolBytes = 0;

  // Interface references held, by interface name.
  mutable std::mutex interfaceLock;
  std::map<std::string, int, std::less<>> interfaceReferences;

  // Timers, in due order, guarded by dispatcherLock.
  LIST_ENTRY timerList;
  std::atomic<size_t> listedTimers{0};  // on timerList; changed under dispatcherLock
  void listTimerLocked(PKTIMER timer);  // by its DueTime
  void unlistTimerLocked(PKTIMER timer);
  std::condition_variable timerCv;
  std::thread timerThread;
  void timerLoop();

  // DPC processors
  struct Item {
    PKDPC dpc = nullptr;
    Work fn;
  };
  struct Processor {
    SlotRing<Item> queue;
    // 1 from when the processor finds its queue empty (under dpcLock) until the first item queued
    // to it after that clears it (under dpcLock) and wakes it: one wake-up per sleep, none for
    // items queued to a processor that runs.
    ParkingWord asleep{0};
    bool busy = false;
    std::thread thread;
  };
  // The processors' queues. Nobody sleeps holding it: a processor, a flush and an insertion each
  // hold it for a few instructions.
  SpinMutex dpcLock;
  // Counts the times a processor went idle while a flush waited: the flushes sleep on it.
  ParkingWord dpcIdle{0};
  int flushers = 0;  // flushes waiting, under dpcLock: a processor that goes idle tells only them
  std::vector<std::unique_ptr<Processor>> processors;
  std::atomic<unsigned> nextProcessor{0};
  bool spreadAnyProcessorWork = true;  // fixed at boot
  bool holdDispatchWakeUps = false;    // fixed at boot
  DpcPlaces queuedDpcs;  // the KDPCs in the processors' queues
  void processorLoop(int index);
  // `processor`: a processor's number, the calling DPC's processor (any when not on one), or any.
  static constexpr int kThisProcessor = -1, kAnyProcessor = -2;
  bool insertDpc(PKDPC dpc, Work&& fn, int processor, PVOID arg1, PVOID arg2);

  // PASSIVE worker threads, created on demand.
  std::mutex workLock;
  std::condition_variable workCv;
  std::condition_variable workIdleCv;
  std::deque<std::function<void()>> work;
  int workersIdle = 0;
  int workersBusy = 0;
  std::vector<std::thread> workers;
  void workerLoop();

  bool stopping = false;

  // System threads and handles
  std::mutex objectLock;
  std::vector<std::unique_ptr<_KTHREAD>> threads;
  struct HandleEntry {
    enum class Kind { Thread, Key, File } kind;
    _KTHREAD* thread = nullptr;
    std::string keyPath;
    std::shared_ptr<NamedDevice> file;
  };
  std::map<uintptr_t, HandleEntry> handles;
  uintptr_t nextHandle = 4;
  HANDLE insertHandle(HandleEntry entry);
  std::optional<HandleEntry> lookupHandle(HANDLE handle);
};

// Pool blocks that contain [address, address + size), for the checks on free.
bool AddressInRange(const void* address, const void* base, size_t size);
// Reports queued timers or DPCs that lie inside [base, base + size), naming the memory as
// what(about) says.
void CheckNoQueuedObjectsIn(Kernel::Impl& kernel, const void* base, size_t size, std::string (*what)(const void*),
                            const void* about);

}  // namespace nt
