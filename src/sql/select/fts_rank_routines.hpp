// The routines of the ranked full-text top-k road: which posting list each
// lexeme leaf of the rank query reads, the score of one row from the words
// of those lists (the evaluator's ts_rank, bit for bit), and the bounded
// heap of the best rows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "sql/fts/tsquery.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

// For each lexeme leaf of an AND tree of plain lexemes, left to right, the
// index of its lexeme in `sorted_lexemes` (byte order); a lexeme used twice
// appears twice. Nothing for any other node or a lexeme not in the list.
// The flag is tested before every 256th node.
Result<std::optional<std::vector<size_t>>, SqlError> and_query_lexeme_indexes(
    const fts::TsQueryNode& tree, std::span<const std::vector<uint8_t>> sorted_lexemes, const CancelFlag* cancel);

// Sum over the leaves of (the weights of the leaf lexeme's words in the row:
// D 0.1, C 0.2, B 0.4, A 1.0) x (1 + ln(1 + number of words)); a lexeme
// without words adds nothing. Weights are summed in whole tenths and divided
// once, as ts_rank does. `row_words[i]` are the row's words of lexeme i.
// The flag is tested at every 256th word counted by `steps`.
Result<double, SqlError> rank_score(std::span<const std::span<const uint16_t>> row_words,
                                    std::span<const size_t> leaves, const CancelFlag* cancel, uint64_t& steps);

// A score as a key that orders better rows higher in either direction: its
// bits when the order is descending, their complement when ascending (the
// same map turns a key back into the score).
uint64_t rank_key(double score, bool descending);
double rank_key_score(uint64_t key, bool descending);

struct RankedHit {
  uint64_t key = 0;
  int64_t id = 0;
};

// The best `capacity` hits seen: a higher key, then a smaller id, is better.
// The root of the heap is the worst hit kept.
class RankedHeap {
 public:
  explicit RankedHeap(size_t capacity);
  // Keeps the hit when there is room or it beats the worst one kept.
  void offer(RankedHit hit);
  std::vector<RankedHit> take() { return std::move(hits_); }

 private:
  size_t capacity_;
  std::vector<RankedHit> hits_;
};

// Whether `a` ranks before `b`.
inline bool ranks_before(const RankedHit& a, const RankedHit& b) {
  return a.key != b.key ? a.key > b.key : a.id < b.id;
}

// The hits best first, testing the flag between sort runs and passes.
Result<std::vector<RankedHit>, SqlError> sort_ranked_hits(std::vector<RankedHit> hits, const CancelFlag* cancel);

}  // namespace dz::sql
