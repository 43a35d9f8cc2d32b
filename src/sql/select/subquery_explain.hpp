// How EXPLAIN names the subqueries of a SELECT over stored tables: one line
// per IN, EXISTS or scalar subquery of its WHERE, HAVING and SELECT list,
// in that order and left to right, "SUBQUERY" or, for a correlated one that
// a single keyed read of its source answers for every outer row,
// "SUBQUERY KEYED (u.k = t.id, ...)" with its key equalities. Nothing is
// read but the catalog (a view's text).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sql/parser/statement.hpp"
#include "sql/schema/schema.hpp"

namespace dz::sql {

// The outer side of a SELECT over one stored table as its key bounds tell
// it: the rows they reach at most, and a stored table's entry count (none
// when unknown).
struct OuterEstimate {
  const TableSchema& table;
  uint64_t rows = 0;
  std::function<std::optional<uint64_t>(const TableSchema&)> entries;
};

// `cte_names`: the WITH names in scope, whose columns EXPLAIN does not know;
// a subquery over one of them is never shown keyed. With `outer`, a keyed
// subquery whose stored source those few outer rows read at their keys says
// through which tree: "SUBQUERY KEYED (u.k = t.id) PROBING INDEX u_k".
std::vector<std::string> explain_subquery_lines(const Schema& schema, const std::vector<std::string>& cte_names,
                                                const SelectStmt& select, const OuterEstimate* outer = nullptr);

// The WHERE of a SELECT over stored tables as they are read once
// its subqueries have run, when none reads the outer row: each
// `col IN (SELECT ...)` conjunct then stands as the set of its values
// (left empty: nothing is read), which the planner reads as a key or index
// list of the table `col` names; a scalar subquery compared with an
// INTEGER or TEXT column (`col = (SELECT ...)`, `col > (...)`, `col
// BETWEEN (...) AND (...)`) stands as a value of that column's type, which
// bounds the key or index as its answer will. Nothing when no conjunct has
// either shape.
std::optional<Expr> where_after_uncorrelated_subqueries(const Schema& schema, const std::vector<std::string>& cte_names,
                                                        const SelectStmt& select);

// The access phrase of a path planned over that WHERE: a list it made (its
// key count none) named as the subquery's, "IN SUBQUERY", and a value
// standing for a scalar subquery's answer as "(subquery)".
std::string subquery_bound_phrase(std::string phrase);

}  // namespace dz::sql
