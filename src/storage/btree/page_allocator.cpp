#include "storage/btree/page_allocator.hpp"

#include <algorithm>

namespace dz::storage {

struct FreeStack::Node {
  FreeStack stack;
};

FreeStack::~FreeStack() {
  // Unlink the chain of rest nodes one by one so a long history of pushes
  // cannot exhaust the call stack when it is dropped.
  std::shared_ptr<Node> next = std::move(rest_);
  while (next && next.use_count() == 1) {
    std::shared_ptr<Node> after = std::move(next->stack.rest_);
    next.reset();
    next = std::move(after);
  }
}

void FreeStack::settle() {
  while (level_exhausted()) {
    if (!rest_) {
      chunk_.reset();
      top_count_ = 0;
      total_ = 0;
      return;
    }
    std::shared_ptr<Node> node = std::move(rest_);
    if (node.use_count() == 1) {
      FreeStack& s = node->stack;
      chunk_ = std::move(s.chunk_);
      top_count_ = s.top_count_;
      rest_ = std::move(s.rest_);
      total_ = s.total_;
      zero_count_ = s.zero_count_;
    } else {
      const FreeStack& s = node->stack;
      chunk_ = s.chunk_;
      top_count_ = s.top_count_;
      rest_ = s.rest_;
      total_ = s.total_;
      zero_count_ = s.zero_count_;
    }
  }
}

std::optional<PageId> FreeStack::pop() {
  settle();
  if (zero_count_ > 0) {
    --zero_count_;
    --total_;
    return PageId{0};
  }
  return pop_chunk();
}

std::optional<PageId> FreeStack::pop_chunk() {
  settle();
  if (top_count_ == 0 || !chunk_) return std::nullopt;
  --top_count_;
  --total_;
  PageId id = (*chunk_)[top_count_];
  settle();
  return id;
}

std::optional<PageId> FreeStack::peek() const {
  const FreeStack* level = this;
  while (level != nullptr) {
    if (level->zero_count_ > 0) return PageId{0};
    if (level->top_count_ > 0 && level->chunk_) return (*level->chunk_)[level->top_count_ - 1];
    level = level->rest_ ? &level->rest_->stack : nullptr;
  }
  return std::nullopt;
}

void FreeStack::push_many(std::vector<PageId> ids) {
  if (ids.empty()) return;
  settle();
  std::shared_ptr<Node> node;
  if (total_ > 0) {
    node = std::make_shared<Node>();
    node->stack.chunk_ = std::move(chunk_);
    node->stack.top_count_ = top_count_;
    node->stack.rest_ = std::move(rest_);
    node->stack.total_ = total_;
    node->stack.zero_count_ = zero_count_;
  }
  uint64_t n = ids.size();
  chunk_ = std::make_shared<const std::vector<PageId>>(std::move(ids));
  top_count_ = n;
  rest_ = std::move(node);
  total_ += n;
  zero_count_ = 0;
}

Result<PageId, StorageError> PageAllocator::take_new() {
  if (next_id_ == 0xFFFFFFFF) return fail(StorageError(StorageErrorKind::PageIdExhausted));
  return next_id_++;
}

Result<PageId, StorageError> PageAllocator::allocate() {
  std::optional<PageId> reused = stack_.pop();
  PageId id = reused ? *reused : DZ_TRY(take_new());
  allocated_.push_back(id);
  return id;
}

Result<PageId, StorageError> PageAllocator::allocate_nonzero() {
  if (next_id_ == 0) {
    stack_.add_zeros(1);
    next_id_ = 1;
  }
  uint64_t skipped = 0;
  std::optional<PageId> found;
  for (;;) {
    skipped += stack_.take_zeros();
    std::optional<PageId> id = stack_.pop_chunk();
    if (!id) break;
    if (*id == 0) {
      ++skipped;
      continue;
    }
    found = id;
    break;
  }
  stack_.add_zeros(skipped);
  PageId id = found ? *found : DZ_TRY(take_new());
  allocated_.push_back(id);
  return id;
}

std::optional<PageId> PageAllocator::pop_free() { return stack_.pop(); }

void PageAllocator::push_free_list(std::vector<PageId> ids) {
  std::reverse(ids.begin(), ids.end());
  stack_.push_many(std::move(ids));
}

void PageAllocator::rebuild_free_stack(std::vector<PageId> ids) {
  stack_ = FreeStack();
  std::reverse(ids.begin(), ids.end());
  stack_.push_many(std::move(ids));
}

}  // namespace dz::storage
