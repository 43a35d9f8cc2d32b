#include "sql/select/walk_probe.hpp"

#include <algorithm>
#include <numeric>

#include "sql/access/access_path.hpp"
#include "sql/access/fused_drivers.hpp"
#include "sql/access/row_decoding.hpp"
#include "sql/access/scan_source.hpp"
#include "sql/eval/binary_op.hpp"
#include "sql/eval/collate.hpp"
#include "sql/eval/volatility.hpp"
#include "sql/parser/convert/expr_checks.hpp"
#include "sql/schema/names.hpp"
#include "sql/schema/prepared_index.hpp"
#include "sql/select/correlated_apply.hpp"
#include "sql/select/from_list.hpp"
#include "sql/select/join_hash_table.hpp"
#include "sql/select/join_where_split.hpp"
#include "sql/select/keyed_subquery.hpp"
#include "sql/select/output_columns.hpp"
#include "sql/select/pipeline.hpp"
#include "sql/select/road_switches.hpp"
#include "sql/select/scalar_lookup.hpp"
#include "sql/select/subquery_runner.hpp"
#include "sql/select/table_rows.hpp"

namespace dz::sql {

namespace {

// One decorrelated conjunct. Its inner rows hold the key values in key
// order, then (IN) the subquery's value.
struct Probe {
  bool in = false;  // IN, else EXISTS
  bool negated = false;
  std::vector<CorrelationKey> keys;  // `inner` re-pointed at the inner row's key positions
  size_t left = 0;                   // IN: the outer column of the left operand
  uint8_t collation = kNoCollationCode;
  std::vector<Row> rows;
  std::optional<JoinHashTable> by_key;    // every inner row
  std::optional<JoinHashTable> by_value;  // IN: rows with a value, on keys and value
  std::vector<uint32_t> valued;           // IN: those rows
  std::optional<JoinHashTable> by_null;   // IN: rows whose value is NULL, on keys
  std::vector<uint32_t> nulls;            // IN: those rows
};

bool plain_item(const SelectColumn& c) {
  if (c.kind != SelectColumn::Kind::Expr) return true;
  const Expr& e = **c.expr;
  return e.as<expr::Column>() || e.as<expr::QualifiedColumn>() || e.as<expr::Literal>();
}

// A subquery over the outer table itself with nothing the per-row road
// would answer differently from a key lookup: no grouping, ordering,
// limits, aggregates, nested subqueries or volatile calls.
bool simple_self_subquery(const SelectStmt& s, const std::string& outer_table) {
  if (s.from.empty() || fold_name(s.from) != outer_table || !s.joins.empty() || s.from_subquery || s.from_args ||
      s.from_json_table || !s.group_by.empty() || s.having || !s.order_by.empty() || s.limit || s.offset) {
    return false;
  }
  for (const SelectColumn& c : s.columns) {
    if (c.kind == SelectColumn::Kind::Expr && expr_contains_aggregate(**c.expr, true)) return false;
  }
  if (select_contains_subquery(s)) return false;
  std::optional<std::string> volatile_call;
  find_volatile_call(s, volatile_call);
  return !volatile_call;
}

// The outer column a plain column reference names.
std::optional<size_t> outer_column(const Expr& e, const SourceScope& scope) {
  Result<std::optional<OuterColumn>, SqlError> found = std::optional<OuterColumn>();
  if (const auto* c = e.as<expr::Column>()) {
    found = resolve_outer_column(scope, c->name);
  } else if (const auto* q = e.as<expr::QualifiedColumn>()) {
    found = resolve_outer_qualified_column(scope, q->table, q->column);
  }
  if (!found || !*found) return std::nullopt;
  return (*found)->position;
}

// The inner column an IN subquery selects, by name; nothing unless it is a
// plain column of the inner source.
std::optional<std::string> inner_column_name(const SelectStmt& s, std::span<const ColumnDef> columns) {
  if (s.columns.size() != 1 || s.columns[0].kind != SelectColumn::Kind::Expr) return std::nullopt;
  const Expr& e = **s.columns[0].expr;
  std::string name;
  if (const auto* c = e.as<expr::Column>()) {
    name = c->name;
  } else if (const auto* q = e.as<expr::QualifiedColumn>()) {
    if (fold_name(q->table) != fold_name(s.from_alias.value_or(s.from))) return std::nullopt;
    name = q->column;
  } else {
    return std::nullopt;
  }
  for (const ColumnDef& c : columns) {
    if (fold_name(c.name) == fold_name(name)) return c.name;
  }
  return std::nullopt;
}

struct Candidate {
  Probe probe;
  SelectStmt inner;  // reads the inner rows: key columns, then the IN column
};

std::optional<Candidate> probe_for(const Expr& conjunct, const Schema& schema, const CteMap& ctes,
                                   const CancelFlag* cancel, const std::string& table_name, const TableSchema& table,
                                   const SourceScope& scope) {
  const SelectStmt* sub = nullptr;
  Candidate out;
  const Expr* left = nullptr;
  if (const auto* e = conjunct.as<expr::Exists>()) {
    sub = &*e->subquery;
    out.probe.negated = e->negated;
  } else if (const auto* in = conjunct.as<expr::InSubquery>()) {
    sub = &*in->subquery;
    out.probe.in = true;
    out.probe.negated = in->negated;
    left = &*in->expr;
  } else {
    return std::nullopt;
  }
  if (!simple_self_subquery(*sub, table_name)) return std::nullopt;
  if (!out.probe.in) {
    for (const SelectColumn& c : sub->columns) {
      if (!plain_item(c)) return std::nullopt;
    }
  }
  std::optional<LateralKeys> split = analyse_lateral_keys(*sub, schema, &ctes, scope, cancel);
  if (!split) return std::nullopt;
  out.inner = std::move(split->rest);
  out.inner.columns.clear();
  out.inner.distinct = false;
  for (size_t i = 0; i < split->keys.size(); ++i) {
    const std::string& name = split->columns[split->keys[i].inner].name;
    out.inner.columns.push_back(
        SelectColumn{SelectColumn::Kind::Expr, Box<Expr>(Expr(expr::Column{name})), std::nullopt});
    CorrelationKey k = split->keys[i];
    k.inner = i;
    out.probe.keys.push_back(k);
  }
  if (out.probe.in) {
    // A plain outer column as the left operand: it is read before the row
    // is complete, and reading it cannot fail.
    const std::optional<size_t> position = outer_column(*left, scope);
    const std::optional<std::string> name = inner_column_name(*sub, split->columns);
    if (!position || !name) return std::nullopt;
    out.probe.left = *position;
    out.inner.columns.push_back(
        SelectColumn{SelectColumn::Kind::Expr, Box<Expr>(Expr(expr::Column{*name})), std::nullopt});
    // As IN compares: the left column's NOCASE or RTRIM, else the
    // subquery column's.
    uint8_t c = static_cast<uint8_t>(table.columns[*position].collation);
    if (c != 1 && c != 2) c = static_cast<uint8_t>(select_output_collations(schema, ctes, *sub, 1).front());
    out.probe.collation = c == 1 || c == 2 ? c : kNoCollationCode;
  }
  return out;
}

Result<void, SqlError> load_probe(Probe& p, const SelectStmt& inner, const SubqueryRunner& runner,
                                  const CancelFlag* cancel) {
  p.rows = std::move(DZ_TRY(runner(inner)).result.rows);
  std::vector<size_t> key_positions(p.keys.size());
  std::iota(key_positions.begin(), key_positions.end(), size_t{0});
  CancelCountdown countdown(cancel);
  p.by_key.emplace(DZ_TRY(JoinHashTable::build(p.rows, key_positions, countdown)));
  if (!p.in) return {};
  const size_t value = p.keys.size();
  std::vector<Row> valued;
  std::vector<Row> nulls;
  for (uint32_t r = 0; r < p.rows.size(); ++r) {
    DZ_CHECK(countdown.step());
    (p.rows[r][value].is_null() ? p.nulls : p.valued).push_back(r);
    (p.rows[r][value].is_null() ? nulls : valued).push_back(p.rows[r]);
  }
  std::vector<size_t> with_value = key_positions;
  with_value.push_back(value);
  p.by_value.emplace(DZ_TRY(JoinHashTable::build(valued, with_value, countdown)));
  p.by_null.emplace(DZ_TRY(JoinHashTable::build(nulls, key_positions, countdown)));
  return {};
}

// Whether an inner row's keys equal the outer row's under `=`.
Result<bool, SqlError> keys_match(const Probe& p, const Row& inner, std::span<const Value> outer) {
  for (const CorrelationKey& k : p.keys) {
    const Value& in = inner[k.inner];
    const Value& ou = outer[k.outer];
    const bool eq = DZ_TRY(k.inner_written_left ? eval_binary_op_collated(in, ou, k.collation)
                                                : eval_binary_op_collated(ou, in, k.collation));
    if (!eq) return false;
  }
  return true;
}

// Whether some row of `subset` (indexes into the probe's rows, through
// `table`'s candidates) matches the keys, and with `x` its value.
Result<bool, SqlError> any_match(const Probe& p, const JoinHashTable& table, std::span<const uint32_t> subset,
                                 std::vector<Value>& probe_values, std::span<const Value> outer, const Value* x,
                                 std::vector<uint32_t>& candidates) {
  table.candidates(probe_values, candidates);
  for (uint32_t c : candidates) {
    const Row& inner = p.rows[subset.empty() ? c : subset[c]];
    if (!DZ_TRY(keys_match(p, inner, outer))) continue;
    if (x != nullptr && !DZ_TRY(eval_binary_op_collated(*x, inner[p.keys.size()], p.collation))) continue;
    return true;
  }
  return false;
}

class ProbeWalk {
 public:
  explicit ProbeWalk(std::vector<Probe>& probes) : probes_(probes) {}

