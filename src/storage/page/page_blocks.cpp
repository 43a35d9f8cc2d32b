#include "storage/page/page_blocks.hpp"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "base/large_pages.hpp"

namespace dz::storage {

namespace {

static_assert(kLargePage % kPageBlockSize == 0);

class PageBlocks {
 public:
  void* take() {
    std::lock_guard lock(mu_);
    while (!with_room_.empty()) {
      Chunk& c = chunks_.at(with_room_.back());
      if (void* block = take_from(with_room_.back(), c)) return block;
      c.listed = false;
      with_room_.pop_back();
    }
    auto* at = static_cast<std::byte*>(::operator new(kLargePage, std::align_val_t{kLargePage}));
    advise_large_pages(at, kLargePage);
    // One fault for the chunk where its blocks would take one per small
    // page as they are first written; a hint only, as the large page is.
    (void)madvise(at, kLargePage, MADV_POPULATE_WRITE);
    Chunk& c = chunks_[at];
    c.listed = true;
    with_room_.push_back(at);
    return take_from(at, c);
  }

  size_t chunks_held() {
    std::lock_guard lock(mu_);
    return chunks_.size();
  }

  void give_back(void* block) {
    std::lock_guard lock(mu_);
    auto* at = reinterpret_cast<std::byte*>(reinterpret_cast<uintptr_t>(block) & ~(uintptr_t{kLargePage} - 1));
    Chunk& c = chunks_.at(at);
    c.free = new (block) FreeBlock{c.free};
    // Under the address sanitizer a block's page is dead once given back:
    // a read or write through a stale handle is reported as the heap's
    // would be (its free-list link stays readable).
    ASAN_POISON_MEMORY_REGION(static_cast<std::byte*>(block) + sizeof(FreeBlock), kPageBlockSize - sizeof(FreeBlock));
    --c.taken;
    // A chunk none of whose blocks is taken goes back to the system, but
    // for one kept for the next pages: a fill then a commit dropping its
    // pages leave the heap as they found it.
    if (c.taken == 0 && chunks_.size() > 1 && spare_ != nullptr && spare_ != at) {
      if (c.listed) with_room_.erase(std::find(with_room_.begin(), with_room_.end(), at));
      chunks_.erase(at);
      ASAN_UNPOISON_MEMORY_REGION(at, kLargePage);
      ::operator delete(at, std::align_val_t{kLargePage});
      return;
    }
    if (c.taken == 0) spare_ = at;
    if (!c.listed) {
      c.listed = true;
      with_room_.push_back(at);
    }
  }

 private:
  struct FreeBlock {
    FreeBlock* next;
  };
  struct Chunk {
    FreeBlock* free = nullptr;  // blocks given back
    size_t carved = 0;          // blocks handed out at least once
    size_t taken = 0;           // blocks handed out now
    bool listed = false;        // in with_room_
  };
  static constexpr size_t kBlocksPerChunk = kLargePage / kPageBlockSize;

  void* take_from(std::byte* at, Chunk& c) {
    void* block = nullptr;
    if (c.free != nullptr) {
      block = c.free;
      c.free = c.free->next;
      ASAN_UNPOISON_MEMORY_REGION(block, kPageBlockSize);
    } else if (c.carved < kBlocksPerChunk) {
      block = at + kPageBlockSize * c.carved++;
    } else {
      return nullptr;
    }
    ++c.taken;
    if (spare_ == at) spare_ = nullptr;
    return block;
  }

  std::mutex mu_;
  std::unordered_map<std::byte*, Chunk> chunks_;
  // Chunks that may have a block to hand out, the last listed first.
  std::vector<std::byte*> with_room_;
  // The chunk none of whose blocks is taken, kept.
  std::byte* spare_ = nullptr;
};

// Never destroyed: pages may be dropped during the process's exit.
PageBlocks& blocks() {
  static auto* b = new PageBlocks;
  return *b;
}

}  // namespace

void* take_page_block() { return blocks().take(); }

void give_back_page_block(void* block) { blocks().give_back(block); }

size_t page_block_chunks_held() { return blocks().chunks_held(); }

}  // namespace dz::storage
