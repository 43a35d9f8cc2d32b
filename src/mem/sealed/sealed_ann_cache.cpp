#include "mem/sealed/sealed_ann_cache.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/live_buffers.hpp"
#include "mem/atoms/scrub.hpp"
#include "mem/engine/memory_shared.hpp"
#include "mem/limits/read_limits.hpp"
#include "mem/sealed/live_content.hpp"
#include "storage/page/page.hpp"

namespace dz::mem {

namespace {

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

void read_cached_atom(const void* owner, std::string& out) {
  const auto* a = static_cast<const CachedAtom*>(owner);
  out.append(a->kind);
  append_live_content(out, a->text, a->payload);
}

}  // namespace

SealedWriteCounter read_sealed_write_counter(core::DatabaseHandle& db) {
  return SealedWriteCounter{db.erasure_epoch(), MemoryShared::of(db)->sealed_write_counter.load()};
}

CachedAtom::CachedAtom() { live_buffers::on_create(this, &read_cached_atom); }

CachedAtom::CachedAtom(CachedAtom&& o) noexcept
    : expires_at(o.expires_at),
      kind(std::move(o.kind)),
      text(std::move(o.text)),
      payload(std::move(o.payload)),
      charged_size(o.charged_size),
      terms(o.terms),
      created_at(o.created_at),
      score(o.score),
      confidence(o.confidence),
      immutable(o.immutable) {
  live_buffers::on_create(this, &read_cached_atom);
}

CachedAtom::~CachedAtom() {
  scrub_text(kind);
  scrub_text(text);
  scrub_payload(payload);
  live_buffers::on_destroy(this);
}

const TermCountCache* SealedAtomStore::term_counts(const CancelFlag& cancel) const {
  if (counted_.load(std::memory_order_acquire)) return &terms_;
  std::lock_guard lock(counting_);
  if (counted_.load(std::memory_order_relaxed)) return &terms_;
  std::vector<const std::pair<const int64_t, CachedAtom>*> order;
  order.reserve(atoms.size());
  for (const auto& entry : atoms) order.push_back(&entry);
  std::sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  std::vector<std::string_view> texts;
  texts.reserve(order.size());
  for (const auto* entry : order) texts.push_back(entry->second.text);
  std::optional<std::vector<CachedTextTerms>> slices = terms_.add_all(texts, cancel);
  if (!slices) return nullptr;
  for (size_t i = 0; i < order.size(); ++i) order[i]->second.terms = (*slices)[i];
  counted_.store(true, std::memory_order_release);
  return &terms_;
}

uint64_t cached_atom_charge(const json::JsonValue& payload, std::string_view kind, std::string_view text) {
  return saturating_add(saturating_add(json_charged_size(payload, UINT64_MAX), kind.size()), text.size());
}

SealedRegionCache* region_cache(SealedCacheSlot& slot) { return dynamic_cast<SealedRegionCache*>(slot.cache.get()); }

Result<AtomTableState, MemoryError> atom_table_snapshot_state(core::DatabaseHandle& db, std::string_view atom_table) {
  txn::ReadTxn read = db.begin_read();
  read.set_cancel_token(db.cancel_token());
  return atom_table_state(read, atom_table);
}

Result<AtomTableState, MemoryError> atom_table_state(txn::ReadTxn& read, std::string_view atom_table) {
  if (read.cancel_token().is_cancelled()) return fail(MemoryError::interrupted());
  auto resolved = read.resolve_table(atom_table);
  if (!resolved) {
    if (resolved.error().is(storage::StorageErrorKind::TableNotFound))
      return fail(MemoryError::invalid_data(fmt::format("atom table '{}' is missing", atom_table)));
    return fail(MemoryError::storage(std::move(resolved).error()));
  }
  auto root = read.load_page(resolved->root_page);
  if (!root) return fail(MemoryError::storage(std::move(root).error()));
  if (read.cancel_token().is_cancelled()) return fail(MemoryError::interrupted());
  return AtomTableState{static_cast<uint32_t>(resolved->root_page), storage::page::owner_stamp((*root)->bytes())};
}

bool cache_is_reusable(const SealedRegionCache& cache, const SealedWriteCounter& counter, const AtomTableState& now,
                       int64_t high_water) {
  if (cache.write_counter != counter || cache.table_state != now) return false;
  const uint64_t top = static_cast<uint64_t>(std::max<int64_t>(high_water, 0));
  const uint64_t tail = top > cache.index.max_row_id() ? top - cache.index.max_row_id() : 0;
  return tail <= static_cast<uint64_t>(kMaxSealedTail) && tail <= cache.index.size() / 4;
}

namespace {
// No counter reaches it, so a cache stamped with it is never reused or
// re-stamped.
constexpr SealedWriteCounter kStaleCounter{UINT64_MAX, UINT64_MAX};
}  // namespace

void retire_sealed_cache_behind_table(core::DatabaseHandle& db, const RegionHandle& region) {
  if (!region.cache_slot) return;
  {
    std::shared_lock lock(region.cache_slot->mu);
    if (region_cache(*region.cache_slot) == nullptr) return;
  }
  auto state = atom_table_snapshot_state(db, region.atom_table);
  std::unique_lock lock(region.cache_slot->mu);
  SealedRegionCache* cache = region_cache(*region.cache_slot);
  if (cache != nullptr && (!state || cache->table_state != *state)) cache->write_counter = kStaleCounter;
}

void restamp_sealed_cache_after_add(core::DatabaseHandle& db, const RegionHandle& region, EngineLockGuard& guard) {
  const uint64_t before = MemoryShared::of(db)->sealed_write_counter.fetch_add(1);
  if (!region.cache_slot) return;
  const SealedWriteCounter was{db.erasure_epoch(), before};
  auto state = atom_table_snapshot_state(db, region.atom_table);
  std::unique_ptr<SealedAnnCache> dropped;
  {
    std::unique_lock lock(region.cache_slot->mu);
    SealedRegionCache* cache = region_cache(*region.cache_slot);
    if (cache != nullptr && cache->write_counter == was && state) {
      cache->write_counter = SealedWriteCounter{was.erasure_epoch, before + 1};
      cache->table_state = *state;
    } else if (cache != nullptr) {
      dropped = std::move(region.cache_slot->cache);
    }
  }
  guard.defer(std::move(dropped));
}

}  // namespace dz::mem
