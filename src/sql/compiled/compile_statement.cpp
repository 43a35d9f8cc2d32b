#include "sql/compiled/compile_statement.hpp"

#include "sql/access/decode_plans.hpp"
#include "sql/access/expr_walk.hpp"
#include "sql/compiled/cacheability.hpp"
#include "sql/compiled/compiled_delete.hpp"
#include "sql/compiled/compiled_insert.hpp"
#include "sql/compiled/compiled_select.hpp"
#include "sql/compiled/compiled_update.hpp"
#include "sql/parser/convert/expr_checks.hpp"
#include "sql/select/road_switches.hpp"
#include "sql/select/source_merge.hpp"

namespace dz::sql {

namespace {

bool has_select_list_window(const SelectStmt& s) {
  for (const SelectColumn& c : s.columns) {
    if (c.expr && expr_contains_window_function(**c.expr)) return true;
  }
  return false;
}

// The main SELECT as the executor runs it once its WITH items read once and
// its views and derived tables are merged in; null when nothing merges or
// a WITH item stays.
std::shared_ptr<const SelectStmt> merged_select(const Schema& schema, const SelectQuery& query) {
  const NamedResultTest none = [](std::string_view) { return false; };
  std::optional<SelectQuery> merged;
  if (select_road_switches().inline_ctes.load(std::memory_order_relaxed)) {
    merged = merge_single_use_ctes(schema, none, query);
  }
  const SelectQuery& q = merged ? *merged : query;
  if (!q.ctes.empty() || q.body.kind() != SelectBody::Kind::Select) return nullptr;
  const SelectStmt& s = *std::get<Box<SelectStmt>>(q.body.v);
  if (select_road_switches().inline_views.load(std::memory_order_relaxed)) {
    if (std::optional<SelectStmt> stmt = merge_from_sources(schema, none, s)) {
      return std::make_shared<const SelectStmt>(std::move(*stmt));
    }
  }
  return merged ? std::make_shared<const SelectStmt>(s) : nullptr;
}

bool query_is_mutating(const SelectQuery& q) {
  if (select_body_is_mutating(q.body)) return true;
  for (const CteDefinition& c : q.ctes) {
    if (select_body_is_mutating(c.body)) return true;
  }
  return false;
}

// Casts of columns and constants: the decoders do not evaluate them while
// a row is read, but the pipeline that finishes a compiled scan's rows
// does, as the general road would.
bool is_cast_of_columns(const SelectColumn& item) {
  if (item.kind != SelectColumn::Kind::Expr || !item.expr) return false;
  bool cast = false;
  const bool plain = walk_expr(**item.expr, [&](const Expr& n) {
    using namespace expr;
    if (n.as<Cast>() != nullptr) {
      cast = true;
      return true;
    }
    return n.as<Column>() != nullptr || n.as<QualifiedColumn>() != nullptr || n.as<Literal>() != nullptr;
  });
  return plain && cast;
}

bool is_plain_column(const Expr& e) { return e.as<expr::Column>() != nullptr || e.as<expr::QualifiedColumn>() != nullptr; }

// `CAST(column AS TEXT)`: every stored value has a text form, and the
// pipeline that finishes a compiled scan's rows evaluates it on the very
// rows the general road would.
bool is_text_cast_of_column(const SelectColumn& item) {
  if (item.kind != SelectColumn::Kind::Expr || !item.expr) return false;
  const auto* cast = (*item.expr)->as<expr::Cast>();
  return cast != nullptr && cast->data_type.is(ValueKind::Text) && is_plain_column(*cast->expr);
}

// A list of plain columns (qualified ones too when `qualified`) and at
// least one cast that `is_cast` accepts.
template <class IsCast>
bool lists_casts(const SelectStmt& s, bool qualified, IsCast is_cast) {
  bool any_cast = false;
  for (const SelectColumn& item : s.columns) {
    if (is_cast(item)) {
      any_cast = true;
      continue;
    }
    if (item.kind == SelectColumn::Kind::AllColumns) continue;
    if (item.kind != SelectColumn::Kind::Expr) return false;
    const Expr& e = **item.expr;
    if (e.as<expr::Column>() == nullptr && !(qualified && e.as<expr::QualifiedColumn>() != nullptr)) return false;
  }
  return any_cast;
}

bool lists_text_casts_of_columns(const SelectStmt& s) { return lists_casts(s, true, is_text_cast_of_column); }

// The plan of `s` read as `SELECT *` (same FROM and WHERE), whose rows then
// go through the statement's own SELECT list.
std::optional<SimpleSelectPlan> build_whole_row_plan(const Schema& schema, const SelectStmt& s) {
  SelectStmt whole_rows = s;
  whole_rows.columns.assign(1, SelectColumn{});
  return build_simple_select_plan(schema, whole_rows);
}

// A SELECT whose list casts columns: a point SELECT with any casts of
// columns and constants keeps the key form (one lookup, the whole row
// decoded); a list whose casts are all text casts of columns keeps any
// scan form too, decoding only the columns the statement reads.
std::optional<SimpleSelectPlan> build_cast_plan(const Schema& schema, const SelectStmt& s) {
  const bool text_casts = lists_text_casts_of_columns(s);
  if (!text_casts && !lists_casts(s, false, is_cast_of_columns)) return std::nullopt;
  std::optional<SimpleSelectPlan> simple = build_whole_row_plan(schema, s);
  if (!simple || simple->key_template) return simple;
  if (!text_casts) return std::nullopt;
  auto decode = build_index_decode_plan(simple->table, s, nullptr);
  if (!decode) return std::nullopt;
  simple->decode = std::move(*decode);
  return simple;
}

bool is_literal_or_parameter(const std::optional<Box<Expr>>& e) {
  return !e || (*e)->as<expr::Literal>() != nullptr || (*e)->as<expr::Parameter>() != nullptr;
}

// ORDER BY columns, with a LIMIT and OFFSET of constants or parameters: the
// plan of the statement without them, run in its path's key order.
std::optional<CompiledScanPlan> build_ordered_scan_plan(const Schema& schema, const SelectStmt& s) {
  if (!is_literal_or_parameter(s.limit) || !is_literal_or_parameter(s.offset)) return std::nullopt;
  for (const OrderByItem& item : s.order_by) {
    if (item.output_name || item.output_ordinal || !is_plain_column(*item.expr)) return std::nullopt;
  }
  SelectStmt unordered = s;
  unordered.order_by.clear();
  unordered.limit.reset();
  unordered.offset.reset();
  std::optional<SimpleSelectPlan> simple = build_simple_select_plan(schema, unordered);
  // Text casts of columns: the rows read whole, the pipeline evaluating
  // the statement's list.
  if (!simple && lists_text_casts_of_columns(s)) simple = build_whole_row_plan(schema, unordered);
  if (!simple) return std::nullopt;
  // Decoded for the whole statement, as the general road decodes it.
  auto decode = build_index_decode_plan(simple->table, s, nullptr);
  if (!decode) return std::nullopt;
  simple->decode = std::move(*decode);
  return make_ordered_scan_plan(std::move(*simple), s);
}

std::optional<CompiledScanPlan> build_scan_plan(const Schema& schema, const SelectStmt& s) {
  // The scan tests its WHERE entry by entry, where no subquery runs.
  if (select_contains_subquery(s)) return std::nullopt;
  if (!s.order_by.empty()) return build_ordered_scan_plan(schema, s);
  std::optional<SimpleSelectPlan> simple = build_simple_select_plan(schema, s);
  if (!simple) simple = build_cast_plan(schema, s);
  if (!simple) return std::nullopt;
  return make_compiled_scan_plan(std::move(*simple), s);
}

}  // namespace

CompileSwitches parse_compile_switches(std::string_view list) {
  CompileSwitches out;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view name = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (name == "all") out.all = true;
    if (name == "result_cache") out.result_cache = true;
    if (name == "scan") out.scan = true;
    if (name == "join") out.join = true;
    if (name == "join_probes") out.join_probes = true;
    if (name == "compound") out.compound = true;
    if (name == "writes") out.writes = true;
  }
  return out;
}

