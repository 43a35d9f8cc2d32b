#include "storage/page/page_blocks.hpp"

#include <sys/mman.h>

#include <mutex>
#include <new>

#include "base/large_pages.hpp"

namespace dz::storage {

namespace {

static_assert(kLargePage % kPageBlockSize == 0);

class PageBlocks {
 public:
  void* take() {
    std::lock_guard lock(mu_);
    if (free_ != nullptr) {
      FreeBlock* b = free_;
      free_ = b->next;
      return b;
    }
    if (carved_ == kBlocksPerChunk) {
      chunk_ = static_cast<std::byte*>(::operator new(kLargePage, std::align_val_t{kLargePage}));
      advise_large_pages(chunk_, kLargePage);
      // One fault for the chunk where its blocks would take one per small
      // page as they are first written; a hint only, as the large page is.
      (void)madvise(chunk_, kLargePage, MADV_POPULATE_WRITE);
      carved_ = 0;
    }
    return chunk_ + kPageBlockSize * carved_++;
  }

  void give_back(void* block) {
    std::lock_guard lock(mu_);
    free_ = new (block) FreeBlock{free_};
  }

 private:
  struct FreeBlock {
    FreeBlock* next;
  };
  static constexpr size_t kBlocksPerChunk = kLargePage / kPageBlockSize;

  std::mutex mu_;
  FreeBlock* free_ = nullptr;
  std::byte* chunk_ = nullptr;
  size_t carved_ = kBlocksPerChunk;
};

// Never destroyed: pages may be dropped during the process's exit.
PageBlocks& blocks() {
  static auto* b = new PageBlocks;
  return *b;
}

}  // namespace

void* take_page_block() { return blocks().take(); }

void give_back_page_block(void* block) { blocks().give_back(block); }

}  // namespace dz::storage
