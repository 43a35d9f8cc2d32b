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

}  // namespace

Result<bool, MemoryError> read_candidate_details(MemoryEngine& engine, const std::string& name,
                                                 const RegionHandle& region, const AtomTableState& pool_state,
                                                 std::span<OpenedAtom* const> chosen, const CancelFlag& cancel) {
  return locked_read(engine, name, region, [&](sql::Connection& conn) -> Result<bool, MemoryError> {
    std::vector<sql::Value> params;
    params.reserve(chosen.size());
    std::string sql = "SELECT id, kind, payload, confidence, expires_at, immutable, text_content FROM " + region.atom_table +
                      " WHERE id IN (";
    for (const OpenedAtom* c : chosen) {
      params.push_back(sql::Value::integer(c->id));
      sql += (params.size() > 1 ? ", $" : "$") + std::to_string(params.size());
    }
    sql += ")";
    sql::QueryResult rows;
    if (!chosen.empty()) rows = DZ_TRY(query(conn, sql, params));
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
    // A long list of ids costs more to match than the region's rows to read
    // (every atom's text is then counted, so later pools find theirs).
    std::vector<sql::Value> params;
    std::string sql = "SELECT id, text_content FROM " + region.atom_table + " WHERE ";
    const bool whole_region = ids.size() > kFewCandidateTexts;
    if (whole_region) {
      params.push_back(sql::Value::integer(region.region_id));
      sql += "region_id = $1";
    } else {
      params.reserve(ids.size());
      sql += "id IN (";
      for (const int64_t id : ids) {
        params.push_back(sql::Value::integer(id));
        sql += (params.size() > 1 ? ", $" : "$") + std::to_string(params.size());
      }
      sql += ")";
    }
    Texts out;
    if (ids.empty()) return std::optional<Texts>(std::move(out));
    const sql::QueryResult rows = DZ_TRY(query(conn, sql, params));
    if (DZ_TRY(atom_table_snapshot_state(*engine.database(), region.atom_table)) != pool_state) {
      return std::optional<Texts>();
    }
    if (!whole_region && rows.rows.size() != ids.size()) return std::optional<Texts>();
    out.reserve(rows.rows.size());
    for (const sql::Row& row : rows.rows) {
      if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
      if (row.size() < 2) return fail(MemoryError::invalid_data("unexpected recall row shape"));
      out.emplace_back(DZ_TRY(value_as_i64(row[0])), DZ_TRY(stored_text_from_value(row[1])));
    }
    return std::optional<Texts>(std::move(out));
  });
}

}  // namespace dz::mem
