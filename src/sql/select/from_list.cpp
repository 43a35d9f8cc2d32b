#include "sql/select/from_list.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "sql/access/access_path.hpp"
#include "sql/parser/convert/expr_checks.hpp"
#include "sql/schema/names.hpp"
#include "sql/select/correlated_apply.hpp"
#include "sql/select/from_list_plan.hpp"
#include "sql/select/join_aggregate_stream.hpp"
#include "sql/select/join_entry_counts.hpp"
#include "sql/select/join_execution.hpp"
#include "sql/select/join_form.hpp"
#include "sql/select/join_probe.hpp"
#include "sql/select/join_sources_order.hpp"
#include "sql/select/join_where_split.hpp"
#include "sql/select/kept_join_form.hpp"
#include "sql/select/key_order_read.hpp"
#include "sql/select/output_columns.hpp"
#include "sql/select/pipeline.hpp"
#include "sql/select/prepare_expr.hpp"
#include "sql/select/query_entry.hpp"
#include "sql/select/recursive_join_form.hpp"
#include "sql/select/referenced_names.hpp"
#include "sql/select/road_switches.hpp"
#include "sql/select/source_pushdown.hpp"
#include "sql/select/table_rows.hpp"
#include "sql/select/tree_prefix_counts.hpp"
#include "sql/system/system_table.hpp"
#include "txn/read_txn.hpp"
#include "txn/write_txn.hpp"

