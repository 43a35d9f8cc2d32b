// The idempotency clean-up at open: a keyed write's record whose atom no
// longer exists in any of its region's atom tables can never be answered
// again and would refuse the key forever.
#include <array>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "mem/engine/memory_engine.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/engine/region_checks.hpp"
#include "mem/engine/startup_repairs.hpp"

namespace dz::mem {

namespace {

std::mutex hook_mu;
std::function<void()> pass_hook;  // guarded by hook_mu

using sql::Value;
using sql::ValueKind;

MemoryError not_integer(const Value& v) {
  return MemoryError::invalid_data(fmt::format("expected integer, got {}", value_debug(v)));
}

// A region's atom tables as this pass derives them from its row.
Result<std::pair<int64_t, std::vector<std::string>>, MemoryError> region_tables(const sql::Row& row) {
  // id, embedding_dim, embedding_metric, encrypted, model_id, metadata
  if (!row[1].is(ValueKind::Integer)) return fail(not_integer(row[1]));
  if (row[1].as_integer() < 0 || row[1].as_integer() > 65535)
    return fail(MemoryError::invalid_data("stored embedding_dim out of range"));
  const auto dim = static_cast<uint16_t>(row[1].as_integer());
  std::string metric_text = DZ_TRY(value_as_text(row[2]));
  EmbeddingMetric metric = DZ_TRY(parse_metric_name(metric_text));
  bool encrypted = DZ_TRY(decode_stored_flag(row[3], "encrypted"));
  if (!row[0].is(ValueKind::Integer)) return fail(not_integer(row[0]));
  const int64_t id = row[0].as_integer();
  std::vector<std::string> tables{atom_table_name(dim, metric, encrypted)};
  std::optional<std::string> metadata;
  if (row[5].is(ValueKind::Text)) {
    metadata = std::string(row[5].as_text());
  } else if (!row[5].is_null()) {
    return fail(MemoryError::invalid_data(fmt::format("memory region {} has unreadable metadata", id)));
  }
  std::optional<ReembedMark> mark = DZ_TRY(parse_reembed_mark(metadata, id));
  if (mark) {
    std::string model = DZ_TRY(value_as_text(row[4]));
    DZ_CHECK(check_repair_mark(*mark, model, dim, metric, id));
    EmbeddingMetric target_metric = DZ_TRY(parse_metric_name(mark->to_metric));
    std::string target = atom_table_name(mark->to_dim, target_metric, encrypted);
    if (target != tables.front()) tables.push_back(std::move(target));
  }
  return std::pair<int64_t, std::vector<std::string>>(id, std::move(tables));
}

}  // namespace

void set_idempotency_pass_hook(std::function<void()> hook) {
  std::lock_guard lock(hook_mu);
  pass_hook = std::move(hook);
}

Result<void, MemoryError> cleanup_idempotency_at_open(
    sql::Connection& conn, std::span<const std::pair<int64_t, std::vector<int64_t>>> stale) {
  return in_transaction(conn, [&](sql::Connection& c) -> Result<void, MemoryError> {
    for (const auto& [region_id, ids] : stale) {
      std::array<Value, 1> params{Value::integer(region_id)};
      DZ_TRY(execute_params(
          c, fmt::format("DELETE FROM memory_idempotency WHERE region_id = $1 AND atom_id IN ({})", id_list(ids)),
          params));
    }
    return {};
  });
}

Result<void, MemoryError> run_idempotency_pass(MemoryEngine& engine) {
  EngineLockGuard guard(engine.database());
  std::unique_lock<std::mutex> write = guard.lock_memory_write();
  {
    std::function<void()> hook;
    {
      std::lock_guard lock(hook_mu);
      hook = pass_hook;
    }
    if (hook) hook();
  }
  EngineConnection conn = DZ_TRY(engine.connect());

  sql::QueryResult records = DZ_TRY(query(*conn, "SELECT region_id, atom_id FROM memory_idempotency"));
  std::map<int64_t, std::vector<int64_t>> groups;
  for (const sql::Row& row : records.rows) {
    if (!row[0].is(ValueKind::Integer)) return fail(not_integer(row[0]));
    if (!row[1].is(ValueKind::Integer)) return fail(not_integer(row[1]));
    groups[row[0].as_integer()].push_back(row[1].as_integer());
  }
  // Region rows are checked even without records: a row that does not
  // decode fails the open before anything is deleted.
  sql::QueryResult regions = DZ_TRY(query(
      *conn, "SELECT id, embedding_dim, embedding_metric, encrypted, model_id, CAST(metadata AS TEXT) FROM memory_regions"));
  std::map<int64_t, std::vector<std::string>> tables_of;
  for (const sql::Row& row : regions.rows) {
    auto [id, tables] = DZ_TRY(region_tables(row));
    tables_of[id] = std::move(tables);
  }

  std::vector<std::pair<int64_t, std::vector<int64_t>>> stale;
  for (const auto& [region_id, ids] : groups) {
    std::unordered_set<int64_t> found;
    if (auto it = tables_of.find(region_id); it != tables_of.end()) {
      std::array<Value, 1> params{Value::integer(region_id)};
      for (const std::string& table : it->second) {
        if (!conn->table_schema(table)) continue;
        sql::QueryResult r = DZ_TRY(query(
            *conn, fmt::format("SELECT id FROM {} WHERE region_id = $1 AND id IN ({})", table, id_list(ids)), params));
        for (const sql::Row& row : r.rows) {
          if (!row[0].is(ValueKind::Integer)) return fail(not_integer(row[0]));
          found.insert(row[0].as_integer());
        }
      }
    }
    std::vector<int64_t> missing;
    for (int64_t id : ids)
      if (!found.contains(id)) missing.push_back(id);
    if (!missing.empty()) stale.emplace_back(region_id, std::move(missing));
  }
  if (stale.empty()) return {};
  return cleanup_idempotency_at_open(*conn, stale);
}

}  // namespace dz::mem
