#include "sync/transport/populate_ahead.hpp"

#include <sys/mman.h>

#include <algorithm>

#include "base/large_pages.hpp"

namespace dz::sync {

PopulateAhead::PopulateAhead(uint8_t* begin, size_t bytes)
    : begin_(begin), bytes_(bytes), thread_([this] { run(); }) {}

PopulateAhead::~PopulateAhead() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void PopulateAhead::reach(size_t end) {
  {
    std::lock_guard lock(mu_);
    if (end <= target_) return;
    target_ = std::min(end, bytes_);
  }
  wake_.notify_one();
}

void PopulateAhead::run() {
  constexpr uintptr_t kSmallPage = 4096;
  const auto at = reinterpret_cast<uintptr_t>(begin_);
  // Whole small pages only, from the first that begins in the room: the
  // one before it may hold another object's bytes. Each piece ends at a
  // large page's boundary, so the system can give it a large page.
  uintptr_t done = (at + kSmallPage - 1) & ~(kSmallPage - 1);
  for (;;) {
    uintptr_t target = 0;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return stopping_ || ((at + target_) & ~(kSmallPage - 1)) > done; });
      if (stopping_) return;
      target = (at + target_) & ~(kSmallPage - 1);
    }
    // A piece at a time: the writer comes to the first pieces first, and a
    // stop waits for one piece at most.
    while (done < target) {
      const uintptr_t end = std::min<uintptr_t>((done + kLargePage) & ~(uintptr_t{kLargePage} - 1), target);
      // Without this advice (older systems) the writer takes the faults
      // as it would have.
      if (::madvise(reinterpret_cast<void*>(done), end - done, MADV_POPULATE_WRITE) != 0) return;
      done = end;
      std::lock_guard lock(mu_);
      if (stopping_) return;
    }
  }
}

}  // namespace dz::sync
