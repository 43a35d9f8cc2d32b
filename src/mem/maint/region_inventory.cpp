#include "mem/maint/region_inventory.hpp"

#include <algorithm>
#include <map>
#include <variant>

#include <fmt/format.h>

#include "mem/maint/cancellation.hpp"

#include "core/side_paths.hpp"
#include "mem/atoms/clock.hpp"
#include "mem/atoms/maintenance_reads.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/engine/region_row.hpp"
#include "mem/limits/read_limits.hpp"

namespace dz::mem {
namespace {

using sql::Value;
using sql::ValueKind;

// Byte order, a proper prefix first: exactly std::string's ordering.
template <class T, class Name>
void sort_by_name(std::vector<T>& items, Name name_of) {
  std::sort(items.begin(), items.end(), [&](const T& a, const T& b) { return name_of(a) < name_of(b); });
}

Result<MemoryRegionInfo, MemoryError> decode_info(const sql::Row& row) {
  if (!row[0].is(ValueKind::Text))
    return fail(MemoryError::invalid_data(fmt::format("expected text, got {}", value_debug(row[0]))));
  RegionInfo info = DZ_TRY(region_info_from_values(std::span(row).subspan(1)));
  return MemoryRegionInfo{std::string(row[0].as_text()), info.embedding_dim, info.embedding_metric, info.encrypted,
                          std::move(info.model_id)};
}

// One inventory row as read under the engine lock.
struct InventoryRow {
  MemoryRegionInfo info;
  int64_t region_id = 0;
  std::optional<std::string> metadata;
  std::optional<uint32_t> rsk_slot;
  std::optional<int64_t> rsk_gen;
  std::optional<std::string> binding_error;
};

// The region key store as the inventory saw it, read once.
struct NoneRead {};
struct StoreMissing {
  MemoryError error;
};
struct StoreUnreadable {
  std::string text;
};
using SlotMap = std::map<uint32_t, std::variant<core::SlotRecord, std::string>>;
using RegionKeyInventory = std::variant<NoneRead, StoreMissing, StoreUnreadable, SlotMap>;

RegionKeyInventory read_region_key_inventory(core::DatabaseHandle& db, const std::vector<InventoryRow>& rows) {
  std::vector<uint32_t> slots;
  for (const InventoryRow& row : rows)
    if (row.info.encrypted && !row.binding_error && row.rsk_slot) slots.push_back(*row.rsk_slot);
  auto read = db.region_slot_inventory(slots);
  if (!read) {
    const storage::IoError* io = read.error().io_error();
    // A missing store is reported with the store's own text (naming its
    // path) rather than as erasure: a moved side file is not a forgotten key.
    if (io && io->kind == storage::IoErrorKind::NotFound) {
      const std::string path = core::key_store_path(db.key_file_path(), core::KeyStoreKind::Region);
      return StoreMissing{MemoryError::storage(storage::StorageError(
          storage::IoError::custom(storage::IoErrorKind::NotFound, "region key store '" + path + "' is missing")))};
    }
    return StoreUnreadable{read.error().display()};
  }
  SlotMap map;
  for (size_t i = 0; i < slots.size(); ++i) {
    if ((*read)[i]) {
      map.insert_or_assign(slots[i], *(*read)[i]);
    } else {
      map.insert_or_assign(slots[i], (*read)[i].error().display());
    }
  }
  return map;
}

Result<void, MemoryError> check_region_key(const InventoryRow& row, const RegionKeyInventory& keys) {
  if (!row.rsk_slot || !row.rsk_gen) return fail(MemoryError::region_forgotten(row.info.name));
  if (const auto* missing = std::get_if<StoreMissing>(&keys)) return fail(missing->error);
  if (const auto* unreadable = std::get_if<StoreUnreadable>(&keys))
    return fail(MemoryError::invalid_data(unreadable->text));
  if (const auto* map = std::get_if<SlotMap>(&keys)) {
    auto it = map->find(*row.rsk_slot);
    if (it == map->end()) return fail(MemoryError::region_forgotten(row.info.name));
    if (const auto* text = std::get_if<std::string>(&it->second)) return fail(MemoryError::invalid_data(*text));
    const auto& record = std::get<core::SlotRecord>(it->second);
    if (record.state == core::SlotState::Live && record.owner == static_cast<uint64_t>(row.region_id) &&
        record.generation == static_cast<uint64_t>(*row.rsk_gen))
      return {};
    return fail(MemoryError::region_forgotten(row.info.name));
  }
  return fail(MemoryError::invalid_data("region key inventory is unavailable for an encrypted region"));
}

Result<uint64_t, MemoryError> count_plain_region(sql::Connection& conn, const InventoryRow& row, int64_t now) {
  const std::string table = atom_table_name(row.info.dim, row.info.metric, false);
  const Value params[] = {Value::integer(row.region_id), Value::timestamp(now)};
  sql::QueryResult result = DZ_TRY(query(
      conn, "SELECT COUNT(*) FROM " + table + " WHERE region_id = $1 AND (expires_at IS NULL OR expires_at > $2)",
      params));
  const Value* cell = result.rows.empty() || result.rows[0].empty() ? nullptr : &result.rows[0][0];
  if (!cell || !cell->is(ValueKind::Integer) || cell->as_integer() < 0)
    return fail(MemoryError::invalid_data(
        fmt::format("COUNT returned no non-negative integer: {}", cell ? value_debug(*cell) : "NULL")));
  return static_cast<uint64_t>(cell->as_integer());
}

// The first rule that applies: a count, or the text why not.
Result<uint64_t, MemoryError> count_region(MemoryEngine& engine, sql::Connection& conn, const InventoryRow& row,
                                           const RegionKeyInventory& keys, int64_t now, const CancelFlag& cancel) {
  if (row.binding_error) return fail(MemoryError::invalid_data(*row.binding_error));
  std::optional<ReembedMark> mark = DZ_TRY(parse_reembed_mark(row.metadata, row.region_id));
  if (mark)
    return fail(MemoryError::invalid_data(fmt::format(
        "region '{}' stopped during re-embedding to '{}'; resume reembed_region before using it", row.info.name,
        mark->to_model)));
  if (!row.info.encrypted) return count_plain_region(conn, row, now);
  if (!engine.database()->region_keys())
    return fail(MemoryError::invalid_data("per-region cryptographic erasure is not enabled for this database"));
  DZ_CHECK(check_region_key(row, keys));
  return count_live_sealed_atoms(*engine.database(), conn, row.region_id,
                                 atom_table_name(row.info.dim, row.info.metric, true), now, cancel);
}

Result<std::vector<InventoryRow>, MemoryError> read_inventory_rows(sql::Connection& conn, const CancelFlag& cancel) {
  sql::QueryResult result = DZ_TRY(query(conn,
                                         "SELECT name, id, embedding_dim, embedding_metric, model_id, encrypted, "
                                         "rsk_slot, rsk_gen, CAST(metadata AS TEXT) FROM memory_regions"));
  std::vector<InventoryRow> rows;
  rows.reserve(result.rows.size());
  for (const sql::Row& cells : result.rows) {
    if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
    InventoryRow row;
    const Value& metadata = cells[8];
    if (metadata.is(ValueKind::Text)) {
      row.metadata = std::string(metadata.as_text());
    } else if (!metadata.is_null()) {
      return fail(MemoryError::invalid_data(fmt::format("expected region metadata text, got {}", value_debug(metadata))));
    }
    row.info = DZ_TRY(decode_info(cells));
    row.region_id = cells[1].as_integer();
    if (row.info.encrypted) {
      auto slot = decode_rsk_slot(cells[6]);
      auto gen = slot ? decode_key_generation(cells[7]) : Result<std::optional<int64_t>, MemoryError>();
      if (!slot) {
        row.binding_error = slot.error().display();
      } else if (!gen) {
        row.binding_error = gen.error().display();
      } else {
        row.rsk_slot = *slot;
        row.rsk_gen = *gen;
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

Result<std::vector<MemoryRegionInfo>, MemoryError> list_regions(MemoryEngine& engine) {
  if (engine.database()->cancel_token().is_cancelled()) return fail(MemoryError::interrupted());
  std::unique_ptr<sql::Connection> conn = DZ_TRY(engine.connect());
  sql::QueryResult result = DZ_TRY(query(*conn,
                                         "SELECT name, id, embedding_dim, embedding_metric, model_id, encrypted, "
                                         "rsk_slot, rsk_gen FROM memory_regions"));
  std::vector<MemoryRegionInfo> regions;
  regions.reserve(result.rows.size());
  for (const sql::Row& row : result.rows) regions.push_back(DZ_TRY(decode_info(row)));
  sort_by_name(regions, [](const MemoryRegionInfo& r) -> const std::string& { return r.name; });
  for (const MemoryRegionInfo& region : regions) {
    DZ_CHECK(read_limit_charge_bytes(ReadLimitKind::RowsRead, region.name.size()));
    DZ_CHECK(read_limit_charge_bytes(ReadLimitKind::RowsRead, region.model_id.size()));
  }
  return regions;
}

static Result<std::vector<MemoryRegionInventory>, MemoryError> region_inventory_unsettled(MemoryEngine& engine) {
  const CancelFlag cancel = engine.database()->cancel_token();
  if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
  std::vector<MemoryRegionInventory> entries;
  {
    EngineLockGuard guard = engine.lock_engine();
    std::unique_ptr<sql::Connection> conn = DZ_TRY(engine.connect());
    std::vector<InventoryRow> rows = DZ_TRY(read_inventory_rows(*conn, cancel));
    const bool any_encrypted =
        std::any_of(rows.begin(), rows.end(), [](const InventoryRow& r) { return r.info.encrypted; });
    RegionKeyInventory keys = any_encrypted ? read_region_key_inventory(*engine.database(), rows)
                                            : RegionKeyInventory(NoneRead{});
    const int64_t now = unix_now_micros();
    entries.reserve(rows.size());
    for (InventoryRow& row : rows) {
      if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
      auto counted = settled(count_region(engine, *conn, row, keys, now, cancel));
      // A cancelled count is the whole call's cancellation, not the region's.
      if (!counted && counted.error().is_interrupted()) return fail(std::move(counted).error());
      MemoryRegionInventory entry{std::move(row.info), std::nullopt, std::nullopt};
      if (counted) {
        entry.live_atoms = *counted;
      } else {
        entry.unavailable = counted.error().display();
      }
      entries.push_back(std::move(entry));
    }
  }
  sort_by_name(entries, [](const MemoryRegionInventory& e) -> const std::string& { return e.region.name; });
  if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
  for (const MemoryRegionInventory& entry : entries) {
    DZ_CHECK(read_limit_charge_bytes(ReadLimitKind::RowsRead, entry.region.name.size()));
    DZ_CHECK(read_limit_charge_bytes(ReadLimitKind::RowsRead, entry.region.model_id.size()));
    if (entry.unavailable) DZ_CHECK(read_limit_charge_bytes(ReadLimitKind::RowsRead, entry.unavailable->size()));
  }
  return entries;
}


Result<std::vector<MemoryRegionInventory>, MemoryError> region_inventory(MemoryEngine& engine) {
  return settled(region_inventory_unsettled(engine));
}

}  // namespace dz::mem
