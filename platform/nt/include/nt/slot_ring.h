// A queue in one ring of slots that grows by doubling and keeps its slots from one use to the
// next: pushing and popping allocate nothing once it is big enough, and a slot keeps what it held
// (a buffer with its room) for the next item to reuse, where a deque allocates and frees a block
// every few items.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace nt {

template <class T>
class SlotRing {
 public:
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  T& front() { return slots_[head_]; }
  // The slot after the last, now counted in, for the caller to fill: an item is moved in once, not
  // built beside it.
  T& pushSlot() {
    if (count_ == slots_.size()) grow();
    return slots_[(head_ + count_++) & mask_];
  }
  // Leaves the front slot as it is, for a later push to reuse.
  void pop() {
    head_ = (head_ + 1) & mask_;
    --count_;
  }
  void clear() { head_ = count_ = 0; }
  template <class F>
  void forEach(F f) const {
    for (size_t i = 0; i < count_; ++i) f(slots_[(head_ + i) & mask_]);
  }
  // Removes the items `erased` picks, keeping the others in order; returns how many went.
  template <class P>
  size_t eraseIf(P erased) {
    size_t kept = 0;
    for (size_t i = 0; i < count_; ++i) {
      T& item = slots_[(head_ + i) & mask_];
      if (erased(std::as_const(item))) {
        item = T{};
      } else {
        if (kept != i) slots_[(head_ + kept) & mask_] = std::exchange(item, T{});
        ++kept;
      }
    }
    return count_ - std::exchange(count_, kept);
  }

 private:
  void grow() {
    std::vector<T> bigger(slots_.empty() ? 16 : slots_.size() * 2);
    for (size_t i = 0; i < slots_.size(); ++i) bigger[i] = std::move(slots_[(head_ + i) & mask_]);
    slots_ = std::move(bigger);
    mask_ = slots_.size() - 1;
    head_ = 0;
  }
  std::vector<T> slots_;  // a power of two of them
  size_t mask_ = 0;
  size_t head_ = 0;
  size_t count_ = 0;
};

}  // namespace nt
