#include "sql/write/mutation.hpp"

#include <variant>

#include "absl/container/flat_hash_map.h"
#include "sql/write/change_request.hpp"
#include "sql/write/fk_lookups.hpp"
#include "sql/write/referential_actions.hpp"
#include "sql/write/row_change.hpp"
#include "sql/write/target_rows.hpp"
#include "sql/write/triggers.hpp"
#include "sql/write/values_identical.hpp"

namespace dz::sql {

namespace {

using RequestPtr = std::unique_ptr<ChangeRequest>;

struct BatchStep {
  RequestPtr request;
};
struct FinishRowStep {
  RequestPtr request;
  RowChange change;
};
// The foreign keys referencing a just-written parent row, one per step.
struct ChildKeysStep {
  std::vector<uint8_t> key;
  Row old_row;
  std::optional<Row> new_row;
  const TableSchema* table = nullptr;
  size_t next = 0;
};
using MutationStep = std::variant<BatchStep, FinishRowStep, ChildKeysStep>;

class WorkList {
 public:
  WorkList(const WriteContext& ctx, std::vector<PendingNoActionCheck>& pending)
      : ctx_(ctx), session_(ctx.session()), pending_(pending) {}

  Result<MutationOutcome, SqlError> run(RequestPtr request) {
    steps_.emplace_back(BatchStep{std::move(request)});
    while (!steps_.empty()) {
      MutationStep step = std::move(steps_.back());
      steps_.pop_back();
      if (ctx_.cancel != nullptr && ctx_.cancel->is_cancelled()) return fail(SqlError::interrupted());
      if (auto* b = std::get_if<BatchStep>(&step)) {
        DZ_TRY(batch(std::move(b->request)));
      } else if (auto* f = std::get_if<FinishRowStep>(&step)) {
        DZ_TRY(finish_row(std::move(f->request), std::move(f->change)));
      } else {
        DZ_TRY(child_keys(std::get<ChildKeysStep>(step)));
      }
    }
    if (!outcome_) return fail(SqlError::unsupported("row mutation did not complete"));
    return std::move(*outcome_);
  }

 private:
  const StoredRowDecoder& decoder(const TableSchema& table) {
    auto& slot = decoders_[&table];
    if (!slot) slot = std::make_unique<StoredRowDecoder>(table, session_);
    return *slot;
  }

  Result<void, SqlError> batch(RequestPtr request) {
    if (request->next >= request->rows.size()) return finish_request(std::move(request));
    ChangeRequest& r = *request;
    const TableSchema& table = *r.table;
    RowChange change = std::move(r.rows[r.next++]);
    if (r.reread) {
      auto current = DZ_TRY(decoder(table).read(ctx_.txn, change.key));
      if (!current) {
        // Deleted earlier in this statement: no triggers, no pair, no count.
        steps_.emplace_back(BatchStep{std::move(request)});
        return {};
      }
      if (!rows_identical(*current, change.old_row)) {
        if (r.kind == ChangeKind::Assign && r.row_assignments) {
          if (!r.row_assignments_again || !r.top_level) {
            return fail(SqlError::unsupported(
                "SET subqueries that read the row, for a row a cascade or trigger changed earlier in the same UPDATE"));
          }
          const std::vector<Assignment> own = DZ_TRY(r.row_assignments(*current));
          change.new_row = DZ_TRY(apply_assignments(table, own, *current, session_));
        } else if (r.kind == ChangeKind::Assign) {
          change.new_row = DZ_TRY(apply_assignments(table, r.assignments, *current, session_));
        }
        change.old_row = std::move(*current);
      }
    }
    if (r.row_triggers) DZ_TRY(fire_before_triggers(r, change));
    if (change.new_row) DZ_TRY(check_new_row(ctx_.txn, ctx_.schema, table, change, r.set_columns, session_));
    if (r.has_referencing_keys) {
      DZ_TRY(check_restrict_references(ctx_.txn, ctx_.schema, table, change.key, change.old_row, change.new_row,
                                       session_));
    }
    DZ_TRY(apply_row_change(ctx_.txn, table, change, session_));
    ++r.changed;
    std::optional<ChildKeysStep> children;
    if (r.has_referencing_keys) children = ChildKeysStep{change.key, change.old_row, change.new_row, &table, 0};
    steps_.emplace_back(FinishRowStep{std::move(request), std::move(change)});
    if (children) steps_.emplace_back(std::move(*children));
    return {};
  }

