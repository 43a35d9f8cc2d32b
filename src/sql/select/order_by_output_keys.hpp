// ORDER BY keys when some items name output columns: key vectors are built
// over the input rows with placeholders for those items, filled from the
// projected rows (one per input row, same order), and compared under one
// collation per item.
#pragma once

#include <span>
#include <vector>

#include "base/result.hpp"
#include "sql/eval/session.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

bool order_item_names_output(const OrderByItem& item);

Result<std::vector<Row>, SqlError> compute_order_by_keys(std::span<const Row> rows, std::span<const OrderByItem> items,
                                                         std::span<const ColumnDef> source, const CancelFlag* cancel,
                                                         const SubqueryApplyFn* apply);
Result<void, SqlError> fill_output_order_by_keys(std::vector<Row>& keys, std::span<const Row> projected,
                                                 std::span<const OrderByItem> items,
                                                 std::span<const ColumnDef> outputs, const CancelFlag* cancel);
Result<std::vector<Collation>, SqlError> order_by_output_collations(std::span<const OrderByItem> items,
                                                                    std::span<const ColumnDef> source,
                                                                    std::span<const ColumnDef> outputs);

}  // namespace dz::sql
