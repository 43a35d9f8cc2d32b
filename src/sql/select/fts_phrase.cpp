#include "sql/select/fts_phrase.hpp"

#include <algorithm>

#include "sql/fts/fts_limits.hpp"

namespace dz::sql {

namespace {

using Kind = fts::TsQueryNode::Kind;

bool plain_lexeme(const fts::TsQueryNode& n) { return n.kind == Kind::Lexeme && !n.prefix && n.weight_mask == 0; }

std::optional<size_t> lexeme_index(const std::string& lexeme, std::span<const std::vector<uint8_t>> sorted) {
  const std::vector<uint8_t> key(lexeme.begin(), lexeme.end());
  const auto it = std::lower_bound(sorted.begin(), sorted.end(), key);
  if (it == sorted.end() || *it != key) return std::nullopt;
  return static_cast<size_t>(it - sorted.begin());
}

bool tripped_at_step(PhraseSteps& steps) {
  const bool poll = (steps.count & 0xFF) == 0;
  ++steps.count;
  return poll && steps.cancel != nullptr && steps.cancel->is_cancelled();
}

// Walks two position-ordered word lists; `on_end(r)` is called for each
// right word r that stands exactly `distance` after some left word (without
// weight bits) and answers true to stop. The flag is tested every 256 steps.
template <class OnEnd>
Result<void, SqlError> merge_at_distance(std::span<const uint16_t> l, std::span<const uint16_t> r, uint16_t distance,
                                         PhraseSteps& steps, OnEnd on_end) {
  size_t i = 0;
  size_t j = 0;
  while (i < l.size() && j < r.size()) {
    if (tripped_at_step(steps)) return fail(SqlError::interrupted());
    const uint32_t sum = static_cast<uint32_t>(fts::word_position(l[i])) + distance;
    const uint16_t target = sum > 0xFFFF ? uint16_t{0xFFFF} : static_cast<uint16_t>(sum);
    const uint16_t at = fts::word_position(r[j]);
    if (at == target) {
      if (on_end(r[j])) return {};
      ++j;
    } else if (at > target) {
      ++i;
    } else {
      ++j;
    }
  }
  return {};
}

}  // namespace

bool is_pure_phrase_query(const fts::TsQueryNode& tree) {
  if (tree.kind == Kind::Phrase) return is_pure_phrase_query(*tree.left) && is_pure_phrase_query(*tree.right);
  return plain_lexeme(tree);
}

std::optional<PhraseNode> compile_phrase_tree(const fts::TsQueryNode& tree,
                                              std::span<const std::vector<uint8_t>> sorted_lexemes) {
  PhraseNode node;
  if (plain_lexeme(tree)) {
    const auto index = lexeme_index(tree.lexeme, sorted_lexemes);
    if (!index) return std::nullopt;
    node.lexeme = *index;
    return node;
  }
  if (tree.kind != Kind::Phrase) return std::nullopt;
  auto left = compile_phrase_tree(*tree.left, sorted_lexemes);
  auto right = left ? compile_phrase_tree(*tree.right, sorted_lexemes) : std::nullopt;
  if (!right) return std::nullopt;
  node.distance = tree.distance;
  node.left = std::make_unique<PhraseNode>(std::move(*left));
  node.right = std::make_unique<PhraseNode>(std::move(*right));
  return node;
}

Result<void, SqlError> match_phrase_positions(const PhraseNode& node,
                                              std::span<const std::span<const uint16_t>> row_words,
                                              std::vector<uint16_t>& out, PhraseSteps& steps) {
  out.clear();
  if (!node.left) {
    const std::span<const uint16_t> words = row_words[node.lexeme];
    for (size_t at = 0; at < words.size(); at += CancelPoll::kInterval) {
      if (steps.cancel != nullptr && steps.cancel->is_cancelled()) return fail(SqlError::interrupted());
      const size_t n = std::min<size_t>(CancelPoll::kInterval, words.size() - at);
      out.insert(out.end(), words.begin() + static_cast<std::ptrdiff_t>(at),
                 words.begin() + static_cast<std::ptrdiff_t>(at + n));
      steps.count += n;
    }
    return {};
  }
  std::vector<uint16_t> l;
  std::vector<uint16_t> r;
  DZ_CHECK(match_phrase_positions(*node.left, row_words, l, steps));
  if (l.empty()) return {};
  DZ_CHECK(match_phrase_positions(*node.right, row_words, r, steps));
  return merge_at_distance(l, r, node.distance, steps, [&](uint16_t w) {
    if (out.empty() || out.back() != w) out.push_back(w);
    return false;
  });
}

Result<bool, SqlError> phrase_matches(const PhraseNode& node, std::span<const std::span<const uint16_t>> row_words,
                                      PhraseSteps& steps) {
  if (!node.left) {
    if (steps.cancel != nullptr && steps.cancel->is_cancelled()) return fail(SqlError::interrupted());
    return !row_words[node.lexeme].empty();
  }
  std::vector<uint16_t> l;
  std::vector<uint16_t> r;
  std::span<const uint16_t> left = node.left->left ? std::span<const uint16_t>() : row_words[node.left->lexeme];
  std::span<const uint16_t> right = node.right->left ? std::span<const uint16_t>() : row_words[node.right->lexeme];
  if (node.left->left) {
    DZ_CHECK(match_phrase_positions(*node.left, row_words, l, steps));
    left = l;
  }
  if (left.empty()) return false;
  if (node.right->left) {
    DZ_CHECK(match_phrase_positions(*node.right, row_words, r, steps));
    right = r;
  }
  bool found = false;
  DZ_CHECK(merge_at_distance(left, right, node.distance, steps, [&](uint16_t) { return found = true; }));
  return found;
}

bool stored_words_in_position_order(std::span<const uint16_t> stored) {
  return stored.size() < 2 || fts::word_weight(stored.front()) == fts::word_weight(stored.back());
}

void order_words_by_position(std::span<uint16_t> words) {
  // Words are distinct, so no order among equals is to keep.
  const auto by_position = [](uint16_t a, uint16_t b) { return fts::word_order_key(a) < fts::word_order_key(b); };
  std::sort(words.begin(), words.end(), by_position);
}

}  // namespace dz::sql
