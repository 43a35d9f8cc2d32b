#include "sql/select/keyed_subquery.hpp"

#include <algorithm>

#include "sql/access/access_path.hpp"
#include "sql/eval/binary_op.hpp"
#include "sql/eval/collate.hpp"
#include "sql/eval/volatility.hpp"
#include "sql/parser/convert/expr_checks.hpp"
#include "sql/parser/convert/parse_sql.hpp"
#include "sql/parser/expr_walk.hpp"
#include "sql/schema/names.hpp"
#include "sql/select/keyed_entry_counts.hpp"
#include "sql/select/outer_binding.hpp"
#include "sql/select/outer_key_probes.hpp"
#include "sql/select/output_columns.hpp"
#include "sql/select/pipeline.hpp"
#include "sql/select/expr_properties.hpp"
#include "sql/select/join_where_split.hpp"
#include "sql/select/quiet_condition.hpp"
#include "sql/schema/stored_eval.hpp"

namespace dz::sql {

namespace {

// A view's columns as its text tells them, each named by what follows its
// last dot ("u.k" is read as k, as a name lookup finds it); nothing when
// the text cannot tell them or two share that name, and the view is then
// not read by key.
std::optional<std::vector<ColumnDef>> view_columns(const Schema& schema, const ViewDef& view) {
  auto parsed = parse_sql(view.sql, true);
  if (!parsed) return std::nullopt;
  const auto* query = std::get_if<SelectQuery>(&parsed->v);
  if (query == nullptr) return std::nullopt;
  const CteMap none;
  std::optional<std::vector<ColumnDef>> columns = derive_query_columns(schema, none, *query);
  if (!columns) return std::nullopt;
  const std::vector<Collation> collations = query_column_flags(schema, none, *query, columns->size());
  std::vector<std::string> seen;
  for (size_t i = 0; i < columns->size(); ++i) {
    ColumnDef& c = (*columns)[i];
    if (i < view.column_aliases.size()) c.name = view.column_aliases[i];
    if (const size_t dot = c.name.rfind('.'); dot != std::string::npos) c.name = c.name.substr(dot + 1);
    c.collation = collations[i];
    c.position = static_cast<uint16_t>(i);
    const std::string folded = fold_name(c.name);
    if (std::find(seen.begin(), seen.end(), folded) != seen.end()) return std::nullopt;
    seen.push_back(folded);
  }
  return columns;
}

std::optional<InnerSource> inner_source(const SelectStmt& s, const Schema& schema, const CteMap* ctes) {
  if (s.from.empty() || !s.joins.empty() || s.from_subquery || s.from_args || s.from_json_table) return std::nullopt;
  const std::string folded = fold_name(s.from);
  InnerSource out{fold_name(s.from_alias.value_or(s.from)), {}, false};
  if (ctes != nullptr) {
    if (SharedRowsRef named = ctes->get(folded)) {
      auto t = table_schema_from_columns(folded, named->columns, named->collations);
      if (!t) return std::nullopt;
      out.columns = std::move(t->columns);
      return out;
    }
  }
  if (auto view = schema.views.find(folded); view != schema.views.end()) {
    std::optional<std::vector<ColumnDef>> columns = view_columns(schema, view->second);
    if (!columns) return std::nullopt;
    out.columns = std::move(*columns);
    return out;
  }
  const TableSchema* table = schema.lookup_table(folded);
  if (table == nullptr) return std::nullopt;
  for (const ColumnDef& c : table->columns) out.columns.push_back(plain_copy(c));
  out.stored_table = true;
  return out;
}

}  // namespace

std::optional<ColumnSide> column_side(const Expr& e, const InnerSource& inner, const SourceScope& outer) {
  // Compared folded without a copy: every key split asks for each column.
  auto inner_column = [&](std::string_view name) -> std::optional<ColumnSide> {
    for (size_t i = 0; i < inner.columns.size(); ++i) {
      if (str_eq_ignore_ascii_case(inner.columns[i].name, name)) return ColumnSide{true, i, inner.columns[i].collation};
    }
    return std::nullopt;
  };
  if (const auto* c = e.as<expr::Column>()) {
    if (auto s = inner_column(c->name)) return s;
    auto o = resolve_outer_column(outer, c->name);
    if (!o || !*o) return std::nullopt;
    return ColumnSide{false, (*o)->position, (*o)->collation};
  }
  if (const auto* q = e.as<expr::QualifiedColumn>()) {
    if (str_eq_ignore_ascii_case(q->table, inner.effective)) return inner_column(q->column);
    auto o = resolve_outer_qualified_column(outer, q->table, q->column);
    if (!o || !*o) return std::nullopt;
    return ColumnSide{false, (*o)->position, (*o)->collation};
  }
  return std::nullopt;
}

namespace {

// Whether a conjunct reads the outer row through column references that
// all resolve to one side or the other, and holds nothing a per-row WHERE
// would refuse or answer per call (aggregates, window calls, subqueries).
bool outer_reading_condition(const Expr& conjunct, const InnerSource& inner, const SourceScope& outer) {
  if (expr_contains_aggregate(conjunct, true) || expr_contains_subquery(conjunct)) return false;
  bool outer_read = false;
  bool resolved = true;
  walk_operands(conjunct, [&](const Expr& node) {
    if (node.as<expr::Column>() == nullptr && node.as<expr::QualifiedColumn>() == nullptr) return WalkStep::Descend;
    const std::optional<ColumnSide> side = column_side(node, inner, outer);
    if (!side) {
      resolved = false;
      return WalkStep::Stop;
    }
    outer_read = outer_read || !side->inner;
    return WalkStep::Skip;
  });
  return resolved && outer_read;
}

// A column, a constant or a parameter.
bool plain_operand(const Expr& e) {
  return e.as<expr::Literal>() != nullptr || e.as<expr::BoundColumn>() != nullptr || e.as<expr::Column>() != nullptr ||
         e.as<expr::QualifiedColumn>() != nullptr || e.as<expr::Parameter>() != nullptr ||
         e.as<expr::InputRef>() != nullptr;
}

// An operand whose value is read, not computed per row: a plain operand,
// or an expression of constants and parameters computed once for the
// statement (`$1 + 999`) whose value this run's parameters give without an
// error.
bool read_operand(const Expr& e) {
  if (plain_operand(e)) return true;
  if (const auto* c = e.as<expr::Collate>()) return read_operand(*c->expr);
  return expr_is_row_independent(e) && !expr_contains_aggregate(e, true) && eval_const_expr(e, nullptr).has_value();
}

// Whether evaluating `e` can raise no error on any row: comparisons,
// BETWEEN, IN lists and NULL tests of read operands, under AND, OR and NOT.
// The per-row road skips a condition after a FALSE key comparison and still
// evaluates it after a NULL one; the keyed road tests inner-only conditions
// on every source row and the outer ones on key matches only, so a
// condition that can fail would fail on other rows than the per-row road
// unless the split is checked (see `KeySplit`). Whether a computed operand
// fails is a fact of this run's parameters: a plan kept across runs is
// checked again on each run (`computed_operand_fails`).
bool cannot_fail(const Expr& e) {
  if (plain_operand(e)) return true;
  if (const auto* c = e.as<expr::Collate>()) return cannot_fail(*c->expr);
  const auto* b = e.as<expr::BinaryOp>();
  if (b != nullptr && (b->op == BinaryOperator::And || b->op == BinaryOperator::Or)) {
    return cannot_fail(*b->left) && cannot_fail(*b->right);
  }
  if (const auto* u = e.as<expr::UnaryOp>(); u != nullptr && u->op == UnaryOperator::Not) return cannot_fail(*u->expr);
  return quiet_condition_of(e, read_operand);
}

}  // namespace

std::optional<KeySplit> split_correlation_keys(const SelectStmt& s, const Schema& schema, const CteMap* ctes,
                                               const SourceScope& outer, const CancelFlag* cancel,
                                               bool outer_conditions) {
  if (!s.where_clause) return std::nullopt;
  std::optional<InnerSource> source = inner_source(s, schema, ctes);
  if (!source) return std::nullopt;
  KeySplit out{{}, {}, {}, std::move(*source)};
  std::vector<Expr> residual;
  const std::vector<const Expr*> conjuncts = split_conjuncts(**s.where_clause);
  size_t last_key = 0;
  std::optional<size_t> first_fallible;
  for (size_t i = 0; i < conjuncts.size(); ++i) {
    const Expr* c = conjuncts[i];
    const auto* eq = c->as<expr::BinaryOp>();
    if (eq != nullptr && eq->op == BinaryOperator::Eq) {
      const std::optional<ColumnSide> l = column_side(*eq->left, out.source, outer);
      const std::optional<ColumnSide> r = column_side(*eq->right, out.source, outer);
      if (l && r && l->inner != r->inner) {
        const ColumnSide& in = l->inner ? *l : *r;
        const ColumnSide& ou = l->inner ? *r : *l;
        // `=` takes the collation of its left operand when that is NOCASE or RTRIM.
        const uint8_t code = static_cast<uint8_t>(l->collation);
        out.keys.push_back(CorrelationKey{ou.position, in.position, l->inner,
                                          code == 1 || code == 2 ? code : kNoCollationCode});
        last_key = i;
        continue;
      }
    }
    if (!first_fallible && !cannot_fail(*c)) first_fallible = i;
    if (outer_conditions && outer_reading_condition(*c, out.source, outer)) {
      out.outer_conditions.push_back(*c);
      continue;
    }
    residual.push_back(*c);
  }
  if (out.keys.empty()) return std::nullopt;
  if (first_fallible) {
    // A key written after a condition that can fail would let the per-row
    // query raise errors on rows no key lookup finds; a WITH name or view
    // is read in its own order and under its own conditions.
    if (!outer_conditions || !out.source.stored_table || *first_fallible < last_key) return std::nullopt;
    for (const Expr* c : conjuncts) {
      if (expr_contains_aggregate(*c, true) || expr_contains_subquery(*c)) return std::nullopt;
    }
    out.outer_conditions.clear();
    for (const Expr* c : conjuncts) out.outer_conditions.push_back(*c);
    residual.clear();
    out.checked = true;
  }
  out.rest = s;
  out.rest.where_clause.reset();
  if (std::optional<Expr> w = conjoin(std::move(residual))) out.rest.where_clause = Box<Expr>(std::move(*w));
  // Everything but the keys and the outer conditions must be free of the
  // outer row, of nested subqueries and of volatile calls (which the
  // per-row road re-runs).
  if (select_contains_subquery(out.rest)) return std::nullopt;
  std::optional<std::string> volatile_call;
  find_volatile_call(out.rest, volatile_call);
  for (const Expr& c : out.outer_conditions) find_volatile_call(c, volatile_call);
  if (volatile_call) return std::nullopt;
  auto captured = subquery_outer_columns(schema, ctes, out.rest, outer, cancel);
  if (!captured || captured->has_value()) return std::nullopt;
  return out;
}

bool computed_operand_fails(const KeySplit& split) {
  if (split.rest.where_clause && computed_constant_fails(**split.rest.where_clause)) return true;
  return std::any_of(split.outer_conditions.begin(), split.outer_conditions.end(),
                     [](const Expr& c) { return computed_constant_fails(c); });
}

std::optional<OuterBoundPredicate> prepare_outer_conditions(const KeySplit& split, const SourceScope& outer) {
  if (split.outer_conditions.empty()) return std::nullopt;
  return OuterBoundPredicate::make(split.outer_conditions,
                                   [&](const Expr& e) { return column_side(e, split.source, outer); });
}

std::optional<KeyedSubquery> KeyedSubquery::analyse(const SelectStmt& subquery, const Schema& schema,
                                                    const CteMap* ctes, const SourceScope& outer,
                                                    const CancelFlag* cancel) {
  std::optional<KeySplit> split = split_correlation_keys(subquery, schema, ctes, outer, cancel, true);
  if (!split) return std::nullopt;
  KeyedSubquery k;
  k.outer_conditions_ = prepare_outer_conditions(*split, outer);
  if (!split->outer_conditions.empty() && !k.outer_conditions_) return std::nullopt;
  k.original_ = &subquery;
  k.checked_ = split->checked;
  k.stored_table_ = split->source.stored_table;
  k.keys_ = std::move(split->keys);
  k.columns_ = std::move(split->source.columns);
  k.output_collations_ = select_output_collations(schema, ctes != nullptr ? *ctes : CteMap(), split->rest, 1);
  k.rest_ = std::make_shared<SelectStmt>(std::move(split->rest));
  return k;
}

Result<void, SqlError> KeyedSubquery::load(const SubqueryRunner& runner, const CancelFlag* cancel) {
  SelectStmt whole;
  whole.from = original_->from;
  whole.from_alias = original_->from_alias;
  whole.columns.push_back(SelectColumn{});
  narrow_read(whole, std::move(narrowing_));
  narrowing_.reset();
  SubqueryResult read = DZ_TRY(runner(whole));
  if (read.result.columns.size() != columns_.size()) {
    return fail(SqlError::plan("a keyed subquery's source changed its columns"));
  }
  rows_ = std::move(read.result.rows);
  std::vector<size_t> positions;
  for (const CorrelationKey& k : keys_) positions.push_back(k.inner);
  CancelCountdown countdown(cancel);
  table_ = std::make_shared<JoinHashTable>(DZ_TRY(JoinHashTable::build(rows_, positions, countdown)));
  if (checked_) null_keyed_ = null_key_rows(rows_, keys_);
  loaded_ = true;
  return {};
}

bool KeyedSubquery::counts_key_matches() const {
  const SelectStmt& s = *rest_;
  return !checked_ && stored_table_ && !outer_conditions_ && !s.where_clause && s.group_by.empty() && !s.having &&
         s.order_by.empty() && !s.limit && !s.offset && !s.distinct && s.columns.size() == 1 &&
         s.columns[0].kind == SelectColumn::Kind::Expr && (*s.columns[0].expr)->as<expr::CountStar>() != nullptr;
}

Result<void, SqlError> KeyedSubquery::expect_outer_rows(const Schema& schema, std::span<const Row> outer_rows,
                                                        const TreeEntryCount& entries,
                                                        const TreePrefixCounts& prefix_counts) {
  if (loaded_ || counted_ || checked_ || !stored_table_ || !entries) return {};
  if (counts_key_matches()) {
    if (const std::optional<KeyedEntryProbe> probe = plan_keyed_entry_probe(schema, original_->from, keys_)) {
      if (auto counted = DZ_TRY(KeyedEntryCounts::count(*probe, outer_rows, entries, prefix_counts, UINT64_MAX))) {
        counted->index_by_value(outer_rows);
        counted_ = std::make_shared<const KeyedEntryCounts>(std::move(*counted));
        return {};
      }
    }
  }
  narrowing_ = outer_key_narrowing(schema, original_->from, keys_, outer_rows, entries);
  return {};
}

Result<void, SqlError> matching_rows(const JoinHashTable& table, std::span<const Row> rows,
                                     std::span<const CorrelationKey> keys, std::span<const Value> outer_row,
                                     std::vector<uint32_t>& out) {
  std::vector<Value> probe;
  probe.reserve(keys.size());
  for (const CorrelationKey& k : keys) probe.push_back(outer_row[k.outer]);
  std::vector<uint32_t> candidates;
  table.candidates(probe, candidates);
  out.clear();
  for (uint32_t r : candidates) {
    bool all = true;
    for (size_t i = 0; i < keys.size() && all; ++i) {
      const Value& in = rows[r][keys[i].inner];
      const Value& ou = probe[i];
      all = DZ_TRY(keys[i].inner_written_left ? eval_binary_op_collated(in, ou, keys[i].collation)
                                              : eval_binary_op_collated(ou, in, keys[i].collation));
    }
    if (all) out.push_back(r);
  }
  return {};
}

std::vector<uint32_t> null_key_rows(std::span<const Row> rows, std::span<const CorrelationKey> keys) {
  std::vector<uint32_t> out;
  for (uint32_t r = 0; r < rows.size(); ++r) {
    if (std::any_of(keys.begin(), keys.end(), [&](const CorrelationKey& k) { return rows[r][k.inner].is_null(); })) {
      out.push_back(r);
    }
  }
  return out;
}

bool checked_key_matches(const JoinHashTable& table, std::span<const Row> rows, std::span<const CorrelationKey> keys,
                         std::span<const uint32_t> null_keyed, OuterBoundPredicate& conditions,
                         std::span<const Value> outer_row, const CancelFlag* cancel, std::vector<uint32_t>& out) {
  out.clear();
  for (const CorrelationKey& k : keys) {
    if (outer_row[k.outer].is_null()) return false;
  }
  std::vector<uint32_t> hits;
  if (!matching_rows(table, rows, keys, outer_row, hits)) return false;
  conditions.bind(outer_row);
  // Every match is tested, however soon one holds: the per-row query tests
  // them all. The rows with a NULL key never hold, but the per-row query
  // tests them too where it reads the whole table.
  for (uint32_t r : hits) {
    Result<bool, SqlError> holds = conditions.holds(rows[r], cancel);
    if (!holds) return false;
    if (*holds) out.push_back(r);
  }
  for (uint32_t r : null_keyed) {
    if (!conditions.holds(rows[r], cancel)) return false;
  }
  return true;
}

Result<std::optional<SubqueryResult>, SqlError> KeyedSubquery::result_for(std::span<const Value> outer_row,
                                                                          const SubqueryRunner& runner,
                                                                          const CancelFlag* cancel) {
  if (counted_) {
    if (const std::optional<uint64_t> count = counted_->at(outer_row)) {
      if (!no_match_) {
        const PipelineInput in{columns_, *rest_, columns_.size(), cancel, nullptr, false};
        no_match_ = DZ_TRY(run_select_pipeline({}, in));
      }
      QueryResult out = *no_match_;
      out.rows[0][0] = Value::integer(static_cast<int64_t>(*count));
      return std::optional<SubqueryResult>(SubqueryResult{std::move(out), output_collations_});
    }
  }
  if (!loaded_) DZ_CHECK(load(runner, cancel));
  std::vector<uint32_t> hits;
  std::vector<Row> group;
  if (checked_) {
    if (!checked_key_matches(*table_, rows_, keys_, null_keyed_, *outer_conditions_, outer_row, cancel, hits)) {
      return std::optional<SubqueryResult>();
    }
    for (uint32_t r : hits) group.push_back(rows_[r]);
  } else {
    DZ_CHECK(matching_rows(*table_, rows_, keys_, outer_row, hits));
    if (outer_conditions_) outer_conditions_->bind(outer_row);
    group.reserve(hits.size());
    for (uint32_t r : hits) {
      if (outer_conditions_ && !DZ_TRY(outer_conditions_->holds(rows_[r], cancel))) continue;
      group.push_back(rows_[r]);
    }
  }
  const PipelineInput in{columns_, *rest_, columns_.size(), cancel, nullptr, false};
  return std::optional<SubqueryResult>(
      SubqueryResult{DZ_TRY(run_select_pipeline(std::move(group), in)), output_collations_});
}

std::optional<LateralKeys> analyse_lateral_keys(const SelectStmt& subquery, const Schema& schema, const CteMap* ctes,
                                                const SourceScope& outer, const CancelFlag* cancel) {
  std::optional<KeySplit> split = split_correlation_keys(subquery, schema, ctes, outer, cancel, false);
  if (!split) return std::nullopt;
  return LateralKeys{std::move(split->keys), std::move(split->rest), std::move(split->source.columns)};
}

}  // namespace dz::sql
