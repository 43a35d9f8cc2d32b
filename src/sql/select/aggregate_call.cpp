#include "sql/select/aggregate_call.hpp"

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "sql/datetime/arith.hpp"
#include "sql/json/build.hpp"
#include "sql/json/json_convert.hpp"
#include "sql/json/value_text.hpp"
#include "sql/parser/convert/expr_checks.hpp"
#include "sql/select/output_columns.hpp"
#include "sql/select/pipeline.hpp"
#include "sql/select/row_key_set.hpp"
#include "sql/select/shared_rows.hpp"
#include "sql/types/value_order.hpp"

namespace dz::sql {

namespace {

class GroupEvaluator {
 public:
  explicit GroupEvaluator(const GroupContext& g) : group_(g) {
    session_.columns = &g.columns;
    session_.cancel = g.cancel;
  }
  Result<Value, SqlError> eval(const Expr& e, const Row& row) {
    session_.row = row;
    return eval_expr_with_session(e, EvalContext{session_, group_.apply});
  }

 private:
  const GroupContext& group_;
  EvalSession session_;
};

Result<std::vector<const Row*>, SqlError> passing_rows(const Expr* filter, const GroupContext& group,
                                                       GroupEvaluator& eval) {
  std::vector<const Row*> kept;
  kept.reserve(group.rows.size());
  StepPoll poll{group.cancel};
  for (const Row* row : group.rows) {
    DZ_CHECK(poll.step());
    if (filter != nullptr && !filter_passes(DZ_TRY(eval.eval(*filter, *row)))) continue;
    kept.push_back(row);
  }
  return kept;
}

Result<std::vector<Value>, SqlError> argument_values(const Expr& arg, std::span<const Row* const> rows,
                                                     const GroupContext& group, GroupEvaluator& eval) {
  std::vector<Value> values;
  values.reserve(rows.size());
  StepPoll poll{group.cancel};
  for (const Row* row : rows) {
    DZ_CHECK(poll.step());
    values.push_back(DZ_TRY(eval.eval(arg, *row)));
  }
  return values;
}

// Keeps the first occurrence of each value (normalised under `collation`);
// NULLs collapse into one NULL.
Result<void, SqlError> keep_distinct(std::vector<Value>& values, Collation collation, const CancelFlag* cancel) {
  RowKeySet seen = RowKeySet::with_collations({collation}, values.size());
  StepPoll poll{cancel};
  size_t kept = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    DZ_CHECK(poll.step());
    if (!seen.insert_row(std::span<const Value>(&values[i], 1))) continue;
    if (kept != i) values[kept] = std::move(values[i]);
    ++kept;
  }
  values.resize(kept);
  return {};
}

Result<Value, SqlError> sum_of(std::span<const Value> values, const CancelFlag* cancel) {
  StepPoll poll{cancel};
  __int128 int_total = 0;
  double real_total = 0;
  bool any_real = false;
  bool any = false;
  std::optional<Interval> interval_total;
  for (const Value& v : values) {
    DZ_CHECK(poll.step());
    if (v.is_null()) continue;
    if (!any) {
      any = true;
      if (v.is(ValueKind::Interval)) interval_total = Interval{};
    }
    if (interval_total) {
      if (!v.is(ValueKind::Interval)) return fail(SqlError::type_mismatch("INTERVAL", v.data_type().display()));
      interval_total = DZ_TRY(interval_add(*interval_total, v.as_interval()));
    } else if (v.is(ValueKind::Integer)) {
      int_total += v.as_integer();
    } else if (v.is(ValueKind::Real)) {
      any_real = true;
      real_total += v.as_real();
    } else {
      return fail(SqlError::type_mismatch("numeric", v.data_type().display()));
    }
  }
  if (!any) return Value::null();
  if (interval_total) return Value::interval(*interval_total);
  if (any_real) return Value::real(real_total + static_cast<double>(int_total));
  if (int_total > INT64_MAX || int_total < INT64_MIN) return fail(SqlError::integer_overflow());
  return Value::integer(static_cast<int64_t>(int_total));
}

Result<Value, SqlError> average_of(std::span<const Value> values, const CancelFlag* cancel) {
  StepPoll poll{cancel};
  double sum = 0;
  int64_t count = 0;
  bool interval_mode = false;
  int64_t months = 0;
  int64_t days = 0;
  __int128 micros = 0;
  for (const Value& v : values) {
    DZ_CHECK(poll.step());
    if (v.is_null()) continue;
    if (count == 0) interval_mode = v.is(ValueKind::Interval);
    if (interval_mode) {
      if (!v.is(ValueKind::Interval)) return fail(SqlError::type_mismatch("INTERVAL", v.data_type().display()));
      months += v.as_interval().months;
      days += v.as_interval().days;
      micros += v.as_interval().micros;
    } else if (v.is(ValueKind::Integer)) {
      sum += static_cast<double>(v.as_integer());
    } else if (v.is(ValueKind::Real)) {
      sum += v.as_real();
    } else {
      return fail(SqlError::type_mismatch("numeric", v.data_type().display()));
    }
    ++count;
  }
  if (count == 0) return Value::null();
  if (interval_mode) {
    return Value::interval(DZ_TRY(interval_parts_mul_div(static_cast<double>(months), static_cast<double>(days),
                                                         static_cast<double>(micros), static_cast<double>(count),
                                                         true)));
  }
  return Value::real(sum / static_cast<double>(count));
}

Result<Value, SqlError> extreme_of(std::span<const Value> values, Collation collation, bool want_max,
                                   const CancelFlag* cancel) {
  StepPoll poll{cancel};
  const Value* best = nullptr;
  for (const Value& v : values) {
    DZ_CHECK(poll.step());
    if (v.is_null()) continue;
    if (best == nullptr) {
      best = &v;
      continue;
    }
    const Ordering o = (v.is(ValueKind::Text) && best->is(ValueKind::Text))
                           ? compare_text_collated(collation, v.as_text(), best->as_text())
                           : v.cmp(*best);
    if (want_max ? o == Ordering::Greater : o == Ordering::Less) best = &v;
  }
  return best == nullptr ? Value::null() : *best;
}

DataType json_target(std::string_view upper_name) {
  return upper_name.starts_with("JSONB") ? DataType(ValueKind::Jsonb) : DataType(ValueKind::Json);
}

Result<Value, SqlError> json_array_of(std::span<const Value> values, const DataType& target, const CancelFlag* cancel) {
  if (values.empty()) return Value::null();
  CancelProbe probe(cancel);
  DZ_CHECK(check_cancel(cancel));
  json::JsonArray items;
  items.reserve(values.size());
  for (const Value& v : values) {
    DZ_CHECK(probe.step());
    items.push_back(DZ_TRY(value_to_json_tree(v, probe)));
  }
  DZ_CHECK(check_cancel(cancel));
  return json_to_value(JsonValue::array(std::move(items)), target, probe);
}

Result<Value, SqlError> json_object_of(std::span<const Value> keys, std::span<const Value> values,
                                       const DataType& target, const CancelFlag* cancel) {
  CancelProbe probe(cancel);
  DZ_CHECK(check_cancel(cancel));
  json::JsonObject object;
  for (size_t i = 0; i < keys.size(); ++i) {
    DZ_CHECK(probe.step());
    if (keys[i].is_null()) continue;
    std::string key = keys[i].is(ValueKind::Json) ? std::string(keys[i].as_text())
                                                  : DZ_TRY(json_value_display_text(keys[i]));
    object.set(std::move(key), DZ_TRY(value_to_json_tree(values[i], probe)));
  }
  DZ_CHECK(check_cancel(cancel));
  return json_to_value(JsonValue::object(std::move(object)), target, probe);
}

}  // namespace

