// The keyword counts of many texts, made once and kept by a region's recall
// cache: every distinct lower-cased word numbered once, and per text its
// word count and its (word number, occurrences) pairs. Scoring a cached text
// for a query is then a few lookups instead of a segmentation. Words and
// counts are content (of sealed regions too): memory only, wiped when the
// cache goes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "base/cancel_flag.hpp"
#include "mem/recall/keyword_scoring.hpp"

namespace dz::mem {

// One text's slice of the cache.
struct CachedTextTerms {
  uint32_t words = 0;
  uint32_t first = 0;     // into the cache's entries
  uint32_t distinct = 0;  // entries of this text, in ascending word number
};

class TermCountCache {
 public:
  TermCountCache() = default;
  TermCountCache(TermCountCache&&) = default;
  TermCountCache& operator=(TermCountCache&&) = default;
  ~TermCountCache();

  // Segments `text` (as recall's keyword scoring does) and keeps its counts.
  CachedTextTerms add(std::string_view text);
  // As `add`, polling `cancel` every 64 words; none, and nothing kept, when
  // it was set.
  std::optional<CachedTextTerms> add(std::string_view text, const CancelFlag& cancel);
  // As `add` on each text in turn, the texts segmented on the thread pool:
  // the same word numbers, entries and slices. None, and nothing kept, when
  // `cancel` was set.
  std::optional<std::vector<CachedTextTerms>> add_all(std::span<const std::string_view> texts,
                                                      const CancelFlag& cancel);

  // Keeps a text `other` counted (its slice `text` there) as `add` would
  // keep the same text, without segmenting it again: the same words and
  // occurrences under this cache's numbers. `other_words` is
  // `other.words_by_number()`.
  CachedTextTerms adopt(const TermCountCache& other, const CachedTextTerms& text,
                        std::span<const std::string_view> other_words);

  // The texts every cache of this process has segmented, which tests bound.
  static uint64_t texts_segmented();

  // Every cached word at its number; valid while this cache is unchanged.
  std::vector<std::string_view> words_by_number() const;

  // The word number of each query term (by term index), none for a word no
  // cached text holds.
  std::vector<std::optional<uint32_t>> numbers_of(const QueryTerms& terms) const;

  // Starts moving the cached text's counts toward the cache, for a caller
  // that counts many texts in turn.
  void prefetch(const CachedTextTerms& text) const {
    if (text.distinct != 0) __builtin_prefetch(entries_.data() + text.first);
  }

  // Appends the cached text's counts for the query to `pool`.
  void count(const CachedTextTerms& text, std::span<const std::optional<uint32_t>> numbers,
             PoolTermCounts& pool) const;

 private:
  absl::flat_hash_map<std::string, uint32_t> numbers_;
  std::vector<std::pair<uint32_t, uint32_t>> entries_;  // (word number, occurrences)
};

}  // namespace dz::mem
