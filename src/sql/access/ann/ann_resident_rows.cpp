#include "sql/access/ann/ann_resident_rows.hpp"

#include <algorithm>
#include <atomic>
#include <vector>

#include "base/secure.hpp"
#include "sql/access/ann/ann_cache.hpp"
#include "sql/access/row_decoding.hpp"
#include "sql/schema/names.hpp"

namespace dz::sql {

namespace {

std::atomic<uint64_t> g_rows_carried{0};

// Whether the kept rows of `kept` hold for a snapshot of `generation`: no
// commit since the object's state deleted or changed a row of the table or
// failed, none is in flight, and every append since lies above every kept
// row. The commit drops the object on such changes already; the markers
// also cover a snapshot taken between a commit and its publication.
// Requires: the map's mutex is held (through `locked`).
bool carries_to(const core::ExtensionMap::Locked& locked, std::string_view table, const AnnResidentRows& kept,
                uint64_t generation) {
  if (kept.generation() >= generation) return false;
  const int64_t bound = kept.max_row_id();
  if (bound < 0) return false;
  // A kept row is the whole stored row: an UPDATE of any column changes it.
  return ann_cache_entry_is_current(locked, table, std::nullopt, bound, kept.generation());
}

}  // namespace

uint64_t ann_resident_rows_carried() { return g_rows_carried.load(std::memory_order_relaxed); }

std::string ann_resident_rows_key(std::string_view table) { return "ann_rows:" + fold_name(table); }

namespace {

struct AnnBuildKeepsRows {};

std::string ann_build_keeps_rows_key(std::string_view table) { return "ann_keep_rows:" + fold_name(table); }

}  // namespace

void mark_ann_build_keeps_rows(core::ExtensionMap& map, std::string_view table) {
  map.get_or_insert<AnnBuildKeepsRows>(ann_build_keeps_rows_key(table),
                                       [] { return std::make_shared<AnnBuildKeepsRows>(); });
}

bool ann_build_keeps_rows(const core::ExtensionMap& map, std::string_view table) {
  return map.get<AnnBuildKeepsRows>(ann_build_keeps_rows_key(table)) != nullptr;
}

AnnResidentRows::~AnnResidentRows() {
  for (auto& [id, kept] : rows_) {
    if (!kept.bytes.empty()) secure_zero(kept.bytes.data(), kept.bytes.size());
    if (!kept.cell_starts.empty()) secure_zero(kept.cell_starts.data(), 4 * kept.cell_starts.size());
  }
}

std::optional<std::span<const uint8_t>> AnnResidentRows::find(int64_t row_id) const {
  std::shared_lock lock(mu_);
  auto it = rows_.find(row_id);
  if (it == rows_.end()) return std::nullopt;
  // A moved vector keeps its buffer, so a rehash leaves the span valid.
  return std::span<const uint8_t>(it->second.bytes);
}

void AnnResidentRows::find_many(std::span<const int64_t> row_ids,
                                std::span<std::optional<AnnKeptRow>> out) const {
  // The lookups are independent: each slot is fetched a stretch ahead, so
  // they wait on memory together rather than one after another.
  constexpr size_t kLookAhead = 16;
  std::shared_lock lock(mu_);
  for (size_t i = 0; i < row_ids.size(); ++i) {
    if (i + kLookAhead < row_ids.size()) rows_.prefetch(row_ids[i + kLookAhead]);
    auto it = rows_.find(row_ids[i]);
    if (it == rows_.end()) {
      out[i] = std::nullopt;
    } else {
      out[i] = AnnKeptRow{it->second.bytes, it->second.cell_starts, it->second.norm_slot, it->second.norm};
    }
  }
}

namespace {

// What a kept row counts against the cap: its bytes and its cell starts.
uint64_t kept_size(const txn::Bytes& bytes, const std::vector<uint32_t>& cell_starts) {
  return bytes.size() + 4 * cell_starts.size();
}

}  // namespace

const AnnResidentRows::Kept& AnnResidentRows::add_locked(int64_t row_id, txn::Bytes& bytes,
                                                         std::vector<uint32_t>& cell_starts, uint32_t norm_slot,
                                                         double norm, uint64_t size) {
  // A moved vector keeps its buffer, so the spans handed out stay valid.
  const Kept& kept =
      rows_.emplace(row_id, Kept{std::move(bytes), std::move(cell_starts), norm_slot, norm}).first->second;
  bytes.clear();
  cell_starts.clear();
  bytes_ += size;
  max_row_id_ = std::max(max_row_id_, row_id);
  return kept;
}

std::optional<AnnKeptRow> AnnResidentRows::keep(int64_t row_id, txn::Bytes& value) {
  // The walk of the cells is made before the lock, which finds share.
  std::vector<uint32_t> cell_starts;
  row_cell_starts(value, cell_starts);
  const uint64_t size = kept_size(value, cell_starts);
  std::lock_guard lock(mu_);
  if (bytes_ + size > kAnnResidentRowBytes || rows_.contains(row_id)) return std::nullopt;
  const Kept& kept = add_locked(row_id, value, cell_starts, kNoNormSlot, 0, size);
  return AnnKeptRow{kept.bytes, kept.cell_starts, kept.norm_slot, kept.norm};
}

void AnnResidentRows::keep_many(std::span<AnnRowToKeep> rows) {
  std::lock_guard lock(mu_);
  rows_.reserve(rows_.size() + rows.size());
  for (AnnRowToKeep& row : rows) {
    const uint64_t size = kept_size(row.bytes, row.cell_starts);
    if (bytes_ + size > kAnnResidentRowBytes) return;
    if (rows_.contains(row.row_id)) continue;
    add_locked(row.row_id, row.bytes, row.cell_starts, row.norm_slot, row.norm, size);
  }
}

void AnnResidentRows::note_norms(uint32_t slot, std::span<const std::pair<int64_t, double>> norms) {
  std::lock_guard lock(mu_);
  for (const auto& [row_id, norm] : norms) {
    auto it = rows_.find(row_id);
    if (it == rows_.end() || it->second.norm_slot != kNoNormSlot) continue;
    it->second.norm_slot = slot;
    it->second.norm = norm;
  }
}

int64_t AnnResidentRows::max_row_id() const {
  std::shared_lock lock(mu_);
  return max_row_id_;
}

void AnnResidentRows::take_rows(AnnResidentRows& from) {
  std::scoped_lock lock(mu_, from.mu_);
  rows_ = std::move(from.rows_);
  bytes_ = from.bytes_;
  max_row_id_ = from.max_row_id_;
  from.rows_.clear();
  from.bytes_ = 0;
  from.max_row_id_ = -1;
  g_rows_carried.fetch_add(rows_.size(), std::memory_order_relaxed);
}

std::shared_ptr<AnnResidentRows> ann_resident_rows_for(core::ExtensionMap& map, std::string_view table,
                                                       const AnnTableState& state, uint64_t generation) {
  const std::string key = ann_resident_rows_key(table);
  std::shared_ptr<AnnResidentRows> replaced;  // released after the mutex
  auto locked = map.lock();
  // Before the lookup takes a reference of its own: one means the map's.
  const bool held_elsewhere = locked.use_count(key) > 1;
  auto found = locked.lookup<AnnResidentRows>(key);
  if (found.presence == core::ExtensionMap::Presence::OtherType) return nullptr;
  if (found.presence == core::ExtensionMap::Presence::Present && found.object->state() == state) return found.object;
  auto made = std::make_shared<AnnResidentRows>(state, generation);
  if (found.presence == core::ExtensionMap::Presence::Present) {
    AnnResidentRows& there = *found.object;
    // A later state's rows may hold rows this snapshot does not have.
    if (there.generation() > generation) return made;
    if (!held_elsewhere && carries_to(locked, table, there, generation)) made->take_rows(there);
    replaced = std::move(found.object);
  }
  locked.put<AnnResidentRows>(key, made);
  return made;
}

}  // namespace dz::sql
