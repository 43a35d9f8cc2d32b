// The top-k scan: one walk over the table's leaves (those of the key
// prefix or range the WHERE bounds the read to, when it does) keeps the first
// LIMIT + OFFSET entries of the ORDER BY order in a bounded heap. The
// pushed-down filter and, once the heap is full, the comparison with its
// greatest entry read the stored cells in place, so an entry that does not
// enter the heap is never decoded; only the kept entries are decoded whole.
// Once the heap is full the comparison comes first: most entries of a long
// table sort after the kept ones, and those are passed over without their
// filter being tested, unless that test can raise an error.
// Entries equal on every key keep their key order, as the general road's
// stable sort keeps its rows.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "base/le.hpp"
#include "sql/access/fused_counters.hpp"
#include "sql/access/fused_drivers.hpp"
#include "sql/access/key_stretch.hpp"
#include "sql/access/row_decoding.hpp"
#include "sql/access/table_entry_walk.hpp"
#include "sql/encoding/key_codec.hpp"
#include "sql/encoding/key_tag.hpp"
#include "sql/schema/stored_eval.hpp"
#include "sql/select/pipeline.hpp"
#include "sql/select/projection.hpp"
#include "sql/sort/order_by.hpp"

namespace dz::sql {

namespace {

using K = ValueKind;

struct TopKCandidate {
  std::vector<uint8_t> key;
  std::vector<uint8_t> row;
  Row sort;  // one value per sort key
  uint64_t seq = 0;
};

// The ORDER BY comparison of two entries' sort values.
Ordering compare_sort_values(std::span<const TopKSortKey> keys, const Row& a, const Row& b) {
  for (size_t i = 0; i < keys.size(); ++i) {
    const Value& x = a[i];
    const Value& y = b[i];
    if (x.is_null() || y.is_null()) {
      if (x.is_null() && y.is_null()) continue;
      return order_detail::compare_nulls(x.is_null(), y.is_null(), keys[i].nulls_first);
    }
    const Ordering o = order_detail::compare_present(x, y, keys[i].collation);
    if (o != Ordering::Equal) return keys[i].descending ? reverse(o) : o;
  }
  return Ordering::Equal;
}

// Heap order: the candidate that sorts later is greater, so the heap's top
// is the one a better entry replaces.
struct CandidateBefore {
  std::span<const TopKSortKey> keys;
  bool operator()(const TopKCandidate& a, const TopKCandidate& b) const {
    const Ordering o = compare_sort_values(keys, a.sort, b.sort);
    if (o != Ordering::Equal) return o == Ordering::Less;
    return a.seq < b.seq;
  }
};

// Binary text order (memcmp, then length), the first eight bytes compared
// as one word when both texts have them: most entries of a long table
// differ from the kept greatest there.
Ordering compare_binary_text(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() >= 8 && b.size() >= 8) {
    const uint64_t x = load_be64(a.data());
    const uint64_t y = load_be64(b.data());
    if (x != y) return x < y ? Ordering::Less : Ordering::Greater;
  }
  const size_t n = std::min(a.size(), b.size());
  const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (c != 0) return c < 0 ? Ordering::Less : Ordering::Greater;
  return compare_scalar(a.size(), b.size());
}

// How a stored cell sorts against a kept value under one key, without
// building the cell's value; nothing when only values can tell (a row
// predating the column, other types, a NaN). Every collation orders text
// by its bytes, so a text cell is not checked for UTF-8 here: a malformed
// one that enters the heap fails when its row is decoded.
std::optional<Ordering> cell_order(const SlotSpot& spot, const Value& value, const TopKSortKey& key) {
  if (spot.state == RowColumn::State::Missing) return std::nullopt;
  const bool null = spot.state == RowColumn::State::Null;
  if (null || value.is_null()) {
    if (null && value.is_null()) return Ordering::Equal;
    return order_detail::compare_nulls(null, value.is_null(), key.nulls_first);
  }
  Ordering o;
  const bool integer = spot.tag == static_cast<uint8_t>(KeyTag::Integer);
  const bool real = spot.tag == static_cast<uint8_t>(KeyTag::Real);
  if ((integer || real) && spot.payload.size() == 8 && (value.is(K::Integer) || value.is(K::Real))) {
    const uint64_t bits = load_u64(spot.payload.data());
    if (integer && value.is(K::Integer)) {
      o = compare_scalar(static_cast<int64_t>(bits), value.as_integer());
    } else {
      const double x = integer ? static_cast<double>(static_cast<int64_t>(bits)) : std::bit_cast<double>(bits);
      const double y = value.is(K::Integer) ? static_cast<double>(value.as_integer()) : value.as_real();
      if (std::isnan(x) || std::isnan(y)) return std::nullopt;
      o = compare_scalar(x, y);
    }
  } else if (spot.tag == static_cast<uint8_t>(KeyTag::Text) && value.is(K::Text)) {
    o = key.collation == Collation::Binary ? compare_binary_text(spot.payload, value.as_bytes())
                                           : compare_text_collated(key.collation, spot.payload, value.as_bytes());
  } else {
    return std::nullopt;
  }
  return key.descending ? reverse(o) : o;
}

// A one-column INTEGER primary key against a kept value.
std::optional<Ordering> integer_key_order(std::span<const uint8_t> key, const Value& value, const TopKSortKey& k) {
  if (key.empty() || key[0] != static_cast<uint8_t>(KeyTag::Integer) || !value.is(K::Integer)) return std::nullopt;
  auto decoded = decode_key_integer(key.subspan(1));
  if (!decoded) return std::nullopt;
  const Ordering o = compare_scalar(decoded->value, value.as_integer());
  return k.descending ? reverse(o) : o;
}

class TopKWalk {
 public:
  TopKWalk(const FusedTopKScan& plan, std::vector<std::optional<Value>> missing)
      : plan_(plan),
        missing_(std::move(missing)),
        before_{plan.keys},
        filter_may_raise_(plan.filter && scan_filter_may_raise(*plan.filter)) {}

