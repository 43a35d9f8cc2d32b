#include "sql/select/window_functions.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <vector>

#include "sql/select/shared_rows.hpp"
#include "sql/select/window_accumulators.hpp"
#include "sql/types/value_order.hpp"

namespace dz::sql {

namespace {

bool values_equal(const Value& a, const Value& b, Collation collation) {
  if (a.is_null() || b.is_null()) return a.is_null() && b.is_null();
  if (a.is(ValueKind::Text) && b.is(ValueKind::Text)) {
    return compare_text_collated(collation, a.as_text(), b.as_text()) == Ordering::Equal;
  }
  return a.cmp(b) == Ordering::Equal;
}

// One partition as the functions read it.
class Partition {
 public:
  Partition(const WindowCallInput& call, const WindowSort& sort, size_t begin, size_t end, ValueMatrix& results,
            size_t call_index)
      : call_(call), sort_(sort), begin_(begin), n_(end - begin), results_(results), call_index_(call_index) {}

  size_t size() const { return n_; }
  uint64_t row(size_t i) const { return sort_.permutation[begin_ + i]; }
  std::span<const Value> args(size_t i) const { return call_.args->row(row(i)); }
  const Value& arg(size_t i, size_t j) const { return call_.args->row(row(i))[j]; }
  void set(size_t i, Value v) { results_.values[row(i) * results_.width + call_index_] = std::move(v); }

  bool order_keys_equal(size_t i, size_t j) const {
    const auto a = sort_.keys.row(row(i));
    const auto b = sort_.keys.row(row(j));
    for (size_t k = sort_.partition_keys; k < a.size(); ++k) {
      if (!values_equal(a[k], b[k], sort_.key_collations[k])) return false;
    }
    return true;
  }

 private:
  const WindowCallInput& call_;
  const WindowSort& sort_;
  size_t begin_;
  size_t n_;
  ValueMatrix& results_;
  size_t call_index_;
};

Result<std::vector<PeerGroup>, SqlError> compute_peer_groups(const Partition& p, const CancelFlag* cancel) {
  std::vector<PeerGroup> peers(p.size());
  StepPoll poll{cancel};
  size_t first = 0;
  for (size_t i = 0; i <= p.size(); ++i) {
    DZ_CHECK(poll.step());
    if (i == p.size() || (i > 0 && !p.order_keys_equal(i, i - 1))) {
      for (size_t j = first; j < i; ++j) peers[j] = PeerGroup{first, i - 1};
      first = i;
    }
  }
  return peers;
}

Result<void, SqlError> ranks(Partition& p, bool dense, const CancelFlag* cancel) {
  StepPoll poll{cancel};
  int64_t value = 1;
  for (size_t i = 0; i < p.size(); ++i) {
    DZ_CHECK(poll.step());
    if (i > 0 && !p.order_keys_equal(i, i - 1)) value = dense ? value + 1 : static_cast<int64_t>(i) + 1;
    p.set(i, Value::integer(value));
  }
  return {};
}

Result<void, SqlError> ntile(Partition& p, const CancelFlag* cancel) {
  StepPoll poll{cancel};
  size_t first = p.size();
  for (size_t i = 0; i < p.size(); ++i) {
    DZ_CHECK(poll.step());
    if (!p.arg(i, 0).is_null()) {
      first = i;
      break;
    }
  }
  if (first == p.size()) return {};
  const Value& b = p.arg(first, 0);
  if (!b.is(ValueKind::Integer) || b.as_integer() <= 0) {
    return fail(SqlError::invalid_value("NTILE argument must be a positive integer"));
  }
  const uint64_t n = p.size();
  const uint64_t buckets = std::min<uint64_t>(static_cast<uint64_t>(b.as_integer()), n);
  const uint64_t q = n / buckets;
  const uint64_t rem = n % buckets;
  uint64_t bucket = 1;
  uint64_t filled = 0;
  for (size_t i = first; i < p.size(); ++i) {
    DZ_CHECK(poll.step());
    p.set(i, Value::integer(static_cast<int64_t>(bucket)));
    ++filled;
    if (filled == (bucket <= rem ? q + 1 : q) && bucket < buckets) {
      ++bucket;
      filled = 0;
    }
  }
  return {};
}

Result<void, SqlError> lag_lead(Partition& p, bool lead, size_t arg_count, const CancelFlag* cancel) {
  StepPoll poll{cancel};
  for (size_t i = 0; i < p.size(); ++i) {
    DZ_CHECK(poll.step());
    __int128 offset = 1;
    if (arg_count > 1) {
      const Value& o = p.arg(i, 1);
      if (o.is_null()) continue;
      if (!o.is(ValueKind::Integer)) return fail(SqlError::type_mismatch("INTEGER", o.data_type().display()));
      offset = o.as_integer();
    }
    const __int128 target = lead ? static_cast<__int128>(i) + offset : static_cast<__int128>(i) - offset;
    if (target >= 0 && target < static_cast<__int128>(p.size())) {
      p.set(i, p.arg(static_cast<size_t>(target), 0));
    } else if (arg_count > 2) {
      p.set(i, p.arg(i, 2));
    }
  }
  return {};
}

bool is_whole_partition(const WindowFramePlan& plan) {
  if (const auto* rows = std::get_if<RowsFramePlan>(&plan)) return !rows->start && !rows->end;
  if (const auto* range = std::get_if<RangeFramePlan>(&plan)) return range->start_unbounded && range->end_unbounded;
  return false;
}

bool is_running_range(const WindowFramePlan& plan) {
  const auto* range = std::get_if<RangeFramePlan>(&plan);
  return range != nullptr && !range->end_unbounded;
}

bool is_monotone_rows(const WindowFramePlan& plan) {
  const auto* rows = std::get_if<RowsFramePlan>(&plan);
  return rows != nullptr && rows->monotone;
}

class FrameAggregates {
 public:
  FrameAggregates(Partition& p, const WindowCallInput& call, std::span<const PeerGroup> peers,
                  const CancelFlag* cancel)
      : p_(p), call_(call), peers_(peers), poll_{cancel}, inner_{cancel} {}

