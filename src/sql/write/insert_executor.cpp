#include "sql/write/insert_executor.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "sql/schema/column_values.hpp"
#include "sql/write/check_constraint.hpp"
#include "sql/write/conflict_plan.hpp"
#include "sql/write/conflict_update.hpp"
#include "sql/write/foreign_key_check.hpp"
#include "sql/write/held_appends.hpp"
#include "sql/write/insert_copy.hpp"
#include "sql/write/insert_row.hpp"
#include "sql/write/insert_view.hpp"
#include "sql/write/nested_statement.hpp"
#include "sql/write/referential_actions.hpp"
#include "sql/write/returning.hpp"
#include "sql/write/row_id.hpp"
#include "sql/write/row_write.hpp"
#include "sql/write/table_bookkeeping.hpp"
#include "sql/write/triggers.hpp"
#include "sql/write/upsert_single_pass.hpp"

namespace dz::sql {

namespace {

constexpr size_t kMaxKeyBytes = 2048;
constexpr size_t kCancelStride = 256;

const TriggerEvent& insert_event() {
  static const TriggerEvent e{TriggerEvent::Kind::Insert, {}};
  return e;
}

bool has_ann_index(const TableSchema& t) {
  for (const IndexDef& index : t.indexes) {
    if (index.is_inverted() && index.kind.inverted.kind == InvertedIndexKind::Kind::Ann) return true;
  }
  return false;
}

// The proposed rows of the statement, one at a time: VALUES rows evaluated
// as they are taken, or the rows of the source query.
class ProposedRows {
 public:
  static Result<ProposedRows, SqlError> open(const WriteContext& ctx, const InsertStmt& stmt, const CteMap* outer) {
    ProposedRows rows(ctx, stmt);
    if (stmt.source.kind == InsertSource::Kind::Select) {
      rows.query_ = DZ_TRY(run_with_ctes(ctx, **stmt.source.select, outer)).take_query();
    }
    return rows;
  }

  size_t count() const { return query_ ? query_->rows.size() : stmt_.source.rows.size(); }

  // The values of row i (moved out of a query result).
  Result<std::vector<Value>, SqlError> take(size_t i) {
    if (query_) return std::move(query_->rows[i]);
    const std::vector<Expr>& exprs = stmt_.source.rows[i];
    std::vector<Value> out;
    out.reserve(exprs.size());
    if (exprs.empty()) return out;
    // The session (zone, today's date) goes in once for the row's values,
    // not once per value.
    EvalSessionScope scope(session_);
    if (scope.error()) return fail(*scope.error());
    for (const Expr& e : exprs) out.push_back(DZ_TRY(eval_proposed_value(ctx_, session_, e)));
    return out;
  }

  size_t width(size_t i) const {
    if (query_) return query_->columns.size();
    return stmt_.source.rows[i].size();
  }

 private:
  ProposedRows(const WriteContext& ctx, const InsertStmt& stmt) : ctx_(ctx), stmt_(stmt), session_(ctx.session()) {}
  const WriteContext& ctx_;
  const InsertStmt& stmt_;
  EvalSession session_;
  std::optional<QueryResult> query_;
};

class InsertRun {
 public:
  InsertRun(const WriteContext& ctx, const InsertStmt& stmt, const TableSchema& table, const InsertPlan& plan,
            InsertScratch& scratch)
      : ctx_(ctx),
        stmt_(stmt),
        t_(table),
        scratch_(scratch),
        session_(ctx.session()),
        targets_(plan.targets),
        conflict_(plan.conflict) {}