  Result<bool, SqlError> step(std::span<const uint8_t> key, std::span<const uint8_t> row) {
    // The filter's terms and the sort keys read their slots in one walk
    // of the row.
    RowSlotWalk walk(row);
    // Entries are numbered in key order, which breaks ties.
    const uint64_t seq = seq_++;
    // A filter whose test can raise an error (a column offset that
    // overflows) is tested on every entry, as the WHERE would be.
    if (filter_may_raise_ && !DZ_TRY(passes(key, walk))) return true;
    if (heap_.size() >= plan_.row_budget) {
      // The entry sorts after the greatest kept one, or equals it and
      // comes later in key order: it stays out whatever the filter says,
      // so the filter is not tested.
      const std::optional<Ordering> o = order_in_place(key, walk, heap_.front().sort);
      if (o && *o != Ordering::Less) return true;
      if (!filter_may_raise_ && !DZ_TRY(passes(key, walk))) return true;
      if (!o) {
        Row values = DZ_TRY(sort_values(key, row));
        if (compare_sort_values(plan_.keys, values, heap_.front().sort) != Ordering::Less) return true;
        return admit(key, row, std::move(values), seq);
      }
    }
    if (!filter_may_raise_ && !DZ_TRY(passes(key, walk))) return true;
    return admit(key, row, DZ_TRY(sort_values(key, row)), seq);
  }

  // The kept entries, first in order first.
  std::vector<TopKCandidate> finish() {
    std::sort_heap(heap_.begin(), heap_.end(), before_);
    return std::move(heap_);
  }

 private:
  bool admit(std::span<const uint8_t> key, std::span<const uint8_t> row, Row values, uint64_t seq) {
    if (heap_.size() >= plan_.row_budget) {
      std::pop_heap(heap_.begin(), heap_.end(), before_);
      heap_.pop_back();
    }
    heap_.push_back(TopKCandidate{{key.begin(), key.end()}, {row.begin(), row.end()}, std::move(values), seq});
    std::push_heap(heap_.begin(), heap_.end(), before_);
    return true;
  }

  Result<bool, SqlError> passes(std::span<const uint8_t> key, RowSlotWalk& walk) const {
    if (!plan_.filter) return true;
    fused_counters().topk_filter_tests.fetch_add(1, std::memory_order_relaxed);
    return scan_filter_passes(*plan_.filter, key, walk);
  }

  std::optional<Ordering> order_in_place(std::span<const uint8_t> key, RowSlotWalk& row, const Row& kept) const {
    for (size_t i = 0; i < plan_.keys.size(); ++i) {
      const TopKSortKey& k = plan_.keys[i];
      std::optional<Ordering> o;
      if (k.source.kind == ValueSource::Kind::RowSlot) {
        SlotSpot spot;
        if (!row.find(k.source.position, spot)) return std::nullopt;
        o = cell_order(spot, kept[i], k);
      } else if (plan_.single_integer_key) {
        o = integer_key_order(key, kept[i], k);
      }
      if (!o || *o != Ordering::Equal) return o;
    }
    return Ordering::Equal;
  }

