// An allocator that keeps freed blocks of its one size for the next allocation. A packet made
// for every send, freed on the stack's thread and made again on the driver's, would otherwise
// cross the C library's per-thread caches on every request.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <new>

#include "nt/spin_mutex.h"

namespace wdf {

template <class T>
class FreeListAllocator {
 public:
  using value_type = T;

  FreeListAllocator() noexcept = default;
  template <class U>
  FreeListAllocator(const FreeListAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n == 1)
      if (void* block = list_.take()) return static_cast<T*>(block);
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n == 1 && list_.give(p)) return;
    std::allocator<T>().deallocate(p, n);
  }
  friend bool operator==(const FreeListAllocator&, const FreeListAllocator&) noexcept { return true; }

 private:
  // Linked through the free blocks themselves and bounded, so a burst does not keep its memory.
  // Under AddressSanitizer every block goes back to the C library, which then still sees a use
  // after free.
  struct List {
    struct Free {
      Free* next;
    };
    static_assert(sizeof(T) >= sizeof(Free) && alignof(T) >= alignof(Free));
    static constexpr std::size_t kKept = 4096;
    nt::SpinMutex mutex;
    Free* head = nullptr;
    std::size_t count = 0;

    void* take() noexcept {
#ifndef __SANITIZE_ADDRESS__
      std::lock_guard lock(mutex);
      if (Free* block = head) {
        head = block->next;
        --count;
        return block;
      }
#endif
      return nullptr;
    }
    bool give(void* p) noexcept {
#ifndef __SANITIZE_ADDRESS__
      std::lock_guard lock(mutex);
      if (count == kKept) return false;
      head = ::new (p) Free{head};
      ++count;
      return true;
#else
      return false;
#endif
    }
  };
  // Constant-initialised and never destroyed: a block freed late in the process's exit still
  // finds it, and what it keeps stays reachable.
  static inline List list_;
};

}  // namespace wdf