  Result<ExecutionResult, SqlError> run(const CteMap* outer) {
    row_id_column_ = integer_row_id_column(t_);
    // A table whose columns all take NULL and that checks nothing has no
    // constraint a row could break: the test of every row is left out.
    rows_checked_ = !t_.primary_key.empty() || table_has_checks(t_) ||
                    std::any_of(t_.columns.begin(), t_.columns.end(), [](const ColumnDef& c) { return !c.nullable; });
    integer_key_ = row_id_column_.has_value() || t_.primary_key.empty();
    ProposedRows rows = DZ_TRY(ProposedRows::open(ctx_, stmt_, outer));
    // Most tables have no trigger: one lookup settles every trigger step.
    const bool triggers = !ctx_.schema.triggers_of_table(t_.name).empty();
    before_row_triggers_ = triggers && has_trigger_for(ctx_.schema, t_.name, TriggerTiming::Before, insert_event());
    after_row_triggers_ = triggers && has_trigger_for(ctx_.schema, t_.name, TriggerTiming::After, insert_event());
    after_statement_ =
        triggers && has_statement_trigger_for(ctx_.schema, t_.name, TriggerTiming::After, insert_event());
    if (triggers) {
      DZ_CHECK(build_transition_tables(ctx_, t_.name, TriggerTiming::Before, insert_event(), t_.columns, {}, {}));
    }
    if (conflict_ && conflict_->action == ConflictPlan::Action::DoUpdate) {
      update_ = make_conflict_update_state(ctx_.schema, t_, *conflict_);
      single_pass_ = single_pass_upsert_applies(ctx_.schema, t_, *conflict_, *update_);
      update_may_move_keys_ = update_->row_triggers || update_->has_referencing_keys;
      for (const auto& [column, e] : conflict_->assignments) {
        update_may_move_keys_ = update_may_move_keys_ || u16_slice_contains(t_.primary_key, static_cast<uint16_t>(column));
      }
      if (update_->statement_triggers) {
        DZ_CHECK(build_transition_tables(ctx_, t_.name, TriggerTiming::Before, update_->update_event(), t_.columns,
                                         {}, {}));
      }
    }
    if (has_ann_index(t_)) DZ_CHECK(drop_persisted_ann_segment(ctx_.txn, t_.name));
    // Without triggers or a conflict clause nothing runs between two rows
    // that could read the remembered largest key or change the table's
    // notes, so both are settled once rather than once per row.
    plain_rows_ = !before_row_triggers_ && !after_row_triggers_ && !conflict_;
    // The rows of a query are all read before the first is written, so
    // nothing reads the table between two puts; a keyless table with
    // nothing else to maintain then takes its rows as runs.
    held_runs_ = plain_rows_ && !triggers && stmt_.source.kind == InsertSource::Kind::Select &&
                 t_.primary_key.empty() && t_.indexes.empty() && t_.foreign_keys.empty() && !stmt_.returning;
    auto inserted = insert_all(rows);
    if (plain_rows_) remember_largest();
    DZ_CHECK(std::move(inserted));
    if (update_ && update_->statement_triggers) {
      DZ_CHECK(build_transition_tables(ctx_, t_.name, TriggerTiming::After, update_->update_event(), t_.columns,
                                       update_->old_rows, update_->new_rows));
    }
    if (after_statement_) {
      DZ_CHECK(build_transition_tables(ctx_, t_.name, TriggerTiming::After, insert_event(), t_.columns, {},
                                       new_rows_));
    }
    if (update_) DZ_CHECK(run_pending_no_action_checks(ctx_, update_->pending));
    if (stmt_.returning) return build_returning_result(t_, *stmt_.returning, pairs_, session_);
    return ExecutionResult::rows_affected(count_);
  }

 private:
  // A trigger body may have written the table: the largest key is read
  // again when next needed (the nested statement left it remembered).
  void forget_largest() {
    largest_known_ = false;
    largest_.reset();
  }

  Result<int64_t, SqlError> next_row_id() {
    if (!largest_known_) {
      largest_ = DZ_TRY(largest_integer_key(ctx_.txn, t_.name));
      largest_known_ = true;
    }
    if (!largest_) return int64_t{1};
    if (*largest_ == std::numeric_limits<int64_t>::max()) return fail(SqlError::integer_overflow());
    return *largest_ + 1;
  }

  // Held rows go in before every cancel test and before a row's error is
  // returned, so that the rows stored when the statement stops are the ones
  // one put per row would have stored.
  Result<void, SqlError> insert_all(ProposedRows& rows) {
    for (size_t i = 0; i < rows.count(); ++i) {
      if (i % kCancelStride == 0) {
        DZ_CHECK(put_held_rows());
        if (ctx_.cancel != nullptr && ctx_.cancel->is_cancelled()) return fail(SqlError::interrupted());
      }
      auto done = insert_taken(rows, i);
      if (!done) {
        DZ_CHECK(put_held_rows());
        return done;
      }
    }
    return put_held_rows();
  }

  Result<void, SqlError> insert_taken(ProposedRows& rows, size_t i) {
    DZ_CHECK(check_row_width(targets_, rows.width(i)));
    std::vector<Value> proposed = DZ_TRY(rows.take(i));
    return insert_one(proposed);
  }

  // Each stored row is noted as its own put would have noted it: a
  // generated key is always beyond every key the table held.
  Result<void, SqlError> put_held_rows() {
    if (held_.empty()) return {};
    const std::optional<int64_t> before = held_from_;
    std::optional<int64_t> last;
    auto put = held_.put(ctx_.txn, t_.name, [&](int64_t k) {
      if (!appended_noted_) note_table_appended(ctx_.schema, t_.name, k);
      appended_noted_ = true;
      last = k;
      ++count_;
    });
    // The keys taken for rows that were not stored are free again.
    if (!put) largest_ = last ? last : before;
    return put;
  }

