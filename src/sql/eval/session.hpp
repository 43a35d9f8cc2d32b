// What every evaluation receives: the row source's session (zone, columns,
// current row, parameters, cancel flag, ON CONFLICT and trigger rows) and the
// optional correlated-subquery answerer; plus the per-thread slots the
// evaluator installs around an evaluation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "datetime/tz_handle.hpp"
#include "sql/parser/statement.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/types/value.hpp"

namespace dz {
class CancelFlag;
}

namespace dz::sql {

class ColumnMap;
struct EvalSession;

// The row proposed by INSERT ... ON CONFLICT DO UPDATE, read column by column.
class ExcludedRowSource {
 public:
  virtual ~ExcludedRowSource() = default;
  virtual Result<Value, SqlError> value(size_t column) const = 0;
};

// Answers internal input slots of correlated subqueries; nothing means "not
// mine", and the session's row supplies the slot.
class SubqueryApplyFn {
 public:
  virtual ~SubqueryApplyFn() = default;
  virtual Result<std::optional<Value>, SqlError> slot_value(uint64_t slot, const EvalSession& session) const = 0;
};

struct EvalSession {
  std::optional<datetime::TzHandle> zone;
  const ColumnMap* columns = nullptr;
  std::span<const Value> row;
  std::span<const Value> params;
  const CancelFlag* cancel = nullptr;
  const ColumnMap* excluded_columns = nullptr;
  std::span<const Value> excluded_row;
  const ExcludedRowSource* excluded_source = nullptr;
  const ColumnMap* trigger_columns = nullptr;
  std::optional<std::span<const Value>> old_row;
  std::optional<std::span<const Value>> new_row;
};

struct EvalContext {
  const EvalSession& session;
  const SubqueryApplyFn* apply = nullptr;
};

// The OLD and NEW images of the firing row-level trigger.
struct TriggerRowImages {
  std::vector<ColumnSpec> old_columns;
  std::vector<ColumnSpec> new_columns;
  std::optional<Row> old_row;
  std::optional<Row> new_row;
};

// ---- per-thread slots ----

// The thread parameter slot: $n when the session carries no parameters.
void set_thread_parameters(std::vector<Value> params);
const std::vector<Value>& thread_parameters();
// The number of the first thread parameter that carries an uncorrelated
// scalar subquery's answer rather than a value the statement was given
// (0: none): the planner reads a NULL one as the NULL literal the answer
// folded in would be. It holds for the parameters installed when it is
// set, until others are (any statement run meanwhile installs its own).
void set_thread_answer_parameters(uint64_t first);
uint64_t thread_answer_parameters();

// The trigger row slot.
void set_trigger_rows(std::optional<TriggerRowImages> rows);
std::optional<TriggerRowImages> current_trigger_rows();
const std::optional<TriggerRowImages>& trigger_rows_slot();

// ---- evaluation ----

// The entry of every executor: installs the session's zone, today's date and
// the JSON session for the evaluation when not yet installed, then
// evaluates. Slots are restored on every path out.
Result<Value, SqlError> eval_expr_with_session(const Expr& e, const EvalContext& ctx);
// Installs the zone-dependent slots around one evaluation.
Result<Value, SqlError> eval_expr_in_session(const datetime::TzHandle& zone, const Expr& e, const EvalContext& ctx);
// One node (every operand goes through the session check).
Result<Value, SqlError> eval_expr(const Expr& e, const EvalContext& ctx);

// Installs a session for a scope (a scan evaluating many rows), so that each
// `eval_expr_with_session` inside costs one thread-local read and a compare
// instead of the zone work. Scopes nest like evaluations; everything is put
// back when the scope ends. A session without a zone installs nothing.
class EvalSessionScope {
 public:
  explicit EvalSessionScope(const EvalSession& session);
  ~EvalSessionScope();
  EvalSessionScope(const EvalSessionScope&) = delete;
  EvalSessionScope& operator=(const EvalSessionScope&) = delete;

  // The clock check's error when the scope could not be installed (then
  // nothing is installed).
  const std::optional<SqlError>& error() const { return error_; }

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
  std::optional<SqlError> error_;
};

}  // namespace dz::sql
