#include "mem/recall/candidate_details.hpp"

#include <absl/container/flat_hash_map.h>

#include "mem/atoms/atom_records.hpp"
#include "mem/atoms/read_frame.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/engine/region_row.hpp"

namespace dz::mem {

namespace {

// Up to this many texts are read by their ids, more with the whole region.
constexpr size_t kFewCandidateTexts = 64;

// The rows of `columns` of the atoms `ids` (those that exist), in key
// order: a list of ids that is the whole WHERE is read by key.
Result<std::vector<sql::Row>, MemoryError> rows_by_id(sql::Connection& conn, const RegionHandle& region,
                                                      std::string_view columns, std::span<const int64_t> ids) {
  if (ids.empty()) return std::vector<sql::Row>();
  std::string sql = "SELECT " + std::string(columns) + " FROM " + region.atom_table + " WHERE id IN (";
  std::vector<sql::Value> params;
  params.reserve(ids.size());
  for (const int64_t id : ids) {
    params.push_back(sql::Value::integer(id));
    sql += (params.size() > 1 ? ", $" : "$") + std::to_string(params.size());
  }
  sql += ")";
  return std::move(DZ_TRY(query(conn, sql, params)).rows);
}

}  // namespace

Result<bool, MemoryError> read_candidate_details(MemoryEngine& engine, const std::string& name,
                                                 const RegionHandle& region, const AtomTableState& pool_state,
                                                 std::span<OpenedAtom* const> chosen, const CancelFlag& cancel) {
  return locked_read(engine, name, region, [&](sql::Connection& conn) -> Result<bool, MemoryError> {
    std::vector<int64_t> ids;
    ids.reserve(chosen.size());
    for (const OpenedAtom* c : chosen) ids.push_back(c->id);
    sql::QueryResult rows;
    rows.rows = DZ_TRY(
        rows_by_id(conn, region, "id, kind, payload, confidence, expires_at, immutable, text_content", ids));
    // The statement's snapshot came after the pool's: with the table still
    // in the pool's state, no write came between the two.
    if (DZ_TRY(atom_table_snapshot_state(*engine.database(), region.atom_table)) != pool_state) return false;
    if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
    absl::flat_hash_map<int64_t, size_t> row_of;
    row_of.reserve(rows.rows.size());
    for (size_t i = 0; i < rows.rows.size(); ++i) {
      if (rows.rows[i].size() < 7) return fail(MemoryError::invalid_data("unexpected recall row shape"));
      row_of.emplace(DZ_TRY(value_as_i64(rows.rows[i][0])), i);
    }
    for (OpenedAtom* c : chosen) {
      auto it = row_of.find(c->id);
      if (it == row_of.end()) return false;
      const sql::Row& row = rows.rows[it->second];
      c->kind = DZ_TRY(value_as_text(row[1]));
      c->payload = DZ_TRY(stored_payload_from_value(row[2]));
      c->confidence = DZ_TRY(stored_f32_from_value(row[3]));
      c->expires_at = DZ_TRY(stored_opt_timestamp_from_value(row[4]));
      c->immutable = DZ_TRY(stored_bool_from_value(row[5]));
      // A pool read without texts leaves each hit's to be read here.
      if (c->pool_text.empty()) c->text = DZ_TRY(stored_text_from_value(row[6]));
    }
    return true;
  });
}

Result<std::optional<std::vector<std::pair<int64_t, std::string>>>, MemoryError> read_candidate_texts(
    MemoryEngine& engine, const std::string& name, const RegionHandle& region, const AtomTableState& pool_state,
    std::span<const int64_t> ids, const CancelFlag& cancel) {
  using Texts = std::vector<std::pair<int64_t, std::string>>;
  return locked_read(engine, name, region, [&](sql::Connection& conn) -> Result<std::optional<Texts>, MemoryError> {
    Texts out;
    // Many texts are read with the region's rows (every atom's text is then
    // counted, so later pools find theirs).
    const bool whole_region = ids.size() > kFewCandidateTexts;
    std::vector<sql::Row> rows;
    if (whole_region) {
      const sql::Value param[] = {sql::Value::integer(region.region_id)};
      rows = std::move(
          DZ_TRY(query(conn, "SELECT id, text_content FROM " + region.atom_table + " WHERE region_id = $1", param))
              .rows);
    } else {
      rows = DZ_TRY(rows_by_id(conn, region, "id, text_content", ids));
    }
    if (DZ_TRY(atom_table_snapshot_state(*engine.database(), region.atom_table)) != pool_state) {
      return std::optional<Texts>();
    }
    if (!whole_region && rows.size() != ids.size()) return std::optional<Texts>();
    out.reserve(rows.size());
    for (const sql::Row& row : rows) {
      if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
      if (row.size() < 2) return fail(MemoryError::invalid_data("unexpected recall row shape"));
      out.emplace_back(DZ_TRY(value_as_i64(row[0])), DZ_TRY(stored_text_from_value(row[1])));
    }
    return std::optional<Texts>(std::move(out));
  });
}

}  // namespace dz::mem
