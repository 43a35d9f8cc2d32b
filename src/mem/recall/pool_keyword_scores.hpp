// Keyword scores of an encrypted region's pool: a cached text is counted
// from the counts the cache made of it, a row above the index from the
// counts kept with it (made by the first recall that meets it). Both give
// the scores keyword_scores gives.
#pragma once

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "mem/error/memory_error.hpp"
#include "mem/recall/keyword_scoring.hpp"
#include "mem/recall/opened_atom.hpp"

namespace dz::mem {

// Writes every candidate's keyword score; with no candidates or no terms
// nothing is written. Polls `cancel` per candidate.
Result<void, MemoryError> pool_keyword_scores(SealedPool& pool, const QueryTerms& terms, const CancelFlag& cancel);

}  // namespace dz::mem
