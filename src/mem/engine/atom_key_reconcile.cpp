// The atom key store reconciliation at open: an encrypted row survives only
// when its key slot is live for that very atom at that very generation and
// the row lies in a table its region is bound to; a sealed ANN segment
// survives only when its record, key and table are intact; every other live
// key is destroyed, and rows that are not good go with their dependants.
#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/le.hpp"
#include "core/atom_store_open_listing.hpp"
#include "core/slot_copies.hpp"
#include "core/store_io.hpp"
#include "mem/annseg/annseg_record.hpp"
#include "mem/engine/memory_engine.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/engine/open_key_rows.hpp"
#include "mem/engine/region_checks.hpp"
#include "mem/engine/startup_repairs.hpp"
#include "mem/sealed/erasure_records.hpp"
#include "txn/snapshot_value_reader.hpp"

namespace dz::mem {

namespace {

using sql::Value;
using sql::ValueKind;

using SlotOwner = std::pair<uint32_t, int64_t>;

struct LiveSlot {
  int64_t owner = 0;
  uint32_t slot = 0;
  uint64_t generation = 0;
};

// The store's live slots by slot number (a slot holds one record, so a
// live slot has one owner), each marked once a good row or a kept segment
// uses it. A table by number rather than a hash of pairs: the open looks a
// slot up for every encrypted row.
class LiveSlots {
 public:
  explicit LiveSlots(std::span<const LiveSlot> live) {
    size_t end = 0;
    for (const LiveSlot& s : live) end = std::max(end, size_t{s.slot} + 1);
    entries_.resize(end);
    for (const LiveSlot& s : live) entries_[s.slot] = {s.owner, s.generation, true, false};
  }

  // Whether `slot` is live for `owner` at `generation`.
  bool live_for(uint32_t slot, int64_t owner, uint64_t generation) const {
    return slot < entries_.size() && entries_[slot].live && entries_[slot].owner == owner &&
           entries_[slot].generation == generation;
  }
  // Requires: `live_for` holds for the slot and its owner.
  void mark_used(uint32_t slot) { entries_[slot].used = true; }
  // Whether a good row or a kept segment uses `slot` for `owner`.
  bool used_by(uint32_t slot, int64_t owner) const {
    return slot < entries_.size() && entries_[slot].used && entries_[slot].owner == owner;
  }

