// Keyword scores of a recall's candidate pool: Okapi BM25 (k1 1.2, b 0.75)
// of each candidate's text for the query's terms, over the pool alone (there
// is no keyword index). Words are UAX #29 segments holding a letter or
// digit, fully lower-cased (final sigma included); no stemming, no stop
// words. Lower-cased words and query terms are wiped when released.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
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

 private:
  friend QueryTerms query_terms(std::optional<std::string_view> text);
  std::vector<std::string> terms_;
};

// None, or a text without words, gives no terms.
QueryTerms query_terms(std::optional<std::string_view> text);

// Calls `visit(word)` with each lower-cased word of `text`, in order; the
// word's buffer is wiped after the call. `visit` returns false to stop.
template <class Visit>
void for_each_keyword_word(std::string_view text, Visit&& visit);

// Writes the BM25 score of every candidate (0 when it holds no term). With
// no candidates or no terms nothing is written. Polls `cancel` per
// candidate, every 64 words and per term.
Result<void, MemoryError> keyword_scores(std::span<OpenedAtom> candidates, const QueryTerms& terms,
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

}  // namespace dz::mem
