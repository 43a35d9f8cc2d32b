// Fetching atoms by an explicit id list, in chunks of at most 4,096 ids
// written into the statement text; hits come back in input order.
#include <functional>
#include <string>

#include <absl/container/flat_hash_map.h>

#include "mem/atoms/atom_operations.hpp"
#include "mem/atoms/clock.hpp"
#include "mem/atoms/filtered_fetch.hpp"
#include "mem/atoms/id_lists.hpp"
#include "mem/atoms/live_keys.hpp"
#include "mem/atoms/read_frame.hpp"
#include "mem/atoms/scrub.hpp"
#include "mem/atoms/write_frame.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/limits/read_limits.hpp"
#include "mem/sealed/sealed_atom.hpp"

namespace dz::mem {
namespace {

using HitMap = absl::flat_hash_map<int64_t, AtomHit>;

void scrub_map(HitMap& map) {
  for (auto& [id, hit] : map) scrub_hit(hit);
  map.clear();
}

// Runs the chunk queries, handing each chunk's rows to `per_chunk`.
Result<void, MemoryError> fetch_chunks(sql::Connection& conn, const RegionHandle& region, std::span<const int64_t> ids,
                                       const CancelFlag& cancel,
                                       const std::function<Result<void, MemoryError>(sql::QueryResult&)>& per_chunk,
                                       std::string_view columns) {
  const sql::Value params[] = {sql::Value::integer(region.region_id), sql::Value::timestamp(unix_now_micros())};
  for (size_t at = 0; at < ids.size(); at += kMaxIdsPerStatement) {
    if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
    auto chunk = ids.subspan(at, std::min(kMaxIdsPerStatement, ids.size() - at));
    const std::string statement = std::string(columns) + region.atom_table + " WHERE region_id = $1 AND id IN (" +
                                  join_ids(chunk) + ") AND (expires_at IS NULL OR expires_at > $2)";
    sql::QueryResult rows = DZ_TRY(query(conn, statement, params));
    DZ_CHECK(per_chunk(rows));
  }
  if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
  return {};
}

}  // namespace

Result<std::vector<std::optional<AtomHit>>, MemoryError> fetch_by_ids(MemoryEngine& engine,
                                                                      std::string_view region_name,
                                                                      std::span<const int64_t> ids) {
  DZ_CHECK(check_unique_ids(ids));
  if (ids.empty()) return std::vector<std::optional<AtomHit>>{};
  core::DatabaseHandle& db = *engine.database();
  const CancelFlag cancel = db.cancel_token();
  DZ_CHECK(check_cancel(cancel));
  const std::string name = ascii_lowercase(region_name);
  RegionHandle region = DZ_TRY(engine.resolve_region(name));

  HitMap hits;
  auto read = locked_read(engine, name, region, [&](sql::Connection& conn) -> Result<void, MemoryError> {
    if (!region.encrypted()) {
      return fetch_chunks(
          conn, region, ids, cancel,
          [&](sql::QueryResult& rows) -> Result<void, MemoryError> {
            for (const auto& row : rows.rows) {
              if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
              AtomHit hit = DZ_TRY(AtomHit::from_plain_row(row));
              const int64_t id = hit.id;
              hits.insert_or_assign(id, std::move(hit));
            }
            return {};
          },
          "SELECT id, kind, CAST(payload AS TEXT), text_content, score, confidence, immutable, created_at, "
          "expires_at FROM ");
    }
    return fetch_chunks(
        conn, region, ids, cancel,
        [&](sql::QueryResult& rows) -> Result<void, MemoryError> {
          std::vector<KeyRead> keys = DZ_TRY(filter_live_key_bindings(db, rows.rows, 8, 9));
          for (size_t i = 0; i < rows.rows.size(); ++i) {
            const sql::Row& row = rows.rows[i];
            if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
            const int64_t id = DZ_TRY(value_as_i64(row[0]));
            if (!keys[i].live) continue;
            std::string kind = DZ_TRY(value_as_text(row[1]));
            auto blob = DZ_TRY(value_as_blob(row[2]));
            SealedContent opened = DZ_TRY(open_sealed_atom(*region.atom_wrap_key, keys[i].wrapped_key, id, blob));
            DZ_CHECK(read_limit_charge_payload(ReadLimitKind::RowsRead, kind.size(), opened.text.size(),
                                               opened.payload));
            StoredAtomFields fields = DZ_TRY(decode_stored_fields(row, kSealedFieldCells));
            hits.insert_or_assign(id, make_hit(id, std::move(kind), std::move(opened.text),
                                               std::move(opened.payload), fields));
          }
          return {};
        },
        "SELECT id, kind, sealed, score, confidence, immutable, created_at, expires_at, key_slot, key_gen FROM ");
  });
  if (!read || cancel.is_cancelled()) {
    scrub_map(hits);
    if (!read) return fail(std::move(read).error());
    return fail(MemoryError::interrupted());
  }
  std::vector<std::optional<AtomHit>> ordered(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    if (auto it = hits.find(ids[i]); it != hits.end()) ordered[i] = std::move(it->second);
  }
  scrub_map(hits);
  for (const auto& hit : ordered) {
    if (!hit) continue;
    auto charged = read_limit_charge_payload(ReadLimitKind::ReturnedItems, hit->kind.size(), hit->text.size(),
                                             hit->payload);
    if (!charged) {
      for (auto& h : ordered) {
        if (h) scrub_hit(*h);
      }
      return fail(std::move(charged).error());
    }
  }
  return ordered;
}

}  // namespace dz::mem