  // Whether the outer row (only the probed columns decoded) passes every
  // probe: the conjunct TRUE, as WHERE keeps it.
  Result<bool, SqlError> passes(std::span<const Value> outer) {
    for (const Probe& p : probes_) {
      values_.clear();
      for (const CorrelationKey& k : p.keys) values_.push_back(outer[k.outer]);
      const bool grouped = DZ_TRY(any_match(p, *p.by_key, {}, values_, outer, nullptr, candidates_));
      if (!p.in) {
        if (grouped == p.negated) return false;
        continue;
      }
      // No inner row for the key: IN is FALSE, NOT IN TRUE, whatever the
      // left value.
      if (!grouped) {
        if (!p.negated) return false;
        continue;
      }
      const Value& x = outer[p.left];
      if (x.is_null()) return false;
      values_.push_back(x);
      const bool found = DZ_TRY(any_match(p, *p.by_value, p.valued, values_, outer, &x, candidates_));
      if (!p.negated) {
        if (!found) return false;
        continue;
      }
      if (found) return false;
      values_.pop_back();
      // A NULL among the key's values leaves NOT IN NULL.
      if (DZ_TRY(any_match(p, *p.by_null, p.nulls, values_, outer, nullptr, candidates_))) return false;
    }
    return true;
  }

