#include "sql/fts/tsquery_match.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "sql/fts/fts_limits.hpp"
#include "sql/fts/fts_steps.hpp"
#include "sql/fts/tokenizer.hpp"
#include "sql/fts/unicode_text.hpp"
#include "sql/sort/ts_positions.hpp"

namespace dz::sql::fts {
namespace {

using Kind = TsQueryNode::Kind;

bool admits(uint8_t mask, uint16_t word) { return mask == 0 || (mask >> word_weight(word)) & 1; }

// The candidate entries of a leaf: [first, last).
std::pair<size_t, size_t> candidates(const TsQueryNode& leaf, std::span<const TsVectorEntry> entries) {
  const std::string_view key = leaf.lexeme;
  auto it = std::lower_bound(entries.begin(), entries.end(), key,
                             [](const TsVectorEntry& e, std::string_view k) { return e.lexeme < k; });
  const size_t first = static_cast<size_t>(it - entries.begin());
  if (!leaf.prefix) {
    if (it != entries.end() && it->lexeme == key) return {first, first + 1};
    return {first, first};
  }
  size_t last = first;
  while (last < entries.size() && entries[last].lexeme.starts_with(key)) ++last;
  return {first, last};
}

Result<bool, FtsError> lexeme_matches(const TsQueryNode& leaf, std::span<const TsVectorEntry> entries,
                                      FtsSteps& steps) {
  auto [first, last] = candidates(leaf, entries);
  if (first == last) return false;
  if (leaf.weight_mask == 0) return true;
  for (size_t i = first; i < last; ++i) {
    DZ_CHECK(steps.step());
    const PositionWords& words = entries[i].words;
    if (words.empty()) return true;  // a stripped lexeme has no weight to refuse
    for (uint16_t k = 0; k < words.size(); ++k) {
      DZ_CHECK(steps.step());
      if (admits(leaf.weight_mask, words[k])) return true;
    }
  }
  return false;
}

FtsError phrase_over_operator() {
  return FtsError::unsupported("tsquery: AND/OR/NOT inside phrase operator not supported");
}

// Walks two position lists; `on_match(r)` is called for each right word r
// that lies exactly d after some left word, and returns true to stop.
template <class OnMatch>
Result<bool, FtsError> merge_at_distance(const std::vector<uint16_t>& l, const std::vector<uint16_t>& r,
                                         uint16_t d, FtsSteps& steps, OnMatch on_match) {
  size_t i = 0, j = 0;
  while (i < l.size() && j < r.size()) {
    DZ_CHECK(steps.step());
    const uint32_t sum = static_cast<uint32_t>(word_position(l[i])) + d;
    const uint16_t target = sum > 65535 ? 65535 : static_cast<uint16_t>(sum);
    const uint16_t rp = word_position(r[j]);
    if (rp == target) {
      if (on_match(r[j])) return true;
      ++j;
    } else if (rp < target) {
      ++j;
    } else {
      ++i;
    }
  }
  return false;
}

Result<std::vector<uint16_t>, FtsError> phrase_positions(const TsQueryNode& node,
                                                         std::span<const TsVectorEntry> entries, FtsSteps& steps) {
  DZ_CHECK(steps.step());
  switch (node.kind) {
    case Kind::Lexeme:
      return lexeme_positions(node, entries, steps);
    case Kind::Phrase: {
      std::vector<uint16_t> l = DZ_TRY(phrase_positions(*node.left, entries, steps));
      std::vector<uint16_t> r = DZ_TRY(phrase_positions(*node.right, entries, steps));
      std::vector<uint16_t> out;
      DZ_CHECK(merge_at_distance(l, r, node.distance, steps, [&](uint16_t w) {
        if (out.empty() || out.back() != w) out.push_back(w);
        return false;
      }));
      return out;
    }
    default:
      return fail(phrase_over_operator());
  }
}

Result<TsQueryNode::Ptr, FtsError> normalize_node(TsQueryNode::Ptr node, bool english, FtsSteps& steps) {
  DZ_CHECK(steps.step());
  if (node->kind == Kind::Lexeme) {
    if (!utf8_valid(node->lexeme)) return fail(FtsError::invalid_value("tsquery lexeme has invalid UTF-8"));
    std::optional<std::string> lexeme = fts_normalize_word(node->lexeme, english);
    if (!lexeme) return fail(FtsError::invalid_value("tsquery: lexeme '" + node->lexeme + "' is a stop-word"));
    if (lexeme->size() > FTS_MAX_LEXEME_BYTES) return fail(lexeme_too_long(lexeme->size()));
    node->lexeme = std::move(*lexeme);
    DZ_CHECK(steps.check());
    return node;
  }
  if (node->left) node->left = DZ_TRY(normalize_node(std::move(node->left), english, steps));
  if (node->right) node->right = DZ_TRY(normalize_node(std::move(node->right), english, steps));
  return node;
}

}  // namespace

Result<TsQueryNode::Ptr, FtsError> normalize_tsquery_lexemes(TsQueryNode::Ptr tree, bool english, FtsSteps& steps) {
  return normalize_node(std::move(tree), english, steps);
}

Result<std::vector<uint16_t>, FtsError> lexeme_positions(const TsQueryNode& leaf,
                                                         std::span<const TsVectorEntry> entries, FtsSteps& steps) {
  // The sorting services' routine: prefix words merged by position, then
  // weight, so that phrase merges walk positions upwards.
  auto words = lexeme_positions_in(
      entries, [](const TsVectorEntry& e) { return e.lexeme; },
      [](const TsVectorEntry& e) -> const PositionWords& { return e.words; }, leaf.lexeme, leaf.weight_mask,
      leaf.prefix, steps.flag(), steps.counter());
  if (!words) return fail(from_sort_error(words.error()));
  return std::move(*words);
}

Result<bool, FtsError> eval_tsquery_node(const TsQueryNode& node, std::span<const TsVectorEntry> entries,
                                         bool overflow, FtsSteps& steps) {
  DZ_CHECK(steps.step());
  switch (node.kind) {
    case Kind::And: {
      if (!DZ_TRY(eval_tsquery_node(*node.left, entries, overflow, steps))) return false;
      return eval_tsquery_node(*node.right, entries, overflow, steps);
    }
    case Kind::Or: {
      if (DZ_TRY(eval_tsquery_node(*node.left, entries, overflow, steps))) return true;
      return eval_tsquery_node(*node.right, entries, overflow, steps);
    }
    case Kind::Not:
      return !DZ_TRY(eval_tsquery_node(*node.left, entries, overflow, steps));
    case Kind::Lexeme:
      return lexeme_matches(node, entries, steps);
    case Kind::Phrase: {
      if (overflow) return fail(FtsError::unsupported("tsvector position overflow; phrase queries unreliable"));
      std::vector<uint16_t> l = DZ_TRY(phrase_positions(*node.left, entries, steps));
      std::vector<uint16_t> r = DZ_TRY(phrase_positions(*node.right, entries, steps));
      return merge_at_distance(l, r, node.distance, steps, [](uint16_t) { return true; });
    }
  }
  return false;
}

Result<bool, FtsError> tsvector_matches_tsquery_bytes(std::span<const uint8_t> vector,
                                                      std::span<const uint8_t> query, const CancelFlag* cancel) {
  FtsSteps steps(cancel);
  DZ_CHECK(steps.check());
  TsQueryNode::Ptr tree = DZ_TRY(TsQuery::decode_cancellable(query, cancel));
  DecodedTsVector decoded = DZ_TRY(decode_tsvector_entries(vector, steps));
  const bool overflow = (decoded.flags & TSVECTOR_FLAG_POSITION_OVERFLOW) != 0;
  bool matched = DZ_TRY(eval_tsquery_node(*tree, decoded.entries, overflow, steps));
  DZ_CHECK(steps.check());
  return matched;
}

}  // namespace dz::sql::fts
