// WITH items: each body runs once under the map of the items before it; a
// recursive item starts from its anchor and adds, step by step, the rows its
// recursive term produces from the rows the step before added.
#include <fmt/format.h>

#include "sql/exec/memory_budget.hpp"
#include "sql/parser/convert/expr_checks.hpp"
#include "sql/schema/names.hpp"
#include "sql/select/kept_recursive_forms.hpp"
#include "sql/select/output_columns.hpp"
#include "sql/select/pipeline.hpp"
#include "sql/select/query_entry.hpp"
#include "sql/select/road_switches.hpp"
#include "sql/select/row_key_set.hpp"

namespace dz::sql {

namespace {

constexpr uint64_t kMaxRecursiveSteps = 10000;

bool is_dml(const SelectBody& body) {
  return body.kind() == SelectBody::Kind::Insert || body.kind() == SelectBody::Kind::Update ||
         body.kind() == SelectBody::Kind::Delete;
}

Result<void, SqlError> apply_aliases(const CteDefinition& item, QueryResult& result) {
  if (item.column_aliases.empty()) return {};
  if (item.column_aliases.size() != result.columns.size()) {
    return fail(SqlError::cte_column_alias_mismatch(item.name, item.column_aliases.size(), result.columns.size()));
  }
  result.columns = item.column_aliases;
  return {};
}

// Keeps, in order, the rows new to `seen`.
Result<void, SqlError> keep_new_rows(std::vector<Row>& rows, RowKeySet& seen, const CancelFlag* cancel) {
  size_t kept = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i % CancelPoll::kInterval == 0) DZ_CHECK(check_cancel(cancel));
    if (!seen.insert_row(rows[i])) continue;
    if (kept != i) rows[kept] = std::move(rows[i]);
    ++kept;
  }
  rows.resize(kept);
  return {};
}

bool fast_path_applies(const SelectBody& term, std::string_view name) {
  if (term.kind() != SelectBody::Kind::Select) return false;
  const SelectStmt& s = *std::get<Box<SelectStmt>>(term.v);
  return str_eq_ignore_ascii_case(s.from, name) && !s.from_subquery && !s.from_args && !s.from_json_table &&
         s.joins.empty() && s.group_by.empty() && !s.distinct && !s.having && !s.limit && !s.offset &&
         s.order_by.empty() && !select_contains_subquery(s);
}

SqlError too_many_steps(const std::string& name) {
  return SqlError::recursive_cte_max_iterations(name, kMaxRecursiveSteps);
}

// The charge of a recursion's accumulated rows, and of the key kept for each
// of them under UNION: both grow with every step, and a recursion may run
// ten thousand steps.
class HeldRecursion {
 public:
  explicit HeldRecursion(bool keys) : keys_(keys) {}
  Result<void, SqlError> charge(std::span<const Row> result) {
    DZ_CHECK(rows_.charge(result));
    if (keys_) DZ_CHECK(keys_held_.charge(result));
    return {};
  }

 private:
  bool keys_;
  HeldRows rows_;
  HeldRows keys_held_;
};

