// Fetching atoms by an explicit id list, in chunks of at most 4,096 ids
// written into the statement text; hits come back in input order.
#include <string>

#include "mem/atoms/atom_operations.hpp"
#include "mem/atoms/clock.hpp"
#include "mem/atoms/id_lists.hpp"
#include "mem/atoms/live_keys.hpp"
#include "mem/atoms/maintenance_reads.hpp"
#include "mem/atoms/read_frame.hpp"
#include "mem/atoms/scrub.hpp"
#include "mem/atoms/write_frame.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/limits/read_limits.hpp"
#include "mem/sealed/sealed_atom.hpp"

namespace dz::mem {
namespace {

void scrub_map(FetchedHits& map) {
  for (auto& [id, hit] : map) scrub_hit(hit);
  map.clear();
}

Result<void, MemoryError> read_chunk(core::DatabaseHandle& db, sql::Connection& conn, int64_t region_id,
                                     std::string_view atom_table, const storage::Key32* wrap_key,
                                     std::span<const int64_t> chunk, int64_t now, const CancelFlag& cancel,
                                     FetchedHits& hits) {
  const sql::Value params[] = {sql::Value::integer(region_id), sql::Value::timestamp(now)};
  const std::string where = std::string(atom_table) + " WHERE region_id = $1 AND id IN (" + join_ids(chunk) +
                            ") AND (expires_at IS NULL OR expires_at > $2)";
  if (wrap_key == nullptr) {
    sql::QueryResult rows = DZ_TRY(query(conn,
                                         "SELECT id, kind, payload, text_content, score, confidence, "
                                         "immutable, created_at, expires_at FROM " + where,
                                         params));
    for (const auto& row : rows.rows) {
      if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
      AtomHit hit = DZ_TRY(AtomHit::from_plain_row(row));
      const int64_t id = hit.id;
      hits.insert_or_assign(id, std::move(hit));
    }
    return {};
  }
  sql::QueryResult rows = DZ_TRY(query(conn,
                                       "SELECT id, kind, sealed, score, confidence, immutable, created_at, expires_at, "
                                       "key_slot, key_gen FROM " + where,
                                       params));
  std::vector<KeyRead> keys = DZ_TRY(filter_live_key_bindings(db, rows.rows, 8, 9));
  for (size_t i = 0; i < rows.rows.size(); ++i) {
    const sql::Row& row = rows.rows[i];
    if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
    const int64_t id = DZ_TRY(value_as_i64(row[0]));
    if (!keys[i].live) continue;
    std::string kind = DZ_TRY(value_as_text(row[1]));
    auto blob = DZ_TRY(value_as_blob(row[2]));
    SealedContent opened = DZ_TRY(open_sealed_atom(*wrap_key, keys[i].wrapped_key, id, blob));
    DZ_CHECK(read_limit_charge_payload(ReadLimitKind::RowsRead, kind.size(), opened.text.size(), opened.payload));
    StoredAtomFields fields = DZ_TRY(decode_stored_fields(row, kSealedFieldCells));
    hits.insert_or_assign(id, make_hit(id, std::move(kind), std::move(opened.text), std::move(opened.payload), fields));
  }
  return {};
}

}  // namespace

Result<FetchedHits, MemoryError> fetch_rows_by_ids(core::DatabaseHandle& db, sql::Connection& conn, int64_t region_id,
                                                   std::string_view atom_table, const storage::Key32* atom_wrap_key,
                                                   std::span<const int64_t> ids, const CancelFlag& cancel) {
  const int64_t now = unix_now_micros();
  FetchedHits hits;
  for (size_t at = 0; at < ids.size(); at += kMaxIdsPerStatement) {
    auto chunk = ids.subspan(at, std::min(kMaxIdsPerStatement, ids.size() - at));
    auto read = [&]() -> Result<void, MemoryError> {
      if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
      return read_chunk(db, conn, region_id, atom_table, atom_wrap_key, chunk, now, cancel, hits);
    }();
    if (!read) {
      scrub_map(hits);
      return fail(std::move(read).error());
    }
  }
  if (cancel.is_cancelled()) {
    scrub_map(hits);
    return fail(MemoryError::interrupted());
  }
  return hits;
}

std::vector<std::optional<AtomHit>> order_hits_by_ids(FetchedHits& hits, std::span<const int64_t> ids) {
  std::vector<std::optional<AtomHit>> ordered(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    if (auto it = hits.find(ids[i]); it != hits.end()) ordered[i] = std::move(it->second);
  }
  scrub_map(hits);
  return ordered;
}

Result<void, MemoryError> charge_fetched_hits(std::vector<std::optional<AtomHit>>& hits) {
  for (const auto& hit : hits) {
    if (!hit) continue;
    auto charged = read_limit_charge_payload(ReadLimitKind::ReturnedItems, hit->kind.size(), hit->text.size(),
                                             hit->payload);
    if (!charged) {
      for (auto& h : hits) {
        if (h) scrub_hit(*h);
      }
      return charged;
    }
  }
  return {};
}

Result<std::vector<std::optional<AtomHit>>, MemoryError> fetch_by_ids(MemoryEngine& engine,
                                                                      std::string_view region_name,
                                                                      std::span<const int64_t> ids) {
  DZ_CHECK(check_unique_ids(ids));
  if (ids.empty()) return std::vector<std::optional<AtomHit>>{};
  core::DatabaseHandle& db = *engine.database();
  const CancelFlag cancel = db.cancel_token();
  DZ_CHECK(check_cancel(cancel));
  const std::string name = ascii_lowercase(region_name);
  const std::shared_ptr<const RegionHandle> attached = DZ_TRY(engine.resolve_region_shared(name));
  const RegionHandle& region = *attached;
  FetchedHits hits = DZ_TRY(locked_read(engine, name, region, [&](sql::Connection& conn) {
    return fetch_rows_by_ids(db, conn, region.region_id, region.atom_table, region.atom_wrap_key.get(), ids, cancel);
  }));
  if (cancel.is_cancelled()) {
    scrub_map(hits);
    return fail(MemoryError::interrupted());
  }
  std::vector<std::optional<AtomHit>> ordered = order_hits_by_ids(hits, ids);
  DZ_CHECK(charge_fetched_hits(ordered));
  return ordered;
}

}  // namespace dz::mem
