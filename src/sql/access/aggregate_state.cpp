#include "sql/access/aggregate_state.hpp"

#include <string>

#include "sql/datetime/arith.hpp"
#include "sql/encoding/key_tag.hpp"
#include "sql/eval/column_map.hpp"
#include "sql/types/value_order.hpp"

namespace dz::sql {

SqlError AggregateState::type_error(const Value& v, bool stored) const {
  std::string found;
  if (v.is(ValueKind::Integer) || v.is(ValueKind::Real) || v.is(ValueKind::Interval) || !stored) {
    found = v.data_type().display();
  } else {
    found = "non-numeric";
  }
  return SqlError::type_mismatch(interval_ ? "INTERVAL" : "numeric", found);
}

Result<void, SqlError> AggregateState::add(const Value& v, bool stored) {
  if (kind_ == AggregateKind::CountStar) {
    ++count_;
    return {};
  }
  if (v.is_null()) return {};
  switch (kind_) {
    case AggregateKind::Count: ++count_; return {};
    case AggregateKind::Sum:
      if (v.is(ValueKind::Integer) && !interval_) {
        int_total_ += v.as_integer();
      } else if (v.is(ValueKind::Real) && !interval_) {
        real_total_ += v.as_real();
        has_real_ = true;
      } else if (v.is(ValueKind::Interval) && (interval_ || empty_)) {
        interval_total_ = DZ_TRY(interval_add(interval_total_, v.as_interval()));
        interval_ = true;
      } else {
        return fail(type_error(v, stored));
      }
      empty_ = false;
      return {};
    case AggregateKind::Avg:
      if (v.is(ValueKind::Integer) && !interval_) {
        real_total_ += static_cast<double>(v.as_integer());
      } else if (v.is(ValueKind::Real) && !interval_) {
        real_total_ += v.as_real();
      } else if (v.is(ValueKind::Interval) && (interval_ || count_ == 0)) {
        months_ += v.as_interval().months;
        days_ += v.as_interval().days;
        micros_ += v.as_interval().micros;
        interval_ = true;
      } else {
        return fail(type_error(v, stored));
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

Result<void, SqlError> AggregateState::add_stored(const CellRef& cell) {
  const bool integer = cell.tag == static_cast<uint8_t>(KeyTag::Integer);
  const bool real = cell.tag == static_cast<uint8_t>(KeyTag::Real);
  switch (kind_) {
    case AggregateKind::CountStar:
    case AggregateKind::Count: ++count_; return {};
    case AggregateKind::Sum:
      if (interval_ || (!integer && !real)) break;
      if (integer) {
        int_total_ += cell.i64();
      } else {
        real_total_ += cell.f64();
        has_real_ = true;
      }
      empty_ = false;
      return {};
    case AggregateKind::Avg:
      if (interval_ || (!integer && !real)) break;
      real_total_ += integer ? static_cast<double>(cell.i64()) : cell.f64();
      ++count_;
      return {};
    case AggregateKind::Min:
    case AggregateKind::Max: {
      if (!best_) break;
      Ordering o;
      if (integer && best_->is(ValueKind::Integer)) {
        o = compare_scalar(cell.i64(), best_->as_integer());
      } else if (cell.tag == static_cast<uint8_t>(KeyTag::Text) && best_->is(ValueKind::Text)) {
        o = compare_text_collated(collation_, std::string_view(reinterpret_cast<const char*>(cell.payload.data()),
                                                               cell.payload.size()),
                                  best_->as_text());
      } else {
        break;
      }
      if (kind_ == AggregateKind::Max ? o == Ordering::Greater : o == Ordering::Less) {
        best_ = DZ_TRY(cell_ref_to_value(cell));
      }
      return {};
    }
  }
  return add(DZ_TRY(cell_ref_to_value(cell)), true);
}

Result<void, SqlError> AggregateState::merge(const AggregateState& later) {
  switch (kind_) {
    case AggregateKind::CountStar:
    case AggregateKind::Count: count_ += later.count_; return {};
    case AggregateKind::Sum:
      if (later.empty_) return {};
      if (!empty_ && interval_ != later.interval_) {
        return fail(SqlError::type_mismatch(interval_ ? "INTERVAL" : "numeric", later.interval_ ? "INTERVAL" : "INTEGER"));
      }
      int_total_ += later.int_total_;
      real_total_ += later.real_total_;
      has_real_ = has_real_ || later.has_real_;
      if (later.interval_) interval_total_ = DZ_TRY(interval_add(interval_total_, later.interval_total_));
      interval_ = interval_ || later.interval_;
      empty_ = false;
      return {};
    case AggregateKind::Avg: return fail(SqlError::unsupported("merging AVG states"));
    case AggregateKind::Min:
    case AggregateKind::Max:
      if (!later.best_) return {};
      return add(*later.best_, false);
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
      if (empty_) return Value::null();
      if (interval_) return Value::interval(interval_total_);
      if (has_real_) return Value::real(real_total_ + static_cast<double>(int_total_));
      if (int_total_ > INT64_MAX || int_total_ < INT64_MIN) return fail(SqlError::integer_overflow());
      return Value::integer(static_cast<int64_t>(int_total_));
    case AggregateKind::Avg:
      if (count_ == 0) return Value::null();
      if (interval_) {
        return Value::interval(DZ_TRY(interval_parts_mul_div(static_cast<double>(months_), static_cast<double>(days_),
                                                             static_cast<double>(micros_),
                                                             static_cast<double>(count_), true)));
      }
      return Value::real(real_total_ / static_cast<double>(count_));
  }
  return Value::null();
}

std::optional<AggregateKind> plain_aggregate_kind(const expr::Function& f) {
  if (f.args.size() != 1 || f.filter || f.distinct) return std::nullopt;
  const std::string name = str_to_ascii_uppercase(f.name);
  if (name == "COUNT") return AggregateKind::Count;
  if (name == "SUM") return AggregateKind::Sum;
  if (name == "AVG") return AggregateKind::Avg;
  if (name == "MIN") return AggregateKind::Min;
  if (name == "MAX") return AggregateKind::Max;
  return std::nullopt;
}

}  // namespace dz::sql
