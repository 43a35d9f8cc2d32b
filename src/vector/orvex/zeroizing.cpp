#include "vector/orvex/zeroizing.hpp"

#include <unistd.h>

#include <algorithm>

#include "base/large_pages.hpp"
#include "base/thread_pool.hpp"

namespace dz::orvex {

void fault_in_on_pool(void* p, size_t bytes) {
  // A smaller range is not worth the hand-over to the pool.
  if (bytes < kLargePage) return;
  advise_large_pages(p, bytes);
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  volatile unsigned char* first = static_cast<unsigned char*>(p);
  // Every page of the stretch [begin, end) holds one of the bytes written:
  // steps of a page from its first byte, and its last byte.
  auto touch = [&](size_t begin, size_t end) {
    for (size_t at = begin; at < end; at += page) first[at] = 0;
    first[end - 1] = 0;
  };
  const size_t stretches = (bytes + kLargePage - 1) / kLargePage;
  ThreadPool::global().run_if_free(stretches, [&](size_t s) {
    touch(s * kLargePage, std::min(bytes, (s + 1) * kLargePage));
  });
}

}  // namespace dz::orvex
