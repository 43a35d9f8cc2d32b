// The records UPDATE and DELETE pass between their steps: the candidate rows
// a statement collected, the planned change of one table (its own or one a
// referential action causes) and the NO ACTION cases left for the end of the
// statement.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/collation.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/write/returning.hpp"

namespace dz::sql {

// One candidate row: the bytes of its key in the table's tree and its
// decoded values (one per column).
struct TargetRow {
  std::vector<uint8_t> key;
  Row row;
};

// One row's planned change; `new_row` is absent for a deletion.
struct RowChange {
  std::vector<uint8_t> key;
  Row old_row;
  std::optional<Row> new_row;
};

// A SET item by target column name; the expression is owned by the list.
using Assignment = std::pair<std::string, Expr>;

// The SET list of one row whose subqueries are answered per row.
using RowAssignments = std::function<Result<std::vector<Assignment>, SqlError>(std::span<const Value> row)>;

// How the NEW row is computed again when a row changed under the statement.
enum class ChangeKind : uint8_t { Remove, Assign };

// The changes of one statement, or of one referential action, to one table.
// Rows are consumed front to back (`next` counts the ones taken).
struct ChangeRequest {
  std::vector<std::string> set_columns;  // empty for a DELETE
  std::vector<Row> old_rows;             // statement triggers only
  std::vector<Row> new_rows;
  std::vector<ReturningPair> pairs;      // collect_pairs only
  ChangeKind kind = ChangeKind::Remove;
  std::vector<Assignment> assignments;  // Assign
  // Assign with SET subqueries answered per row; `row_assignments_again`:
  // it answers from the data the statement started with, so it may be
  // asked again for a row that changed under the statement.
  RowAssignments row_assignments;
  bool row_assignments_again = false;
  const TableSchema* table = nullptr;
  std::vector<RowChange> rows;
  size_t next = 0;
  uint64_t changed = 0;
  bool reread = false;
  bool has_referencing_keys = false;
  bool row_triggers = false;
  bool collect_pairs = false;
  bool statement_triggers = false;
  bool top_level = false;

  bool is_update() const { return kind != ChangeKind::Remove; }
};

// A parent key a NO ACTION foreign key still pointed at when the parent row
// left it: checked again when the statement's rows are all done.
struct PendingNoActionCheck {
  std::vector<Collation> collations;
  std::vector<uint8_t> parent_key;
  const TableSchema* child = nullptr;
  const ForeignKeyConstraint* fk = nullptr;
};

// What the statement's own request yields: its RETURNING pairs and count.
struct MutationOutcome {
  std::vector<ReturningPair> pairs;
  uint64_t changed = 0;
};

}  // namespace dz::sql
