#include "sql/select/fts_rank_routines.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>

#include "sql/fts/fts_limits.hpp"
#include "sql/sort/sort_core.hpp"

namespace dz::sql {

namespace {

using Kind = fts::TsQueryNode::Kind;

constexpr uint64_t kWeightTenths[4] = {1, 2, 4, 10};

// The heap's order: the worst hit compares greatest, so it sits at the root.
bool worse_at_root(const RankedHit& a, const RankedHit& b) { return ranks_before(a, b); }

}  // namespace

Result<std::optional<std::vector<size_t>>, SqlError> and_query_lexeme_indexes(
    const fts::TsQueryNode& tree, std::span<const std::vector<uint8_t>> sorted_lexemes, const CancelFlag* cancel) {
  using Out = std::optional<std::vector<size_t>>;
  std::vector<size_t> leaves;
  std::vector<const fts::TsQueryNode*> stack{&tree};
  uint64_t visited = 0;
  while (!stack.empty()) {
    if (visited++ % CancelPoll::kInterval == 0 && cancel != nullptr && cancel->is_cancelled()) {
      return fail(SqlError::interrupted());
    }
    const fts::TsQueryNode* n = stack.back();
    stack.pop_back();
    if (n->kind == Kind::And) {
      stack.push_back(n->right.get());
      stack.push_back(n->left.get());
      continue;
    }
    if (n->kind != Kind::Lexeme || n->prefix || n->weight_mask != 0) return Out();
    const std::vector<uint8_t> key(n->lexeme.begin(), n->lexeme.end());
    const auto it = std::lower_bound(sorted_lexemes.begin(), sorted_lexemes.end(), key);
    if (it == sorted_lexemes.end() || *it != key) return Out();
    leaves.push_back(static_cast<size_t>(it - sorted_lexemes.begin()));
  }
  return Out(std::move(leaves));
}

Result<double, SqlError> rank_score(std::span<const std::span<const uint16_t>> row_words,
                                    std::span<const size_t> leaves, const CancelFlag* cancel, uint64_t& steps) {
  double score = 0.0;
  for (size_t leaf : leaves) {
    const std::span<const uint16_t> words = row_words[leaf];
    if (words.empty()) continue;
    uint64_t tenths = 0;
    for (uint16_t w : words) {
      if (steps++ % CancelPoll::kInterval == 0 && cancel != nullptr && cancel->is_cancelled()) {
        return fail(SqlError::interrupted());
      }
      tenths += kWeightTenths[fts::word_weight(w)];
    }
    score += static_cast<double>(tenths) / 10.0 * (1.0 + std::log(1.0 + static_cast<double>(words.size())));
  }
  return score;
}

uint64_t rank_key(double score, bool descending) {
  const uint64_t bits = std::bit_cast<uint64_t>(score);
  return descending ? bits : ~bits;
}

double rank_key_score(uint64_t key, bool descending) { return std::bit_cast<double>(descending ? key : ~key); }

RankedHeap::RankedHeap(size_t capacity) : capacity_(capacity) { hits_.reserve(capacity); }

void RankedHeap::offer(RankedHit hit) {
  if (capacity_ == 0) return;
  if (hits_.size() < capacity_) {
    hits_.push_back(hit);
    std::push_heap(hits_.begin(), hits_.end(), worse_at_root);
    return;
  }
  if (!ranks_before(hit, hits_.front())) return;
  std::pop_heap(hits_.begin(), hits_.end(), worse_at_root);
  hits_.back() = hit;
  std::push_heap(hits_.begin(), hits_.end(), worse_at_root);
}

Result<std::vector<RankedHit>, SqlError> sort_ranked_hits(std::vector<RankedHit> hits, const CancelFlag* cancel) {
  std::vector<uint64_t> order(hits.size());
  std::iota(order.begin(), order.end(), uint64_t{0});
  const auto compare = [&](uint64_t a, uint64_t b) {
    if (ranks_before(hits[a], hits[b])) return Ordering::Less;
    if (ranks_before(hits[b], hits[a])) return Ordering::Greater;
    return Ordering::Equal;
  };
  if (cancel != nullptr) {
    DZ_CHECK(sort_indices_cancellable(std::span<uint64_t>(order), cancel, compare));
  } else {
    std::stable_sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) { return compare(a, b) == Ordering::Less; });
  }
  std::vector<RankedHit> out;
  out.reserve(hits.size());
  for (uint64_t i : order) out.push_back(hits[i]);
  return out;
}

}  // namespace dz::sql
