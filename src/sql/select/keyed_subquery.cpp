#include "sql/select/keyed_subquery.hpp"

#include "sql/access/access_path.hpp"
#include "sql/eval/collate.hpp"
#include "sql/eval/volatility.hpp"
#include "sql/parser/convert/expr_checks.hpp"
#include "sql/schema/names.hpp"
#include "sql/select/outer_binding.hpp"
#include "sql/select/output_columns.hpp"
#include "sql/select/pipeline.hpp"

namespace dz::sql {

namespace {

struct InnerSource {
  std::string effective;  // folded
  std::vector<ColumnDef> columns;
};

std::optional<InnerSource> inner_source(const SelectStmt& s, const Schema& schema, const CteMap* ctes) {
  if (s.from.empty() || !s.joins.empty() || s.from_subquery || s.from_args || s.from_json_table) return std::nullopt;
  const std::string folded = fold_name(s.from);
  InnerSource out{fold_name(s.from_alias.value_or(s.from)), {}};
  if (ctes != nullptr) {
    if (SharedRowsRef named = ctes->get(folded)) {
      auto t = table_schema_from_columns(folded, named->columns, named->collations);
      if (!t) return std::nullopt;
      out.columns = std::move(t->columns);
      return out;
    }
  }
  const TableSchema* table = schema.lookup_table(folded);
  if (table == nullptr) return std::nullopt;
  for (const ColumnDef& c : table->columns) {
    ColumnDef d;
    d.name = c.name;
    d.data_type = c.data_type;
    d.position = c.position;
    d.collation = c.collation;
    out.columns.push_back(std::move(d));
  }
  return out;
}

struct Side {
  bool inner = false;
  size_t position = 0;
  Collation collation = Collation::Binary;
};

// A column operand's side; nothing when it is neither a column of the inner
// source nor an outer column.
std::optional<Side> classify(const Expr& e, const InnerSource& inner, const SourceScope& outer) {
  auto inner_column = [&](std::string_view name) -> std::optional<Side> {
    const std::string folded = fold_name(name);
    for (size_t i = 0; i < inner.columns.size(); ++i) {
      if (fold_name(inner.columns[i].name) == folded) return Side{true, i, inner.columns[i].collation};
    }
    return std::nullopt;
  };
  if (const auto* c = e.as<expr::Column>()) {
    if (auto s = inner_column(c->name)) return s;
    auto o = resolve_outer_column(outer, c->name);
    if (!o || !*o) return std::nullopt;
    return Side{false, (*o)->position, (*o)->collation};
  }
  if (const auto* q = e.as<expr::QualifiedColumn>()) {
    if (fold_name(q->table) == inner.effective) return inner_column(q->column);
    auto o = resolve_outer_qualified_column(outer, q->table, q->column);
    if (!o || !*o) return std::nullopt;
    return Side{false, (*o)->position, (*o)->collation};
  }
  return std::nullopt;
}

struct Split {
  std::vector<CorrelationKey> keys;
  SelectStmt rest;
  InnerSource source;
};

std::optional<Split> split_keys(const SelectStmt& s, const Schema& schema, const CteMap* ctes,
                                const SourceScope& outer, const CancelFlag* cancel) {
  if (!s.where_clause) return std::nullopt;
  std::optional<InnerSource> source = inner_source(s, schema, ctes);
  if (!source) return std::nullopt;
  Split out{{}, {}, std::move(*source)};
  std::vector<Expr> residual;
  for (const Expr* c : split_conjuncts(**s.where_clause)) {
    const auto* eq = c->as<expr::BinaryOp>();
    if (eq != nullptr && eq->op == BinaryOperator::Eq) {
      const std::optional<Side> l = classify(*eq->left, out.source, outer);
      const std::optional<Side> r = classify(*eq->right, out.source, outer);
      if (l && r && l->inner != r->inner) {
        const Side& in = l->inner ? *l : *r;
        const Side& ou = l->inner ? *r : *l;
        // `=` takes the collation of its left operand when that is NOCASE or RTRIM.
        const uint8_t code = static_cast<uint8_t>(l->collation);
        out.keys.push_back(CorrelationKey{ou.position, in.position, l->inner,
                                          code == 1 || code == 2 ? code : kNoCollationCode});
        continue;
      }
    }
    residual.push_back(*c);
  }
  if (out.keys.empty()) return std::nullopt;
  out.rest = s;
  out.rest.where_clause.reset();
  for (Expr& e : residual) {
    if (!out.rest.where_clause) {
      out.rest.where_clause = Box<Expr>(std::move(e));
    } else {
      out.rest.where_clause =
          Box<Expr>(Expr(expr::BinaryOp{std::move(*out.rest.where_clause), BinaryOperator::And, Box<Expr>(std::move(e))}));
    }
  }
  // Everything but the keys must be free of the outer row, of nested
  // subqueries and of volatile calls (which the per-row road re-runs).
  if (select_contains_subquery(out.rest)) return std::nullopt;
  std::optional<std::string> volatile_call;
  find_volatile_call(out.rest, volatile_call);
  if (volatile_call) return std::nullopt;
  Expr probe(expr::Exists{Box<SelectStmt>(out.rest), false});
  auto captured = bind_outer_row(schema, ctes, probe, outer, std::nullopt, cancel);
  if (!captured || captured->has_value()) return std::nullopt;
  return out;
}

}  // namespace

std::optional<KeyedSubquery> KeyedSubquery::analyse(const SelectStmt& subquery, const Schema& schema,
                                                    const CteMap* ctes, const SourceScope& outer,
                                                    const CancelFlag* cancel) {
  std::optional<Split> split = split_keys(subquery, schema, ctes, outer, cancel);
  if (!split) return std::nullopt;
  KeyedSubquery k;
  k.original_ = &subquery;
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
  SubqueryResult read = DZ_TRY(runner(whole));
  rows_ = std::move(read.result.rows);
  std::vector<size_t> positions;
  for (const CorrelationKey& k : keys_) positions.push_back(k.inner);
  CancelCountdown countdown(cancel);
  table_ = std::make_shared<JoinHashTable>(DZ_TRY(JoinHashTable::build(rows_, positions, countdown)));
  loaded_ = true;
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

Result<SubqueryResult, SqlError> KeyedSubquery::result_for(std::span<const Value> outer_row,
                                                           const SubqueryRunner& runner, const CancelFlag* cancel) {
  if (!loaded_) DZ_CHECK(load(runner, cancel));
  std::vector<uint32_t> hits;
  DZ_CHECK(matching_rows(*table_, rows_, keys_, outer_row, hits));
  std::vector<Row> group;
  group.reserve(hits.size());
  for (uint32_t r : hits) group.push_back(rows_[r]);
  const PipelineInput in{columns_, *rest_, columns_.size(), cancel, nullptr, false};
  SubqueryResult out{DZ_TRY(run_select_pipeline(std::move(group), in)), output_collations_};
  return out;
}

std::optional<LateralKeys> analyse_lateral_keys(const SelectStmt& subquery, const Schema& schema, const CteMap* ctes,
                                                const SourceScope& outer, const CancelFlag* cancel) {
  std::optional<Split> split = split_keys(subquery, schema, ctes, outer, cancel);
  if (!split) return std::nullopt;
  return LateralKeys{std::move(split->keys), std::move(split->rest), std::move(split->source.columns)};
}

}  // namespace dz::sql
