// Page ids for the write transaction: reusable ids come off a persistent
// stack of immutable chunks (so the manager's committed state, a writer's
// working copy and savepoint copies share it and copying costs two handle
// copies); when the stack is empty the next never-used id is taken.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/result.hpp"
#include "storage/error.hpp"
#include "storage/page_id.hpp"

namespace dz::storage {

class FreeStack {
 public:
  FreeStack() = default;
  FreeStack(const FreeStack&) = default;
  FreeStack& operator=(const FreeStack&) = default;
  FreeStack(FreeStack&&) noexcept = default;
  FreeStack& operator=(FreeStack&&) noexcept = default;
  ~FreeStack();

  uint64_t total() const { return total_; }
  bool empty() const { return total_ == 0; }

  std::optional<PageId> pop();
  std::optional<PageId> peek() const;
  // The vector becomes the new top chunk; its last element comes off first.
  void push_many(std::vector<PageId> ids);

  // Page 0 set aside by the non-zero allocation.
  uint64_t zero_count() const { return zero_count_; }
  void add_zeros(uint64_t n) {
    zero_count_ += n;
    total_ += n;
  }
  uint64_t take_zeros() {
    uint64_t n = zero_count_;
    zero_count_ = 0;
    total_ -= n;
    return n;
  }
  // Pops the top chunk element (zeros excluded); none when the chunks are empty.
  std::optional<PageId> pop_chunk();

 private:
  struct Node;
  void settle();
  bool level_exhausted() const { return top_count_ == 0 && zero_count_ == 0; }

  std::shared_ptr<const std::vector<PageId>> chunk_;
  uint64_t top_count_ = 0;
  std::shared_ptr<Node> rest_;
  uint64_t total_ = 0;
  uint64_t zero_count_ = 0;
};

class PageAllocator {
 public:
  PageAllocator() = default;
  explicit PageAllocator(PageId next_id) : next_id_(next_id) {}

  Result<PageId, StorageError> allocate();
  // Never 0: page 0 cannot be an overflow page (0 ends a chain).
  Result<PageId, StorageError> allocate_nonzero();

  std::optional<PageId> pop_free();
  std::optional<PageId> peek_free() const { return stack_.peek(); }
  void push_free(PageId id) { stack_.push_many({id}); }
  void push_free_many(std::vector<PageId> ids) { stack_.push_many(std::move(ids)); }
  // The first element comes off first.
  void push_free_list(std::vector<PageId> ids);
  // Replaces the stack: pops yield the elements in order.
  void rebuild_free_stack(std::vector<PageId> ids);

  bool has_reusable() const { return !stack_.empty(); }
  uint64_t reusable_count() const { return stack_.total(); }

  PageId next_id() const { return next_id_; }
  void set_next_id(PageId id) { next_id_ = id; }

  std::vector<PageId>& freed() { return freed_; }
  const std::vector<PageId>& freed() const { return freed_; }
  std::vector<PageId>& allocated() { return allocated_; }
  const std::vector<PageId>& allocated() const { return allocated_; }

 private:
  Result<PageId, StorageError> take_new();

  std::vector<PageId> freed_;
  std::vector<PageId> allocated_;
  FreeStack stack_;
  PageId next_id_ = 0;
};

}  // namespace dz::storage
