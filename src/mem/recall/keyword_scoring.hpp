// Keyword scores of a recall's candidate pool: Okapi BM25 (k1 1.2, b 0.75)
// of each candidate's text for the query's terms, over the pool alone (there
// is no keyword index). Words are UAX #29 segments holding a letter or
// digit, fully lower-cased (final sigma included); no stemming, no stop
// words. Lower-cased words and query terms are wiped when released.
//
// Scoring comes in two halves: counting, per candidate, its words and the
// occurrences of each query term (from its text, or from counts a cache
// made of it before, `keyword_terms`), then the BM25 sums over those
// counts, in one fixed order of 32-bit operations.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "mem/error/memory_error.hpp"
#include "mem/recall/opened_atom.hpp"

namespace dz::mem {

// The distinct terms of a query text in ascending byte order.
class QueryTerms {
 public:
  QueryTerms() = default;
  QueryTerms(QueryTerms&&) = default;
  QueryTerms& operator=(QueryTerms&&) = default;
  ~QueryTerms();

  const std::vector<std::string>& terms() const { return terms_; }
  bool empty() const { return terms_.empty(); }
  size_t size() const { return terms_.size(); }
  // The index of `word` among the terms, or none.
  std::optional<uint32_t> index_of(std::string_view word) const;

 private:
  friend QueryTerms query_terms(std::optional<std::string_view> text);
  std::vector<std::string> terms_;
};

// None, or a text without words, gives no terms.
QueryTerms query_terms(std::optional<std::string_view> text);

// The query-term occurrences of a pool of texts, candidate by candidate:
// candidate i has `words[i]` words and the (term index, occurrences) pairs
// entries[begin[i] .. begin[i + 1]), in ascending term index, for the terms
// it holds. Wiped when released (which terms a sealed text holds is
// content).
class PoolTermCounts {
 public:
  PoolTermCounts() = default;
  PoolTermCounts(PoolTermCounts&&) = default;
  PoolTermCounts& operator=(PoolTermCounts&&) = default;
  ~PoolTermCounts();

  void reserve(size_t candidates);
  // Opens the next candidate's counts; `push` adds to the open one.
  void open(uint32_t words);
  void push(uint32_t term, uint32_t occurrences) { entries_.emplace_back(term, occurrences); }
  // Tokenises `text` against the query's terms: the next candidate's counts.
  // Polls `cancel` every 64 words; false when it was set.
  bool count_text(std::string_view text, const QueryTerms& terms, const CancelFlag& cancel);

  size_t size() const { return words_.size(); }
  uint32_t words(size_t i) const { return words_[i]; }
  std::span<const std::pair<uint32_t, uint32_t>> entries(size_t i) const {
    const uint32_t end = i + 1 < begin_.size() ? begin_[i + 1] : static_cast<uint32_t>(entries_.size());
    return std::span(entries_).subspan(begin_[i], end - begin_[i]);
  }

 private:
  std::vector<uint32_t> words_;
  std::vector<uint32_t> begin_;
  std::vector<std::pair<uint32_t, uint32_t>> entries_;
};

// The BM25 score of every candidate of `counts` (0 for one that holds no
// term) for `term_count` query terms. Polls `cancel` per term and per
// candidate.
Result<std::vector<float>, MemoryError> bm25_scores(const PoolTermCounts& counts, size_t term_count,
                                                    const CancelFlag& cancel);

// Calls `visit(word)` with each lower-cased word of `text`, in order; the
// word's buffer is wiped after the call. `visit` returns false to stop.
template <class Visit>
void for_each_keyword_word(std::string_view text, Visit&& visit);

// As for_each_keyword_word, for a `visit` without a stop, polling `cancel`
// every 64 words: the number of words visited, or none when cancelled first.
template <class Visit>
std::optional<uint64_t> count_keyword_words(std::string_view text, const CancelFlag& cancel, Visit&& visit);

// Writes the BM25 score of every candidate (0 when it holds no term). With
// no candidates or no terms nothing is written. Polls `cancel` per
// candidate, every 64 words and per term.
Result<void, MemoryError> keyword_scores(std::span<OpenedAtom> candidates, const QueryTerms& terms,
                                         const CancelFlag& cancel);
Result<void, MemoryError> keyword_scores(std::span<NarrowCandidate> candidates, const QueryTerms& terms,
                                         const CancelFlag& cancel);

// ---- implementation ----

void wipe_word(std::string& word);
std::vector<std::pair<uint32_t, uint32_t>> keyword_segments(std::string_view text);
std::string lower_word(std::string_view segment);

template <class Visit>
void for_each_keyword_word(std::string_view text, Visit&& visit) {
  for (auto [begin, end] : keyword_segments(text)) {
    std::string word = lower_word(text.substr(begin, end - begin));
    const bool go_on = visit(static_cast<const std::string&>(word));
    wipe_word(word);
    if (!go_on) return;
  }
}

template <class Visit>
std::optional<uint64_t> count_keyword_words(std::string_view text, const CancelFlag& cancel, Visit&& visit) {
  constexpr uint64_t kPollInterval = 64;
  uint64_t words = 0;
  bool interrupted = false;
  for_each_keyword_word(text, [&](const std::string& word) {
    if (words % kPollInterval == 0 && cancel.is_cancelled()) {
      interrupted = true;
      return false;
    }
    ++words;
    visit(word);
    return true;
  });
  if (interrupted) return std::nullopt;
  return words;
}

}  // namespace dz::mem
