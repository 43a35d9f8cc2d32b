// The similarity check at open: a similarity policy whose source atom is
// gone, or a similarity edge whose destination is gone, is removed with the
// `similar_to` edge it names. Other edge kinds are never touched.
#include <algorithm>
#include <array>
#include <map>

#include <fmt/format.h>

#include "mem/engine/memory_engine.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/engine/startup_repairs.hpp"

namespace dz::mem {

namespace {

using sql::Value;
using sql::ValueKind;

MemoryError not_integer(const Value& v) {
  return MemoryError::invalid_data(fmt::format("expected integer, got {}", value_debug(v)));
}

Result<std::vector<std::pair<int64_t, int64_t>>, MemoryError> integer_pairs(const sql::QueryResult& r) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const sql::Row& row : r.rows) {
    if (!row[0].is(ValueKind::Integer)) return fail(not_integer(row[0]));
    if (!row[1].is(ValueKind::Integer)) return fail(not_integer(row[1]));
    out.emplace_back(row[0].as_integer(), row[1].as_integer());
  }
  return out;
}

}  // namespace

Result<void, MemoryError> repair_similarity_edges(sql::Connection& conn,
                                                  std::span<const std::pair<int64_t, int64_t>> dangling,
                                                  const std::unordered_set<int64_t>& orphan_sources) {
  std::vector<int64_t> sorted(orphan_sources.begin(), orphan_sources.end());
  std::sort(sorted.begin(), sorted.end());
  return in_transaction(conn, [&](sql::Connection& c) -> Result<void, MemoryError> {
    for (const auto& [src, dst] : dangling) {
      std::array<Value, 2> p{Value::integer(src), Value::integer(dst)};
      DZ_TRY(execute_params(c, "DELETE FROM memory_edges WHERE src_id = $1 AND dst_id = $2 AND kind = 'similar_to'", p));
    }
    for (const auto& [src, dst] : dangling) {
      std::array<Value, 2> p{Value::integer(src), Value::integer(dst)};
      DZ_TRY(execute_params(c, "DELETE FROM memory_similarity_edges WHERE src_id = $1 AND dst_id = $2", p));
    }
    for (size_t start = 0; start < sorted.size(); start += 256) {
      const std::string chunk =
          id_list(std::span(sorted).subspan(start, std::min<size_t>(256, sorted.size() - start)));
      sql::QueryResult edges =
          DZ_TRY(query(c, fmt::format("SELECT src_id, dst_id FROM memory_similarity_edges WHERE src_id IN ({})", chunk)));
      for (const auto& [src, dst] : DZ_TRY(integer_pairs(edges))) {
        std::array<Value, 2> p{Value::integer(src), Value::integer(dst)};
        DZ_TRY(execute_params(c, "DELETE FROM memory_edges WHERE src_id = $1 AND dst_id = $2 AND kind = 'similar_to'", p));
      }
      DZ_TRY(execute(c, fmt::format("DELETE FROM memory_similarity_edges WHERE src_id IN ({})", chunk)));
      DZ_TRY(execute(c, fmt::format("DELETE FROM memory_similarity_policies WHERE src_id IN ({})", chunk)));
    }
    DZ_TRY(execute(c, "DELETE FROM memory_similarity_edges WHERE src_id NOT IN (SELECT src_id FROM "
                      "memory_similarity_policies)"));
    return {};
  });
}

Result<void, MemoryError> check_similarity_at_open(MemoryEngine& engine) {
  EngineLockGuard guard(engine.database());
  std::unique_lock<std::mutex> write = guard.lock_memory_write();
  EngineConnection conn = DZ_TRY(engine.connect());

  sql::QueryResult regions = DZ_TRY(query(
      *conn, "SELECT id, embedding_dim, embedding_metric, model_id, encrypted, rsk_slot, rsk_gen FROM memory_regions"));
  std::map<int64_t, std::vector<std::string>> tables_of;
  for (const sql::Row& values : regions.rows) {
    RegionRow row = DZ_TRY(region_row_from_values(values));
    std::vector<std::string> tables = DZ_TRY(region_row_atom_table(*conn, row));
    // A table the schema lacks holds no atom; querying it would only fail.
    std::erase_if(tables, [&](const std::string& t) { return !conn->schema().table(t); });
    tables_of[row.id] = std::move(tables);
  }

  std::vector<std::pair<int64_t, int64_t>> dangling;
  std::unordered_set<int64_t> orphans;
  int64_t after = INT64_MIN;
  for (;;) {
    std::array<Value, 1> from{Value::integer(after)};
    sql::QueryResult page = DZ_TRY(query(
        *conn, "SELECT region_id, src_id FROM memory_similarity_policies WHERE src_id > $1 ORDER BY src_id LIMIT 256",
        from));
    if (page.rows.empty()) break;
    std::vector<std::pair<int64_t, int64_t>> policies = DZ_TRY(integer_pairs(page));
    after = policies.back().second;
    std::map<int64_t, std::vector<int64_t>> by_region;
    for (const auto& [region, src] : policies) by_region[region].push_back(src);
    for (const auto& [region, sources] : by_region) {
      auto it = tables_of.find(region);
      if (it == tables_of.end()) {
        orphans.insert(sources.begin(), sources.end());
        continue;
      }
      std::unordered_set<int64_t> present = DZ_TRY(find_existing_atom_ids(*conn, it->second, region, sources));
      std::vector<int64_t> live;
      for (int64_t src : sources) (present.contains(src) ? live.push_back(src) : (void)orphans.insert(src));
      if (live.empty()) continue;
      sql::QueryResult edges = DZ_TRY(query(
          *conn, fmt::format("SELECT src_id, dst_id FROM memory_similarity_edges WHERE src_id IN ({})", id_list(live))));
      std::vector<std::pair<int64_t, int64_t>> pairs = DZ_TRY(integer_pairs(edges));
      std::vector<int64_t> destinations;
      for (const auto& [src, dst] : pairs) destinations.push_back(dst);
      std::sort(destinations.begin(), destinations.end());
      destinations.erase(std::unique(destinations.begin(), destinations.end()), destinations.end());
      std::unordered_set<int64_t> reachable = DZ_TRY(find_existing_atom_ids(*conn, it->second, region, destinations));
      for (const auto& pair : pairs)
        if (!reachable.contains(pair.second)) dangling.push_back(pair);
    }
  }
  return repair_similarity_edges(*conn, dangling, orphans);
}

}  // namespace dz::mem
