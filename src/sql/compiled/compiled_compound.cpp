#include "sql/compiled/compiled_compound.hpp"

#include <algorithm>

#include "sql/access/decode_plans.hpp"
#include "sql/compiled/cacheability.hpp"
#include "sql/compiled/compiled_join.hpp"
#include "sql/compiled/counters.hpp"
#include "sql/compiled/plan_extraction.hpp"
#include "sql/select/output_columns.hpp"
#include "sql/select/row_key_set.hpp"
#include "sql/select/shared_rows.hpp"
#include "sql/select/table_rows.hpp"

namespace dz::sql {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool has_window_function(const std::vector<SelectColumn>& items) {
  for (const SelectColumn& c : items) {
    if (c.expr && expr_contains_window_function(**c.expr)) return true;
  }
  return false;
}

// One side: a plain column list of one stored table and nothing else.
std::optional<CompoundArm> build_arm(const Schema& schema, const SelectBody& body) {
  const auto* boxed = std::get_if<Box<SelectStmt>>(&body.v);
  if (boxed == nullptr) return std::nullopt;
  const SelectStmt& s = **boxed;
  if (!s.joins.empty() || s.distinct || s.where_clause || !s.group_by.empty() || s.having || !s.order_by.empty() ||
      s.limit || s.offset || s.from.empty() || s.from_subquery || s.from_args || s.from_json_table ||
      has_window_function(s.columns) || select_items_aggregate_or_subquery(s.columns)) {
    return std::nullopt;
  }
  const std::string folded = lower(s.from);
  if (schema.system_tables.contains(folded) || schema.view(folded) != nullptr || schema.matview(folded) != nullptr) {
    return std::nullopt;
  }
  const TableSchema* table = schema.table(folded);
  if (table == nullptr || !table_columns_are_cacheable(schema, table->columns)) return std::nullopt;
  auto positions = projection_column_positions(s.columns, table->columns);
  if (!positions) return std::nullopt;
  std::vector<size_t> needed = *positions;
  std::sort(needed.begin(), needed.end());
  needed.erase(std::unique(needed.begin(), needed.end()), needed.end());
  SelectStmt read;
  read.from = s.from;
  for (size_t p : needed) {
    read.columns.push_back(SelectColumn{SelectColumn::Kind::Expr,
                                        Box<Expr>(Expr(expr::Column{table->columns[p].name})), std::nullopt});
  }
  if (read.columns.empty()) read.columns.push_back(SelectColumn{});
  return CompoundArm{std::make_shared<const TableSchema>(table->clone()), std::move(*positions), std::move(read)};
}

Result<std::shared_ptr<CompoundDataCache>, SqlError> build_compound_cache(txn::ReadTxn& snapshot,
                                                                          const CompoundPlan& plan,
                                                                          const CancelFlag* cancel) {
  auto cache = std::make_shared<CompoundDataCache>();
  cache->generation = snapshot.generation();
  if (cache_build_cancelled(cancel)) return fail(SqlError::interrupted());
  for (const CompoundArm& arm : plan.arms) {
    TableRows read = DZ_TRY(execute_access_path_rows(snapshot, *arm.table, arm.read, std::nullopt, cancel));
    std::vector<Row> rows;
    rows.reserve(read.rows.size());
    for (size_t i = 0; i < read.rows.size(); ++i) {
      if (i % 256 == 255 && cache_build_cancelled(cancel)) return fail(SqlError::interrupted());
      Row row;
      row.reserve(arm.positions.size());
      for (size_t p : arm.positions) row.push_back(read.rows[i][p]);
      rows.push_back(std::move(row));
    }
    cache->arm_rows.push_back(std::move(rows));
  }
  if (cache_build_cancelled(cancel)) return fail(SqlError::interrupted());
  count(compiled_counters().compound_cache_builds);
  return cache;
}

}  // namespace