  std::pair<size_t, size_t> frame(size_t i) const { return window_frame_bounds(call_.frame, i, p_.size(), peers_); }

  Result<void, SqlError> sum_count() {
    const bool has_args = call_.args->width > 0;
    auto fresh = [&] { return SumCountAccumulator(call_.name, has_args); };
    auto add_range = [&](SumCountAccumulator& acc, size_t from, size_t to) -> Result<void, SqlError> {
      for (size_t j = from; j < to; ++j) {
        DZ_CHECK(inner_.step());
        DZ_CHECK(acc.add(args_of(j)));
      }
      return {};
    };
    const size_t n = p_.size();
    if (is_whole_partition(call_.frame)) {
      SumCountAccumulator acc = fresh();
      DZ_CHECK(add_range(acc, 0, n));
      const Value v = DZ_TRY(acc.finish());
      return fill_all(v);
    }
    if (is_running_range(call_.frame) || is_monotone_rows(call_.frame)) {
      const bool sliding = !is_running_range(call_.frame);
      SumCountAccumulator acc = fresh();
      size_t prev_start = 0;
      size_t prev_end = 0;
      for (size_t i = 0; i < n; ++i) {
        DZ_CHECK(poll_.step());
        const auto [s, e] = frame(i);
        bool rebuilt = i == 0;
        if (i > 0 && !sliding && s != prev_start) {
          acc = fresh();
          rebuilt = true;
        }
        if (i > 0 && sliding) {
          for (size_t j = prev_start; j < std::min(s, prev_end); ++j) {
            DZ_CHECK(inner_.step());
            if (!acc.remove(args_of(j))) {
              acc = fresh();
              rebuilt = true;
              break;
            }
          }
        }
        DZ_CHECK(add_range(acc, rebuilt ? s : std::max(prev_end, s), e));
        p_.set(i, DZ_TRY(acc.finish()));
        prev_start = s;
        prev_end = e;
      }
      return {};
    }
    for (size_t i = 0; i < n; ++i) {
      DZ_CHECK(poll_.step());
      const auto [s, e] = frame(i);
      SumCountAccumulator acc = fresh();
      DZ_CHECK(add_range(acc, s, e));
      p_.set(i, DZ_TRY(acc.finish()));
    }
    return {};
  }

