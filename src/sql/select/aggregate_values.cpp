#include "sql/select/aggregate_values.hpp"

#include <fmt/format.h>

#include "sql/datetime/arith.hpp"
#include "sql/eval/collate.hpp"
#include "sql/parser/convert/expr_checks.hpp"
#include "sql/parser/expr_walk.hpp"
#include "sql/select/output_columns.hpp"
#include "sql/select/row_key_set.hpp"
#include "sql/select/shared_rows.hpp"
#include "sql/types/value_order.hpp"

namespace dz::sql {

namespace {

bool passes_filter(const Value& v) {
  if (v.is_null()) return false;
  if (v.is(ValueKind::Boolean)) return v.as_bool();
  if (v.is(ValueKind::Integer)) return v.as_integer() != 0;
  return true;
}

struct CallInput {
  std::vector<Value> values;  // the argument per kept row (COUNT(*): unused)
  size_t kept = 0;
};

Result<CallInput, SqlError> gather(const expr::Function* f, const ColumnMap& source, std::span<const Row* const> rows,
                                   const CancelFlag* cancel, const SubqueryApplyFn* apply) {
  CallInput in;
  EvalSession session;
  session.columns = &source;
  session.cancel = cancel;
  EvalSessionScope scope(session);
  if (scope.error()) return fail(*scope.error());
  std::optional<RowKeySet> seen;
  if (f != nullptr && f->distinct && !f->args.empty()) {
    seen = RowKeySet::with_collations({expr_item_collation(f->args[0], source)}, 0);
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i % CancelPoll::kInterval == 0) DZ_CHECK(check_cancel(cancel));
    session.row = *rows[i];
    if (f != nullptr && f->filter) {
      Value keep = DZ_TRY(eval_expr_with_session(**f->filter, EvalContext{session, apply}));
      if (!passes_filter(keep)) continue;
    }
    ++in.kept;
    if (f == nullptr || f->args.empty()) continue;
    Value v = DZ_TRY(eval_expr_with_session(f->args[0], EvalContext{session, apply}));
    if (seen && !seen->insert_row(std::span<const Value>(&v, 1))) continue;
    in.values.push_back(std::move(v));
  }
  return in;
}

Result<Value, SqlError> sum_values(std::span<const Value> values, bool average) {
  __int128 int_total = 0;
  double real_total = 0;
  bool any_real = false;
  size_t count = 0;
  std::optional<Interval> interval_total;
  for (const Value& v : values) {
    if (v.is_null()) continue;
    if (interval_total || (count == 0 && v.is(ValueKind::Interval))) {
      if (!v.is(ValueKind::Interval)) return fail(SqlError::type_mismatch("INTERVAL", v.data_type().display()));
      interval_total = interval_total ? DZ_TRY(interval_add(*interval_total, v.as_interval())) : v.as_interval();
      ++count;
      continue;
    }
    if (v.is(ValueKind::Integer)) {
      int_total += v.as_integer();
      real_total += static_cast<double>(v.as_integer());
    } else if (v.is(ValueKind::Real)) {
      any_real = true;
      real_total += v.as_real();
    } else {
      return fail(SqlError::type_mismatch("numeric", v.data_type().display()));
    }
    ++count;
  }
  if (count == 0) return Value::null();
  if (interval_total) {
    if (!average) return Value::interval(*interval_total);
    const Interval& iv = *interval_total;
    const double n = static_cast<double>(count);
    return Value::interval(Interval{static_cast<int32_t>(iv.months / static_cast<int64_t>(count)),
                                    static_cast<int32_t>(iv.days / static_cast<int64_t>(count)),
                                    static_cast<int64_t>(static_cast<double>(iv.micros) / n)});
  }
  if (average) return Value::real(real_total / static_cast<double>(count));
  if (any_real) return Value::real(real_total);
  if (int_total > INT64_MAX || int_total < INT64_MIN) return fail(SqlError::integer_overflow());
  return Value::integer(static_cast<int64_t>(int_total));
}

Value extreme_value(std::span<const Value> values, Collation collation, bool want_max) {
  const Value* best = nullptr;
  for (const Value& v : values) {
    if (v.is_null()) continue;
    if (best == nullptr) {
      best = &v;
      continue;
    }
    Ordering o = (v.is(ValueKind::Text) && best->is(ValueKind::Text))
                     ? compare_text_collated(collation, v.as_text(), best->as_text())
                     : v.cmp(*best);
    if (want_max ? o == Ordering::Greater : o == Ordering::Less) best = &v;
  }
  return best == nullptr ? Value::null() : *best;
}

Result<Value, SqlError> aggregate_value(const Expr& call, const ColumnMap& source, std::span<const Row* const> rows,
                                        const CancelFlag* cancel, const SubqueryApplyFn* apply) {
  if (call.as<expr::CountStar>()) {
    DZ_CHECK(check_cancel(cancel));
    return Value::integer(static_cast<int64_t>(rows.size()));
  }
  const auto& f = *call.as<expr::Function>();
  const std::string name = str_to_ascii_uppercase(f.name);
  if (name != "COUNT" && f.args.size() != 1) {
    return fail(SqlError::unsupported(fmt::format("{} with {} args", name, f.args.size())));
  }
  if (name == "COUNT" && f.args.size() > 1) return fail(SqlError::unsupported(fmt::format("{} with {} args", name, f.args.size())));
  if (name != "COUNT" && name != "SUM" && name != "AVG" && name != "MIN" && name != "MAX") {
    return fail(SqlError::unsupported(fmt::format("aggregate function: {}", name)));
  }
  CallInput in = DZ_TRY(gather(&f, source, rows, cancel, apply));
  if (name == "COUNT") {
    if (f.args.empty()) return Value::integer(static_cast<int64_t>(in.kept));
    int64_t n = 0;
    for (const Value& v : in.values) n += v.is_null() ? 0 : 1;
    return Value::integer(n);
  }
  if (name == "SUM" || name == "AVG") return sum_values(in.values, name == "AVG");
  return extreme_value(in.values, expr_item_collation(f.args[0], source), name == "MAX");
}

Result<void, SqlError> substitute(Expr& root, const ColumnMap& source, std::span<const Row* const> rows,
                                  const CancelFlag* cancel, const SubqueryApplyFn* apply) {
  std::optional<SqlError> error;
  walk_operands(root, [&](Expr& e) {
    if (e.as<expr::WindowFunction>()) return WalkStep::Skip;
    if (!is_aggregate_call(e)) return WalkStep::Descend;
    auto value = aggregate_value(e, source, rows, cancel, apply);
    if (!value) {
      error = std::move(value).error();
      return WalkStep::Stop;
    }
    e = Expr(expr::Literal{std::move(*value)});
    return WalkStep::Skip;
  });
  if (error) return fail(std::move(*error));
  return {};
}

}  // namespace

bool is_aggregate_call(const Expr& e) {
  if (e.as<expr::CountStar>()) return true;
  const auto* f = e.as<expr::Function>();
  return f != nullptr && is_aggregate_function_name(str_to_ascii_uppercase(f->name), f->args.size());
}

Result<Expr, SqlError> resolve_aggregates(const Expr& e, const ColumnMap& source, std::span<const Row* const> rows,
                                          const CancelFlag* cancel, const SubqueryApplyFn* apply) {
  Expr copy = e;
  DZ_CHECK(substitute(copy, source, rows, cancel, apply));
  return copy;
}

}  // namespace dz::sql
