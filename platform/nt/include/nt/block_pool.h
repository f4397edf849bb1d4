// Blocks kept for reuse: what every request makes and drops (the I/O manager's request and its
// buffer, the framework's request object and its context) comes from here instead of the heap.
// Blocks are grouped by size in 16-byte steps; each thread keeps a short list of each size, and
// beyond it all threads share a bounded one under a spin lock, so a burst does not keep its
// memory for ever. Under AddressSanitizer every block goes back to
// the heap, so that a use after free is still caught.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <span>

#include "nt/spin_mutex.h"
#include "nt/thread_exit.h"

#if defined(__SANITIZE_ADDRESS__)
#define NT_BLOCK_POOL_OFF 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NT_BLOCK_POOL_OFF 1
#endif
#endif

namespace nt {

namespace block_pool {
constexpr size_t kGrain = 16;      // blocks are as aligned as operator new's
constexpr size_t kLargest = 1024;  // larger blocks always come from the heap
constexpr size_t kGroups = kLargest / kGrain;
constexpr uint16_t kLocalKept = 64;  // blocks of one size a thread keeps for itself
constexpr size_t kSharedKept = 1024;  // and all threads together, beyond those
static_assert(__STDCPP_DEFAULT_NEW_ALIGNMENT__ >= kGrain);

struct Free {
  Free* next;
};

// Blocks any thread may take: what a thread gives beyond its own list, and what is left of its
// list when it ends. Never destroyed, so a thread that ends late can still give to it.
struct Shared {
  SpinMutex lock;
  Free* head = nullptr;
  size_t count = 0;
};
constinit inline Shared shared[kGroups]{};

inline void* TakeShared(size_t group) {
  {
    std::lock_guard lock(shared[group].lock);
    if (Free* block = shared[group].head) {
      shared[group].head = block->next;
      --shared[group].count;
      return block;
    }
  }
  return ::operator new((group + 1) * kGrain);
}

inline void GiveShared(void* block, size_t group) noexcept {
  {
    std::lock_guard lock(shared[group].lock);
    if (shared[group].count < kSharedKept) {
      shared[group].head = new (block) Free{shared[group].head};
      ++shared[group].count;
      return;
    }
  }
  ::operator delete(block);
}

// A thread's own blocks: taken and given without an atomic operation. A block given on another
// thread than the one that took it joins that thread's list, or the shared one once it is full.
// Trivially destructible, so that a take or a give reaches it without a thread-local wrapper
// call; what it keeps goes to the shared lists at the thread's exit, from a destructor registered
// by the thread's first give.
struct Local {
  Free* head[kGroups];
  uint16_t count[kGroups];
  bool exitRegistered;
};
constinit inline thread_local Local local{};

inline void GiveLocalAtExit() {
  for (size_t group = 0; group < kGroups; ++group) {
    while (Free* block = local.head[group]) {
      local.head[group] = block->next;
      GiveShared(block, group);
    }
    local.count[group] = kLocalKept;  // a block given after this, by a later destructor, is shared
  }
}
}  // namespace block_pool

class BlockPool {
 public:
  static constexpr size_t kGrain = block_pool::kGrain;
  static constexpr size_t kLargest = block_pool::kLargest;

  static void* take(size_t size) {
#ifndef NT_BLOCK_POOL_OFF
    using namespace block_pool;
    if (size - 1 < kLargest) {
      size_t group = (size - 1) / kGrain;
      Local& mine = local;
      if (Free* block = mine.head[group]) {
        mine.head[group] = block->next;
        --mine.count[group];
        return block;
      }
      return TakeShared(group);
    }
#endif
    return ::operator new(size);
  }

  // `size` is the one the block was taken with.
  static void give(void* block, size_t size) noexcept {
#ifndef NT_BLOCK_POOL_OFF
    using namespace block_pool;
    if (size - 1 < kLargest) {
      size_t group = (size - 1) / kGrain;
      Local& mine = local;
      if (mine.count[group] < kLocalKept) {
        if (!mine.exitRegistered) [[unlikely]] {
          mine.exitRegistered = true;
          RunAtThreadExit<&GiveLocalAtExit>();
        }
        mine.head[group] = new (block) Free{mine.head[group]};
        ++mine.count[group];
        return;
      }
      GiveShared(block, group);
      return;
    }
#endif
    ::operator delete(block);
  }
};

// For std::allocate_shared and containers.
template <class T>
struct PoolAllocator {
  using value_type = T;
  static_assert(alignof(T) <= BlockPool::kGrain);
  PoolAllocator() = default;
  template <class U>
  PoolAllocator(const PoolAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(BlockPool::take(n * sizeof(T))); }
  void deallocate(T* block, size_t n) noexcept { BlockPool::give(block, n * sizeof(T)); }
  friend bool operator==(const PoolAllocator&, const PoolAllocator&) { return true; }
};

// Bytes in a pool block, copied and zeroed with memcpy and memset (a vector with an allocator of
// its own constructs each byte on its own).
class PooledBytes {
 public:
  PooledBytes() = default;
  PooledBytes(const PooledBytes&) = delete;
  PooledBytes& operator=(const PooledBytes&) = delete;
  ~PooledBytes() { clear(); }

  // `size` bytes (at least those given), the given ones first and zeros after them.
  void assign(std::span<const uint8_t> bytes, size_t size) {
    clear();
    size = std::max(size, bytes.size());
    if (!size) return;
    data_ = static_cast<uint8_t*>(BlockPool::take(size));
    size_ = size;
    if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
    std::memset(data_ + bytes.size(), 0, size - bytes.size());
  }
  void clear() {
    if (data_) BlockPool::give(data_, size_);
    data_ = nullptr;
    size_ = 0;
  }
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace nt
