// The candidate record of recall: one atom of the candidate pool with its
// stored fields, its distance to the query vector and its keyword score.
// Plaintext candidates are decoded from rows of the candidate query;
// encrypted ones come out of the sealed window as the very same record.
// Kind, text and payload are wiped when a candidate is released.
#pragma once

#include <memory>
#include <vector>

#include "mem/sealed/sealed_window.hpp"

namespace dz::mem {

// `score` holds the atom's importance (its stored `score` column).
using OpenedAtom = SealedCandidate;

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
