// The primary-key paths: one lookup, a list of lookups, a prefix walk
// (within a range on the column after the prefix) and a range walk over the
// table tree in key order or its reverse. The walks test the WHERE on each
// entry's stored bytes first when it has a scan filter, so that rows it
// rules out are never decoded.
#include <algorithm>

#include "sql/access/index_scan.hpp"
#include "sql/access/key_stretch.hpp"
#include "sql/access/leaf_walk.hpp"
#include "sql/access/scan_filter.hpp"
#include "sql/access/scan_variants.hpp"
#include "sql/encoding/key_codec.hpp"
#include "sql/exec/memory_budget.hpp"

namespace dz::sql {

namespace {

bool starts_with(std::span<const uint8_t> key, std::span<const uint8_t> prefix) {
  return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}

// The row of an entry the WHERE keeps: tested by the scan filter when it
// has one (which stands for the whole WHERE, its "cannot tell" answered by
// the checked reads), else by the general evaluator.
class WalkQualifier {
 public:
  explicit WalkQualifier(const ScanCall& call) : qualify_(call.table, call.where, call.planned, call.source.cancel()) {
    if (call.where != nullptr && access_shortcuts().scan_filters) filter_ = build_scan_filter(*call.where, call.table);
  }

  Result<std::optional<Row>, SqlError> operator()(std::span<const uint8_t> key, std::span<const uint8_t> value) {
    if (!filter_) return qualify_(key, value);
    if (!DZ_TRY(scan_filter_passes(*filter_, key, value))) {
      rejected_.add();
      return std::optional<Row>();
    }
    return std::optional<Row>(DZ_TRY(qualify_.produce(key, value)));
  }

  Result<Row, SqlError> produce(std::span<const uint8_t> key, std::span<const uint8_t> value) const {
    return qualify_.produce(key, value);
  }