  // The BEFORE row triggers may change anything but the row itself.
  Result<void, SqlError> fire_before_triggers(const ChangeRequest& r, const RowChange& change) {
    const TableSchema& table = *r.table;
    const TriggerEvent event = request_event(r);
    if (!has_trigger_for(ctx_.schema, table.name, TriggerTiming::Before, event)) return {};
    const SqlError touched = SqlError::unsupported("a BEFORE trigger cannot modify or delete the row being processed");
    std::optional<txn::Bytes> before = DZ_TRY(ctx_.txn.table_get(table.name, change.key));
    if (!before) return fail(touched);
    const txn::Bytes stored = std::move(*before);
    DZ_TRY(fire_row_triggers(ctx_, table.name, TriggerTiming::Before, event, change.old_row, change.new_row,
                             table.columns));
    std::optional<txn::Bytes> after = DZ_TRY(ctx_.txn.table_get(table.name, change.key));
    if (!after || *after != stored) return fail(touched);
    return {};
  }

  Result<void, SqlError> finish_row(RequestPtr request, RowChange change) {
    ChangeRequest& r = *request;
    const TableSchema& table = *r.table;
    if (r.has_referencing_keys && change.new_row && (r.collect_pairs || r.statement_triggers || r.row_triggers)) {
      // What a referential action did to this very row is what the AFTER
      // work sees.
      const std::vector<uint8_t> key = new_row_key(table, *change.new_row, change.key);
      auto current = DZ_TRY(decoder(table).read(ctx_.txn, key));
      if (current) change.new_row = std::move(*current);
    }
    if (r.statement_triggers) {
      const size_t at = r.changed - 1;
      r.old_rows[at] = change.old_row;
      if (change.new_row) r.new_rows[at] = *change.new_row;
    }
    if (r.row_triggers) {
      DZ_TRY(fire_row_triggers(ctx_, table.name, TriggerTiming::After, request_event(r), change.old_row,
                               change.new_row, table.columns));
    }
    if (r.collect_pairs) r.pairs.push_back(ReturningPair{std::move(change.old_row), std::move(change.new_row)});
    steps_.emplace_back(BatchStep{std::move(request)});
    return {};
  }

  Result<void, SqlError> finish_request(RequestPtr request) {
    ChangeRequest& r = *request;
    if (r.statement_triggers) {
      // Rows skipped as deleted leave surplus entries at the end.
      r.old_rows.resize(r.changed);
      if (r.is_update()) r.new_rows.resize(r.changed);
      DZ_TRY(build_transition_tables(ctx_, r.table->name, TriggerTiming::After, request_event(r), r.table->columns,
                                     r.old_rows, r.new_rows));
    }
    if (r.top_level) outcome_ = MutationOutcome{std::move(r.pairs), r.changed};
    return {};
  }

  Result<void, SqlError> child_keys(ChildKeysStep& step) {
    const std::vector<FkChild> children = ctx_.schema.fk_children(step.table->name);
    if (step.next >= children.size()) return {};
    RequestPtr child = DZ_TRY(dispatch_child_key(ctx_, *step.table, children[step.next], step.old_row, step.new_row,
                                                 pending_));
    ++step.next;
    steps_.emplace_back(std::move(step));
    if (child) steps_.emplace_back(BatchStep{std::move(child)});
    return {};
  }

  const WriteContext& ctx_;
  const EvalSession session_;
  std::vector<PendingNoActionCheck>& pending_;
  std::vector<MutationStep> steps_;
  std::optional<MutationOutcome> outcome_;
  absl::flat_hash_map<const TableSchema*, std::unique_ptr<StoredRowDecoder>> decoders_;
};

}  // namespace

Result<MutationOutcome, SqlError> mutate_row(const WriteContext& ctx, std::unique_ptr<ChangeRequest> request,
                                             std::vector<PendingNoActionCheck>& pending) {
  WorkList list(ctx, pending);
  return list.run(std::move(request));
}

}  // namespace dz::sql
