// The fused operators that replace the general SELECT pipeline for a few
// single-table shapes, and the rule-based choice among them. EXPLAIN calls
// the same choice, so the plan it shows is the plan that runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "sql/access/key_end_prefix.hpp"
#include "sql/access/scan_filter.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/prepared_index.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

enum class AggregateKind : uint8_t { CountStar = 0, Count = 1, Sum = 2, Avg = 3, Min = 4, Max = 5 };

// Where a value is read from a stored entry.
struct ValueSource {
  enum class Kind : uint8_t { Nothing = 0, KeyColumn = 1, RowSlot = 2 };
  Kind kind = Kind::Nothing;
  size_t position = 0;  // index within the primary key, or the row slot
};

struct FusedAggregateCall {
  AggregateKind kind = AggregateKind::CountStar;
  Collation collation = Collation::Binary;  // MIN and MAX
  size_t column = 0;
  std::string output_name;
};

struct FusedAggregate {
  std::vector<FusedAggregateCall> calls;
  std::vector<ValueSource> sources;
  std::vector<std::optional<Value>> defaults;  // rows predating the column
  std::optional<PreparedIndex> decode_plan;    // the columns calls and WHERE read
  std::optional<ScanFilter> filter;            // only when every call is COUNT(*)
  size_t pk_column_count = 0;
  bool mergeable = false;
};

struct GroupOutputItem {
  enum class Kind : uint8_t { Key = 0, Aggregate = 1 };
  Kind kind = Kind::Key;
  size_t call = 0;
  std::string name;
};

struct FusedGroupBy {
  std::optional<int64_t> key_default;
  ValueSource key_source;
  std::vector<FusedAggregateCall> calls;
  std::vector<ValueSource> call_sources;
  std::vector<std::optional<Value>> call_defaults;
  std::vector<GroupOutputItem> outputs;
  std::optional<std::vector<OrderByItem>> order_by;  // rewritten to output ordinals
  std::vector<ColumnDef> output_columns;             // with an ORDER BY
  std::optional<CompareScanFilter> filter;
  size_t pk_column_count = 0;
};

struct TopKShape {
  Expr order_expr;
  std::optional<Expr> where_clause;
  uint64_t limit = 1;
  uint64_t offset = 0;
  bool nulls_first = true;
};

// One attribute-filter term of the ANN shape: the filter column's place in
// the index's filter list and the accepted values, each as its index-key
// encoding under the column's collation.
struct AnnKeyFilter {
  size_t filter_slot = 0;
  absl::flat_hash_set<std::string> keys;
};

struct FusedAnnTopK {
  std::string index_name;  // the ANN index searched
  std::optional<Expr> residual_where;  // the conjuncts that did not become terms
  std::vector<float> query_vector;
  std::vector<uint16_t> filter_columns;
  std::vector<AnnKeyFilter> key_filters;
  size_t vector_column = 0;
  uint64_t limit = 1;
  uint64_t offset = 0;
  uint16_t dim = 0;
  uint8_t metric = 0;  // 0 L2, 1 inner product, 2 cosine
  // No row the statement can return lacks a distance (the column is NOT NULL
  // or tested IS NOT NULL outside cosine, or the distance itself is tested
  // IS NOT NULL): the rows the index cannot hold need not be looked for.
  bool distance_never_null = false;
};

// One ORDER BY key of the top-k scan: where its value is read, and how it
// orders (NULLs placed by `nulls_first` whatever the direction, TEXT under
// the collation, DESC reversing the rest).
struct TopKSortKey {
  ValueSource source;  // a primary-key column or a row slot
  size_t column = 0;   // the column's position in the table
  bool descending = false;
  bool nulls_first = true;
  Collation collation = Collation::Binary;
};

struct FusedTopKScan {
  std::vector<TopKSortKey> keys;  // in ORDER BY order, at least one
  std::optional<ScanFilter> filter;
  // The primary-key prefix or range the WHERE bounds the read to: only
  // the entries of its stretch are walked (the filter still tests the whole
  // WHERE on each); none walks the whole table.
  std::optional<AccessPath> key_path;
  size_t pk_column_count = 0;
  uint64_t row_budget = 0;
  bool single_integer_key = false;
  // The one sort key leads the primary key and orders as its key bytes:
  // the walk follows the key (backward for DESC, then only a one-column
  // key, whose entries never tie) and stops once the budget is filled.
  bool key_order = false;
};

