#include "sql/select/window_accumulators.hpp"

#include "sql/types/value_order.hpp"

namespace dz::sql {

namespace {

bool beats(const Value& candidate, const Value& held, bool is_min, Collation collation) {
  const Ordering o = compare_extreme_candidates(candidate, held, collation);
  return is_min ? o == Ordering::Less : o == Ordering::Greater;
}

}  // namespace

SumCountAccumulator::SumCountAccumulator(std::string_view name, bool has_args)
    : kind_(name == "COUNT" ? Kind::Count : name == "SUM" ? Kind::Sum : Kind::Avg),
      count_all_(name == "COUNT" && !has_args) {}

Result<void, SqlError> SumCountAccumulator::add(std::span<const Value> args) {
  if (kind_ == Kind::Count) {
    if (count_all_ || !args[0].is_null()) ++count_;
    return {};
  }
  const Value& x = args[0];
  if (x.is_null()) return {};
  if (x.is(ValueKind::Integer)) {
    integer_sum_ += x.as_integer();
  } else if (x.is(ValueKind::Real)) {
    real_sum_ += x.as_real();
    ++real_count_;
  } else {
    return fail(SqlError::type_mismatch("numeric", x.data_type().display()));
  }
  ++non_null_count_;
  return {};
}

bool SumCountAccumulator::remove(std::span<const Value> args) {
  if (kind_ == Kind::Count) {
    if (count_all_ || !args[0].is_null()) --count_;
    return true;
  }
  const Value& x = args[0];
  if (x.is(ValueKind::Integer)) {
    integer_sum_ -= x.as_integer();
    --non_null_count_;
  } else if (x.is(ValueKind::Real)) {
    if (real_count_ > 1) return false;
    real_sum_ = 0;
    real_count_ = 0;
    --non_null_count_;
  }
  return true;
}

Result<Value, SqlError> SumCountAccumulator::finish() const {
  if (kind_ == Kind::Count) return Value::integer(static_cast<int64_t>(count_));
  if (non_null_count_ == 0) return Value::null();
  const double total = static_cast<double>(integer_sum_) + (real_count_ > 0 ? real_sum_ : 0.0);
  if (kind_ == Kind::Avg) return Value::real(total / static_cast<double>(non_null_count_));
  if (real_count_ > 0) return Value::real(total);
  if (integer_sum_ > INT64_MAX || integer_sum_ < INT64_MIN) return fail(SqlError::integer_overflow());
  return Value::integer(static_cast<int64_t>(integer_sum_));
}

Ordering compare_extreme_candidates(const Value& a, const Value& b, Collation collation) {
  if (a.is(ValueKind::Text) && b.is(ValueKind::Text)) return compare_text_collated(collation, a.as_text(), b.as_text());
  return a.cmp(b);
}

void MinMaxAccumulator::add(const Value& v) {
  if (v.is_null()) return;
  if (current_.is_null() || beats(v, current_, is_min_, collation_)) current_ = v;
}

void MinMaxDeque::push(size_t position, const Value& v) {
  if (v.is_null()) return;
  while (!entries_.empty() && beats(v, entries_.back().second, is_min_, collation_)) entries_.pop_back();
  entries_.emplace_back(position, v);
}

void MinMaxDeque::pop_expired(size_t frame_start) {
  while (!entries_.empty() && entries_.front().first < frame_start) entries_.pop_front();
}

}  // namespace dz::sql
