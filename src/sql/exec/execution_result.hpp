// The outcome of one SQL statement, shared by every executor (queries,
// writes, DDL) and by the connection that hands it to its callers.
//
// A query produces rows; INSERT, UPDATE and DELETE without RETURNING produce
// a count of affected rows; transaction control and DDL produce nothing.
// Every row of a QueryResult holds exactly as many values as there are
// column names: the producers guarantee it, nothing checks it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "sql/types/value.hpp"

namespace dz::sql {

using Row = std::vector<Value>;

struct QueryResult {
  std::vector<std::string> columns;
  std::vector<Row> rows;
};

struct RowsAffected {
  uint64_t count = 0;
  friend bool operator==(const RowsAffected&, const RowsAffected&) = default;
};

struct NoResult {
  friend bool operator==(const NoResult&, const NoResult&) = default;
};

class ExecutionResult {
 public:
  ExecutionResult() : v_(NoResult{}) {}
  ExecutionResult(QueryResult q) : v_(std::move(q)) {}
  ExecutionResult(RowsAffected n) : v_(n) {}
  ExecutionResult(NoResult e) : v_(e) {}

  static ExecutionResult rows_affected(uint64_t n) { return ExecutionResult(RowsAffected{n}); }
  static ExecutionResult empty() { return ExecutionResult(NoResult{}); }

  bool is_query() const { return std::holds_alternative<QueryResult>(v_); }
  bool is_rows_affected() const { return std::holds_alternative<RowsAffected>(v_); }
  bool is_empty() const { return std::holds_alternative<NoResult>(v_); }

  // Requires: is_query().
  const QueryResult& query() const { return std::get<QueryResult>(v_); }
  QueryResult& query() { return std::get<QueryResult>(v_); }
  // Requires: is_rows_affected().
  uint64_t affected() const { return std::get<RowsAffected>(v_).count; }

  // The Query variant moved out; any other variant counts as an empty
  // QueryResult (no columns, no rows), as consumers inside the executor
  // treat a branch or WITH body that produced no rows.
  QueryResult take_query() && {
    if (auto* q = std::get_if<QueryResult>(&v_)) return std::move(*q);
    return {};
  }

 private:
  std::variant<NoResult, QueryResult, RowsAffected> v_;
};

}  // namespace dz::sql
