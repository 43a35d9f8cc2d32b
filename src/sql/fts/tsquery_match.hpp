// Query normalisation and the evaluation of a query tree against a TSVECTOR.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "sql/fts/fts_error.hpp"
#include "sql/fts/tsquery.hpp"
#include "sql/fts/tsvector.hpp"

namespace dz::sql::fts {

class FtsSteps;

// Every leaf's lexeme through the configuration's word normalisation; a stop
// word in a query is an error. Prefix flags and weight masks are kept.
Result<TsQueryNode::Ptr, FtsError> normalize_tsquery_lexemes(TsQueryNode::Ptr tree, bool english, FtsSteps& steps);

// The position words a leaf takes from the vector's entries: an exact leaf
// the words of its lexeme in stored order; a prefix leaf the words of every
// lexeme it prefixes, merged by (position, weight) without repeats. Only
// words whose weight the mask admits (mask 0 admits all).
Result<std::vector<uint16_t>, FtsError> lexeme_positions(const TsQueryNode& leaf,
                                                         std::span<const TsVectorEntry> entries, FtsSteps& steps);

// Whether the query matches. `overflow` is the vector's position_overflow
// flag: a phrase evaluated against such a vector is refused.
Result<bool, FtsError> eval_tsquery_node(const TsQueryNode& node, std::span<const TsVectorEntry> entries,
                                         bool overflow, FtsSteps& steps);

// TSVECTOR bytes @@ TSQUERY bytes (query decoded first).
Result<bool, FtsError> tsvector_matches_tsquery_bytes(std::span<const uint8_t> vector,
                                                      std::span<const uint8_t> query, const CancelFlag* cancel);

}  // namespace dz::sql::fts