 private:
  struct Entry {
    int64_t owner = 0;
    uint64_t generation = 0;
    bool live = false;
    bool used = false;
  };
  std::vector<Entry> entries_;
};

MemoryError not_integer(const Value& v) {
  return MemoryError::invalid_data(fmt::format("expected integer, got {}", value_debug(v)));
}

bool is_missing_store(const storage::StorageError& e) {
  const storage::IoError* io = e.io_error();
  return e.is(storage::StorageErrorKind::Io) && io && io->kind == storage::IoErrorKind::NotFound;
}

std::optional<uint32_t> as_slot(const Value& v) {
  if (!v.is(ValueKind::Integer) || v.as_integer() < 0 || v.as_integer() > int64_t{UINT32_MAX}) return std::nullopt;
  return static_cast<uint32_t>(v.as_integer());
}

// The chosen copy of every slot of the store image, in slot order.
Result<std::vector<core::ChosenSlot>, MemoryError> choose_all(const storage::Key32& mac, std::span<const uint8_t> file,
                                                              uint32_t slot_count) {
  // The slots whose copies lie within the file, their tags checked together.
  uint32_t within = 0;
  while (within < slot_count && file.size() >= uint64_t{1024} * within + 2048) ++within;
  std::vector<std::optional<core::ChosenSlot>> copies = core::pick_valid_copies(mac, file, within);
  std::vector<core::ChosenSlot> out;
  out.reserve(slot_count);
  for (uint32_t slot = 0; slot < slot_count; ++slot) {
    if (slot >= within)
      return fail(MemoryError::storage(core::store_corrupt(fmt::format("atom slot {} out of bounds", slot))));
    if (!copies[slot])
      return fail(MemoryError::storage(core::store_corrupt(fmt::format("atom slot {}: no valid copy", slot))));
    out.push_back(*copies[slot]);
  }
  return out;
}

// The store's live slots, its tombstones reconciled. A store this call
// opens needs no second look: its open has just checked every slot, scrubbed
// every tombstone's unsound sibling and built the free stack from the image
// its live slots are listed from. A store opened earlier is read and its
// slots checked once more: first its tombstoned slots are reconciled (only
// the in-memory free stack changes; the file only through sibling scrubs),
// then its live slots are collected from the same image. A scrub rewrites
// only a tombstone's sibling copy, so a second read would choose the same
// record for every live slot.
Result<std::vector<LiveSlot>, MemoryError> reconcile_store(core::DatabaseHandle& db) {
  auto lock = db.key_stores().lock_atom_store();
  core::AtomStoreOpenListing listing;
  auto opened = lock.open(false);
  if (!opened) return fail(MemoryError::storage(std::move(opened).error()));
  if (listing.filled()) {
    std::vector<LiveSlot> live;
    live.reserve(listing.slots().size());
    for (const auto& s : listing.slots()) live.push_back({static_cast<int64_t>(s.owner), s.slot, s.generation});
    return live;
  }
  core::AtomStore& store = **opened;
  const storage::Key32& mac = *db.key_stores().mac_key();
  auto bytes = core::read_store_file(store.path());
  if (!bytes) return fail(MemoryError::storage(std::move(bytes).error()));
  const std::span<const uint8_t> file(*bytes);
  const std::unordered_set<uint32_t> listed_before(store.free_slots().begin(), store.free_slots().end());
  std::vector<core::ChosenSlot> chosen = DZ_TRY(choose_all(mac, file, store.slot_count()));
  std::vector<LiveSlot> live;
  for (uint32_t slot = 0; slot < chosen.size(); ++slot) {
    const core::SlotRecord& r = chosen[slot].record;
    if (r.state == core::SlotState::Live) live.push_back({static_cast<int64_t>(r.owner), slot, r.generation});
    if (r.state != core::SlotState::Tombstone) continue;
    const uint8_t sibling_copy = static_cast<uint8_t>(1 - chosen[slot].copy);
    const bool sound =
        core::is_valid_tombstone(mac, file.subspan(core::slot_copy_offset(slot, sibling_copy), core::kStoreBlockSize));
    const bool reusable = r.generation < core::kRetiredGeneration;
    const bool listed = listed_before.contains(slot);
    if (sound && listed == reusable) continue;
    if (!sound) {
      if (auto scrubbed = store.scrub_sibling_copy(slot, r.generation, chosen[slot].copy); !scrubbed)
        return fail(MemoryError::storage(std::move(scrubbed).error()));
    }
    if (reusable && !listed) store.push_free_slot(slot, r.generation);
    if (!reusable && listed) store.drop_free_slot(slot);
  }
  return live;
}

// Whether the sealed segment table holds its count and every chunk. The
// chunks are found in their leaves, not read: their bytes are proven when a
// recall loads the segment, and reading them here made every open read the
// whole segment.
enum class SegmentStatus { Absent, Incomplete, Complete };

Result<SegmentStatus, MemoryError> sealed_segment_status(core::DatabaseHandle& db, const std::string& table) {
  txn::ReadTxn read = db.begin_read();
  txn::SnapshotValueReader reader(read);
  const std::array<uint8_t, 4> zero{};
  auto head = read.table_get(table, zero);
  if (!head) {
    if (head.error().is(storage::StorageErrorKind::TableNotFound)) return SegmentStatus::Absent;
    return fail(MemoryError::storage(std::move(head).error()));
  }
  if (!*head || (*head)->size() != 4) return SegmentStatus::Incomplete;
  const uint32_t n = load_u32((*head)->data());
  if (n < 1 || n > 65536) return SegmentStatus::Incomplete;
  for (uint32_t i = 1; i <= n; ++i) {
    const std::array<uint8_t, 4> key{static_cast<uint8_t>(i >> 24), static_cast<uint8_t>(i >> 16),
                                     static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    auto chunk = reader.locate(table, key);
    if (!chunk) return fail(MemoryError::storage(std::move(chunk).error()));
    if (!*chunk) return SegmentStatus::Incomplete;
  }
  return SegmentStatus::Complete;
}

struct BoundRegions {
  std::unordered_map<int64_t, std::string> bound;     // region id -> current encrypted table
  std::unordered_map<int64_t, std::string> targets;   // region id -> re-embed target table
};

Result<BoundRegions, MemoryError> bind_regions(core::DatabaseHandle& db, sql::Connection& conn) {
  // The region slots. A missing region key store is absence only while no
  // encrypted region claims a slot; otherwise it fails the open before any
  // row or key is touched.
  std::map<SlotOwner, uint64_t> region_slots;
  auto listed = db.list_region_slots();
  if (!listed) {
    if (!is_missing_store(listed.error())) return fail(MemoryError::storage(std::move(listed).error()));
    sql::QueryResult claimed =
        DZ_TRY(query(conn, "SELECT id FROM memory_regions WHERE encrypted = 1 AND rsk_slot IS NOT NULL LIMIT 1"));
    if (!claimed.rows.empty()) return fail(MemoryError::storage(std::move(listed).error()));
  } else {
    for (const auto& s : *listed) region_slots[{s.slot, static_cast<int64_t>(s.region_id)}] = s.generation;
  }

  BoundRegions out;
  sql::QueryResult rows = DZ_TRY(query(conn,
                                       "SELECT id, embedding_dim, embedding_metric, rsk_slot, rsk_gen, model_id, "
                                       "CAST(metadata AS TEXT) FROM memory_regions WHERE encrypted = 1"));
  for (const sql::Row& row : rows.rows) {
    if (!row[1].is(ValueKind::Integer)) return fail(not_integer(row[1]));
    if (row[1].as_integer() < 0 || row[1].as_integer() > 65535)
      return fail(MemoryError::invalid_data("stored embedding_dim out of range"));
    const auto dim = static_cast<uint16_t>(row[1].as_integer());
    std::string metric_text = DZ_TRY(value_as_text(row[2]));
    EmbeddingMetric metric = DZ_TRY(parse_metric_name(metric_text));
    if (!row[0].is(ValueKind::Integer)) return fail(not_integer(row[0]));
    const int64_t id = row[0].as_integer();
    std::optional<int64_t> gen = DZ_TRY(decode_key_generation(row[4]));
    std::optional<uint32_t> slot = as_slot(row[3]);
    if (!slot || id < 0 || !gen) continue;
    auto it = region_slots.find({*slot, id});
    if (it == region_slots.end() || it->second != static_cast<uint64_t>(*gen)) continue;

    const std::string table = atom_table_name(dim, metric, true);
    std::optional<std::string> metadata;
    if (row[6].is(ValueKind::Text)) {
      metadata = std::string(row[6].as_text());
    } else if (!row[6].is_null()) {
      return fail(MemoryError::invalid_data(fmt::format("memory region {} has unreadable metadata", id)));
    }
    if (std::optional<ReembedMark> mark = DZ_TRY(parse_reembed_mark(metadata, id))) {
      std::string model = DZ_TRY(value_as_text(row[5]));
      DZ_CHECK(check_repair_mark(*mark, model, dim, metric, id));
      EmbeddingMetric target_metric = DZ_TRY(parse_metric_name(mark->to_metric));
      std::string target = atom_table_name(mark->to_dim, target_metric, true);
      if (target != table) out.targets[id] = std::move(target);
    }
    out.bound[id] = table;
  }
  return out;
}

// Appends a good row's key columns (id, key_slot, region_id, key_gen,
// kind, expires_at) to `kept`; false when a cell is not what a count can
// compare as SQL would (the rows are then not kept).
bool keep_row(OpenKeyRows& kept, int64_t id, int64_t region, uint32_t slot, const sql::Row& row) {
  if (!row[4].is(ValueKind::Text)) return false;
  std::optional<int64_t> expires;
  if (row[5].is(ValueKind::Timestamp)) {
    expires = row[5].as_timestamp();
  } else if (!row[5].is_null()) {
    return false;
  }
  const KeyBinding binding{id, slot, static_cast<uint64_t>(row[3].as_integer())};
  kept.rows.push_back({binding, region, std::string(row[4].as_text()), expires});
  return true;
}

// An orphan row's id, region and the key it names.
struct OrphanKey {
  int64_t id = 0;
  int64_t region = 0;
  uint32_t slot = 0;
  uint64_t gen = 0;
};

// The erasure records of the orphan rows whose key a forget destroyed
// before it was cut off, which left the slot a tombstone one generation
// past the row's; ids still good in another table (the other side of a
// re-embed) lost no key. No readable slot is no evidence, and no record.
std::vector<std::string> orphan_erasure_records(core::DatabaseHandle& db, sql::Connection& conn,
                                                std::span<const OrphanKey> keyed,
                                                const std::vector<int64_t>& good_ids) {
  if (keyed.empty() || !erasure_records_kept(conn)) return {};
  std::vector<uint32_t> slots;
  slots.reserve(keyed.size());
  for (const OrphanKey& k : keyed) slots.push_back(k.slot);
  auto read = db.read_atom_key_slots(slots);
  if (!read || read->size() != keyed.size()) return {};
  std::map<int64_t, std::vector<SlotErasure>> by_region;
  for (size_t i = 0; i < keyed.size(); ++i) {
    const OrphanKey& k = keyed[i];
    const core::SlotResult& slot = (*read)[i];
    if (!slot || slot->state != core::SlotState::Tombstone || slot->generation != k.gen + 1) continue;
    if (std::binary_search(good_ids.begin(), good_ids.end(), k.id)) continue;
    by_region[k.region].push_back(SlotErasure{k.slot, k.id, k.gen, k.gen + 1});
  }
  std::vector<std::string> out;
  for (const auto& [region, erased] : by_region) {
    for (std::string& statement : erasure_record_statements(region, erased)) out.push_back(std::move(statement));
  }
  return out;
}

}  // namespace

Result<void, MemoryError> open_atom_key_store(MemoryEngine& engine) {
  core::DatabaseHandle& db = *engine.database();
  EngineLockGuard guard(engine.database());
  std::unique_lock<std::mutex> write = guard.lock_memory_write();

  const std::vector<LiveSlot> live = DZ_TRY(reconcile_store(db));
  EngineConnection conn = DZ_TRY(engine.connect());
  LiveSlots live_slots(live);

  const BoundRegions regions = DZ_TRY(bind_regions(db, *conn));

  // Row classification.
  std::set<std::string> encrypted_tables;
  for (const std::string& t : conn->tables())
    if (parse_enc_atom_table_name(t)) encrypted_tables.insert(t);
  std::vector<int64_t> good_ids;  // sorted once the rows are classified
  std::vector<std::pair<std::string, std::vector<int64_t>>> orphan_tables;
  std::vector<std::vector<OrphanKey>> orphan_keys;  // per orphan table
  std::unordered_set<int64_t> orphan_regions;
  for (const std::string& table : encrypted_tables) {
    // The rows' kinds and expiries come along, so that a count in the state
    // this read saw need not walk the table again (`open_key_rows`).
    auto before = atom_table_snapshot_state(db, table);
    sql::QueryResult r = DZ_TRY(
        query(*conn, fmt::format("SELECT id, key_slot, region_id, key_gen, kind, expires_at FROM {}", table)));
    auto kept = std::make_shared<OpenKeyRows>();
    bool keepable = before.has_value();
    if (keepable) kept->rows.reserve(r.rows.size());
    std::vector<int64_t> orphans;
    std::vector<OrphanKey> keyed;
    for (const sql::Row& row : r.rows) {
      if (!row[0].is(ValueKind::Integer)) return fail(not_integer(row[0]));
      if (!row[2].is(ValueKind::Integer)) return fail(not_integer(row[2]));
      const int64_t id = row[0].as_integer();
      const int64_t region = row[2].as_integer();
      std::optional<uint32_t> slot = as_slot(row[1]);
      const bool gen_ok = row[3].is(ValueKind::Integer) && row[3].as_integer() >= 0;
      bool good = id >= 0 && slot && gen_ok;
      if (good) good = live_slots.live_for(*slot, id, static_cast<uint64_t>(row[3].as_integer()));
      if (good) {
        auto b = regions.bound.find(region);
        auto t = regions.targets.find(region);
        good = (b != regions.bound.end() && b->second == table) || (t != regions.targets.end() && t->second == table);
      }
      if (good) {
        live_slots.mark_used(*slot);
        good_ids.push_back(id);
      } else {
        orphans.push_back(id);
        orphan_regions.insert(region);
        if (slot && gen_ok) keyed.push_back({id, region, *slot, static_cast<uint64_t>(row[3].as_integer())});
      }
      if (keepable) keepable = good && keep_row(*kept, id, region, *slot, row);
    }
    if (!orphans.empty()) {
      orphan_tables.emplace_back(table, std::move(orphans));
      orphan_keys.push_back(std::move(keyed));
    }
    // Kept only when no commit moved the table while it was read.
    if (keepable) {
      auto after = atom_table_snapshot_state(db, table);
      if (after && *after == *before) {
        kept->state = *before;
        keep_open_key_rows(db, table, std::move(kept));
      }
    }
  }

  std::sort(good_ids.begin(), good_ids.end());

  // Segment discovery.
  std::set<int64_t> segment_regions;
  sql::QueryResult keys = DZ_TRY(query(*conn, "SELECT key FROM memory_meta WHERE key LIKE 'annseg_%'"));
  for (const sql::Row& row : keys.rows) {
    std::string key = DZ_TRY(value_as_text(row[0]));
    size_t colon = key.find(':');
    if (colon == std::string::npos) continue;
    std::string_view suffix = std::string_view(key).substr(colon + 1);
    const char* begin = suffix.data();
    const char* end = suffix.data() + suffix.size();
    if (begin != end && *begin == '+') ++begin;
    int64_t region = 0;
    auto [p, ec] = std::from_chars(begin, end, region);
    if (begin != end && ec == std::errc() && p == end) segment_regions.insert(region);
  }
  auto named = db.table_names();
  if (!named) return fail(MemoryError::storage(std::move(named).error()));
  std::vector<std::pair<int64_t, std::string>> segment_tables;
  for (const std::string& name : *named) {
    if (auto parsed = parse_sealed_segment_table_name(name)) {
      segment_regions.insert(parsed->first);
      segment_tables.emplace_back(parsed->first, name);
    }
  }

  // Segment decision.
  std::unordered_map<int64_t, std::string> kept_segments;
  std::vector<std::pair<int64_t, std::optional<std::string>>> to_remove;
  for (int64_t region : segment_regions) {
    std::optional<std::string> storage_table;
    if (auto b = regions.bound.find(region); b != regions.bound.end() && encrypted_tables.contains(b->second))
      storage_table = annseg_table_name(region, b->second);
    std::optional<AnnSegmentRecord> record;
    if (auto read = read_annseg_record(*conn, region); read) {
      record = *read;
    } else if (!read.error().is(MemoryErrorKind::InvalidData)) {
      return fail(std::move(read).error());
    }
    bool keep = storage_table && record;
    if (keep) {
      keep = !live_slots.used_by(record->slot, record->id) && !orphan_regions.contains(region) &&
             live_slots.live_for(record->slot, record->id, static_cast<uint64_t>(record->gen));
      if (keep) keep = DZ_TRY(sealed_segment_status(db, *storage_table)) == SegmentStatus::Complete;
    }
    if (keep) {
      live_slots.mark_used(record->slot);
      kept_segments[region] = *storage_table;
    } else {
      to_remove.emplace_back(region, storage_table);
    }
  }

  // Key erasure: every live key that no good row and no kept segment uses.
  std::vector<core::KeyBinding> unreferenced;
  for (const auto& s : live) {
    if (live_slots.used_by(s.slot, s.owner)) continue;
    unreferenced.push_back({s.owner, s.slot, static_cast<int64_t>(s.generation)});
  }
  if (!unreferenced.empty()) {
    core::CallerContext ctx = guard.context();
    if (auto erased = db.tombstone_atom_keys(ctx, unreferenced); !erased)
      return fail(MemoryError::storage(std::move(erased).error()));
  }

  // Segment removal, then stray segment tables.
  for (const auto& [region, name] : to_remove) {
    for (const auto& [owner, table] : segment_tables)
      if (owner == region) DZ_CHECK(drop_annseg_table(db, table));
    if (name) DZ_CHECK(drop_annseg_table(db, *name));
    DZ_CHECK(delete_annseg_record(*conn, region));
  }
  for (const auto& [region, table] : segment_tables) {
    auto kept = kept_segments.find(region);
    if (kept != kept_segments.end() && kept->second == table) continue;
    DZ_CHECK(drop_annseg_table(db, table));
  }

  // Orphan rows; an id good in another table (the other side of a
  // re-embed) loses only this table's row, not its dependants. A row whose
  // key a forget destroyed leaves the record that forget would have.
  for (size_t t = 0; t < orphan_tables.size(); ++t) {
    const auto& [table, ids] = orphan_tables[t];
    std::vector<int64_t> dependants;
    for (int64_t id : ids)
      if (!std::binary_search(good_ids.begin(), good_ids.end(), id)) dependants.push_back(id);
    const std::vector<std::string> records = orphan_erasure_records(db, *conn, orphan_keys[t], good_ids);
    DZ_CHECK(cleanup_orphan_rows(*conn, table, ids, dependants, records));
  }
  return {};
}

}  // namespace dz::mem