  // The storage layer forgets the remembered largest key whenever the table
  // changes: it is put back after every row that something else may follow
  // (a trigger, a conflicting row's update), whatever became of the row.
  Result<void, SqlError> insert_one(std::vector<Value>& proposed) {
    auto done = insert_row(proposed);
    if (!plain_rows_) remember_largest();
    return done;
  }

  void remember_largest() {
    if (largest_known_ && largest_) remember_largest_integer_key(ctx_.txn, t_.name, *largest_);
  }

  Result<void, SqlError> insert_row(std::vector<Value>& proposed) {
    std::vector<Value> row = DZ_TRY(complete_insert_row(t_, targets_, std::move(proposed), session_));
    std::optional<int64_t> hidden;
    std::optional<int64_t> assigned;
    if (row_id_column_ && row[*row_id_column_].is_null()) {
      assigned = DZ_TRY(next_row_id());
      row[*row_id_column_] = Value::integer(*assigned);
    } else if (t_.primary_key.empty()) {
      hidden = DZ_TRY(next_row_id());
      assigned = hidden;
    }
    if (rows_checked_) DZ_CHECK(check_row_constraints(t_, row, session_));
    if (before_row_triggers_) {
      // The row id is taken before the body runs: a row the body inserts
      // counts on from it.
      if (assigned) remember_largest_integer_key(ctx_.txn, t_.name, *assigned);
      DZ_CHECK(fire_row_triggers(ctx_, t_.name, TriggerTiming::Before, insert_event(), std::nullopt, row,
                                 t_.columns));
      const std::optional<int64_t> before = largest_;
      forget_largest();
      if (assigned && DZ_TRY(largest_integer_key(ctx_.txn, t_.name)) == assigned) {
        // Nothing was written beyond the taken id: the table ends where it did.
        largest_ = before;
        largest_known_ = true;
      }
    }
    // One key's room serves every row: a row's key is done with before the
    // next row's is made.
    make_row_key_into(t_, row, hidden, key_);
    const RowKey& key = key_;
    if (key.bytes.size() > kMaxKeyBytes) return fail(SqlError::key_too_large(key.bytes.size(), kMaxKeyBytes));
    if (integer_key_ && !largest_known_) {
      largest_ = DZ_TRY(largest_integer_key(ctx_.txn, t_.name));
      largest_known_ = true;
    }
    if (conflict_ && conflict_->target == ConflictPlan::Target::Index) {
      // The target index is asked first, so that its conflict wins over a
      // collision the row would meet elsewhere.
      auto holder = DZ_TRY(probe_unique_index(ctx_.txn, t_, conflict_->index, row, key, &session_));
      if (holder) {
        if (conflict_->action == ConflictPlan::Action::DoNothing) return {};
        return update_existing(*holder, row);
      }
    }
    if (single_pass_) return write_in_one_pass(key, row);
    if (held_runs_) {
      DZ_CHECK(encode_table_row(t_, row, scratch_.bytes));
      if (held_.empty()) held_from_ = largest_;
      held_.hold(*hidden, key.bytes, scratch_.bytes);
      largest_ = *hidden;
      return {};
    }
    auto collision = DZ_TRY(write_new_row(ctx_.txn, t_, row, key, scratch_.bytes, &session_));
    if (collision) {
      if (!conflict_ || !conflict_->covers(t_, collision->index)) return fail(collision_error(t_, *collision));
      if (conflict_->action == ConflictPlan::Action::DoNothing) return {};
      return update_existing(collision->existing, row);
    }
    note_written_key(key);
    for (const ForeignKeyConstraint& fk : t_.foreign_keys) {
      DZ_CHECK(check_foreign_keys(ctx_.txn, ctx_.schema, t_, fk, row, key.bytes, fk_scratch_));
    }
    ++count_;
    if (after_row_triggers_) {
      DZ_CHECK(fire_row_triggers(ctx_, t_.name, TriggerTiming::After, insert_event(), std::nullopt, row,
                                 t_.columns));
      forget_largest();
    }
    if (after_statement_) new_rows_.push_back(row);
    if (stmt_.returning) pairs_.push_back(ReturningPair{Row(t_.columns.size()), std::move(row)});
    return {};
  }

  // Append bookkeeping of a written key: an INTEGER key beyond every key the
  // table held is an append, anything else a write.
  void note_written_key(const RowKey& key) {
    if (!integer_key_ || !key.values[0].is(ValueKind::Integer)) {
      note_table_written(ctx_.schema, t_.name);
      return;
    }
    const int64_t k = key.values[0].as_integer();
    if (!largest_ || k > *largest_) {
      // A later append above the noted one leaves the notes as they are.
      if (!plain_rows_ || !appended_noted_) note_table_appended(ctx_.schema, t_.name, k);
      appended_noted_ = true;
      largest_ = k;
    } else {
      note_table_written(ctx_.schema, t_.name);
    }
  }

