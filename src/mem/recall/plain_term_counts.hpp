// The keyword counts of a plaintext region's texts, kept between recalls:
// a recall that meets a text it counted before (same atom, same text) looks
// its counts up instead of segmenting it again. Every text is compared with
// the copy kept beside its counts before the counts are used, so an update
// made by any road can only cost a segmentation, never a stale score. The
// whole object is dropped by the first recall that finds the region's atom
// table moved on (a forgotten atom's words do not outlive that recall);
// kept texts and counts are wiped when it goes.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>

#include <absl/container/flat_hash_map.h>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "core/database.hpp"
#include "mem/engine/engine_shared.hpp"
#include "mem/error/memory_error.hpp"
#include "mem/recall/keyword_scoring.hpp"
#include "mem/recall/opened_atom.hpp"
#include "mem/recall/term_count_cache.hpp"
#include "mem/sealed/sealed_ann_cache.hpp"

namespace dz::mem {

class PlainTermCounts {
 public:
  explicit PlainTermCounts(AtomTableState state) : state_(state) {}
  PlainTermCounts(const PlainTermCounts&) = delete;
  PlainTermCounts& operator=(const PlainTermCounts&) = delete;
  ~PlainTermCounts();

  // The atom table's state when this object was made.
  const AtomTableState& state() const { return state_; }

  // Writes every candidate's keyword score, as keyword_scores does, counting
  // and keeping the texts not met before. Polls `cancel` per candidate and
  // every 64 words of a text segmented here.
  Result<void, MemoryError> score(std::span<OpenedAtom> candidates, const QueryTerms& terms,
                                  const CancelFlag& cancel);

 private:
  struct Kept {
    std::string text;
    CachedTextTerms counts;
  };

  std::mutex mu_;  // held by a recall for the whole of its scoring
  const AtomTableState state_;
  TermCountCache terms_;
  absl::flat_hash_map<int64_t, Kept> by_id_;
};

// Writes the keyword scores of a plaintext region's candidates through the
// region's kept counts, made anew when the atom table moved on since they
// were made. With no candidates or no terms nothing is written.
Result<void, MemoryError> plain_keyword_scores(core::DatabaseHandle& db, const RegionHandle& region,
                                               std::span<OpenedAtom> candidates, const QueryTerms& terms,
                                               const CancelFlag& cancel);

}  // namespace dz::mem
