#include "mem/recall/plain_term_counts.hpp"

#include <memory>
#include <optional>
#include <vector>

#include "mem/atoms/scrub.hpp"

namespace dz::mem {

PlainTermCounts::~PlainTermCounts() {
  for (auto& [id, kept] : by_id_) scrub_text(kept.text);
}

Result<void, MemoryError> PlainTermCounts::score(std::span<OpenedAtom> candidates, const QueryTerms& terms,
                                                 const CancelFlag& cancel) {
  std::lock_guard lock(mu_);
  // Every text is numbered before the query's terms are looked up: a term
  // may first appear in a text counted here.
  std::vector<CachedTextTerms> slices;
  slices.reserve(candidates.size());
  for (const OpenedAtom& c : candidates) {
    if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
    const std::string_view text = c.text_view();
    auto at = by_id_.find(c.id);
    if (at == by_id_.end() || at->second.text != text) {
      std::optional<CachedTextTerms> made = terms_.add(text, cancel);
      if (!made) return fail(MemoryError::interrupted());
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

Result<void, MemoryError> plain_keyword_scores(core::DatabaseHandle& db, const RegionHandle& region,
                                               std::span<OpenedAtom> candidates, const QueryTerms& terms,
                                               const CancelFlag& cancel) {
  if (candidates.empty() || terms.empty()) return {};
  const AtomTableState state = DZ_TRY(atom_table_snapshot_state(db, region.atom_table));
  const std::string key = "mem:recall-term-counts:" + region.atom_table + ":" + std::to_string(region.region_id);
  std::shared_ptr<PlainTermCounts> held;
  {
    auto locked = db.extensions()->lock();
    auto found = locked.lookup<PlainTermCounts>(key);
    if (found.presence == core::ExtensionMap::Presence::Present && found.object->state() == state) {
      held = std::move(found.object);
    } else if (found.presence != core::ExtensionMap::Presence::OtherType) {
      held = std::make_shared<PlainTermCounts>(state);
      locked.put<PlainTermCounts>(key, held);
    }
  }
  if (held == nullptr) return keyword_scores(candidates, terms, cancel);
  return held->score(candidates, terms, cancel);
}

}  // namespace dz::mem
