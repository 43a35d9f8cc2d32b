#include "sql/compiled/compile_statement.hpp"

#include "sql/access/decode_plans.hpp"
#include "sql/access/expr_walk.hpp"
#include "sql/compiled/cacheability.hpp"
#include "sql/compiled/compiled_delete.hpp"
#include "sql/compiled/compiled_insert.hpp"
#include "sql/compiled/compiled_select.hpp"
#include "sql/compiled/compiled_update.hpp"
#include "sql/compiled/scan_plan_build.hpp"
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
    if (name == "subqueries") out.subqueries = true;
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
  std::shared_ptr<const UncorrelatedSubqueries> subqueries;
  std::shared_ptr<const CorrelatedSubqueries> correlated;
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
    if (planned != nullptr && !scan && !join && !switches.subqueries && select_contains_subquery(*planned)) {
      // The plan keeps the statement it points into.
      std::shared_ptr<const SelectStmt> kept = merged ? merged : std::make_shared<const SelectStmt>(*planned);
      const SelectStmt* written = select != nullptr ? &**select : nullptr;
      if (auto p = build_uncorrelated_subqueries(schema, written, std::move(kept), !switches.scan)) {
        subqueries = std::make_shared<const UncorrelatedSubqueries>(std::move(*p));
      }
    }
    if (select != nullptr && query->ctes.empty() && !merged && !scan && !join && !subqueries && !switches.subqueries) {
      if (auto p = build_correlated_subqueries(schema, **select)) {
        correlated = std::make_shared<const CorrelatedSubqueries>(std::move(*p));
      }
    }
  }
  if (!scan) merged.reset();
  return std::make_shared<CompiledSelect>(std::move(scan), std::move(join), std::move(set_plan),
                                          cacheable && !switches.result_cache, std::move(merged),
                                          std::move(subqueries), std::move(correlated));
}

}  // namespace dz::sql
