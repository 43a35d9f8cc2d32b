// The candidate records of recall: an opened atom (`OpenedAtom`) carries an
// atom's stored fields, its distance to the query vector and its keyword
// score. Plaintext candidates are decoded from rows of the candidate query;
// encrypted ones come out of the sealed window as slim records and only
// those recall keeps are opened. Kind, text and payload are wiped when an
// opened atom is released.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "mem/sealed/sealed_window.hpp"

namespace dz::mem {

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

// A plaintext region's candidates, their texts held by `content` (the
// statement's rows).
struct CandidatePool {
  std::vector<OpenedAtom> candidates;
  std::shared_ptr<const void> content;
};

// An encrypted region's candidates in the window's order. They point into
// the cache and the tail's rows that `content` keeps alive, and their
// cached texts' keyword counts are in `term_counts`.
struct SealedPool {
  std::vector<SealedCandidate> candidates;
  std::shared_ptr<const void> content;
  const TermCountCache* term_counts = nullptr;
};

}  // namespace dz::mem
