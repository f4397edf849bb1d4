// A list that holds its members (by shared_ptr) and links them through themselves: joining and
// leaving it allocate nothing, and leaving is O(1) however long it is. Not synchronised: its
// owner's lock guards it.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace nt {

template <class T>
class HeldList {
 public:
  // T derives from its Hook; a member is on one list at a time.
  class Hook {
   public:
    bool listed() const { return prev_ != nullptr; }

   private:
    friend class HeldList;
    std::shared_ptr<T> held_;
    Hook* prev_ = nullptr;
    Hook* next_ = nullptr;
  };

  HeldList() { head_.prev_ = head_.next_ = &head_; }
  HeldList(const HeldList&) = delete;
  HeldList& operator=(const HeldList&) = delete;
  ~HeldList() { takeAll(); }

  void pushBack(std::shared_ptr<T> member) {
    Hook* hook = member.get();
    hook->held_ = std::move(member);
    hook->prev_ = head_.prev_;
    hook->next_ = &head_;
    head_.prev_->next_ = hook;
    head_.prev_ = hook;
    ++size_;
  }
  // The list's hold, which the caller may drop outside its lock; empty when not listed.
  std::shared_ptr<T> remove(T* member) {
    Hook* hook = member;
    if (!hook->listed()) return nullptr;
    hook->prev_->next_ = hook->next_;
    hook->next_->prev_ = hook->prev_;
    hook->prev_ = hook->next_ = nullptr;
    --size_;
    return std::move(hook->held_);
  }
  std::vector<std::shared_ptr<T>> takeAll() {
    std::vector<std::shared_ptr<T>> all;
    all.reserve(size_);
    while (head_.next_ != &head_) all.push_back(remove(static_cast<T*>(head_.next_)));
    return all;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Calls f with each member's hold, oldest first; f must not change the list.
  template <class F>
  void forEach(F f) const {
    for (Hook* hook = head_.next_; hook != &head_; hook = hook->next_) f(hook->held_);
  }

 private:
  Hook head_;
  size_t size_ = 0;
};

}  // namespace nt
