// The resolved ON CONFLICT clause of one INSERT: which key it guards, what
// it does with a proposed row that collides there, and the SET list by
// column position.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

// A SET item of the form c = c + k or c = c - k over an INTEGER column: the
// update a single pass can apply to the stored cell.
struct EncodedIncrement {
  BinaryOperator op = BinaryOperator::Add;
  int64_t amount = 0;
  size_t column = 0;
  size_t slot = 0;
};

struct ConflictPlan {
  enum class Action : uint8_t { DoNothing, DoUpdate };
  enum class Target : uint8_t { None, PrimaryKey, Index };
  Action action = Action::DoNothing;
  Target target = Target::None;
  size_t index = 0;  // Target::Index: position in the table's index list
  const Expr* where = nullptr;
  std::vector<std::pair<size_t, const Expr*>> assignments;
  std::optional<std::vector<EncodedIncrement>> increments;

  // Whether a collision on the primary key (no index) or on index `index`
  // is the one this clause handles.
  bool covers(const TableSchema& table, std::optional<size_t> collided_index) const;
};

// Resolves the clause against the target table. The clause's expressions
// stay owned by the statement.
Result<ConflictPlan, SqlError> resolve_conflict_plan(const TableSchema& table, const OnConflictClause& clause);

}  // namespace dz::sql
