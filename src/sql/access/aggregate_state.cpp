#include "sql/access/aggregate_state.hpp"

#include "sql/datetime/arith.hpp"
#include "sql/types/value_order.hpp"

namespace dz::sql {

Result<void, SqlError> AggregateState::add(const Value& v) {
  if (kind_ == AggregateKind::CountStar) {
    ++count_;
    return {};
  }
  if (v.is_null()) return {};
  switch (kind_) {
    case AggregateKind::Count: ++count_; return {};
    case AggregateKind::Sum:
    case AggregateKind::Avg:
      if (interval_total_ || (count_ == 0 && v.is(ValueKind::Interval))) {
        if (!v.is(ValueKind::Interval)) return fail(SqlError::type_mismatch("INTERVAL", v.data_type().display()));
        interval_total_ = interval_total_ ? DZ_TRY(interval_add(*interval_total_, v.as_interval())) : v.as_interval();
        ++count_;
        return {};
      }
      if (v.is(ValueKind::Integer)) {
        int_total_ += v.as_integer();
        real_total_ += static_cast<double>(v.as_integer());
      } else if (v.is(ValueKind::Real)) {
        any_real_ = true;
        real_total_ += v.as_real();
      } else {
        return fail(SqlError::type_mismatch("numeric", v.data_type().display()));
      }
      ++count_;
      return {};
    case AggregateKind::Min:
    case AggregateKind::Max: {
      if (!best_) {
        best_ = v;
        return {};
      }
      const Ordering o = (v.is(ValueKind::Text) && best_->is(ValueKind::Text))
                             ? compare_text_collated(collation_, v.as_text(), best_->as_text())
                             : v.cmp(*best_);
      if (kind_ == AggregateKind::Max ? o == Ordering::Greater : o == Ordering::Less) best_ = v;
      return {};
    }
    case AggregateKind::CountStar: return {};
  }
  return {};
}

Result<Value, SqlError> AggregateState::finish() const {
  switch (kind_) {
    case AggregateKind::CountStar:
    case AggregateKind::Count: return Value::integer(count_);
    case AggregateKind::Min:
    case AggregateKind::Max: return best_ ? *best_ : Value::null();
    case AggregateKind::Sum:
    case AggregateKind::Avg: {
      if (count_ == 0) return Value::null();
      const bool average = kind_ == AggregateKind::Avg;
      if (interval_total_) {
        if (!average) return Value::interval(*interval_total_);
        const Interval& iv = *interval_total_;
        const double n = static_cast<double>(count_);
        return Value::interval(Interval{static_cast<int32_t>(iv.months / count_), static_cast<int32_t>(iv.days / count_),
                                        static_cast<int64_t>(static_cast<double>(iv.micros) / n)});
      }
      if (average) return Value::real(real_total_ / static_cast<double>(count_));
      if (any_real_) return Value::real(real_total_);
      if (int_total_ > INT64_MAX || int_total_ < INT64_MIN) return fail(SqlError::integer_overflow());
      return Value::integer(static_cast<int64_t>(int_total_));
    }
  }
  return Value::null();
}

}  // namespace dz::sql