  Result<Row, SqlError> sort_values(std::span<const uint8_t> key, std::span<const uint8_t> row) {
    fused_counters().topk_sort_values.fetch_add(1, std::memory_order_relaxed);
    Row values;
    values.reserve(plan_.keys.size());
    for (size_t i = 0; i < plan_.keys.size(); ++i) {
      const TopKSortKey& k = plan_.keys[i];
      if (k.source.kind == ValueSource::Kind::KeyColumn) {
        if (plan_.pk_column_count == 1) {
          values.push_back(DZ_TRY(decode_key_value(key)).value);
        } else {
          std::vector<Value> parts = DZ_TRY(decode_key(key, plan_.pk_column_count));
          values.push_back(std::move(parts[k.source.position]));
        }
        continue;
      }
      const RowColumn c = DZ_TRY(decode_row_column(row, k.source.position));
      switch (c.state) {
        case RowColumn::State::Missing: values.push_back(missing_[i].value_or(Value())); break;
        case RowColumn::State::Null: values.push_back(Value::null()); break;
        case RowColumn::State::Cell: values.push_back(DZ_TRY(cell_ref_to_value(c.cell))); break;
      }
    }
    return values;
  }

  const FusedTopKScan& plan_;
  std::vector<std::optional<Value>> missing_;  // per key: what rows predating its column hold
  CandidateBefore before_;
  const bool filter_may_raise_;
  std::vector<TopKCandidate> heap_;
  uint64_t seq_ = 0;
};

// Per sort key read from a row slot: the column's DEFAULT, which rows
// written before the column was added hold.
Result<std::vector<std::optional<Value>>, SqlError> missing_defaults(const FusedTopKScan& plan,
                                                                     const TableSchema& table) {
  std::vector<std::optional<Value>> out(plan.keys.size());
  for (size_t i = 0; i < plan.keys.size(); ++i) {
    if (plan.keys[i].source.kind != ValueSource::Kind::RowSlot) continue;
    const ColumnDef& c = table.columns[plan.keys[i].column];
    if (c.default_expr) {
      out[i] = DZ_TRY(eval_column_value(**c.default_expr, c.data_type, c.nullable, c.name, table.is_strict(), nullptr));
    }
  }
  return out;
}

// The first `row_budget` filter-passing entries in key order (backward for
// DESC), which is the sort order.
Result<std::vector<TopKCandidate>, SqlError> collect_in_key_order(ScanSource& source, const FusedTopKScan& plan,
                                                                  const TableSchema& table) {
  std::vector<TopKCandidate> kept;
  auto step = [&](std::span<const uint8_t> key, std::span<const uint8_t> value) -> Result<bool, SqlError> {
    if (plan.filter && !DZ_TRY(scan_filter_passes(*plan.filter, key, value))) return true;
    kept.push_back(TopKCandidate{{key.begin(), key.end()}, {value.begin(), value.end()}, Row(), kept.size()});
    return kept.size() < plan.row_budget;
  };
  if (plan.keys[0].descending) {
    DZ_CHECK(for_each_table_entry_backward(source, table.name, step));
  } else {
    DZ_CHECK(for_each_table_entry(source, table.name, {}, step));
  }
  return kept;
}

}  // namespace

Result<QueryResult, SqlError> execute_topk_scan(ScanSource& source, const FusedTopKScan& plan,
                                                const TableSchema& table, const SelectStmt& s) {
  if (source.cancelled()) return fail(SqlError::interrupted());
  std::vector<TopKCandidate> kept;
  if (plan.row_budget > 0) {
    if (plan.key_order) {
      kept = DZ_TRY(collect_in_key_order(source, plan, table));
    } else {
      TopKWalk walk(plan, DZ_TRY(missing_defaults(plan, table)));
      if (plan.key_path) {
        // Keys past the stretch end the walk; keys before it are stepped over.
        const KeyStretch stretch(table, *plan.key_path);
        DZ_CHECK(walk_table_entries(
            source, table.name, stretch.start(),
            [&](std::span<const uint8_t> key, std::span<const uint8_t> value) -> Result<bool, SqlError> {
              const ScanRangePosition at = DZ_TRY(stretch.locate(key));
              if (at == ScanRangePosition::Above) return false;
              if (at == ScanRangePosition::Below) return true;
              return walk.step(key, value);
            }));
      } else {
        DZ_CHECK(walk_table_entries(
            source, table.name, {},
            [&](std::span<const uint8_t> key, std::span<const uint8_t> value) { return walk.step(key, value); }));
      }
      kept = walk.finish();
    }
  }
  std::vector<Row> rows;
  rows.reserve(kept.size());
  const RowTemplate decoder(table);
  EvalSession session;
  session.cancel = source.cancel();
  CancelPoll poll(source.cancel());
  for (const TopKCandidate& c : kept) {
    if (poll.tick()) return fail(SqlError::interrupted());
    rows.push_back(DZ_TRY(decoder.decode(c.key, c.row, &session)));
    fused_counters().topk_rows_decoded.fetch_add(1, std::memory_order_relaxed);
  }
  DZ_CHECK(offset_then_limit(rows, s.limit, s.offset, source.cancel()));
  return project_rows(table.columns, s.columns, std::move(rows), source.cancel(), nullptr);
}

}  // namespace dz::sql
