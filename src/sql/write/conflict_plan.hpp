// The resolved ON CONFLICT clause of one INSERT: which key it guards, what
// it does with a proposed row that collides there, and the SET list by
// column position.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/schema/schema.hpp"
#include "sql/schema/prepared_index.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/write/mutation_types.hpp"

namespace dz::sql {

// A SET item of the form c = c + k or c = c - k over an INTEGER column: the
// update a single pass can apply to the stored cell. A DO UPDATE gets them
// only without WHERE, on a table without secondary index, foreign key,
// generated column or CHECK, when no SET item assigns a key column or a
// column twice and every item has that form; one per item, in order.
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

// What one INSERT with DO UPDATE keeps for its updated rows: the SET target
// names (for UPDATE OF triggers and foreign-key checks), the statement's
// transition rows of the updates, the NO ACTION cases its updates left for
// the end of the statement, and what the table has that an update must
// serve.
struct ConflictUpdateState {
  std::vector<std::string> set_columns;
  std::vector<Row> old_rows;
  std::vector<Row> new_rows;
  std::vector<PendingNoActionCheck> pending;
  const Schema* schema = nullptr;
  const TableSchema* table = nullptr;
  bool has_referencing_keys = false;  // some foreign key references the table
  bool row_triggers = false;          // an enabled BEFORE or AFTER trigger on UPDATE
  bool statement_triggers = false;    // an enabled statement-level trigger on UPDATE

  // The UPDATE event of the SET list.
  TriggerEvent update_event() const { return TriggerEvent{TriggerEvent::Kind::Update, set_columns}; }
  // The decode plan of every column of the table, made on first use.
  const PreparedIndex& full_plan();

 private:
  std::optional<PreparedIndex> full_plan_;
};

ConflictUpdateState make_conflict_update_state(const Schema& schema, const TableSchema& table,
                                               const ConflictPlan& plan);

// Resolves the clause against the target table. The clause's expressions
// stay owned by the statement.
Result<ConflictPlan, SqlError> resolve_conflict_plan(const TableSchema& table, const OnConflictClause& clause);

}  // namespace dz::sql
