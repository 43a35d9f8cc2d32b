// The key a node search looks for, compared with the keys of a page's cells
// in place. Its first eight bytes are held as one big-endian word, zero
// padded, so a comparison with a cell's key is settled by one word compare
// of bytes loaded straight from the page in nearly every step; only keys
// that agree on those bytes compare further. Included by the node searches
// alone, which run on every point read and seek.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#include "base/le.hpp"
#include "storage/page/page.hpp"

namespace dz::storage::page {

class SearchKey {
 public:
  explicit SearchKey(std::span<const uint8_t> key) : key_(key), head_(head_word(key.data(), key.size())) {}

  // This key against the `len` bytes at offset `at` of `b` (lying within
  // the body) in unsigned byte-string order: -1, 0 or 1, as compare_keys.
  int compare(BodyView b, size_t at, size_t len) const {
    const uint8_t* p = b.data() + at;
    const uint64_t word = head_at(b, at, len);
    if (head_ != word) return head_ < word ? -1 : 1;
    // Equal zero-padded heads: the first min(sizes, 8) bytes agree.
    const size_t n = std::min(key_.size(), len);
    if (n > 8) {
      const int c = std::memcmp(key_.data() + 8, p + 8, n - 8);
      if (c != 0) return c < 0 ? -1 : 1;
    }
    if (key_.size() == len) return 0;
    return key_.size() < len ? -1 : 1;
  }

  // The first eight bytes of this key as a big-endian word, zero padded:
  // keys in order have words in order (equal words for keys that agree on
  // those bytes).
  uint64_t head() const { return head_; }

  // The same word of the `len` bytes at offset `at` of `b`.
  static uint64_t head_at(BodyView b, size_t at, size_t len) {
    const uint8_t* p = b.data() + at;
    // The word load stays inside the body; a key near its end is read
    // byte by byte.
    return at + 8 <= kPageBodySize ? masked(load_be64(p), len) : head_word(p, len);
  }

 private:
  // The first `len` (at most eight) bytes as the high bytes of a word.
  static uint64_t masked(uint64_t word, size_t len) {
    if (len >= 8) return word;
    return len == 0 ? 0 : word & (~uint64_t{0} << (8 * (8 - len)));
  }
  static uint64_t head_word(const uint8_t* p, size_t len) {
    uint64_t word = 0;
    const size_t n = std::min<size_t>(len, 8);
    for (size_t i = 0; i < n; ++i) word |= uint64_t{p[i]} << (56 - 8 * i);
    return word;
  }

  std::span<const uint8_t> key_;
  uint64_t head_;
};

}  // namespace dz::storage::page