std::optional<CompoundPlan> build_compound_plan(const Schema& schema, const CompoundSelect& compound) {
  if (!compound.order_by.empty() || compound.limit || compound.offset) return std::nullopt;
  auto left = build_arm(schema, *compound.left);
  if (!left) return std::nullopt;
  auto right = build_arm(schema, *compound.right);
  if (!right || right->positions.size() != left->positions.size()) return std::nullopt;
  const SelectStmt& first = *std::get<Box<SelectStmt>>(compound.left->v);
  CompoundPlan plan;
  plan.columns = projection_column_names(first.columns, left->table->columns);
  plan.collations = query_output_collations(schema, CteMap{}, *compound.left, left->positions.size());
  plan.arms.push_back(std::move(*left));
  plan.arms.push_back(std::move(*right));
  plan.all = compound.all;
  plan.op = compound.op;
  return plan;
}

Result<QueryResult, SqlError> execute_compiled_compound(txn::ReadTxn& snapshot, const CompoundPlan& plan,
                                                        CompoundCacheSlot& slot) {
  count(compiled_counters().compound_runs);
  const CancelFlag* cancel = snapshot.cancel_token().empty() ? nullptr : &snapshot.cancel_token();
  DZ_CHECK(check_cancel(cancel));
  std::shared_ptr<const CompoundDataCache> cache;
  {
    std::lock_guard guard(slot.lock);
    if (slot.cache && slot.cache->generation == snapshot.generation() && !snapshot.has_overlay()) {
      cache = slot.cache;
    } else {
      std::shared_ptr<CompoundDataCache> built = DZ_TRY(build_compound_cache(snapshot, plan, cancel));
      if (!snapshot.has_overlay()) slot.cache = built;
      cache = std::move(built);
    }
  }
  const std::vector<Row>& first = cache->arm_rows[0];
  const std::vector<Row>& second = cache->arm_rows[1];
  std::vector<Row> out;
  out.reserve(first.size() + second.size());
  CancelPoll poll(cancel);
  auto each = [&](const std::vector<Row>& rows, auto&& visit) -> Result<void, SqlError> {
    for (const Row& row : rows) {
      if (poll.tick()) return fail(SqlError::interrupted());
      visit(row);
    }
    return {};
  };
  switch (plan.op) {
    case SetOperator::Union:
      if (plan.all) {
        DZ_CHECK(each(first, [&](const Row& r) { out.push_back(r); }));
        DZ_CHECK(each(second, [&](const Row& r) { out.push_back(r); }));
      } else {
        RowKeySet seen = RowKeySet::with_collations(plan.collations, first.size() + second.size());
        auto keep_new = [&](const Row& r) {
          if (seen.insert_row(r)) out.push_back(r);
        };
        DZ_CHECK(each(first, keep_new));
        DZ_CHECK(each(second, keep_new));
      }
      break;
    case SetOperator::Intersect:
    case SetOperator::Except: {
      const bool intersect = plan.op == SetOperator::Intersect;
      if (plan.all) {
        RowCountMap counts;
        DZ_CHECK(each(second, [&](const Row& r) { counts.add_row(normalize_key_row(r, plan.collations)); }));
        DZ_CHECK(each(first, [&](const Row& r) {
          uint64_t* n = counts.get(normalize_key_row(r, plan.collations));
          const bool matched = n != nullptr && *n > 0;
          if (matched) --*n;
          if (matched == intersect) out.push_back(r);
        }));
      } else {
        RowKeySet other = RowKeySet::with_collations(plan.collations, second.size());
        DZ_CHECK(each(second, [&](const Row& r) { other.insert_row(r); }));
        RowKeySet seen = RowKeySet::with_collations(plan.collations, first.size());
        DZ_CHECK(each(first, [&](const Row& r) {
          if (other.contains_row(r) == intersect && seen.insert_row(r)) out.push_back(r);
        }));
      }
      break;
    }
  }
  DZ_CHECK(check_cancel(cancel));
  return QueryResult{plan.columns, std::move(out)};
}

}  // namespace dz::sql
