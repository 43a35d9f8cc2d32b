#include "sql/select/window_sort.hpp"

#include <numeric>
#include <string>

#include "absl/container/flat_hash_map.h"
#include "sql/select/output_columns.hpp"
#include "sql/select/shared_rows.hpp"
#include "sql/sort/order_by.hpp"
#include "sql/sort/sort_core.hpp"

namespace dz::sql {

namespace {

// The column a plain key reads (a resolvable bare name or an input slot,
// possibly under COLLATE); nothing for any other key.
std::optional<uint64_t> plain_key_column(const Expr& e, const ColumnMap& columns) {
  const Expr* inner = &e;
  if (const auto* c = e.as<expr::Collate>()) inner = &*c->expr;
  if (const auto* ref = inner->as<expr::InputRef>()) return ref->index;
  if (const auto* col = inner->as<expr::Column>()) {
    auto index = columns.resolve(str_to_ascii_lowercase(col->name));
    if (index) return *index;
  }
  return std::nullopt;
}

// (partition key count, then per key: column, collation, descending, NULLs
// first) as one string of bytes, or nothing when a key is not plain.
std::optional<std::string> sort_signature(const WindowSpec& spec, const ColumnMap& columns) {
  std::string sig;
  auto put = [&](uint64_t v) { sig.append(reinterpret_cast<const char*>(&v), sizeof v); };
  put(spec.partition_by.size());
  auto add_key = [&](const Expr& e, bool descending, bool nulls_first) {
    const auto column = plain_key_column(e, columns);
    if (!column) return false;
    put(*column);
    sig.push_back(static_cast<char>(expr_item_collation(e, columns)));
    sig.push_back(descending ? 1 : 0);
    sig.push_back(nulls_first ? 1 : 0);
    return true;
  };
  for (const Expr& p : spec.partition_by) {
    if (!add_key(p, false, true)) return std::nullopt;
  }
  for (const OrderByItem& o : spec.order_by) {
    if (!add_key(*o.expr, o.descending, o.nulls_first ? *o.nulls_first : !o.descending)) return std::nullopt;
  }
  return sig;
}

bool key_values_differ(const Value& a, const Value& b, Collation collation) {
  if (a.is(ValueKind::Text) && b.is(ValueKind::Text)) {
    return compare_text_collated(collation, a.as_text(), b.as_text()) != Ordering::Equal;
  }
  return a.cmp(b) != Ordering::Equal;
}

Result<WindowSort, SqlError> sort_rows(const WindowSpec& spec, std::span<const Row> rows, const WindowEvalEnv& env) {
  WindowSort out;
  std::vector<const Expr*> keys;
  std::vector<OrderKeySpec> key_specs;
  for (const Expr& p : spec.partition_by) {
    keys.push_back(&p);
    key_specs.push_back(OrderKeySpec{false, true});
  }
  for (const OrderByItem& o : spec.order_by) {
    keys.push_back(&*o.expr);
    key_specs.push_back(OrderKeySpec{o.descending, o.nulls_first});
  }
  for (const Expr* k : keys) out.key_collations.push_back(expr_item_collation(*k, env.columns));
  out.partition_keys = spec.partition_by.size();
  out.keys = DZ_TRY(make_value_matrix(rows.size(), keys.size()));
  EvalSession session;
  session.columns = &env.columns;
  session.cancel = env.cancel;
  for (size_t r = 0; r < rows.size(); ++r) {
    if (r % CancelPoll::kInterval == 0) DZ_CHECK(check_cancel(env.cancel));
    session.row = rows[r];
    for (size_t k = 0; k < keys.size(); ++k) {
      out.keys.values[r * keys.size() + k] = DZ_TRY(eval_expr_with_session(*keys[k], EvalContext{session, env.apply}));
    }
  }
  out.permutation.resize(rows.size());
  std::iota(out.permutation.begin(), out.permutation.end(), uint64_t{0});
  if (!keys.empty()) {
    const WindowKeyTable table{out.keys.values, keys.size(), rows.size()};
    DZ_CHECK(sort_indices_cancellable(std::span<uint64_t>(out.permutation), env.cancel, [&](uint64_t a, uint64_t b) {
      return window_order_compare(table, key_specs, out.key_collations, a, b);
    }));
  }
  size_t start = 0;
  for (size_t p = 1; p < rows.size(); ++p) {
    if (p % CancelPoll::kInterval == 0) DZ_CHECK(check_cancel(env.cancel));
    const auto prev = out.keys.row(out.permutation[p - 1]);
    const auto here = out.keys.row(out.permutation[p]);
    for (size_t k = 0; k < out.partition_keys; ++k) {
      if (key_values_differ(prev[k], here[k], out.key_collations[k])) {
        out.partitions.emplace_back(start, p);
        start = p;
        break;
      }
    }
  }
  if (!rows.empty()) out.partitions.emplace_back(start, rows.size());
  return out;
}

}  // namespace

Result<ValueMatrix, SqlError> make_value_matrix(size_t rows, size_t width) {
  size_t total = 0;
  if (__builtin_mul_overflow(rows, width, &total) || total > SIZE_MAX / sizeof(Value)) {
    return fail(SqlError::invalid_value("window temporary size overflow"));
  }
  ValueMatrix m;
  m.values.resize(total);
  m.width = width;
  m.rows = rows;
  return m;
}

Result<WindowSortPlan, SqlError> plan_window_sorts(std::span<const WindowSpec* const> specs, const ColumnMap& columns,
                                                   const CancelFlag* cancel) {
  WindowSortPlan plan;
  absl::flat_hash_map<std::string, size_t> by_signature;
  for (size_t call = 0; call < specs.size(); ++call) {
    if (call % CancelPoll::kInterval == 0) DZ_CHECK(check_cancel(cancel));
    const std::optional<std::string> sig = sort_signature(*specs[call], columns);
    size_t slot = plan.slots.size();
    if (sig) {
      auto [it, inserted] = by_signature.emplace(*sig, slot);
      slot = it->second;
    }
    if (slot == plan.slots.size()) plan.slots.emplace_back();
    plan.slots[slot].last_user = call;
    plan.slot_of_call.push_back(slot);
  }
  return plan;
}

Result<const WindowSort*, SqlError> build_window_sort(WindowSortPlan& plan, size_t call, const WindowSpec& spec,
                                                      std::span<const Row> rows, const WindowEvalEnv& env) {
  WindowSortSlot& slot = plan.slots[plan.slot_of_call[call]];
  if (!slot.sort) slot.sort = DZ_TRY(sort_rows(spec, rows, env));
  return &*slot.sort;
}

void release_window_sort(WindowSortPlan& plan, size_t call) {
  WindowSortSlot& slot = plan.slots[plan.slot_of_call[call]];
  if (slot.last_user == call) slot.sort.reset();
}

}  // namespace dz::sql