 private:
  std::vector<Probe>& probes_;
  std::vector<Value> values_;
  std::vector<uint32_t> candidates_;
};

// Whether the lookups answer every subquery left in the statement: none
// is left once their items are set aside (for the test only; they are put
// back).
bool answers_every_subquery(SelectStmt& rest, std::span<const ScalarLookup> lookups) {
  std::vector<Box<Expr>> aside;
  aside.reserve(lookups.size());
  for (const ScalarLookup& l : lookups) {
    aside.push_back(Box<Expr>(Expr(expr::Literal{Value::null()})));
    std::swap(*rest.columns[l.item].expr, aside.back());
  }
  const bool answered = !select_contains_subquery(rest);
  for (size_t i = 0; i < lookups.size(); ++i) std::swap(*rest.columns[lookups[i].item].expr, aside[i]);
  return answered;
}

}  // namespace

struct WalkProbePlan {
  std::string table_name;  // folded
  std::vector<Candidate> candidates;
  std::vector<ScalarLookup> lookups;
  // The statement without the probed conjuncts; where the lookups answer
  // its every subquery, its items already point at their values.
  SelectStmt rest;
  // Nothing to ask during a walk: the rows are read by `read` (the WHERE,
  // under its key bounds), then looked up.
  bool lookups_only = false;
  SelectStmt read;
  // The walk's decoding: the columns the probes read, then the rest.
  PreparedIndex probed;
  PreparedIndex completion;
  // After the walk: the lookups answer every subquery of `rest`, whose
  // plain conjuncts (`plain_filter`) go first.
  bool lookups_answer_all = false;
  std::optional<Box<Expr>> plain_filter;
  bool rest_has_subquery = false;
  // The conjuncts without a subquery that cannot fail: where they bound the
  // table's read, the rows are read under them instead of walking every
  // entry, so that no conjunct is tested on a row their bounds exclude.
  std::optional<SelectStmt> bounded_read;
};

namespace {

// The items of a read that names what the rows are used for: the
// statement left (its items, the lookups' values already pointed at their
// columns, and its ORDER BY) and the outer key of every lookup, so that
// the rows decode only those columns where that is fewer than all of them
// (read_statement_rows).
std::vector<SelectColumn> read_items(const SelectStmt& rest, std::span<const ScalarLookup> lookups,
                                     const TableSchema& table) {
  std::vector<SelectColumn> items = rest.columns;
  const auto add = [&](Expr e) {
    SelectColumn c;
    c.kind = SelectColumn::Kind::Expr;
    c.expr = Box<Expr>(std::move(e));
    items.push_back(std::move(c));
  };
  for (const OrderByItem& o : rest.order_by) add(*o.expr);
  for (const ScalarLookup& lookup : lookups) {
    for (const CorrelationKey& k : lookup.keys) add(Expr(expr::Column{table.columns[k.outer].name}));
  }
  return items;
}

}  // namespace

std::shared_ptr<const WalkProbePlan> plan_walk_probes(const Schema& schema, const CteMap& ctes, const SelectStmt& stmt,
                                                      const CancelFlag* cancel) {
  if (stmt.from.empty() || !stmt.joins.empty() || stmt.from_subquery || stmt.from_args ||
      stmt.from_json_table) {
    return nullptr;
  }
  const std::string table_name = fold_name(stmt.from);
  if (ctes.get(table_name) || schema.views.contains(table_name)) return nullptr;
  const TableSchema* table = schema.lookup_table(table_name);
  // Trigger transition tables answer to table names but live in no tree.
  if (table == nullptr || table != schema.table(table_name)) return nullptr;
  SourceScope scope;
  scope.add(stmt.from_alias.value_or(stmt.from), table->columns);

  std::vector<Candidate> candidates;
  std::vector<const Expr*> residual;
  const bool probing = select_road_switches().walk_probes.load(std::memory_order_relaxed);
  for (const Expr* conjunct : stmt.where_clause ? split_conjuncts(**stmt.where_clause) : std::vector<const Expr*>()) {
    std::optional<Candidate> c;
    if (probing) c = probe_for(*conjunct, schema, ctes, cancel, table_name, *table, scope);
    if (c) {
      candidates.push_back(std::move(*c));
    } else {
      residual.push_back(conjunct);
    }
  }
  std::vector<ScalarLookup> lookups;
  if (select_road_switches().scalar_lookups.load(std::memory_order_relaxed)) {
    lookups = plan_scalar_lookups(schema, ctes, cancel, stmt, scope);
  }
  if (candidates.empty() && lookups.empty()) return nullptr;
  auto plan = std::make_shared<WalkProbePlan>();
  plan->table_name = table_name;
  plan->candidates = std::move(candidates);
  plan->lookups = std::move(lookups);
  // EXISTS probes answer first: they cost one lookup and read no value.
  std::stable_partition(plan->candidates.begin(), plan->candidates.end(),
                        [](const Candidate& c) { return !c.probe.in; });

  SelectStmt& rest = plan->rest;
  rest = stmt;
  rest.where_clause.reset();
  std::vector<Expr> kept;
  kept.reserve(residual.size());
  for (const Expr* conjunct : residual) kept.push_back(*conjunct);
  if (std::optional<Expr> w = conjoin(std::move(kept))) rest.where_clause = Box<Expr>(std::move(*w));
  const size_t width = table->columns.size();
  if (plan->candidates.empty() && answers_every_subquery(rest, plan->lookups)) {
    plan->lookups_only = true;
    plan->read.from = stmt.from;
    plan->read.from_alias = stmt.from_alias;
    plan->read.columns.push_back(SelectColumn{});
    plan->read.where_clause = std::move(rest.where_clause);
    rest.where_clause.reset();
    point_items_at_lookups(plan->lookups, rest, width);
    plan->read.columns = read_items(rest, plan->lookups, *table);
    return plan;
  }
  std::vector<ColumnDef> combined;
  append_source_columns(combined, stmt.from_alias.value_or(stmt.from), *table);
  const ColumnMap combined_map = column_map_of(combined);
  std::vector<Expr> bounds;
  for (const Expr* conjunct : residual) {
    if (!expr_contains_subquery(*conjunct) && condition_cannot_fail(*conjunct, combined_map)) bounds.push_back(*conjunct);
  }
  if (std::optional<Expr> w = conjoin(std::move(bounds))) {
    SelectStmt& read = plan->bounded_read.emplace();
    read.from = stmt.from;
    read.from_alias = stmt.from_alias;
    read.columns.push_back(SelectColumn{});
    read.where_clause = Box<Expr>(std::move(*w));
  }
  std::vector<size_t> needed;
  for (const Candidate& c : plan->candidates) {
    for (const CorrelationKey& k : c.probe.keys) needed.push_back(k.outer);
    if (c.probe.in) needed.push_back(c.probe.left);
  }
  std::vector<size_t> all(width);
  std::iota(all.begin(), all.end(), size_t{0});
  plan->probed = PreparedIndex::make(*table, needed);
  plan->completion = PreparedIndex::make(*table, all).without_positions(plan->probed.positions);
  plan->lookups_answer_all = !plan->lookups.empty() && answers_every_subquery(rest, plan->lookups);
  if (plan->lookups_answer_all) {
    plan->plain_filter = std::move(rest.where_clause);
    rest.where_clause.reset();
    point_items_at_lookups(plan->lookups, rest, width);
  } else {
    plan->rest_has_subquery = select_contains_subquery(rest);
  }
  return plan;
}

Result<std::optional<QueryResult>, SqlError> run_walk_probes(const SelectContext<txn::ReadTxn>& ctx,
                                                             const WalkProbePlan& plan) {
  using Out = std::optional<QueryResult>;
  const TableSchema* table = ctx.schema.table(plan.table_name);
  if (table == nullptr) return Out();
  DZ_CHECK(check_cancel(ctx.cancel));
  const SubqueryRunner runner = make_subquery_runner(ctx);
  std::vector<Probe> probes;
  probes.reserve(plan.candidates.size());
  for (const Candidate& c : plan.candidates) {
    probes.push_back(c.probe);
    DZ_CHECK(load_probe(probes.back(), c.inner, runner, ctx.cancel));
  }
  const std::span<const ColumnDef> columns = table->columns;
  const TreeEntryCount entries = tree_entry_count_of(ctx.txn);
  const TreePrefixCounts prefix_counts = tree_prefix_counts_of(ctx.txn);
  const std::span<const ScalarLookup> lookups = plan.lookups;
  if (plan.lookups_only) {
    TableRows source = DZ_TRY(read_statement_rows(ctx.txn, *table, plan.read, ctx.cancel));
    if (plan.read.where_clause && !source.where_applied) {
      DZ_CHECK(keep_rows_passing(**plan.read.where_clause, table->ensure_column_map(), source.rows, ctx.cancel));
    }
    DZ_CHECK(append_scalar_lookup_values(lookups, ctx.schema, source.rows, runner, entries, prefix_counts, ctx.cancel));
    PipelineInput in{columns, plan.rest, columns.size() + lookups.size(), ctx.cancel, nullptr, true};
    in.source_map = &table->ensure_column_map();
    return Out(DZ_TRY(run_select_pipeline(std::move(source.rows), in)));
  }

  EvalSession session;
  session.cancel = ctx.cancel;
  ReadScanSource source(ctx.txn);
  ProbeWalk walk(probes);
  std::vector<Row> rows;
  Row scratch;
  if (plan.bounded_read &&
      !std::holds_alternative<path::FullScan>(plan_access_path(*table, &**plan.bounded_read->where_clause, true))) {
    TableRows read = DZ_TRY(read_statement_rows(ctx.txn, *table, *plan.bounded_read, ctx.cancel));
    if (!read.where_applied) {
      DZ_CHECK(keep_rows_passing(**plan.bounded_read->where_clause, table->ensure_column_map(), read.rows, ctx.cancel));
    }
    for (Row& row : read.rows) {
      if (DZ_TRY(walk.passes(row))) rows.push_back(std::move(row));
    }
  } else {
    DZ_CHECK(for_each_table_entry(
        source, table->name, {},
        [&](std::span<const uint8_t> key, std::span<const uint8_t> value) -> Result<bool, SqlError> {
          DZ_CHECK(index_key_values_from_row(plan.probed, key, value, scratch, &session));
          scratch.resize(table->columns.size());
          if (!DZ_TRY(walk.passes(scratch))) return true;
          DZ_CHECK(complete_row_from_plan(plan.completion, scratch, key, value, &session));
          rows.push_back(std::move(scratch));
          scratch = Row();
          return true;
        }));
  }

  if (plan.lookups_answer_all) {
    // The plain conjuncts go first, as the statement would apply them, so
    // that no rejected row is looked up.
    if (plan.plain_filter) {
      DZ_CHECK(keep_rows_passing(**plan.plain_filter, table->ensure_column_map(), rows, ctx.cancel));
    }
    DZ_CHECK(append_scalar_lookup_values(lookups, ctx.schema, rows, runner, entries, prefix_counts, ctx.cancel));
    PipelineInput in{columns, plan.rest, columns.size() + lookups.size(), ctx.cancel, nullptr, true};
    in.source_map = &table->ensure_column_map();
    return Out(DZ_TRY(run_select_pipeline(std::move(rows), in)));
  }
  if (!plan.rest_has_subquery) {
    PipelineInput in{columns, plan.rest, columns.size(), ctx.cancel, nullptr, false};
    in.source_map = &table->ensure_column_map();
    return Out(DZ_TRY(run_select_pipeline(std::move(rows), in)));
  }
  SourceScope scope;
  scope.add(plan.rest.from_alias.value_or(plan.rest.from), table->columns);
  const CorrelatedInput in{ctx.schema, &ctx.ctes, scope, columns, ctx.cancel, runner, entries, prefix_counts};
  return Out(DZ_TRY(apply_correlated(in, plan.rest, std::move(rows))));
}

Result<std::optional<QueryResult>, SqlError> execute_walk_probes(const SelectContext<txn::ReadTxn>& ctx,
                                                                 const SelectStmt& stmt) {
  const std::shared_ptr<const WalkProbePlan> plan = plan_walk_probes(ctx.schema, ctx.ctes, stmt, ctx.cancel);
  if (plan == nullptr) return std::optional<QueryResult>();
  return run_walk_probes(ctx, *plan);
}

}  // namespace dz::sql