  // ON CONFLICT DO UPDATE of the row stored under `existing`, with the
  // proposed row as "excluded". When its key may move, or triggers or
  // referential actions may write the table, the largest key is read again
  // when next needed.
  Result<void, SqlError> update_existing(const std::vector<uint8_t>& existing, const std::vector<Value>& proposed) {
    UpsertOutcome outcome =
        DZ_TRY(update_conflicting_row(ctx_, *update_, *conflict_, existing, proposed, stmt_.returning.has_value()));
    if (update_may_move_keys_) forget_largest();
    return count_outcome(std::move(outcome));
  }

  // The whole upsert of one row in one pass over the table's tree.
  Result<void, SqlError> write_in_one_pass(const RowKey& key, const std::vector<Value>& row) {
    DZ_CHECK(encode_table_row(t_, row, scratch_.bytes));
    UpsertOutcome outcome = DZ_TRY(conflict_row_write(ctx_, *update_, *conflict_, key.bytes, scratch_.bytes, row,
                                                      stmt_.returning.has_value()));
    if (outcome.kind == UpsertOutcome::Kind::Inserted) {
      note_written_key(key);
      ++count_;
      if (stmt_.returning) pairs_.push_back(ReturningPair{Row(t_.columns.size()), row});
      return {};
    }
    if (outcome.kind == UpsertOutcome::Kind::Updated) note_table_written(ctx_.schema, t_.name);
    return count_outcome(std::move(outcome));
  }

  Result<void, SqlError> count_outcome(UpsertOutcome outcome) {
    if (outcome.kind == UpsertOutcome::Kind::Skipped) return {};
    ++count_;
    if (outcome.pair) pairs_.push_back(std::move(*outcome.pair));
    return {};
  }

  const WriteContext& ctx_;
  const InsertStmt& stmt_;
  const TableSchema& t_;
  InsertScratch& scratch_;
  EvalSession session_;
  const InsertTargets& targets_;
  const std::optional<ConflictPlan>& conflict_;
  std::optional<uint16_t> row_id_column_;
  bool integer_key_ = false;
  bool rows_checked_ = true;
  bool largest_known_ = false;
  std::optional<int64_t> largest_;
  bool before_row_triggers_ = false;
  bool after_row_triggers_ = false;
  bool after_statement_ = false;
  uint64_t count_ = 0;
  std::vector<uint8_t> fk_scratch_;
  RowKey key_;
  std::vector<Row> new_rows_;
  std::optional<ConflictUpdateState> update_;
  bool single_pass_ = false;
  bool update_may_move_keys_ = false;
  bool plain_rows_ = false;
  bool appended_noted_ = false;
  bool held_runs_ = false;
  HeldAppends held_;
  // The largest key before the first held row.
  std::optional<int64_t> held_from_;
  std::vector<ReturningPair> pairs_;
};

}  // namespace

Result<ExecutionResult, SqlError> execute_insert(const WriteContext& ctx, const InsertStmt& stmt,
                                                 InsertScratch& scratch, const CteMap* outer) {
  const std::string folded = str_to_ascii_lowercase(stmt.table);
  if (ctx.schema.matviews.contains(folded)) {
    return fail(SqlError::cannot_modify_view("materialized view '" + stmt.table +
                                             "' is read-only — use REFRESH MATERIALIZED VIEW"));
  }
  const TableSchema* table = ctx.schema.table(folded);
  if (table == nullptr) {
    if (ctx.schema.views.contains(folded)) return insert_into_view(ctx, stmt, outer);
    return fail(SqlError::table_not_found(stmt.table));
  }
  if (const TableSchema* source = encoded_copy_source(ctx, stmt, *table)) {
    return ExecutionResult::rows_affected(DZ_TRY(copy_encoded_rows(ctx, *source, *table, scratch)));
  }
  const InsertPlan plan = DZ_TRY(plan_insert(*table, stmt));
  return execute_planned_insert(ctx, stmt, *table, plan, scratch, outer);
}

Result<InsertPlan, SqlError> plan_insert(const TableSchema& table, const InsertStmt& stmt) {
  InsertPlan plan;
  plan.targets = DZ_TRY(resolve_insert_targets(table, stmt.columns));
  if (stmt.on_conflict) plan.conflict = DZ_TRY(resolve_conflict_plan(table, *stmt.on_conflict));
  return plan;
}

Result<ExecutionResult, SqlError> execute_planned_insert(const WriteContext& ctx, const InsertStmt& stmt,
                                                         const TableSchema& table, const InsertPlan& plan,
                                                         InsertScratch& scratch, const CteMap* outer) {
  InsertRun run(ctx, stmt, table, plan, scratch);
  return run.run(outer);
}

}  // namespace dz::sql
