#include "mem/recall/plain_term_counts.hpp"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "mem/atoms/scrub.hpp"
#include "sql/access/ann/ann_cache.hpp"

namespace dz::mem {

PlainTermCounts::~PlainTermCounts() {
  for (auto& [id, kept] : by_id_) scrub_text(kept.text);
}

std::optional<CachedTextTerms> PlainTermCounts::take_over(int64_t id, std::string_view text) {
  if (previous_ == nullptr) return std::nullopt;
  // Only this object's first scoring reads the previous one; its own
  // scorings may still run, under its lock.
  std::lock_guard lock(previous_->mu_);
  auto at = previous_->by_id_.find(id);
  if (at == previous_->by_id_.end() || at->second.text != text) return std::nullopt;
  if (previous_words_.empty()) previous_words_ = previous_->terms_.words_by_number();
  return terms_.adopt(previous_->terms_, at->second.counts, previous_words_);
}

void PlainTermCounts::take_over_whole() {
  if (previous_ == nullptr || !previous_holds_) return;
  std::lock_guard lock(previous_->mu_);
  terms_ = std::exchange(previous_->terms_, TermCountCache());
  by_id_ = std::exchange(previous_->by_id_, {});
  read_in_state_ = std::exchange(previous_->read_in_state_, {});
  ++previous_->handed_over_;
  previous_.reset();
}

template <class Candidate>
Result<void, MemoryError> PlainTermCounts::score_texts(std::span<Candidate> candidates, const QueryTerms& terms,
                                                       const CancelFlag& cancel) {
  std::lock_guard lock(mu_);
  // The previous object goes with this scoring, whichever way it ends.
  struct LetGo {
    PlainTermCounts& self;
    ~LetGo() {
      self.previous_words_.clear();
      self.previous_.reset();
    }
  } let_go{*this};
  take_over_whole();
  // Every text is numbered before the query's terms are looked up: a term
  // may first appear in a text counted here.
  std::vector<CachedTextTerms> slices;
  slices.reserve(candidates.size());
  for (const Candidate& c : candidates) {
    if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
    const std::string_view text = c.text_view();
    auto at = by_id_.find(c.id);
    if (at == by_id_.end() || at->second.text != text) {
      std::optional<CachedTextTerms> made = take_over(c.id, text);
      if (!made) {
        made = terms_.add(text, cancel);
        if (!made) return fail(MemoryError::interrupted());
        ++segmented_;
      }
      if (at == by_id_.end()) {
        at = by_id_.try_emplace(c.id, Kept{std::string(text), *made}).first;
      } else {
        scrub_text(at->second.text);
        at->second.text = text;
        at->second.counts = *made;
      }
    }
    slices.push_back(at->second.counts);
  }
  const std::vector<std::optional<uint32_t>> numbers = terms_.numbers_of(terms);
  PoolTermCounts counts;
  counts.reserve(candidates.size());
  for (const CachedTextTerms& slice : slices) terms_.count(slice, numbers, counts);
  std::vector<float> scores = DZ_TRY(bm25_scores(counts, terms.size(), cancel));
  for (size_t i = 0; i < candidates.size(); ++i) candidates[i].keyword_score = scores[i];
  if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
  return {};
}

Result<void, MemoryError> PlainTermCounts::score(std::span<OpenedAtom> candidates, const QueryTerms& terms,
                                                 const CancelFlag& cancel) {
  return score_texts(candidates, terms, cancel);
}

Result<void, MemoryError> PlainTermCounts::score(std::span<NarrowCandidate> candidates, const QueryTerms& terms,
                                                 const CancelFlag& cancel) {
  return score_texts(candidates, terms, cancel);
}

Result<bool, MemoryError> PlainTermCounts::score_by_id(std::span<NarrowCandidate> candidates, const QueryTerms& terms,
                                                      const AtomTextReader& read_texts, const CancelFlag& cancel) {
  // Each candidate's counts, looked up once: kept counts are never changed
  // or dropped while they stay here, so a copy taken here stays theirs
  // unless a later state's object takes them all (`handed_over_` moves).
  // The lookups are independent, so each slot is fetched a stretch ahead.
  constexpr size_t kLookAhead = 16;
  std::vector<CachedTextTerms> slices(candidates.size());
  std::vector<size_t> missing_at;
  std::vector<int64_t> missing;
  uint64_t handed_over = 0;
  {
    std::lock_guard lock(mu_);
    // Texts read by id are not compared with kept ones: nothing is taken
    // over one by one.
    take_over_whole();
    previous_words_.clear();
    previous_.reset();
    handed_over = handed_over_;
    for (size_t i = 0; i < candidates.size(); ++i) {
      if (i + kLookAhead < candidates.size()) read_in_state_.prefetch(candidates[i + kLookAhead].id);
      auto at = read_in_state_.find(candidates[i].id);
      if (at != read_in_state_.end()) {
        slices[i] = at->second;
      } else {
        missing_at.push_back(i);
        missing.push_back(candidates[i].id);
      }
    }
  }
  // Read without the lock: the reader takes the engine's.
  std::optional<std::vector<std::pair<int64_t, std::string>>> texts;
  if (!missing.empty()) {
    texts = DZ_TRY(read_texts(missing));
    if (!texts) return false;
  }
  std::lock_guard lock(mu_);
  if (handed_over_ != handed_over) {
    // A later state's object took the counts the slices point into.
    if (texts) {
      for (auto& [id, text] : *texts) scrub_text(text);
    }
    return false;
  }
  if (texts) {
    bool interrupted = false;
    for (auto& [id, text] : *texts) {
      if (!interrupted && !read_in_state_.contains(id)) {
        std::optional<CachedTextTerms> made = terms_.add(text, cancel);
        if (made) read_in_state_.emplace(id, *made);
        segmented_ += made.has_value();
        interrupted = !made;
      }
      scrub_text(text);
    }
    if (interrupted) return fail(MemoryError::interrupted());
  }
  for (const size_t i : missing_at) {
    auto at = read_in_state_.find(candidates[i].id);
    if (at == read_in_state_.end()) return false;
    slices[i] = at->second;
  }
  const std::vector<std::optional<uint32_t>> numbers = terms_.numbers_of(terms);
  PoolTermCounts counts;
  counts.reserve(candidates.size());
  for (size_t i = 0; i < slices.size(); ++i) {
    if (i + kLookAhead < slices.size()) terms_.prefetch(slices[i + kLookAhead]);
    terms_.count(slices[i], numbers, counts);
  }
  std::vector<float> scores = DZ_TRY(bm25_scores(counts, terms.size(), cancel));
  for (size_t i = 0; i < candidates.size(); ++i) candidates[i].keyword_score = scores[i];
  if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
  return true;
}

namespace {

// The atom table's state and the generation of the snapshot that saw it.
struct StateAt {
  AtomTableState state;
  uint64_t generation = 0;
};

Result<StateAt, MemoryError> snapshot_state_at(core::DatabaseHandle& db, std::string_view atom_table) {
  txn::ReadTxn read = db.begin_read();
  read.set_cancel_token(db.cancel_token());
  const AtomTableState state = DZ_TRY(atom_table_state(read, atom_table));
  return StateAt{state, read.generation()};
}

// The region's kept counts when made in `now`'s state, else fresh ones put
// in their place; none when the key holds another kind of object.
std::shared_ptr<PlainTermCounts> counts_in_state(core::DatabaseHandle& db, const RegionHandle& region,
                                                 const StateAt& now, std::optional<uint16_t> text_column) {
  const std::string key = "mem:recall-term-counts:" + region.atom_table + ":" + std::to_string(region.region_id);
  std::shared_ptr<PlainTermCounts> held;
  {
    auto locked = db.extensions()->lock();
    auto found = locked.lookup<PlainTermCounts>(key);
    if (found.presence == core::ExtensionMap::Presence::Present && found.object->state() == now.state) {
      held = std::move(found.object);
    } else if (found.presence != core::ExtensionMap::Presence::OtherType) {
      // The markers were read after `now`: they cover every commit up to it.
      const bool holds = found.object != nullptr && found.object->generation() <= now.generation &&
                         sql::ann_rows_unchanged_since(locked, region.atom_table, found.object->generation(),
                                                       text_column ? std::optional(std::span(&*text_column, 1))
                                                                   : std::nullopt);
      held = std::make_shared<PlainTermCounts>(now.state, now.generation, std::move(found.object), holds);
      locked.put<PlainTermCounts>(key, held);
    }
  }
  return held;
}

template <class Candidate>
Result<void, MemoryError> plain_keyword_scores_of(core::DatabaseHandle& db, const RegionHandle& region,
                                                  std::span<Candidate> candidates, const QueryTerms& terms,
                                                  const CancelFlag& cancel) {
  if (candidates.empty() || terms.empty()) return {};
  const StateAt now = DZ_TRY(snapshot_state_at(db, region.atom_table));
  std::shared_ptr<PlainTermCounts> held = counts_in_state(db, region, now, std::nullopt);
  if (held == nullptr) return keyword_scores(candidates, terms, cancel);
  return held->score(candidates, terms, cancel);
}

}  // namespace

Result<void, MemoryError> plain_keyword_scores(core::DatabaseHandle& db, const RegionHandle& region,
                                               std::span<OpenedAtom> candidates, const QueryTerms& terms,
                                               const CancelFlag& cancel) {
  return plain_keyword_scores_of(db, region, candidates, terms, cancel);
}

Result<void, MemoryError> plain_keyword_scores(core::DatabaseHandle& db, const RegionHandle& region,
                                               std::span<NarrowCandidate> candidates, const QueryTerms& terms,
                                               const CancelFlag& cancel) {
  return plain_keyword_scores_of(db, region, candidates, terms, cancel);
}

Result<bool, MemoryError> plain_keyword_scores_by_id(core::DatabaseHandle& db, const RegionHandle& region,
                                                     const AtomTableState& pool_state,
                                                     std::optional<uint16_t> text_column,
                                                     std::span<NarrowCandidate> candidates, const QueryTerms& terms,
                                                     const AtomTextReader& read_texts, const CancelFlag& cancel) {
  if (candidates.empty() || terms.empty()) return true;
  const StateAt now = DZ_TRY(snapshot_state_at(db, region.atom_table));
  if (now.state != pool_state) return false;
  std::shared_ptr<PlainTermCounts> held = counts_in_state(db, region, now, text_column);
  if (held == nullptr) return false;
  return held->score_by_id(candidates, terms, read_texts, cancel);
}

}  // namespace dz::mem