// MIN and MAX of one column whose key order is its value order: each call
// reads entries from one end of the tree that leads with the column (the
// table's, the column first in its primary key, or a plain index's, the
// column its first key) until one holds a value (past index entries of
// NULL) and, on the table's tree, passes the WHERE; a WHERE must bound the
// primary key, so the read starts at the end of that stretch.
//
// Or, after a prefix, the WHERE's path fixes the columns before `column` in
// its tree (a composite primary key's or an index's, where the row key
// follows the index columns): each call reads from one end of that path's
// range (`prefix`, planned under the run's parameters), testing the WHERE
// on the row of each entry that holds a value.
struct FusedKeyEnd {
  std::vector<FusedAggregateCall> calls;  // MIN and MAX, all of `column`
  size_t column = 0;
  std::string index_tree;  // empty: the table's own tree (after a prefix: named for EXPLAIN)
  std::optional<PrefixEnd> prefix;
};

namespace fused {
struct None {};
struct KeyOrderLimit {
  uint64_t rows = 0;
};
struct CountStarFromCatalog {};
struct StreamAggregate {
  FusedAggregate plan;
};
struct StreamGroupBy {
  FusedGroupBy plan;
};
struct AnnTopK {
  FusedAnnTopK plan;
};
struct VectorTopK {
  TopKShape shape;
};
struct TopKScan {
  FusedTopKScan plan;
};
// Its statement is of the streaming aggregate's shape too, which answers
// instead when an entry holds a value of another kind than the column's
// (whose key order is not its value order) or the road is switched off.
struct KeyEndAggregate {
  FusedKeyEnd plan;
};
}  // namespace fused

using FusedPlan = std::variant<fused::None, fused::KeyOrderLimit, fused::CountStarFromCatalog, fused::StreamAggregate,
                               fused::StreamGroupBy, fused::AnnTopK, fused::VectorTopK, fused::TopKScan,
                               fused::KeyEndAggregate>;

// The EXPLAIN label of a plan; empty for None and KeyOrderLimit.
std::string_view fused_plan_label(const FusedPlan& plan);

// For a SELECT over exactly one stored table, without joins. `planned`,
// where given, receives the path of the WHERE (`plan_access_path` with the
// inverted paths) where a declined road planned it, for the general road
// to read through instead of planning it again.
Result<FusedPlan, SqlError> choose_fused_strategy(const SelectStmt& select, const TableSchema& table,
                                                  const CancelFlag* cancel,
                                                  std::optional<AccessPath>* planned = nullptr);

Result<std::optional<FusedAggregate>, SqlError> plan_stream_aggregate(const SelectStmt& select,
                                                                      const TableSchema& table,
                                                                      const CancelFlag* cancel);
// Every SELECT item MIN or MAX of one column, no grouping, ORDER BY or
// DISTINCT: a column that leads the primary key, under no WHERE or one that
// bounds the primary key; one that leads a plain index, under no WHERE; or,
// under a WHERE whose path (planned once, under this run's parameters)
// fixes the columns before it, the column after that prefix, where the
// streaming aggregate it stands in for could be built.
std::optional<FusedKeyEnd> plan_key_end(const SelectStmt& select, const TableSchema& table);
Result<std::optional<FusedGroupBy>, SqlError> plan_stream_group_by(const SelectStmt& select,
                                                                   const TableSchema& table);
// One ascending ORDER BY item, a LIMIT, no grouping, joins, DISTINCT,
// window functions or aggregates: what both vector top-k forms need.
bool topk_prerequisites(const SelectStmt& select);

// The nearest-neighbour shape an ANN index answers (filter conjuncts on the
// index's filter columns become terms); none when the statement or the
// table does not qualify.
Result<std::optional<FusedAnnTopK>, SqlError> plan_ann_topk(const SelectStmt& select, const TableSchema& table);
Result<std::optional<TopKShape>, SqlError> recognize_topk(const SelectStmt& select, const TableSchema& table);
Result<std::optional<FusedTopKScan>, SqlError> plan_topk_scan(const SelectStmt& select, const TableSchema& table,
                                                               std::optional<AccessPath>* planned = nullptr);
std::optional<uint64_t> plan_key_order_limit(const SelectStmt& select, const TableSchema& table);

SqlError count_star_declined_error();

}  // namespace dz::sql
