// The candidate record of recall: one atom of the candidate pool with its
// stored fields, its distance to the query vector and its keyword score.
// Plaintext candidates are decoded from rows of the candidate query;
// encrypted ones come out of the sealed window as the very same record.
// Kind, text and payload are wiped when a candidate is released.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "mem/sealed/sealed_window.hpp"

namespace dz::mem {

// `score` holds the atom's importance (its stored `score` column).
using OpenedAtom = SealedCandidate;

// A candidate of a narrow pool: what ranking reads of every candidate, and
// nothing to wipe (its text, when the pool has texts, stays in the pool's
// buffer). Only the candidates that become hits are opened into an
// OpenedAtom.
struct NarrowCandidate {
  int64_t id = 0;
  int64_t created_at = 0;
  std::optional<float> distance;  // none: found but not measurable
  float score = 0.0f;             // importance
  float keyword_score = 0.0f;     // filled in by recall
  std::string_view pool_text;     // kept alive by the pool

  std::string_view text_view() const { return pool_text; }
};

class TermCountCache;

// A recall's candidates. Those that point into a cache (`cached`) rely on
// `content` to keep it alive, and their texts' keyword counts are in
// `term_counts`.
struct CandidatePool {
  std::vector<OpenedAtom> candidates;
  std::shared_ptr<const void> content;
  const TermCountCache* term_counts = nullptr;
};

}  // namespace dz::mem
