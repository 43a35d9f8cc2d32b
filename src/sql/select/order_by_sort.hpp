// Sorting materialized rows by ORDER BY items: the one ORDER BY comparator
// (NULL placement, DESC, TEXT under the key's collation, Value::cmp for the
// rest, ties keep input order) and the strategies the pipeline picks from
// (full sort, top-k, over expressions or precomputed key vectors). Only row
// indices move while sorting; each row moves once at the end. On any failure
// the rows keep their input order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "sql/eval/column_map.hpp"
#include "sql/eval/session.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/sort/order_by.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

std::vector<OrderKeySpec> order_key_specs(std::span<const OrderByItem> items);

// One key value for a row: the value at `output_ordinal`, the column named
// `output_name`, or the expression evaluated over the row.
Result<Value, SqlError> evaluate_order_key(const OrderByItem& item, std::span<const Value> row, const ColumnMap& map,
                                           const CancelFlag* cancel, const SubqueryApplyFn* apply = nullptr);
// One key vector per row, in row order.
Result<std::vector<Row>, SqlError> build_order_key_vectors(std::span<const Row> rows,
                                                           std::span<const OrderByItem> items, const ColumnMap& map,
                                                           const CancelFlag* cancel,
                                                           const SubqueryApplyFn* apply = nullptr);
std::vector<Collation> order_key_collations(std::span<const OrderByItem> items, const ColumnMap& map);

// Moves the rows named by perm[0..m) into rows[0..m); slots from m on are
// leftovers for the caller to drop. Interrupted restores the vector.
Result<void, SqlError> apply_row_permutation(std::vector<Row>& rows, std::span<const uint64_t> perm, size_t m,
                                             const CancelFlag* cancel);

// Stable full sort of rows described by `columns`; positions are checked
// against the column list first, also with no rows.
Result<void, SqlError> sort_rows_by_keys(std::vector<Row>& rows, std::span<const OrderByItem> items,
                                         std::span<const ColumnDef> columns, const CancelFlag* cancel);

// The pipeline's strategies. `k` satisfies 1 <= k <= rows; after a top-k
// call rows[0..k) hold the first k rows in order and the rest are leftovers.
Result<void, SqlError> sort_rows_for_order_by(std::vector<Row>& rows, std::span<const OrderByItem> items,
                                              std::span<const ColumnDef> columns, const CancelFlag* cancel,
                                              const SubqueryApplyFn* apply);
Result<void, SqlError> top_k_rows_for_order_by(std::vector<Row>& rows, std::span<const OrderByItem> items,
                                               std::span<const ColumnDef> columns, size_t k, const CancelFlag* cancel,
                                               const SubqueryApplyFn* apply);
Result<void, SqlError> sort_rows_by_key_vectors(std::vector<Row>& rows, std::span<const Row> keys,
                                                std::span<const OrderByItem> items,
                                                std::span<const Collation> collations, const CancelFlag* cancel);
Result<void, SqlError> top_k_rows_by_key_vectors(std::vector<Row>& rows, std::span<const Row> keys,
                                                 std::span<const OrderByItem> items,
                                                 std::span<const Collation> collations, size_t k,
                                                 const CancelFlag* cancel);

}  // namespace dz::sql