namespace dz::sql {

namespace {

struct ResolvedItem {
  FromSource source;
  std::vector<Row> rows;
  // A stored table's one-column primary key: its rows come in its order.
  std::optional<size_t> key_order = std::nullopt;
};

Result<std::vector<ColumnDef>, SqlError> columns_of(std::string_view name, std::span<const std::string> names,
                                                    std::span<const Collation> collations) {
  const TableSchema t = DZ_TRY(table_schema_from_columns(name, names, collations));
  std::vector<ColumnDef> out;
  for (const ColumnDef& c : t.columns) out.push_back(plain_copy(c));
  return out;
}

// The columns of joined tables that a statement reads, by name; nothing
// when every column must be read (a wildcard, a part whose reads cannot be
// told, or the switch off).
std::optional<std::unordered_set<std::string>> join_read_names(const SelectStmt& stmt) {
  if (stmt.joins.empty() || !select_road_switches().join_pruning.load(std::memory_order_relaxed)) {
    return std::nullopt;
  }
  for (const SelectColumn& c : stmt.columns) {
    if (c.kind != SelectColumn::Kind::Expr) return std::nullopt;
  }
  std::unordered_set<std::string> names;
  if (!collect_referenced_names(stmt, names)) return std::nullopt;
  return names;
}

// A join with more distinct left keys than this reads its right table whole.
constexpr size_t kMaxJoinKeyLookups = 4096;

// The stored table a FROM item names, when it names one (WITH names and
// views come first, as in resolve_from_item).
template <class Txn>
const TableSchema* stored_table_item(const SelectContext<Txn>& ctx, const std::string& name) {
  const std::string folded = fold_name(name);
  if (ctx.ctes.get(folded) || ctx.schema.views.contains(folded)) return nullptr;
  return ctx.schema.lookup_table(folded);
}

FromSource stored_table_source(const TableSchema& table, const std::string& qualifier) {
  FromSource source{qualifier, {}};
  for (const ColumnDef& c : table.columns) source.columns.push_back(plain_copy(c));
  return source;
}

// The read of a stored table's columns the statement names; every column
// when the reads cannot be told. Rows keep the table's width; columns the
// statement never names stay NULL instead of being decoded.
SelectStmt stored_read(const TableSchema& table, const std::string& name,
                       const std::optional<std::unordered_set<std::string>>& read_names) {
  SelectStmt whole;
  whole.from = name;
  if (read_names) {
    for (const ColumnDef& c : table.columns) {
      if (!read_names->contains(fold_name(c.name))) continue;
      whole.columns.push_back(SelectColumn{SelectColumn::Kind::Expr, Box<Expr>(Expr(expr::Column{c.name})), std::nullopt});
    }
  }
  if (whole.columns.empty()) whole.columns.push_back(SelectColumn{});
  return whole;
}

ResolvedItem stored_item(const TableSchema& table, const std::string& qualifier, std::vector<Row> rows) {
  std::optional<size_t> key_order;
  if (table.primary_key.size() == 1) key_order = table.primary_key[0];
  return ResolvedItem{stored_table_source(table, qualifier), std::move(rows), key_order};
}

// A stored table's rows, every one or (`filter`) those a condition over its
// own columns keeps, in the table's order.
// `whole`: the table's `stored_read`.
template <class Txn>
Result<std::vector<Row>, SqlError> read_stored_rows(const SelectContext<Txn>& ctx, const TableSchema& table,
                                                    const SelectStmt& whole, const Expr* filter) {
  if (filter != nullptr) return read_filtered_in_key_order(ctx.txn, table, whole, *filter, ctx.cancel);
  return DZ_TRY(execute_access_path_rows(ctx.txn, table, whole, std::nullopt, ctx.cancel)).rows;
}

template <class Txn>
Result<ResolvedItem, SqlError> read_stored_item(const SelectContext<Txn>& ctx, const TableSchema& table,
                                                const std::string& name, const std::string& qualifier,
                                                const std::optional<std::unordered_set<std::string>>& read_names,
                                                const Expr* filter = nullptr) {
  const SelectStmt whole = stored_read(table, name, read_names);
  return stored_item(table, qualifier, DZ_TRY(read_stored_rows(ctx, table, whole, filter)));
}

// The rows of a joined stored table that the left rows can pair with, in
// the table's order, read by key through the join's probe road (its
// INTEGER primary key, the leading column of its primary key or of an
// index) for the left side's distinct values. None when the whole table
// must be read: no probe road, a left value that `=` could match to an
// integer key without being one (REAL 1.0, text), or too many values for
// lookups to beat one walk. Without a column key, a computed key
// (`u.id = t.id + 1`) probes for the values it computes from the left rows
// (`computed`, none when one failed to compute: then the table is read
// whole and the join tests its pairs as written, meeting that error where
// it did). `own_filter`: the item's own conditions (`item_filter`), whose
// primary-key bounds bound the index road's walk. `read`: the table's
// `stored_read`.
template <class Txn>
Result<std::optional<std::vector<Row>>, SqlError> probed_stored_rows(
    const SelectContext<Txn>& ctx, std::span<const Row> left, const JoinKeyPlan& plan, JoinType type,
    const std::vector<Value>* computed, const TableSchema& table, const SelectStmt& read, const Expr* own_filter) {
  using Out = std::optional<std::vector<Row>>;
  if (!select_road_switches().join_key_lookups.load(std::memory_order_relaxed)) return Out();
  std::optional<JoinProbe> probe = plan_join_probe(table, type, plan);
  CancelPoll poll(ctx.cancel);
  std::optional<std::vector<int64_t>> keys;
  if (probe) {
    keys = DZ_TRY(left_probe_keys(left, probe->left_at, poll));
  } else if (const std::optional<ComputedJoinProbe> by_value = plan_computed_join_probe(table, type, plan)) {
    if (computed == nullptr) return Out();
    probe = by_value->probe;
    keys = DZ_TRY(computed_probe_keys(*computed, plan.computed.size(), by_value->key, poll));
  }
  if (!probe || !keys || keys->size() > kMaxJoinKeyLookups) return Out();
  return Out(DZ_TRY(read_probed_rows(ctx.txn, table, read, *probe, *keys, ctx.cancel, own_filter)));
}

// The views a FROM list names more than once: each runs once, and every
// reference reads that one result (a view over random() joined with itself
// pairs equal values). The last reference takes the rows, the others copy.
class RepeatedViews {
 public:
  template <class Txn>
  RepeatedViews(const SelectContext<Txn>& ctx, const SelectStmt& stmt) {
    std::unordered_map<std::string, size_t> counts;
    auto count = [&](const std::string& name) {
      const std::string folded = fold_name(name);
      if (!ctx.ctes.get(folded) && ctx.schema.views.contains(folded)) ++counts[folded];
    };
    if (!stmt.from_subquery) count(stmt.from);
    for (const JoinClause& join : stmt.joins) {
      if (!join.subquery) count(join.table.name);
    }
    for (auto& [folded, n] : counts) {
      if (n > 1) entries_.emplace(folded, Entry{n, std::nullopt});
    }
  }