Result<Value, SqlError> resolve_aggregate_call(std::string_view name, std::span<const Expr> args, bool distinct,
                                               const Expr* filter, const GroupContext& group) {
  GroupEvaluator eval(group);
  const std::vector<const Row*> rows = DZ_TRY(passing_rows(filter, group, eval));
  const std::string upper = str_to_ascii_uppercase(name);
  if (upper == "JSON_OBJECT_AGG" || upper == "JSONB_OBJECT_AGG") {
    if (args.size() != 2) return fail(SqlError::unsupported(fmt::format("{} requires 2 arguments", upper)));
    if (distinct) return fail(SqlError::unsupported(fmt::format("DISTINCT not supported with {}", upper)));
    if (rows.empty()) return Value::null();
    const std::vector<Value> keys = DZ_TRY(argument_values(args[0], rows, group, eval));
    const std::vector<Value> values = DZ_TRY(argument_values(args[1], rows, group, eval));
    return json_object_of(keys, values, json_target(upper), group.cancel);
  }
  if (upper == "COUNT" && args.empty()) return Value::integer(static_cast<int64_t>(rows.size()));
  if (args.size() != 1) return fail(SqlError::unsupported(fmt::format("{} with {} args", upper, args.size())));
  std::vector<Value> values = DZ_TRY(argument_values(args[0], rows, group, eval));
  const Collation collation = expr_item_collation(args[0], group.columns);
  if (distinct) DZ_CHECK(keep_distinct(values, collation, group.cancel));
  if (upper == "COUNT") {
    StepPoll poll{group.cancel};
    int64_t n = 0;
    for (const Value& v : values) {
      DZ_CHECK(poll.step());
      n += v.is_null() ? 0 : 1;
    }
    return Value::integer(n);
  }
  if (upper == "SUM") return sum_of(values, group.cancel);
  if (upper == "AVG") return average_of(values, group.cancel);
  if (upper == "MIN" || upper == "MAX") return extreme_of(values, collation, upper == "MAX", group.cancel);
  if (upper == "JSON_AGG" || upper == "JSONB_AGG") return json_array_of(values, json_target(upper), group.cancel);
  return fail(SqlError::unsupported(fmt::format("aggregate function: {}", upper)));
}

}  // namespace dz::sql