std::shared_ptr<CompiledStatement> compile_statement(const Schema& schema, const Statement& stmt,
                                                     const CompileSwitches& switches) {
  if (switches.all) return nullptr;
  switch (stmt.kind()) {
    case Statement::Kind::Insert: return switches.writes ? nullptr : compile_insert(schema, stmt);
    case Statement::Kind::Update: return switches.writes ? nullptr : compile_update(schema, stmt);
    case Statement::Kind::Delete: return switches.writes ? nullptr : compile_delete(schema, stmt);
    default: break;
  }
  const auto* query = std::get_if<SelectQuery>(&stmt.v);
  if (query == nullptr || query_is_mutating(*query)) return nullptr;

  CacheabilityContext ctx{schema, {}, {}};
  const bool cacheable = query_is_cacheable(ctx, *query);
  const auto* select = std::get_if<Box<SelectStmt>>(&query->body.v);
  const auto* compound = std::get_if<Box<CompoundSelect>>(&query->body.v);
  if (!cacheable) {
    if (!query->ctes.empty()) return nullptr;
    if (select != nullptr && has_select_list_window(**select)) return nullptr;
    if (query_body_contains_subquery(query->body)) return nullptr;
  }

  std::optional<CompiledScanPlan> scan;
  std::shared_ptr<const CompiledJoinPlan> join;
  std::shared_ptr<const CompoundPlan> set_plan;
  // A WITH name may shadow any table a plan would read: plans are built
  // where none is left once the items read once are merged.
  std::shared_ptr<const SelectStmt> merged = merged_select(schema, *query);
  const SelectStmt* planned = merged ? merged.get() : select != nullptr ? &**select : nullptr;
  if (query->ctes.empty() || merged) {
    if (planned != nullptr && !switches.scan) scan = build_scan_plan(schema, *planned);
    if (planned != nullptr && !scan && !switches.join) {
      if (auto p = build_compiled_join_plan(schema, *planned, !switches.join_probes)) join = std::make_shared<const CompiledJoinPlan>(std::move(*p));
    }
    if (compound != nullptr && !switches.compound) {
      if (auto p = build_compound_plan(schema, **compound)) set_plan = std::make_shared<const CompoundPlan>(std::move(*p));
    }
  }
  if (!scan) merged.reset();
  return std::make_shared<CompiledSelect>(std::move(scan), std::move(join), std::move(set_plan),
                                          cacheable && !switches.result_cache, std::move(merged));
}

}  // namespace dz::sql
