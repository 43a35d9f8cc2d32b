// Phrase queries tested on the position words of the postings: a query made
// only of phrase operators over plain lexemes, compiled against the sorted
// lexeme list whose posting lists hold a row's words, and matched one row at
// a time the way the evaluator matches a TSVECTOR.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "sql/fts/tsquery.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

// Every inner node a phrase, every leaf a lexeme without prefix marker or
// weight restriction.
bool is_pure_phrase_query(const fts::TsQueryNode& tree);

// A compiled phrase tree: a leaf names its lexeme by index into the sorted
// lexeme list (a lexeme used twice names one index twice).
struct PhraseNode {
  size_t lexeme = 0;  // leaf
  uint16_t distance = 0;
  std::unique_ptr<PhraseNode> left;  // null for a leaf
  std::unique_ptr<PhraseNode> right;
};

// Nothing when the tree is not a pure phrase or names a lexeme missing from
// `sorted_lexemes` (byte order).
std::optional<PhraseNode> compile_phrase_tree(const fts::TsQueryNode& tree,
                                              std::span<const std::vector<uint8_t>> sorted_lexemes);

// Counts the merge steps and copied words of one statement, so that a query
// over many small rows still tests the flag every 256 steps.
struct PhraseSteps {
  const CancelFlag* cancel = nullptr;
  uint64_t count = 0;
};

// The words at which the phrase ends in one row, ascending by position:
// `row_words[i]` are the row's words of lexeme i, ordered by position then
// weight. A right-hand word stands exactly `distance` positions after some
// left-hand word (positions compared without weight bits); the right-hand
// word keeps its weight. The row matches when `out` is not empty.
Result<void, SqlError> match_phrase_positions(const PhraseNode& node,
                                              std::span<const std::span<const uint16_t>> row_words,
                                              std::vector<uint16_t>& out, PhraseSteps& steps);

// Whether the phrase matches the row: `match_phrase_positions` not empty,
// stopping at the first end found (the two sides of the root are not copied
// when they are single lexemes).
Result<bool, SqlError> phrase_matches(const PhraseNode& node, std::span<const std::span<const uint16_t>> row_words,
                                      PhraseSteps& steps);

// Whether words stored ascending as 16-bit numbers are in position-then-
// weight order already: so they are exactly when all share one weight, that
// is when the first and the last do.
bool stored_words_in_position_order(std::span<const uint16_t> stored);
// Reorders words stored ascending as 16-bit numbers (weight first) into
// position-then-weight order.
void order_words_by_position(std::span<uint16_t> words);

}  // namespace dz::sql