 private:
  EntryQualifier qualify_;
  std::optional<ScanFilter> filter_;
  RejectedEntries rejected_;
};

}  // namespace

Result<AccessRows, SqlError> run_pk_lookup(const ScanCall& call, const path::PkLookup& p) {
  const std::vector<uint8_t> key = encode_key(p.key_values);
  std::optional<txn::Bytes> value = DZ_TRY(call.source.get(call.table.name, key));
  if (!value) return AccessRows{{}, true};
  AccessRows out;
  out.where_applied = call.where != nullptr;
  EntryQualifier qualify(call.table, call.where, call.planned, call.source.cancel());
  // An exact lookup is the whole WHERE: the row found qualifies.
  if (p.exact) {
    out.rows.push_back(DZ_TRY(qualify.produce(key, *value)));
  } else if (std::optional<Row> row = DZ_TRY(qualify(key, *value))) {
    out.rows.push_back(std::move(*row));
  }
  return out;
}

Result<AccessRows, SqlError> run_pk_list(const ScanCall& call, const path::PkList& p) {
  return rows_at_keys(call, p.keys.size(), p.exact,
                      [&](size_t i, std::vector<uint8_t>& key) { encode_key_value(key, Value::integer(p.keys[i])); });
}

Result<AccessRows, SqlError> run_pk_prefix(const ScanCall& call, const path::PkPrefix& p) {
  if (call.source.cancelled()) return fail(SqlError::interrupted());
  const txn::TableDescriptor tree = DZ_TRY(call.source.resolve(call.table.name));
  WalkQualifier qualify(call);
  AccessRows out{{}, true};
  ScannedCells counted(call.source);
  auto outside = [&](std::span<const uint8_t> key) { return !starts_with(key, p.prefix_key); };
  HeldRows held;
  // Backward, rows that tie under the ORDER BY are turned forward once their
  // run ends, and the walk stops only between runs.
  const size_t tied = call.backward ? call.tied_columns : 0;
  size_t run_start = 0;
  std::optional<std::vector<uint8_t>> run_prefix;
  auto end_run = [&] {
    std::reverse(out.rows.begin() + static_cast<std::ptrdiff_t>(run_start), out.rows.end());
    run_start = out.rows.size();
  };
  auto take = [&](std::span<const uint8_t> key, std::span<const uint8_t> value) -> Result<bool, SqlError> {
    if (tied != 0 && (!run_prefix || !starts_with(key, *run_prefix))) {
      end_run();
      if (call.full(out.rows.size())) return false;
      const size_t leading = DZ_TRY(leading_values_size(key, tied));
      run_prefix.emplace(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(leading));
    }
    // An exact stretch is the whole WHERE: every row inside it qualifies.
    if (p.exact) {
      out.rows.push_back(DZ_TRY(qualify.produce(key, value)));
    } else if (std::optional<Row> row = DZ_TRY(qualify(key, value))) {
      out.rows.push_back(std::move(*row));
    }
    DZ_CHECK(held.charge(out.rows));
    return tied != 0 || !call.full(out.rows.size());
  };
  if (!p.bounds.empty()) {
    // Forward, keys past the range end the walk and keys before it are
    // stepped over; backward the other way round.
    const KeyStretch stretch(call.table, p);
    const ScanRangePosition stop = call.backward ? ScanRangePosition::Below : ScanRangePosition::Above;
    auto step = [&](std::span<const uint8_t> key, std::span<const uint8_t> value) -> Result<bool, SqlError> {
      const ScanRangePosition at = DZ_TRY(stretch.locate(key));
      if (at == stop) return false;
      if (at != ScanRangePosition::Inside) return true;
      return take(key, value);
    };
    if (call.backward) {
      DZ_CHECK(walk_leaves_backward(call.source, tree.root_page, stretch.backward_start(), counted, true, false,
                                    outside, step));
    } else {
      DZ_CHECK(walk_leaves_from(call.source, tree.root_page, stretch.start(), counted, true, false, outside, step));
    }
  } else if (call.backward) {
    DZ_CHECK(walk_leaves_backward(call.source, tree.root_page, prefix_successor(p.prefix_key), counted, true, false,
                                  outside, take));
  } else {
    DZ_CHECK(walk_leaves_from(call.source, tree.root_page, p.prefix_key, counted, true, false, outside, take));
  }
  if (tied != 0) end_run();
  return out;
}

Result<AccessRows, SqlError> run_pk_range(const ScanCall& call, const path::PkRange& p) {
  if (call.source.cancelled()) return fail(SqlError::interrupted());
  const txn::TableDescriptor tree = DZ_TRY(call.source.resolve(call.table.name));
  WalkQualifier qualify(call);
  AccessRows out{{}, true};
  ScannedCells counted(call.source);
  // Forward, keys past the range end the walk and keys before it are
  // stepped over; backward the other way round.
  const ScanRangePosition stop = call.backward ? ScanRangePosition::Below : ScanRangePosition::Above;
  HeldRows held;
  auto step = [&](std::span<const uint8_t> key, std::span<const uint8_t> value) -> Result<bool, SqlError> {
    const ScanRangePosition at = DZ_TRY(scan_row_in_range(key, 0, p.bounds, p.pk_column_count));
    if (at == stop) return false;
    if (at != ScanRangePosition::Inside) return true;
    // An exact range is the whole WHERE: every row inside it qualifies.
    if (p.exact) {
      out.rows.push_back(DZ_TRY(qualify.produce(key, value)));
    } else if (std::optional<Row> row = DZ_TRY(qualify(key, value))) {
      out.rows.push_back(std::move(*row));
    }
    DZ_CHECK(held.charge(out.rows));
    return !call.full(out.rows.size());
  };
  auto never = [](std::span<const uint8_t>) { return false; };
  if (call.backward) {
    DZ_CHECK(walk_leaves_backward(call.source, tree.root_page, encode_scan_upper_bound({}, p.bounds), counted, true,
                                  false, never, step));
  } else {
    DZ_CHECK(walk_leaves_from(call.source, tree.root_page, p.start_key, counted, true, false, never, step));
  }
  return out;
}

}  // namespace dz::sql
