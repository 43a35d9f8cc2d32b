#include "sql/fts/rank.hpp"

#include <cmath>
#include <vector>

#include "sql/fts/fts_limits.hpp"
#include "sql/fts/fts_steps.hpp"
#include "sql/fts/tsquery.hpp"
#include "sql/fts/tsquery_match.hpp"
#include "sql/fts/tsvector.hpp"
#include "sql/sort/families.hpp"
#include "sql/sort/sort_core.hpp"

namespace dz::sql::fts {
namespace {

using Kind = TsQueryNode::Kind;

// Leaves in tree order. `hide_under_not` (cover density): a NOT hides its
// subtree; otherwise leaves under an even number of NOTs count.
void collect_leaves(const TsQueryNode& n, bool hide_under_not, size_t nots, std::vector<const TsQueryNode*>& out) {
  switch (n.kind) {
    case Kind::Lexeme:
      if (nots % 2 == 0) out.push_back(&n);
      return;
    case Kind::Not:
      if (hide_under_not) return;
      collect_leaves(*n.left, hide_under_not, nots + 1, out);
      return;
    default:
      collect_leaves(*n.left, hide_under_not, nots, out);
      collect_leaves(*n.right, hide_under_not, nots, out);
  }
}

struct Operands {
  DecodedTsVector vector;
  TsQueryNode::Ptr query;
};

Result<Operands, FtsError> read_operands(std::span<const uint8_t> vector, std::span<const uint8_t> query,
                                         const CancelFlag* cancel, FtsSteps& steps) {
  DZ_CHECK(steps.check());
  Operands ops;
  ops.vector = DZ_TRY(decode_tsvector_entries(vector, steps));
  ops.query = DZ_TRY(TsQuery::decode_cancellable(query, cancel));
  return ops;
}

Result<std::pair<uint64_t, uint64_t>, FtsError> length_and_lexemes(const DecodedTsVector& v, FtsSteps& steps) {
  uint64_t length = 0;
  for (const TsVectorEntry& e : v.entries) {
    DZ_CHECK(steps.step());
    length += e.words.size();
  }
  return std::pair<uint64_t, uint64_t>{length, v.entries.size()};
}

// Weights in tenths (0.1, 0.2, 0.4, 1.0): sums of weights are exact integers
// divided once, so a window's weight costs O(1) and no summation order can
// change a rank.
constexpr uint64_t kWeightTenths[4] = {1, 2, 4, 10};
uint64_t word_tenths(uint16_t word) { return kWeightTenths[word_weight(word)]; }
double tenths_value(uint64_t tenths) { return static_cast<double>(tenths) / 10.0; }

struct CoverEntry {
  uint32_t term;
  uint16_t position;
  uint16_t word;
};

// Cover entries by position; entries at one position keep their collection
// order (the stable sort of the sorting services, with or without a flag).
Result<std::vector<CoverEntry>, FtsError> sort_cover_entries(std::vector<CoverEntry> items, FtsSteps& steps) {
  auto sorted = sort_by_key_then_permute(
      std::move(items), [](const CoverEntry& a, const CoverEntry& b) { return compare_scalar(a.position, b.position); },
      steps.flag());
  if (!sorted) return fail(from_sort_error(sorted.error()));
  return std::move(*sorted);
}

}  // namespace

double normalize_rank(double r, int64_t normalization, uint64_t length, uint64_t lexemes) {
  if ((normalization & 1) && length > 1) r = r / (1.0 + std::log(static_cast<double>(length)));
  if ((normalization & 2) && length > 0) r = r / static_cast<double>(length);
  if ((normalization & 8) && lexemes > 0) r = r / static_cast<double>(lexemes);
  if ((normalization & 16) && lexemes > 1) r = r / (1.0 + std::log(static_cast<double>(lexemes)));
  if (normalization & 32) r = r / (r + 1.0);
  return r;
}

Result<double, FtsError> fts_rank_bytes(std::span<const uint8_t> vector, std::span<const uint8_t> query,
                                        int64_t normalization, const CancelFlag* cancel) {
  FtsSteps steps(cancel);
  Operands ops = DZ_TRY(read_operands(vector, query, cancel, steps));
  std::vector<const TsQueryNode*> leaves;
  collect_leaves(*ops.query, false, 0, leaves);
  double score = 0.0;
  for (const TsQueryNode* leaf : leaves) {
    std::vector<uint16_t> words = DZ_TRY(lexeme_positions(*leaf, ops.vector.entries, steps));
    if (words.empty()) continue;
    uint64_t tenths = 0;
    for (uint16_t w : words) tenths += word_tenths(w);
    score += tenths_value(tenths) * (1.0 + std::log(1.0 + static_cast<double>(words.size())));
  }
  auto [length, lexemes] = DZ_TRY(length_and_lexemes(ops.vector, steps));
  score = normalize_rank(score, normalization, length, lexemes);
  DZ_CHECK(steps.check());
  return score;
}

Result<double, FtsError> fts_rank_cd_bytes(std::span<const uint8_t> vector, std::span<const uint8_t> query,
                                           int64_t normalization, const CancelFlag* cancel) {
  FtsSteps steps(cancel);
  Operands ops = DZ_TRY(read_operands(vector, query, cancel, steps));
  std::vector<const TsQueryNode*> leaves;
  collect_leaves(*ops.query, true, 0, leaves);
  if (leaves.empty()) return 0.0;
  std::vector<std::vector<uint16_t>> terms;
  terms.reserve(leaves.size());
  for (const TsQueryNode* leaf : leaves) {
    terms.push_back(DZ_TRY(lexeme_positions(*leaf, ops.vector.entries, steps)));
    if (terms.back().empty()) return 0.0;
  }
  std::vector<CoverEntry> entries;
  for (uint32_t t = 0; t < terms.size(); ++t)
    for (uint16_t w : terms[t]) entries.push_back({t, word_position(w), w});
  entries = DZ_TRY(sort_cover_entries(std::move(entries), steps));

  std::vector<uint64_t> inside(terms.size(), 0);
  size_t covered = 0;
  double best = 0.0;
  size_t k = 0;
  uint64_t window_tenths = 0;  // weights of entries k..l
  for (size_t l = 0; l < entries.size(); ++l) {
    DZ_CHECK(steps.step());
    if (inside[entries[l].term]++ == 0) ++covered;
    window_tenths += word_tenths(entries[l].word);
    while (covered == terms.size()) {
      DZ_CHECK(steps.step());
      const double span = static_cast<double>(entries[l].position) - static_cast<double>(entries[k].position) + 1.0;
      best = std::max(best, tenths_value(window_tenths) / span);
      if (--inside[entries[k].term] == 0) --covered;
      window_tenths -= word_tenths(entries[k].word);
      ++k;
    }
  }
  auto [length, lexemes] = DZ_TRY(length_and_lexemes(ops.vector, steps));
  best = normalize_rank(best, normalization, length, lexemes);
  DZ_CHECK(steps.check());
  return best;
}

}  // namespace dz::sql::fts
