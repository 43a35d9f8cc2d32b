#include "mem/maint/access_figures.hpp"

#include <limits>

#include "mem/atoms/atom_records.hpp"
#include "mem/engine/memory_sql.hpp"

namespace dz::mem {

Result<AccessFigures, MemoryError> flush_and_read_access(MemoryEngine& engine, sql::Connection& conn,
                                                         int64_t region_id, std::optional<int64_t> atom_id) {
  DZ_CHECK(flush_atom_access(engine.memory_shared()->atom_access, conn));
  std::vector<sql::Value> params{sql::Value::integer(region_id)};
  std::string statement = "SELECT atom_id, accessed_at, access_count FROM memory_atom_access WHERE region_id = $1";
  if (atom_id) {
    statement += " AND atom_id = $2";
    params.push_back(sql::Value::integer(*atom_id));
  }
  sql::QueryResult rows = DZ_TRY(query(conn, statement, params));
  AccessFigures figures;
  for (const sql::Row& row : rows.rows) {
    const int64_t id = DZ_TRY(value_as_i64(row[0]));
    const int64_t at = DZ_TRY(stored_timestamp_from_value(row[1]));
    const int64_t count = DZ_TRY(value_as_i64(row[2]));
    const uint32_t clamped =
        count <= 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(count, std::numeric_limits<uint32_t>::max()));
    figures.insert_or_assign(id, AtomAccessEntry{at, clamped});
  }
  return figures;
}

}  // namespace dz::mem