  Result<void, SqlError> min_max() {
    const bool is_min = call_.name == "MIN";
    const size_t n = p_.size();
    auto over = [&](size_t from, size_t to) -> Result<Value, SqlError> {
      MinMaxAccumulator acc(is_min, call_.collation);
      for (size_t j = from; j < to; ++j) {
        DZ_CHECK(inner_.step());
        acc.add(p_.arg(j, 0));
      }
      return acc.value();
    };
    if (is_whole_partition(call_.frame)) return fill_all(DZ_TRY(over(0, n)));
    const auto* rows = std::get_if<RowsFramePlan>(&call_.frame);
    if (is_running_range(call_.frame) || (rows != nullptr && !rows->start)) {
      MinMaxAccumulator acc(is_min, call_.collation);
      size_t prev_start = 0;
      size_t prev_end = 0;
      for (size_t i = 0; i < n; ++i) {
        DZ_CHECK(poll_.step());
        const auto [s, e] = frame(i);
        const bool reset = i == 0 || s != prev_start;
        if (reset) acc = MinMaxAccumulator(is_min, call_.collation);
        for (size_t j = reset ? s : std::max(prev_end, s); j < e; ++j) {
          DZ_CHECK(inner_.step());
          acc.add(p_.arg(j, 0));
        }
        p_.set(i, acc.value());
        prev_start = s;
        prev_end = e;
      }
      return {};
    }
    if (is_monotone_rows(call_.frame) && DZ_TRY(sliding_applicable())) {
      MinMaxDeque deque(is_min, call_.collation);
      size_t prev_end = 0;
      for (size_t i = 0; i < n; ++i) {
        DZ_CHECK(poll_.step());
        const auto [s, e] = frame(i);
        for (size_t j = std::max(prev_end, s); j < e; ++j) {
          DZ_CHECK(inner_.step());
          deque.push(j, p_.arg(j, 0));
        }
        deque.pop_expired(s);
        p_.set(i, deque.front());
        prev_end = std::max(prev_end, e);
      }
      return {};
    }
    for (size_t i = 0; i < n; ++i) {
      DZ_CHECK(poll_.step());
      const auto [s, e] = frame(i);
      p_.set(i, DZ_TRY(over(s, e)));
    }
    return {};
  }

  Result<void, SqlError> first_last(bool last) {
    for (size_t i = 0; i < p_.size(); ++i) {
      DZ_CHECK(poll_.step());
      const auto [s, e] = frame(i);
      if (s == e) continue;
      p_.set(i, p_.arg(last ? e - 1 : s, 0));
    }
    return {};
  }

 private:
  std::span<const Value> args_of(size_t i) const {
    static const Value kNull;
    const auto a = p_.args(i);
    return a.empty() ? std::span<const Value>(&kNull, 1) : a;
  }

  Result<void, SqlError> fill_all(const Value& v) {
    for (size_t i = 0; i < p_.size(); ++i) {
      DZ_CHECK(poll_.step());
      p_.set(i, v);
    }
    return {};
  }

  // Sliding extremes need a total order over the partition's values: no
  // arrays, no NaN, and no INTEGER that a REAL beside it cannot represent.
  Result<bool, SqlError> sliding_applicable() {
    StepPoll poll{poll_.cancel};
    bool any_real = false;
    bool wide_integer = false;
    constexpr int64_t kExact = int64_t{1} << 53;
    for (size_t i = 0; i < p_.size(); ++i) {
      DZ_CHECK(poll.step());
      const Value& v = p_.arg(i, 0);
      if (v.is(ValueKind::Array)) return false;
      if (v.is(ValueKind::Real)) {
        if (std::isnan(v.as_real())) return false;
        any_real = true;
      }
      if (v.is(ValueKind::Integer) && (v.as_integer() > kExact || v.as_integer() < -kExact)) wide_integer = true;
    }
    return !(any_real && wide_integer);
  }

  Partition& p_;
  const WindowCallInput& call_;
  std::span<const PeerGroup> peers_;
  StepPoll poll_;
  StepPoll inner_;
};

}  // namespace

Result<void, SqlError> compute_window_partition(const WindowCallInput& call, const WindowSort& sort, size_t begin,
                                                size_t end, ValueMatrix& results, size_t call_index,
                                                const CancelFlag* cancel) {
  Partition p(call, sort, begin, end, results, call_index);
  const std::string& name = call.name;
  if (name == "ROW_NUMBER") {
    StepPoll poll{cancel};
    for (size_t i = 0; i < p.size(); ++i) {
      DZ_CHECK(poll.step());
      p.set(i, Value::integer(static_cast<int64_t>(i) + 1));
    }
    return {};
  }
  if (name == "RANK" || name == "DENSE_RANK") {
    if (!call.has_order_by) return fail(SqlError::window_function_requires_order_by(name));
    return ranks(p, name == "DENSE_RANK", cancel);
  }
  if (name == "NTILE") return ntile(p, cancel);
  if (name == "LAG" || name == "LEAD") return lag_lead(p, name == "LEAD", call.args->width, cancel);
  std::vector<PeerGroup> peers;
  if (std::holds_alternative<RangeFramePlan>(call.frame) && !is_whole_partition(call.frame)) {
    peers = DZ_TRY(compute_peer_groups(p, cancel));
  }
  FrameAggregates frames(p, call, peers, cancel);
  if (name == "FIRST_VALUE" || name == "LAST_VALUE") return frames.first_last(name == "LAST_VALUE");
  if (name == "MIN" || name == "MAX") return frames.min_max();
  return frames.sum_count();
}

}  // namespace dz::sql
