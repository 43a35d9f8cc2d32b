// The keyword counts of a plaintext region's texts, kept between recalls:
// a recall that meets a text it counted before (same atom, same text) looks
// its counts up instead of segmenting it again. Every text is compared with
// the copy kept beside its counts before the counts are used, so an update
// made by any road can only cost a segmentation, never a stale score. The
// first recall that finds the region's atom table moved on makes a new
// object. When every commit since the old object's state left each row's
// text as it was (no DELETE, rewrite, failed commit or UPDATE of the texts,
// as the commits' markers record them), each count the old object kept is
// still its atom's: the new one takes them all over, so a write costs the
// next recall the texts it added. Otherwise the old object is dropped (a
// forgotten atom's words do not outlive that recall; kept texts and counts
// are wiped when it goes) and the new one takes over only the counts of the
// texts it meets unchanged (same atom, same text).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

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

// The texts of the listed atoms, as (id, text), read while the atom table is
// still in the state of the pool they came from; none when it has moved on.
using AtomTextReader = std::function<Result<std::optional<std::vector<std::pair<int64_t, std::string>>>, MemoryError>(
    std::span<const int64_t> ids)>;

class PlainTermCounts {
 public:
  // `generation` is a commit at which the atom table was in `state`.
  // `previous`, when given, is the object of an earlier state, let go by the
  // first scoring. With `previous_holds` (the commits since its state left
  // every text as it was), that scoring takes all of its counts over;
  // otherwise those of the texts it meets unchanged.
  PlainTermCounts(AtomTableState state, uint64_t generation, std::shared_ptr<PlainTermCounts> previous = nullptr,
                  bool previous_holds = false)
      : state_(state), generation_(generation), previous_(std::move(previous)), previous_holds_(previous_holds) {}
  PlainTermCounts(const PlainTermCounts&) = delete;
  PlainTermCounts& operator=(const PlainTermCounts&) = delete;
  ~PlainTermCounts();

  // The atom table's state when this object was made.
  const AtomTableState& state() const { return state_; }
  // A commit generation at which the table was in state().
  uint64_t generation() const { return generation_; }

  // Writes every candidate's keyword score, as keyword_scores does, counting
  // and keeping the texts not met before. Polls `cancel` per candidate and
  // every 64 words of a text segmented here.
  Result<void, MemoryError> score(std::span<OpenedAtom> candidates, const QueryTerms& terms,
                                  const CancelFlag& cancel);
  Result<void, MemoryError> score(std::span<NarrowCandidate> candidates, const QueryTerms& terms,
                                  const CancelFlag& cancel);

  // As score, for candidates without texts from a pool read in state():
  // counts kept by id are taken as they are, since no write came between
  // them and the pool; the others' texts come from `read_texts`. False when
  // it answers none (nothing is written).
  Result<bool, MemoryError> score_by_id(std::span<NarrowCandidate> candidates, const QueryTerms& terms,
                                        const AtomTextReader& read_texts, const CancelFlag& cancel);

  // How many texts this object has segmented.
  uint64_t segmented_texts() const { return segmented_; }

 private:
  template <class Candidate>
  Result<void, MemoryError> score_texts(std::span<Candidate> candidates, const QueryTerms& terms,
                                        const CancelFlag& cancel);

  struct Kept {
    std::string text;
    CachedTextTerms counts;
  };

  // The previous object's counts of `text` for atom `id` when it kept the
  // very same text, taken over into terms_. Requires: mu_ held.
  std::optional<CachedTextTerms> take_over(int64_t id, std::string_view text);
  // When the previous object still holds, moves all of its kept texts and
  // counts here (it is left empty). Requires: mu_ held, nothing kept yet.
  void take_over_whole();

  std::mutex mu_;  // held by a recall for the whole of its scoring
  const AtomTableState state_;
  const uint64_t generation_;
  std::shared_ptr<PlainTermCounts> previous_;  // until the first scoring
  const bool previous_holds_;
  std::vector<std::string_view> previous_words_;
  // Moves each time a later object takes this one's counts: a scoring that
  // let go of mu_ in between must not use slices it copied before.
  uint64_t handed_over_ = 0;
  uint64_t segmented_ = 0;
  TermCountCache terms_;
  absl::flat_hash_map<int64_t, Kept> by_id_;
  // Counts of texts read in state() (by `score_by_id` only: a text `score`
  // met may come from a pool read before it).
  absl::flat_hash_map<int64_t, CachedTextTerms> read_in_state_;
};

// Writes the keyword scores of a plaintext region's candidates through the
// region's kept counts, made anew when the atom table moved on since they
// were made. With no candidates or no terms nothing is written.
Result<void, MemoryError> plain_keyword_scores(core::DatabaseHandle& db, const RegionHandle& region,
                                               std::span<OpenedAtom> candidates, const QueryTerms& terms,
                                               const CancelFlag& cancel);
Result<void, MemoryError> plain_keyword_scores(core::DatabaseHandle& db, const RegionHandle& region,
                                               std::span<NarrowCandidate> candidates, const QueryTerms& terms,
                                               const CancelFlag& cancel);

// The same for candidates without texts from a pool read while the atom
// table was in `pool_state` (`PlainTermCounts::score_by_id`). False when the
// table has left that state: the caller ranks a whole pool. `text_column`,
// the position of the atoms' text in the table's rows, lets counts carry
// over UPDATEs of other columns.
Result<bool, MemoryError> plain_keyword_scores_by_id(core::DatabaseHandle& db, const RegionHandle& region,
                                                     const AtomTableState& pool_state,
                                                     std::optional<uint16_t> text_column,
                                                     std::span<NarrowCandidate> candidates, const QueryTerms& terms,
                                                     const AtomTextReader& read_texts, const CancelFlag& cancel);

}  // namespace dz::mem
