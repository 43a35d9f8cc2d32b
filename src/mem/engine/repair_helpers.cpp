#include <array>

#include <fmt/format.h>

#include "mem/engine/memory_sql.hpp"
#include "mem/engine/startup_repairs.hpp"

namespace dz::mem {

std::string id_list(std::span<const int64_t> ids) {
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(ids[i]);
  }
  return out;
}

Result<std::unordered_set<int64_t>, MemoryError> find_existing_atom_ids(sql::Connection& conn,
                                                                        std::span<const std::string> tables,
                                                                        int64_t region_id,
                                                                        std::span<const int64_t> ids) {
  constexpr size_t kChunk = 256;
  std::unordered_set<int64_t> found;
  std::array<sql::Value, 1> params{sql::Value::integer(region_id)};
  for (size_t start = 0; start < ids.size(); start += kChunk) {
    std::span<const int64_t> chunk = ids.subspan(start, std::min(kChunk, ids.size() - start));
    for (const std::string& table : tables) {
      sql::QueryResult r = DZ_TRY(query(
          conn, fmt::format("SELECT id FROM {} WHERE region_id = $1 AND id IN ({})", table, id_list(chunk)), params));
      for (const sql::Row& row : r.rows) {
        if (!row[0].is(sql::ValueKind::Integer))
          return fail(MemoryError::invalid_data(fmt::format("expected integer, got {}", value_debug(row[0]))));
        found.insert(row[0].as_integer());
      }
    }
  }
  return found;
}

Result<void, MemoryError> cleanup_orphan_rows(sql::Connection& conn, std::string_view table,
                                              std::span<const int64_t> ids, std::span<const int64_t> dependants,
                                              std::span<const std::string> records) {
  return in_transaction(conn, [&](sql::Connection& c) -> Result<void, MemoryError> {
    for (const std::string& record : records) DZ_TRY(execute(c, record));
    if (!dependants.empty()) {
      const std::string d = id_list(dependants);
      DZ_TRY(execute_params(c, fmt::format("DELETE FROM memory_idempotency WHERE atom_id IN ({})", d), {}));
      DZ_TRY(execute(c, fmt::format("DELETE FROM memory_similarity_policies WHERE src_id IN ({})", d)));
      DZ_TRY(execute(c, fmt::format("DELETE FROM memory_similarity_edges WHERE src_id IN ({0}) OR dst_id IN ({0})", d)));
      DZ_TRY(execute_params(c, fmt::format("DELETE FROM memory_edges WHERE src_id IN ({0}) OR dst_id IN ({0})", d), {}));
    }
    DZ_TRY(execute_params(c, fmt::format("DELETE FROM {} WHERE id IN ({})", table, id_list(ids)), {}));
    return {};
  });
}

}  // namespace dz::mem
