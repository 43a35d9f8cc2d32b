#include "mem/atoms/maintenance_reads.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "mem/atoms/clock.hpp"
#include "mem/atoms/filtered_fetch.hpp"
#include "mem/atoms/live_keys.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/limits/read_limits.hpp"
#include "mem/sealed/key_bindings.hpp"
#include "mem/sealed/payload_containment.hpp"
#include "mem/sealed/sealed_atom.hpp"

namespace dz::mem {
namespace {

constexpr uint64_t kPageRows = 4096;

void add_clause(std::string& suffix, std::vector<sql::Value>& params, std::string_view clause, sql::Value value) {
  params.push_back(std::move(value));
  const size_t at = clause.find("{}");
  suffix.append(clause.substr(0, at));
  suffix += std::to_string(params.size());
  suffix.append(clause.substr(at + 2));
}

// A row's key for the sealed maintenance fetch: its wrapped key, none, or the
// error raised when the row is reached.
struct RowKey {
  std::optional<MemoryError> error;
  std::optional<storage::WrappedKey> key;
};

Result<std::vector<RowKey>, MemoryError> page_keys(core::DatabaseHandle& db, const std::vector<sql::Row>& rows) {
  std::vector<RowKey> out(rows.size());
  std::vector<KeyBinding> bindings;
  std::vector<size_t> owners;
  for (size_t i = 0; i < rows.size(); ++i) {
    auto id = value_as_i64(rows[i][0]);
    if (!id) {
      out[i].error = std::move(id).error();
      continue;
    }
    auto binding = KeyBinding::from_values(*id, rows[i][8], rows[i][9]);
    if (!binding) {
      out[i].error = std::move(binding).error();
      continue;
    }
    bindings.push_back(*binding);
    owners.push_back(i);
  }
  if (bindings.empty()) return out;
  std::vector<uint32_t> slots;
  for (const auto& b : bindings) slots.push_back(b.key_slot);
  auto read = db.read_atom_key_slots(slots);
  if (!read) return fail(key_store_read_error(std::move(read).error()));
  for (size_t j = 0; j < bindings.size(); ++j) {
    RowKey& row = out[owners[j]];
    auto& slot = (*read)[j];
    if (!slot) {
      row.error = MemoryError::storage(std::move(slot).error());
    } else if (binding_is_live(bindings[j], *slot)) {
      row.key = slot->wrapped_key;
    }
    if (slot) secure_zero(slot->wrapped_key.data(), slot->wrapped_key.size());
  }
  return out;
}

Result<std::vector<AtomHit>, MemoryError> fetch_sealed(core::DatabaseHandle& db, sql::Connection& conn,
                                                       int64_t region_id, std::string_view atom_table,
                                                       const storage::Key32& wrap_key, const FetchOptions& options,
                                                       const CancelFlag& cancel) {
  std::vector<sql::Value> base{sql::Value::integer(region_id)};
  std::string suffix;
  if (options.kind) add_clause(suffix, base, " AND kind = ${}", sql::Value::text(*options.kind));
  if (options.created_from) add_clause(suffix, base, " AND created_at >= ${}", sql::Value::timestamp(*options.created_from));
  if (options.created_before) add_clause(suffix, base, " AND created_at < ${}", sql::Value::timestamp(*options.created_before));
  add_clause(suffix, base, " AND (expires_at IS NULL OR expires_at > ${})", sql::Value::timestamp(unix_now_micros()));
  if (options.newest && options.after_id) add_clause(suffix, base, " AND id > ${}", sql::Value::integer(*options.after_id));
  const std::string cursor_param = "$" + std::to_string(base.size() + 1);
  int64_t cursor = options.newest ? std::numeric_limits<int64_t>::max()
                                  : (options.after_id ? *options.after_id : std::numeric_limits<int64_t>::min());
  std::vector<AtomHit> hits;
  for (;;) {
    if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
    const uint64_t missing = options.limit - hits.size();
    const uint64_t page = missing == 0 ? 0 : options.payload_filter ? kPageRows : std::min(missing, kPageRows);
    const std::string statement =
        "SELECT id, kind, sealed, score, confidence, immutable, created_at, expires_at, key_slot, key_gen FROM " +
        std::string(atom_table) + " WHERE region_id = $1" + suffix + " AND id " + (options.newest ? "<" : ">") + " " +
        cursor_param + " ORDER BY id " + (options.newest ? "DESC" : "ASC") + " LIMIT " + std::to_string(page);
    std::vector<sql::Value> params = base;
    params.push_back(sql::Value::integer(cursor));
    sql::QueryResult rows = DZ_TRY(query(conn, statement, params));
    if (rows.rows.empty()) break;
    std::vector<RowKey> keys = DZ_TRY(page_keys(db, rows.rows));
    bool complete = false;
    for (size_t i = 0; i < rows.rows.size() && !complete; ++i) {
      const sql::Row& row = rows.rows[i];
      if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
      const int64_t id = DZ_TRY(value_as_i64(row[0]));
      if (keys[i].error) return fail(std::move(*keys[i].error));
      cursor = id;
      if (!keys[i].key) continue;
      auto blob = DZ_TRY(value_as_blob(row[2]));
      SealedContent opened = DZ_TRY(open_sealed_atom(wrap_key, *keys[i].key, id, blob));
      if (options.payload_filter && !json_contains(opened.payload, *options.payload_filter)) continue;
      std::string kind = DZ_TRY(value_as_text(row[1]));
      DZ_CHECK(read_limit_charge_payload(ReadLimitKind::RowsRead, kind.size(), opened.text.size(), opened.payload));
      StoredAtomFields fields = DZ_TRY(decode_stored_fields(row, kSealedFieldCells));
      hits.push_back(make_hit(id, std::move(kind), std::move(opened.text), std::move(opened.payload), fields));
      complete = hits.size() >= options.limit;
    }
    if (complete || rows.rows.size() < page) break;
  }
  if (options.newest) std::reverse(hits.begin(), hits.end());
  return hits;
}

}  // namespace

Result<std::vector<AtomHit>, MemoryError> maintenance_fetch(core::DatabaseHandle& db, sql::Connection& conn,
                                                            int64_t region_id, std::string_view atom_table,
                                                            const FetchOptions& options,
                                                            const storage::Key32* atom_wrap_key,
                                                            const CancelFlag& cancel) {
  if (atom_wrap_key) return fetch_sealed(db, conn, region_id, atom_table, *atom_wrap_key, options, cancel);
  return fetch_plain_atoms(conn, region_id, atom_table, options, cancel);
}

Result<uint64_t, MemoryError> maintenance_count(core::DatabaseHandle& db, sql::Connection& conn, int64_t region_id,
                                                bool encrypted, std::string_view atom_table,
                                                const CancelFlag& cancel) {
  const int64_t now = unix_now_micros();
  if (encrypted) return count_live_sealed_atoms(db, conn, region_id, atom_table, now, cancel);
  const sql::Value params[] = {sql::Value::integer(region_id), sql::Value::timestamp(now)};
  sql::QueryResult rows = DZ_TRY(query(conn,
                                       "SELECT COUNT(*) FROM " + std::string(atom_table) +
                                           " WHERE region_id = $1 AND (expires_at IS NULL OR expires_at > $2)",
                                       params));
  if (rows.rows.empty() || rows.rows[0].empty()) {
    return fail(MemoryError::invalid_data("COUNT returned no non-negative integer: None"));
  }
  const sql::Value& cell = rows.rows[0][0];
  if (!cell.is(sql::ValueKind::Integer) || cell.as_integer() < 0) {
    return fail(MemoryError::invalid_data("COUNT returned no non-negative integer: Some(" + value_debug(cell) + ")"));
  }
  return static_cast<uint64_t>(cell.as_integer());
}

Result<uint64_t, MemoryError> count_live_sealed_atoms(core::DatabaseHandle& db, sql::Connection& conn,
                                                      int64_t region_id, std::string_view atom_table, int64_t now,
                                                      const CancelFlag& cancel) {
  const std::string statement = "SELECT id, key_slot, key_gen FROM " + std::string(atom_table) +
                                " WHERE region_id = $1 AND (expires_at IS NULL OR expires_at > $2) AND id > $3 "
                                "ORDER BY id LIMIT " + std::to_string(kPageRows);
  int64_t cursor = std::numeric_limits<int64_t>::min();
  uint64_t count = 0;
  for (;;) {
    if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
    const sql::Value params[] = {sql::Value::integer(region_id), sql::Value::timestamp(now), sql::Value::integer(cursor)};
    sql::QueryResult rows = DZ_TRY(query(conn, statement, params));
    if (rows.rows.empty()) return count;
    cursor = DZ_TRY(value_as_i64(rows.rows.back()[0]));
    std::vector<uint8_t> live = DZ_TRY(row_key_liveness(db, rows.rows, 1, 2));
    for (uint8_t flag : live) {
      if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
      if (count == std::numeric_limits<uint64_t>::max() && flag) {
        return fail(MemoryError::invalid_data("live atom count overflow"));
      }
      count += flag;
    }
    if (rows.rows.size() < kPageRows) return count;
  }
}

}  // namespace dz::mem
