#include "mem/atoms/plain_rows.hpp"

#include <string>

#include "mem/atoms/filtered_fetch.hpp"
#include "mem/atoms/read_frame.hpp"
#include "mem/atoms/write_frame.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/limits/read_limits.hpp"

namespace dz::mem {

Result<std::optional<sql::QueryResult>, MemoryError> fetch_plain_rows(MemoryEngine& engine,
                                                                      std::string_view region_name,
                                                                      const FetchOptions& options) {
  if (read_limit_current(ReadLimitKind::RowsRead) || read_limit_current(ReadLimitKind::ReturnedItems)) {
    return std::nullopt;
  }
  core::DatabaseHandle& db = *engine.database();
  const CancelFlag cancel = db.cancel_token();
  DZ_CHECK(check_cancel(cancel));
  const std::string name = ascii_lowercase(region_name);
  RegionHandle region = DZ_TRY(engine.resolve_region(name));
  if (region.encrypted()) return std::nullopt;
  if (options.limit == 0) return sql::QueryResult{};
  sql::QueryResult rows = DZ_TRY(locked_read(engine, name, region, [&](sql::Connection& conn) {
    return fetch_plain_atom_rows(conn, region.region_id, region.atom_table, options);
  }));
  if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
  return rows;
}

}  // namespace dz::mem
