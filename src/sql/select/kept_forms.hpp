// Planned forms a compiled statement keeps from one run to the next, one
// slot per index (a recursive WITH item's join form, the statement's own
// join form), for the statement they were planned for. A run takes its
// slot's form out and gives it back when done, so a second run at the same
// time, on another thread or nested, finds the slot empty and plans its own;
// the form given back last is kept.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace dz::sql {

template <class Form>
class KeptForms {
 public:
  // The form an earlier run of the statement `owner` left in slot `index`;
  // null when none is left.
  // Requires: lock_ not held.
  std::unique_ptr<Form> take(const void* owner, size_t index) {
    const std::lock_guard guard(lock_);
    if (owner_ != owner || index >= slots_.size()) return nullptr;
    return std::move(slots_[index]);
  }

  // Leaves `form` in slot `index` of the `slots` that `owner` has.
  // Requires: lock_ not held.
  void give_back(const void* owner, size_t index, size_t slots, std::unique_ptr<Form> form) {
    const std::lock_guard guard(lock_);
    if (owner_ != owner) {
      // Forms of another statement name its terms and items, not these.
      slots_.clear();
      owner_ = owner;
    }
    if (slots_.size() < slots) slots_.resize(slots);
    if (index < slots_.size()) slots_[index] = std::move(form);
  }

 private:
  std::mutex lock_;
  const void* owner_ = nullptr;
  std::vector<std::unique_ptr<Form>> slots_;
};

}  // namespace dz::sql