  // `reader`: the statement that reads a view named once (`item_reader`).
  template <class Txn>
  Result<CteBodyResult, SqlError> take(const SelectContext<Txn>& ctx, const std::string& folded, const ViewDef& view,
                                       const SelectStmt* reader) {
    auto found = entries_.find(folded);
    if (found == entries_.end()) return execute_view_source(ctx.txn, ctx.schema, view, ctx.cancel, reader);
    Entry& entry = found->second;
    if (!entry.result) entry.result = DZ_TRY(execute_view_source(ctx.txn, ctx.schema, view, ctx.cancel));
    if (--entry.uses_left == 0) return std::move(*entry.result);
    CteBodyResult copy{QueryResult{entry.result->result.columns, {}}, entry.result->collations};
    copy.result.rows = DZ_TRY(clone_rows_cancellable(entry.result->result.rows, ctx.cancel));
    return copy;
  }

 private:
  struct Entry {
    size_t uses_left;
    std::optional<CteBodyResult> result;
  };
  std::unordered_map<std::string, Entry> entries_;
};

// A named result's rows under `qualifier`, its columns told into `told`
// unless they are there already.
Result<ResolvedItem, SqlError> named_item(const SharedRows& named, const std::string& qualifier,
                                          std::optional<FromSource>& told, const CancelFlag* cancel) {
  if (!told) told = FromSource{qualifier, DZ_TRY(columns_of(qualifier, named.columns, named.collations))};
  return ResolvedItem{*told, DZ_TRY(clone_rows_cancellable(named.rows, cancel))};
}

// A derived table's columns under the names its rows came under, told
// again only when `told` holds other names.
template <class Txn>
Result<FromSource, SqlError> derived_source(const SelectContext<Txn>& ctx, const DerivedTable& derived,
                                            std::span<const std::string> names,
                                            std::optional<ToldDerivedColumns>& told) {
  if (!told || !std::equal(names.begin(), names.end(), told->names.begin(), told->names.end())) {
    const std::vector<Collation> collations = query_column_flags(ctx.schema, ctx.ctes, *derived.query, names.size());
    FromSource source{derived.alias, DZ_TRY(columns_of(derived.alias, names, collations))};
    told = ToldDerivedColumns{std::vector<std::string>(names.begin(), names.end()), std::move(source)};
  }
  return told->source;
}

// `told`: the plan's slot for the item's columns when it is a derived
// table.
template <class Txn>
Result<ResolvedItem, SqlError> resolve_from_item(const SelectContext<Txn>& ctx, const std::string& name,
                                                 const std::optional<std::string>& alias, const DerivedTable* derived,
                                                 const std::optional<std::unordered_set<std::string>>& read_names,
                                                 RepeatedViews& views, const SelectStmt& stmt, size_t position,
                                                 std::optional<ToldDerivedColumns>& told,
                                                 const Expr* filter = nullptr) {
  if (derived != nullptr) {
    std::optional<SelectQuery> pushed;
    if (select_road_switches().push_conditions.load(std::memory_order_relaxed)) {
      if (const std::optional<SelectStmt> reader = item_reader(stmt, position)) {
        pushed = derived_with_outer_conditions(ctx.schema, named_results_of(ctx.ctes), *derived, *reader);
      }
    }
    ExecutionResult executed = DZ_TRY(execute_query(ctx, pushed ? *pushed : *derived->query));
    if (!executed.is_query()) return fail(SqlError::plan("expected Query result"));
    QueryResult result = std::move(executed).take_query();
    return ResolvedItem{DZ_TRY(derived_source(ctx, *derived, result.columns, told)), std::move(result.rows)};
  }
  const std::string qualifier = alias.value_or(name);
  const std::string folded = fold_name(name);
  if (SharedRowsRef named = ctx.ctes.get(folded)) {
    std::optional<FromSource> told;
    return named_item(*named, qualifier, told, ctx.cancel);
  }
  if (auto view = ctx.schema.views.find(folded); view != ctx.schema.views.end()) {
    const std::optional<SelectStmt> reader = item_reader(stmt, position);
    CteBodyResult executed = DZ_TRY(views.take(ctx, folded, view->second, reader ? &*reader : nullptr));
    return ResolvedItem{
        FromSource{qualifier, DZ_TRY(columns_of(qualifier, executed.result.columns, executed.collations))},
        std::move(executed.result.rows)};
  }
  const TableSchema* table = ctx.schema.lookup_table(folded);
  if (table == nullptr) {
    const SystemTable* system = ctx.schema.system_table(folded);
    if (system == nullptr) return fail(SqlError::table_not_found(name));
    QueryResult scanned = DZ_TRY(system->scan(ctx.schema, ctx.cancel));
    return ResolvedItem{FromSource{qualifier, DZ_TRY(columns_of(qualifier, scanned.columns, {}))},
                        std::move(scanned.rows)};
  }
  return read_stored_item(ctx, *table, name, qualifier, read_names, filter);
}

template <class Txn>
std::optional<StoredColumns> stored_columns(const SelectContext<Txn>& ctx, const SelectStmt& stmt) {
  if (stmt.from_subquery || stmt.from_args || stmt.from_json_table) return std::nullopt;
  StoredColumns out;
  auto add = [&](const std::string& name, const std::optional<std::string>& alias) {
    const TableSchema* table = stored_table_item(ctx, name);
    if (table == nullptr) return false;
    out.tables.push_back(table);
    out.starts.push_back(out.combined.size());
    append_source_columns(out.combined, alias.value_or(name), *table);
    return true;
  };
  if (!add(stmt.from, stmt.from_alias)) return std::nullopt;
  for (const JoinClause& join : stmt.joins) {
    if (join.subquery || join.table.args || !add(join.table.name, join.table.alias)) return std::nullopt;
  }
  return out;
}

// An aggregate over the last join that reads only left columns, folded from
// the counts of the inner tree's entries per left key value
// (`join_entry_counts`) when the first read applied the whole WHERE and the
// left values are few enough to look up; none otherwise, and when a value
// does not fold.
template <class Txn>
Result<std::optional<QueryResult>, SqlError> counted_join_groups(const SelectContext<Txn>& ctx, const SelectStmt& stmt,
                                                                 const std::optional<StoredColumns>& stored_items,
                                                                 const FromList& list, const JoinKeyPlan& plan,
                                                                 JoinType type, const TableSchema& table,
                                                                 size_t left_width) {
  using Out = std::optional<QueryResult>;
  const auto& roads = select_road_switches();
  if (!roads.join_key_lookups.load(std::memory_order_relaxed) ||
      !roads.join_group_fold.load(std::memory_order_relaxed)) {
    return Out();
  }
  if (stmt.where_clause &&
      !(stored_items &&
        split_driving_conjuncts(stmt, stored_items->combined, stored_items->starts[1]).second.empty())) {
    return Out();
  }
  SelectStmt grouped = residual_statement(stmt, list.sources.back().name);
  grouped.where_clause.reset();
  const std::optional<CountedJoin> counted = plan_counted_join(grouped, list.combined, left_width, table, type, plan);
  if (!counted) return Out();
  CancelPoll poll(ctx.cancel);
  const auto keys = DZ_TRY(left_probe_keys(list.rows, counted->probe.left_at, poll));
  if (!keys || keys->size() > kMaxJoinKeyLookups) return Out();
  JoinGroupFolder folder(counted->fold, left_width, type == JoinType::Left);
  return fold_counted_join(counted->counting, tree_prefix_counts_of(ctx.txn), *keys, folder, list.rows,
                           counted->probe.left_at, grouped, ctx.cancel);
}

// What the list works out from its form before it reads a row.
template <class Txn>
void plan_reads(const SelectContext<Txn>& ctx, FromListPlan& plan) {
  const SelectStmt& stmt = *plan.stmt;
  plan.stored_items = stored_columns(ctx, stmt);
  if (plan.stored_items) {
    plan.filter = driving_filter(stmt, plan.stored_items->combined, plan.stored_items->starts);
    // Over one stored table, the conjuncts its read does not test: the read
    // tested the others on every row it kept, and testing them again would
    // give the same answers.
    if (plan.filter && stmt.joins.empty()) {
      plan.untested =
          split_driving_conjuncts(stmt, plan.stored_items->combined, plan.stored_items->combined.size()).second;
    }
  } else if (ctx.ctes.empty()) {
    // Beside a derived table or a LATERAL item the FROM table is still read
    // under the conjuncts that name it alone.
    plan.filter = driving_filter_beside_sources(ctx.schema, stmt);
  } else {
    plan.named_filter = named_result_filter(ctx.schema, ctx.ctes, stmt);
  }
  plan.read_names = join_read_names(stmt);
  plan.joins.resize(stmt.joins.size());
  plan.derived_columns.resize(stmt.joins.size() + 1);
}

// The form and plan a compiled statement keeps for its own join beside
// other sources (`kept_join_form.hpp`): weighed anew when an item's
// expected rows or the failing of computed constants differ from the run
// that planned them.
template <class Txn>
FromListPlan& kept_sources_plan(const SelectContext<Txn>& ctx, const SelectStmt& written, KeptJoinForm& kept,
                                std::optional<FromListPlan>& own) {
  KeptJoinForm::Weighed now{join_item_rows(ctx, written, {}), computed_constants_failing()};
  if (kept.weighed != now) {
    kept.form = sources_join_form(ctx, written);
    kept.plan.reset();
    kept.weighed = std::move(now);
  }
  const SelectStmt* form = kept.form ? &*kept.form : &written;
  if (kept.plan) return *kept.plan;
  FromListPlan& plan = join_plan_outlives_run(*form) ? *(kept.plan = std::make_unique<FromListPlan>()) : own.emplace();
  plan.stmt = form;
  plan_reads(ctx, plan);
  return plan;
}

// Over stored tables, the statement runs in its planned join form, its FROM
// table read under the WHERE conjuncts that name it alone. A recursive
// term's step takes the plan it keeps beside its kept form, a compiled
// statement's join beside other sources the one it keeps (`kept_join`),
// else one made now into `own`.
template <class Txn>
FromListPlan& from_list_plan(const SelectContext<Txn>& ctx, const SelectStmt& written, KeptJoinForm* kept_join,
                             std::optional<FromListPlan>& own) {
  // A kept form was weighed for a statement that names other sources than
  // stored tables, which its later runs name too.
  if (kept_join != nullptr && kept_join->weighed && ctx.recursive_join_form == nullptr) {
    return kept_sources_plan(ctx, written, *kept_join, own);
  }
  // A recursive term's step names its working rows, never only stored
  // tables.
  const bool step = ctx.recursive_join_form != nullptr && ctx.recursive_join_form->names_working_once(written);
  const std::optional<StoredColumns> written_items = step ? std::nullopt : stored_columns(ctx, written);
  std::optional<SelectStmt> planned;
  const SelectStmt* form = nullptr;
  if (written_items) {
    planned = planned_join_form(written, written_items->tables);
    form = planned ? &*planned : nullptr;
  } else if (ctx.recursive_join_form != nullptr) {
    form = ctx.recursive_join_form->form_for(ctx, written, planned);
    if (FromListPlan* kept = ctx.recursive_join_form->kept_plan(form)) {
      if (kept->stmt == nullptr) {
        kept->stmt = form;
        plan_reads(ctx, *kept);
      }
      return *kept;
    }
  } else if (kept_join != nullptr) {
    return kept_sources_plan(ctx, written, *kept_join, own);
  } else {
    // Beside other sources the order is weighed on the rows each gives.
    planned = sources_join_form(ctx, written);
    form = planned ? &*planned : nullptr;
  }
  FromListPlan& plan = own.emplace();
  if (form != nullptr && planned && form == &*planned) {
    plan.planned = std::move(planned);
    form = &*plan.planned;
  }
  plan.stmt = form != nullptr ? form : &written;
  plan_reads(ctx, plan);
  return plan;
}

// A join's ON condition prepared and its keys, kept in the plan when the
// ON holds no subquery.
template <class Txn>
Result<JoinStepPlan*, SqlError> join_step_plan(const SelectContext<Txn>& ctx, const JoinClause& join,
                                               const FromList& list, size_t left_width, const SubqueryRunner& runner,
                                               std::optional<JoinStepPlan>& kept, std::optional<JoinStepPlan>& once) {
  if (kept) return &*kept;
  JoinStepPlan step;
  if (join.on_clause) {
    step.on = DZ_TRY(prepare_join_condition(ctx.schema, ctx.ctes, **join.on_clause, list.scope(), runner, ctx.cancel));
  }
  // Without keys every pair is tested by the whole ON condition: the model
  // the keyed lookup must agree with.
  step.keys = select_road_switches().join_keys.load(std::memory_order_relaxed)
                  ? plan_join_keys(step.on ? &*step.on : nullptr, list.combined, left_width)
                  : JoinKeyPlan{{}, {}, !step.on};
  std::optional<JoinStepPlan>& into = join.on_clause && expr_contains_subquery(**join.on_clause) ? once : kept;
  into = std::move(step);
  return &*into;
}

}  // namespace

SelectStmt residual_statement(const SelectStmt& stmt, const std::string& last_name) {
  SelectStmt out;
  out.columns = stmt.columns;
  out.from = last_name;
  out.distinct = stmt.distinct;
  out.where_clause = stmt.where_clause;
  out.order_by = stmt.order_by;
  out.limit = stmt.limit;
  out.offset = stmt.offset;
  out.group_by = stmt.group_by;
  out.having = stmt.having;
  return out;
}

void FromList::add(FromSource source) {
  append_source_columns(combined, source.name, source.columns);
  sources.push_back(std::move(source));
}

SourceScope FromList::scope() const {
  SourceScope s;
  for (const FromSource& src : sources) s.add(src.name, src.columns);
  return s;
}

Result<Expr, SqlError> prepare_join_condition(const Schema& schema, const CteMap& ctes, const Expr& on,
                                              const SourceScope& scope, const SubqueryRunner& runner,
                                              const CancelFlag* cancel) {
  if (!expr_contains_subquery(on)) return on;
  Expr probe = on;
  if (DZ_TRY(bind_outer_row(schema, &ctes, probe, scope, std::nullopt, cancel))) {
    return fail(SqlError::unsupported("a subquery in a JOIN condition that reads a joined row"));
  }
  return prepare_expr(on, always_run(runner));
}

template <class Txn>
SubqueryRunner make_subquery_runner(const SelectContext<Txn>& ctx) {
  return [ctx](const SelectStmt& stmt) -> Result<SubqueryResult, SqlError> {
    ExecutionResult executed = DZ_TRY(execute_select(ctx, stmt));
    if (!executed.is_query()) return fail(SqlError::plan("expected Query result"));
    SubqueryResult out{std::move(executed).take_query(), {}};
    if (out.result.columns.size() == 1) {
      out.collations = select_output_collations(ctx.schema, ctx.ctes, stmt, 1);
    }
    return out;
  };
}

template <class Txn>
Result<ExecutionResult, SqlError> execute_from_list(const SelectContext<Txn>& ctx, const SelectStmt& written) {
  DZ_CHECK(check_cancel(ctx.cancel));
  if (written.from_subquery && (*written.from_subquery)->lateral) {
    return fail(SqlError::unsupported("LATERAL is not allowed as the first FROM item"));
  }
  // Set while the form is planned, too.
  const ComputedConstantsFail computed_fail(ctx.recursive_join_form != nullptr
                                                ? ctx.recursive_join_form->computed_constants_fail(written)
                                                : join_computed_constant_fails(written));
  const KeptJoinFormHold held(written);
  std::optional<FromListPlan> own;
  FromListPlan& plan = from_list_plan(ctx, written, held.form(), own);
  const SelectStmt& stmt = *plan.stmt;
  const std::optional<StoredColumns>& stored_items = plan.stored_items;
  const std::optional<Expr>& filter = plan.filter;
  const std::optional<std::unordered_set<std::string>>& read_names = plan.read_names;

  const SubqueryRunner runner = make_subquery_runner(ctx);
  RepeatedViews views(ctx, stmt);
  FromList list;
  std::optional<size_t> left_key_order;
  {
    const DerivedTable* derived = stmt.from_subquery ? &**stmt.from_subquery : nullptr;
    // A named result's columns are told once for the plan.
    const SharedRowsRef named = derived == nullptr ? ctx.ctes.get(fold_name(stmt.from)) : nullptr;
    ResolvedItem first =
        named != nullptr
            ? DZ_TRY(named_item(*named, stmt.from_alias.value_or(stmt.from), plan.named_source, ctx.cancel))
            : DZ_TRY(resolve_from_item(ctx, stmt.from, stmt.from_alias, derived, read_names, views, stmt, 0,
                                       plan.derived_columns[0], filter ? &*filter : nullptr));
    list.add(std::move(first.source));
    list.rows = std::move(first.rows);
    left_key_order = first.key_order;
    if (plan.named_filter) {
      if (!plan.named_filter_map) plan.named_filter_map = column_map_of(list.combined);
      DZ_CHECK(keep_rows_passing(*plan.named_filter, *plan.named_filter_map, list.rows, ctx.cancel));
    }
  }
  for (const JoinClause& join : stmt.joins) {
    if (join.subquery && (*join.subquery)->lateral) {
      DZ_CHECK(execute_lateral_join(ctx, list, join, runner));
      DZ_CHECK(check_cancel(ctx.cancel));
      left_key_order.reset();
      continue;
    }
    const size_t position = static_cast<size_t>(&join - stmt.joins.data()) + 1;
    const DerivedTable* derived = join.subquery ? &**join.subquery : nullptr;
    // A stored table is read once the ON condition's keys are known.
    const TableSchema* stored = derived == nullptr ? stored_table_item(ctx, join.table.name) : nullptr;
    ResolvedItem item;
    if (stored == nullptr) {
      item = DZ_TRY(resolve_from_item(ctx, join.table.name, join.table.alias, derived, read_names, views, stmt,
                                      position, plan.derived_columns[position]));
    }
    const std::string qualifier = join.table.alias.value_or(join.table.name);
    const size_t left_width = list.combined.size();
    const size_t right_width = stored ? stored->columns.size() : item.source.columns.size();
    list.add(stored ? stored_table_source(*stored, qualifier) : std::move(item.source));
    std::optional<JoinStepPlan> once;
    JoinStepPlan& step =
        *DZ_TRY(join_step_plan(ctx, join, list, left_width, runner, plan.joins[position - 1], once));
    const std::optional<Expr>& on = step.on;
    const JoinKeyPlan& keys = step.keys;
    // Computed once for the probe and the join.
    std::optional<std::vector<Value>> computed;
    if (!keys.computed.empty()) computed = computed_left_key_values(keys, list.rows, ctx.cancel);
    if (stored != nullptr && &join == &stmt.joins.back()) {
      if (auto counted = DZ_TRY(counted_join_groups(ctx, stmt, stored_items, list, keys, join.join_type, *stored,
                                                    left_width))) {
        return ExecutionResult(std::move(*counted));
      }
    }
    if (stored != nullptr) {
      // Read whole or by key, the table is still read under the conjuncts
      // that name it alone.
      std::optional<Expr> own_filter;
      if (stored_items) own_filter = item_filter(stmt, stored_items->combined, stored_items->starts, position);
      // Its source is in the list already: only its rows are read.
      if (!step.stored_read) step.stored_read = stored_read(*stored, join.table.name, read_names);
      std::optional<std::vector<Row>> probed =
          DZ_TRY(probed_stored_rows(ctx, list.rows, keys, join.join_type, computed ? &*computed : nullptr, *stored,
                                    *step.stored_read, own_filter ? &*own_filter : nullptr));
      item.rows = probed ? std::move(*probed)
                         : DZ_TRY(read_stored_rows(ctx, *stored, *step.stored_read,
                                                   own_filter ? &*own_filter : nullptr));
    }
    JoinInput in{join.join_type, on ? &*on : nullptr, list.combined, left_width, right_width, keys, ctx.cancel,
                 left_key_order};
    in.computed_keys = computed ? &*computed : nullptr;
    if (&join == &stmt.joins.back() && statement_aggregates(stmt)) {
      const SelectStmt residual = residual_statement(stmt, list.sources.back().name);
      const PipelineInput pipeline{list.combined, residual, list.combined.size(), ctx.cancel, nullptr, false};
      if (auto folded = DZ_TRY(fold_aggregate_over_join(list.rows, item.rows, in, pipeline))) {
        return ExecutionResult(std::move(*folded));
      }
    }
    list.rows = DZ_TRY(execute_join(std::move(list.rows), item.rows, in));
    left_key_order.reset();
  }
  if (!plan.residual) {
    SelectStmt residual = residual_statement(stmt, list.sources.back().name);
    if (plan.untested) {
      residual.where_clause.reset();
      if (std::optional<Expr> rest = conjoin(*plan.untested)) residual.where_clause = Box<Expr>(std::move(*rest));
    }
    plan.residual = std::move(residual);
  }
  // A lone source keeps its own column names (a wildcard shows them bare).
  const std::span<const ColumnDef> columns =
      list.sources.size() == 1 ? std::span<const ColumnDef>(list.sources[0].columns) : list.combined;
  if (!plan.residual_subqueries) plan.residual_subqueries = select_contains_subquery(*plan.residual);
  if (!*plan.residual_subqueries) {
    // One map of the columns for the pipeline's check, filter and projection.
    if (!plan.residual_map) plan.residual_map = column_map_of(columns);
    PipelineInput in{columns, *plan.residual, columns.size(), ctx.cancel, nullptr, false};
    in.source_map = &*plan.residual_map;
    in.references_checked = plan.residual_checked;
    QueryResult result = DZ_TRY(run_select_pipeline(std::move(list.rows), in));
    plan.residual_checked = true;
    return ExecutionResult(std::move(result));
  }
  const SourceScope scope = list.scope();
  const CorrelatedInput in{ctx.schema, &ctx.ctes, scope, columns, ctx.cancel, runner, tree_entry_count_of(ctx.txn),
                          tree_prefix_counts_of(ctx.txn)};
  // A kept plan serves the next step; this call's own gives its residual up.
  SelectStmt residual = own ? std::move(*plan.residual) : *plan.residual;
  return ExecutionResult(DZ_TRY(apply_correlated(in, std::move(residual), std::move(list.rows))));
}

template Result<ExecutionResult, SqlError> execute_from_list(const SelectContext<txn::ReadTxn>&, const SelectStmt&);
template SubqueryRunner make_subquery_runner(const SelectContext<txn::ReadTxn>&);
template Result<ExecutionResult, SqlError> execute_from_list(const SelectContext<txn::WriteTxn>&, const SelectStmt&);
template SubqueryRunner make_subquery_runner(const SelectContext<txn::WriteTxn>&);

}  // namespace dz::sql
