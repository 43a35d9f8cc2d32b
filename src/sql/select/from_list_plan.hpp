// What a FROM list's run works out from its statement before it reads a
// row: the form it runs in, the filters its reads apply, the column names
// it reads, each join's prepared ON condition and keys, and the statement
// the pipeline runs over the joined rows with the map of its columns.
// None of it depends on the items' rows, only on the statement, the schema,
// the parameters and the columns of the named results; so the steps of a
// recursive term, in which only the working rows change, share one plan
// for as long as they share one join form (`RecursiveJoinForm`).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "sql/eval/column_map.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/select/from_list.hpp"
#include "sql/select/join_execution.hpp"

namespace dz::sql {

// Every FROM item's stored table, all their columns ("qualifier.column")
// and where each item's columns begin, when every item is a stored table
// named plainly (no derived table, table function or LATERAL item): what
// the planned join form and the driving filter are planned over.
struct StoredColumns {
  std::vector<const TableSchema*> tables;
  std::vector<ColumnDef> combined;
  std::vector<size_t> starts;
};

// One join's ON condition as prepared, and its keys over the columns
// combined up to it; for a stored table, the read of the columns the
// statement names, made by the first run that reads it.
struct JoinStepPlan {
  std::optional<Expr> on;
  JoinKeyPlan keys;
  std::optional<SelectStmt> stored_read;
};

// A derived table's columns as a run told them from its rows' names: a run
// whose rows come under the same names tells the same columns (its
// collations come from the derived table's statement alone).
struct ToldDerivedColumns {
  std::vector<std::string> names;
  FromSource source;
};

struct FromListPlan {
  std::optional<SelectStmt> planned;     // the form, when this plan owns it
  const SelectStmt* stmt = nullptr;      // the form that runs: `planned`, a kept form, or the statement as written
  std::optional<StoredColumns> stored_items;
  std::optional<Expr> filter;  // the FROM table's read
  // The FROM item's rows, when it is a named result, before they are joined.
  std::optional<Expr> named_filter;
  // Over one stored table, the conjuncts its read does not test.
  std::optional<std::vector<Expr>> untested;
  std::optional<std::unordered_set<std::string>> read_names;

  // Worked out by the first run, over the items' columns, which every run
  // of the plan meets again. A join whose ON holds a subquery keeps none:
  // its subqueries' answers belong to each run.
  std::vector<std::optional<JoinStepPlan>> joins;  // one per join
  std::optional<FromSource> named_source;          // the FROM item's, when it is a named result
  std::vector<std::optional<ToldDerivedColumns>> derived_columns;  // one per FROM item, for a derived table
  std::optional<ColumnMap> named_filter_map;       // its columns, for `named_filter`
  std::optional<SelectStmt> residual;
  std::optional<bool> residual_subqueries;  // whether `residual` holds a subquery
  std::optional<ColumnMap> residual_map;
  bool residual_checked = false;  // a run of `residual` resolved its column references
};

}  // namespace dz::sql
