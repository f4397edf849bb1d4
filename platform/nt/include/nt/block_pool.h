// Blocks kept for reuse: what every request makes and drops (the I/O manager's request and its
// buffer, the framework's request object and its context) comes from here instead of the heap.
// Blocks are grouped by size in 16-byte steps; each group is a bounded list under a spin lock,
// so a burst does not keep its memory for ever. Under AddressSanitizer every block goes back to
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

#if defined(__SANITIZE_ADDRESS__)
#define NT_BLOCK_POOL_OFF 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NT_BLOCK_POOL_OFF 1
#endif
#endif

namespace nt {

namespace block_pool {
struct Free {
  Free* next;
};
struct Group {
  SpinMutex lock;
  Free* head = nullptr;
  size_t count = 0;
};
}  // namespace block_pool

class BlockPool {
 public:
  static constexpr size_t kGrain = 16;     // blocks are as aligned as operator new's
  static constexpr size_t kLargest = 1024;  // larger blocks always come from the heap
  static constexpr size_t kKept = 1024;     // blocks each size keeps at the most
  static_assert(__STDCPP_DEFAULT_NEW_ALIGNMENT__ >= kGrain);

  static void* take(size_t size) {
#ifndef NT_BLOCK_POOL_OFF
    if (size - 1 < kLargest) {
      Group& group = groups_[(size - 1) / kGrain];
      {
        std::lock_guard lock(group.lock);
        if (Free* block = group.head) {
          group.head = block->next;
          --group.count;
          return block;
        }
      }
      return ::operator new((size + kGrain - 1) / kGrain * kGrain);
    }
#endif
    return ::operator new(size);
  }

  // `size` is the one the block was taken with.
  static void give(void* block, size_t size) noexcept {
#ifndef NT_BLOCK_POOL_OFF
    if (size - 1 < kLargest) {
      Group& group = groups_[(size - 1) / kGrain];
      std::lock_guard lock(group.lock);
      if (group.count < kKept) {
        group.head = new (block) Free{group.head};
        ++group.count;
        return;
      }
    }
#endif
    ::operator delete(block);
  }

 private:
  using Free = block_pool::Free;
  using Group = block_pool::Group;
  static constinit inline Group groups_[kLargest / kGrain]{};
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