// Evaluates the recursive term row by row over the rows the last step added.
Result<void, SqlError> recurse_fast(const CteDefinition& item, const SelectStmt& term,
                                    const std::vector<std::string>& columns,
                                    const std::vector<Collation>& collations, std::vector<Row>& result,
                                    std::optional<RowKeySet>& seen, const CancelFlag* cancel) {
  const size_t c = columns.size();
  size_t width = 0;
  for (const SelectColumn& sc : term.columns) width += sc.kind == SelectColumn::Kind::Expr ? 1 : c;
  if (width != c) return fail(SqlError::compound_column_count_mismatch(c, width));
  std::vector<ColumnDef> defs(c);
  for (size_t i = 0; i < c; ++i) {
    defs[i].name = columns[i];
    defs[i].position = static_cast<uint16_t>(i);
    defs[i].collation = i < collations.size() ? collations[i] : Collation::Binary;
  }
  const ColumnMap map = column_map_of(defs);
  EvalSession session;
  session.columns = &map;
  session.cancel = cancel;
  EvalSessionScope scope(session);
  if (scope.error()) return fail(*scope.error());
  HeldRecursion held(seen.has_value());
  DZ_CHECK(held.charge(result));
  size_t s = 0, e = result.size();
  for (uint64_t step = 0;; ++step) {
    DZ_CHECK(check_cancel(cancel));
    if (s >= e) return {};
    std::vector<Row> fresh;
    for (size_t i = s; i < e; ++i) {
      if ((i - s) % CancelPoll::kInterval == 0) DZ_CHECK(check_cancel(cancel));
      session.row = result[i];
      if (term.where_clause &&
          !filter_passes(DZ_TRY(eval_expr_with_session(**term.where_clause, EvalContext{session, nullptr})))) {
        continue;
      }
      Row row;
      row.reserve(c);
      for (const SelectColumn& sc : term.columns) {
        if (sc.kind != SelectColumn::Kind::Expr) {
          row.insert(row.end(), result[i].begin(), result[i].end());
        } else {
          row.push_back(DZ_TRY(eval_expr_with_session(**sc.expr, EvalContext{session, nullptr})));
        }
      }
      fresh.push_back(std::move(row));
    }
    if (fresh.empty()) return {};
    if (seen) {
      DZ_CHECK(keep_new_rows(fresh, *seen, cancel));
      if (fresh.empty()) return {};
    }
    if (step + 1 == kMaxRecursiveSteps) return fail(too_many_steps(item.name));
    s = e;
    result.insert(result.end(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
    DZ_CHECK(held.charge(result));
    e = result.size();
  }
}

// Where a recursive item's join form comes from and goes back to: the
// compiled statement's kept forms, when the item is its own.
struct FormSlot {
  KeptFormsOf kept;
  size_t index = 0;  // the item's place in the WITH list
};

// The item's join form for this run: the one an earlier run left, else a
// new one.
std::unique_ptr<RecursiveJoinForm> form_for_run(const CteDefinition& item, const SelectStmt& term,
                                                const FormSlot& slot) {
  std::unique_ptr<RecursiveJoinForm> form;
  if (slot.kept.forms != nullptr) form = slot.kept.forms->take(slot.kept.query, slot.index);
  if (!form) form = std::make_unique<RecursiveJoinForm>(term, item.name);
  form->start_run();
  return form;
}

// Runs the recursive term through the executor against a working table,
// its join form planned once for the steps it serves (and, for a compiled
// statement's own item, for the runs after).
Result<void, SqlError> recurse_general(const CteDefinition& item, const SelectBody& term, const CteMap& local,
                                       const std::vector<std::string>& columns,
                                       const std::vector<Collation>& collations, std::vector<Row>& result,
                                       std::optional<RowKeySet>& seen, const CancelFlag* cancel,
                                       const CteBodyRunner& run_body, const CteStepRunner& run_step,
                                       const FormSlot& slot) {
  HeldRecursion held(seen.has_value());
  DZ_CHECK(held.charge(result));
  CteMap step_map = local;
  step_map.insert(item.name, make_shared_rows(columns, DZ_TRY(clone_rows_cancellable(result, cancel)), collations));
  std::unique_ptr<RecursiveJoinForm> form;
  if (run_step && term.kind() == SelectBody::Kind::Select) {
    form = form_for_run(item, *std::get<Box<SelectStmt>>(term.v), slot);
  }
  auto done = [&]() -> Result<void, SqlError> {
    if (form && slot.kept.forms != nullptr) slot.kept.forms->give_back(slot.kept.query, slot.index, slot.kept.query->ctes.size(),
                                                                 std::move(form));
    return {};
  };
  for (uint64_t step = 0;; ++step) {
    DZ_CHECK(check_cancel(cancel));
    if (step_map.get(item.name)->rows.empty()) return done();
    QueryResult produced = form ? DZ_TRY(run_step(term, step_map, *form)) : DZ_TRY(run_body(term, step_map)).result;
    if (produced.columns.size() != columns.size()) {
      return fail(SqlError::compound_column_count_mismatch(columns.size(), produced.columns.size()));
    }
    std::vector<Row> fresh = std::move(produced.rows);
    if (seen) DZ_CHECK(keep_new_rows(fresh, *seen, cancel));
    if (fresh.empty()) return done();
    result.reserve(result.size() + fresh.size());
    for (size_t i = 0; i < fresh.size(); ++i) {
      if (i % CancelPoll::kInterval == 0) DZ_CHECK(check_cancel(cancel));
      result.push_back(fresh[i]);
    }
    DZ_CHECK(held.charge(result));
    DZ_CHECK(check_cancel(cancel));
    if (step + 1 == kMaxRecursiveSteps) return fail(too_many_steps(item.name));
    step_map.insert(item.name, make_shared_rows(columns, std::move(fresh), collations));
  }
}

Result<void, SqlError> materialize_recursive(const CteDefinition& item, CteMap& local, const CancelFlag* cancel,
                                             const CteBodyRunner& run_body, const CteStepRunner& run_step,
                                             const FormSlot& slot) {
  if (item.body.kind() != SelectBody::Kind::Compound) return fail(SqlError::recursive_cte_no_union(item.name));
  const CompoundSelect& compound = *std::get<Box<CompoundSelect>>(item.body.v);
  if (compound.op != SetOperator::Union) return fail(SqlError::recursive_cte_no_union(item.name));
  CteBodyResult anchor = DZ_TRY(run_body(*compound.left, local));
  DZ_CHECK(apply_aliases(item, anchor.result));
  std::vector<std::string> columns = std::move(anchor.result.columns);
  std::vector<Collation> collations = std::move(anchor.collations);
  std::vector<Row> result = std::move(anchor.result.rows);
  std::optional<RowKeySet> seen;
  if (!compound.all) {
    // The anchor's own duplicates go too: UNION yields each row once.
    seen = RowKeySet::with_collations(collations, result.size());
    DZ_CHECK(keep_new_rows(result, *seen, cancel));
  }
  const SelectBody& term = *compound.right;
  if (select_road_switches().recursive_fast_path.load(std::memory_order_relaxed) &&
      fast_path_applies(term, item.name)) {
    DZ_CHECK(recurse_fast(item, *std::get<Box<SelectStmt>>(term.v), columns, collations, result, seen, cancel));
  } else {
    DZ_CHECK(recurse_general(item, term, local, columns, collations, result, seen, cancel, run_body, run_step,
                             slot));
  }
  DZ_CHECK(check_cancel(cancel));
  local.insert(item.name, make_shared_rows(std::move(columns), std::move(result), std::move(collations)));
  return {};
}

}  // namespace

bool select_body_references_name(const SelectBody& body, std::string_view name) {
  const SelectBody* b = &body;
  while (b->kind() == SelectBody::Kind::Compound) {
    const CompoundSelect& c = *std::get<Box<CompoundSelect>>(b->v);
    if (select_body_references_name(*c.right, name)) return true;
    b = &*c.left;
  }
  if (b->kind() != SelectBody::Kind::Select) return false;
  const SelectStmt& s = *std::get<Box<SelectStmt>>(b->v);
  if (str_eq_ignore_ascii_case(s.from, name)) return true;
  for (const JoinClause& j : s.joins) {
    if (str_eq_ignore_ascii_case(j.table.name, name)) return true;
  }
  return false;
}

Result<CteMap, SqlError> materialize_ctes(std::span<const CteDefinition> items, bool recursive,
                                          const CteMap& enclosing, const CancelFlag* cancel,
                                          const CteBodyRunner& run_body, const CteStepRunner& run_step) {
  DZ_CHECK(check_cancel(cancel));
  if (recursive) {
    for (const CteDefinition& item : items) {
      if (is_dml(item.body)) {
        return fail(SqlError::unsupported("Recursive self-references in data-modifying statements are not allowed"));
      }
    }
  }
  CteMap local = enclosing;
  const KeptFormsOf kept = kept_recursive_forms_of(items);
  for (const CteDefinition& item : items) {
    DZ_CHECK(check_cancel(cancel));
    if (recursive && select_body_references_name(item.body, item.name)) {
      const FormSlot slot{kept, static_cast<size_t>(&item - items.data())};
      DZ_CHECK(materialize_recursive(item, local, cancel, run_body, run_step, slot));
      continue;
    }
    CteBodyResult produced = DZ_TRY(run_body(item.body, local));
    DZ_CHECK(apply_aliases(item, produced.result));
    local.insert(item.name, make_shared_rows(std::move(produced.result.columns), std::move(produced.result.rows),
                                             std::move(produced.collations)));
  }
  return local;
}

}  // namespace dz::sql
