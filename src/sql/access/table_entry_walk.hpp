// The walk of every live entry of a tree in key order with its step known to
// the compiler, so that a per-entry loop whose cost matters (the top-k scan)
// has its step inlined into the cell loop; for_each_table_entry is this walk
// behind a std::function.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.hpp"
#include "sql/access/leaf_walk.hpp"
#include "sql/access/scan_source.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

// Every live entry from `start` (empty: the first); `step(key, value)`
// answers continue (true) or stop. Cancellation is tested at every cell,
// the read budget charged, visited cells counted.
template <class Step>
Result<void, SqlError> walk_table_entries(ScanSource& source, std::string_view tree, std::span<const uint8_t> start,
                                          Step&& step) {
  if (source.cancelled()) return fail(SqlError::interrupted());
  const txn::TableDescriptor d = DZ_TRY(source.resolve(tree));
  ScannedCells counted(source);
  DZ_CHECK(walk_leaves_from(source, d.root_page, start, counted, true, true,
                            [](std::span<const uint8_t>) { return false; }, step));
  if (source.cancelled()) return fail(SqlError::interrupted());
  return {};
}

}  // namespace dz::sql
