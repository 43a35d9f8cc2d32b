// Column descriptions derived from the statement tree and the catalog alone,
// without running anything: the output columns of a SELECT list over known
// source columns, the columns of whole query bodies (for CTE and derived
// sources, set-operation collations and views), and the schemas of sources
// that have no stored definition.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "sql/eval/column_map.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/schema.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/select/shared_rows.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

// The name lookup over a list of column definitions.
ColumnMap column_map_of(std::span<const ColumnDef> columns);

// The collation of an expression item: its explicit COLLATE, else the
// collation of the column it names in `source`, else BINARY.
Collation expr_item_collation(const Expr& e, const ColumnMap& source);
// An item's output name: its alias, else the rendered expression.
std::string select_item_name(const SelectColumn& item);

// One definition per output column, wildcards expanded to the source
// columns; more than 65535 columns is InvalidValue.
Result<std::vector<ColumnDef>, SqlError> derive_output_columns(std::span<const SelectColumn> items,
                                                               std::span<const ColumnDef> source);
// The one error `derive_output_columns` can give for these items, without
// deriving the columns.
Result<void, SqlError> check_output_count(std::span<const SelectColumn> items, size_t source_columns);
DataType infer_output_type(const Expr& e, std::span<const ColumnDef> source);

// The schema of a source without a stored definition: one nullable,
// untyped column per name; collations beyond the list are BINARY. 65536 or
// more names is InvalidValue "schema exceeds 65535 logical columns".
Result<TableSchema, SqlError> table_schema_from_columns(std::string_view name, std::span<const std::string> names,
                                                        std::span<const Collation> collations);
// A column's name, type, nullability, position and collation alone, as a
// row source describes it (no default, check or generated expression).
ColumnDef plain_copy(const ColumnDef& c);
// Appends the source's columns named "qualifier.column" (qualifier folded)
// to a joined row's column list, numbering positions across the list.
void append_source_columns(std::vector<ColumnDef>& combined, std::string_view qualifier, const TableSchema& source);
void append_source_columns(std::vector<ColumnDef>& combined, std::string_view qualifier,
                           std::span<const ColumnDef> columns);

// Columns of whole bodies and queries; nothing when the body cannot be
// described (a table function source, an unknown name, DML without
// RETURNING, more than 65535 columns). Expression columns are untyped.
std::optional<std::vector<ColumnDef>> derive_body_columns(const Schema& schema, const CteMap& ctes,
                                                          const SelectBody& body);
std::optional<std::vector<ColumnDef>> from_item_columns(const Schema& schema, const CteMap& ctes,
                                                        const DerivedTable* derived, std::string_view name,
                                                        std::string_view qualifier);
// FROM item `k` of `s` (0 the FROM item, k the k-th join) as written, with
// the qualifier its columns answer to.
struct FromItemRef {
  const std::string& name;
  const DerivedTable* derived = nullptr;
  std::string qualifier;
};
FromItemRef from_item_ref(const SelectStmt& s, size_t k);
std::optional<std::vector<ColumnDef>> derive_query_columns(const Schema& schema, const CteMap& ctes,
                                                           const SelectQuery& query);
// Exactly n codes: the body's column collations, or n BINARY codes when its
// columns cannot be derived or do not number n.
std::vector<Collation> query_output_collations(const Schema& schema, const CteMap& ctes, const SelectBody& body,
                                               size_t n);
// The same over one SELECT, as a subquery's result is collated.
std::vector<Collation> select_output_collations(const Schema& schema, const CteMap& ctes, const SelectStmt& stmt,
                                                size_t n);
// The same over a whole query (its WITH items seen by the body).
std::vector<Collation> query_column_flags(const Schema& schema, const CteMap& ctes, const SelectQuery& query,
                                          size_t n);
// The spelling under which the catalog stores a table: a TEMP table's
// internal name, else the name as given.
std::string stored_table_name(const Schema& schema, std::string_view name);

}  // namespace dz::sql
