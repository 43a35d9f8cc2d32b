// The compiled single-table scan a SELECT gets, built from its shape: the
// simple plan, a list of casts of columns read whole or narrowed, or an
// ORDER BY of columns run in its path's key order. None for any other
// shape, and for a statement holding a subquery (the scan tests its WHERE
// entry by entry, where no subquery runs).
#pragma once

#include <optional>

#include "sql/compiled/compiled_scan.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/schema.hpp"

namespace dz::sql {

std::optional<CompiledScanPlan> build_scan_plan(const Schema& schema, const SelectStmt& s);

}  // namespace dz::sql
