// The key-list road: the row keys under each listed value or stretch of
// each probed tree (the table's own, or an index naming its rows),
// gathered, sorted and made unique, then read in primary-key order (or its
// reverse) and qualified under the WHERE (unless the probes are the whole
// WHERE). A single list of prefixes of the table's own keys takes its rows
// from the walk over each prefix instead, and parts all on the table's own
// tree from their walks taken in key order.
#include <algorithm>

#include "sql/access/index_scan.hpp"
#include "sql/access/key_read_ahead.hpp"
#include "sql/access/leaf_walk.hpp"
#include "sql/access/scan_variants.hpp"
#include "sql/encoding/key_codec.hpp"
#include "sql/exec/memory_budget.hpp"

namespace dz::sql {

namespace {

bool starts_with(std::span<const uint8_t> key, std::span<const uint8_t> prefix) {
  return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}

// Row keys gathered from the probes, one after another in one buffer (a
// vector per key cost an allocation and a free each, the join's probes
// gather one key a row).
class GatheredKeys {
 public:
  void add(std::span<const uint8_t> key) {
    places_.emplace_back(bytes_.size(), key.size());
    bytes_.insert(bytes_.end(), key.begin(), key.end());
  }
  // The keys ascending (unsigned bytes, a key before those it starts),
  // each once; valid while these keys live and take no more.
  std::vector<txn::ByteView> sorted_unique() const {
    std::vector<txn::ByteView> out;
    out.reserve(places_.size());
    for (const auto& [at, length] : places_) out.emplace_back(bytes_.data() + at, length);
    auto below = [](txn::ByteView a, txn::ByteView b) {
      return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    };
    auto same = [](txn::ByteView a, txn::ByteView b) { return std::ranges::equal(a, b); };
    if (!std::is_sorted(out.begin(), out.end(), below)) std::sort(out.begin(), out.end(), below);
    out.erase(std::unique(out.begin(), out.end(), same), out.end());
    return out;
  }

 private:
  std::vector<uint8_t> bytes_;
  std::vector<std::pair<size_t, size_t>> places_;
};

// Appends the row keys under every prefix of one probed tree.
Result<void, SqlError> gather_row_keys(ScanSource& source, const path::KeyProbes& p, GatheredKeys& out) {
  const bool table_tree = p.index_name.empty();
  if (table_tree && p.probe_columns == p.key_column_count) {
    // Whole primary keys: the point reads that follow find them or not.
    for (const std::vector<uint8_t>& key : p.prefixes) out.add(key);
    return {};
  }
  const txn::TableDescriptor tree = DZ_TRY(source.resolve(p.tree_name));
  ScannedCells counted(source);
  // The bounds fall on the key column after the probed ones: of the
  // table's tree, of an index, or an index entry's row key after all its
  // columns.
  const size_t bounded_after = std::min(p.probe_columns, p.key_column_count);
  const size_t range_columns = table_tree ? p.key_column_count : p.key_column_count + p.row_key_column_count;
  // Each prefix encodes every index column: an entry's row key follows it
  // (a unique entry with a value keeps the row key there instead).
  const bool row_key_follows_prefix = p.probe_columns == p.key_column_count;
  // The prefixes ascend and none starts another, so each walk stops below
  // the next prefix's entries: the cursor goes on from there.
  storage::Cursor cursor;
  for (const std::vector<uint8_t>& prefix : p.prefixes) {
    if (source.cancelled()) return fail(SqlError::interrupted());
    auto outside = [&](std::span<const uint8_t> key) { return !starts_with(key, prefix); };
    auto step = [&](std::span<const uint8_t> key, std::span<const uint8_t> value) -> Result<bool, SqlError> {
      if (!p.row_key_bounds.empty()) {
        const ScanRangePosition at =
            DZ_TRY(scan_row_in_range(key, bounded_after, p.row_key_bounds, range_columns));
        if (at == ScanRangePosition::Above) return false;
        if (at == ScanRangePosition::Below) return true;
      }
      if (table_tree) {
        out.add(key);
      } else if (row_key_follows_prefix && !(p.unique && !value.empty())) {
        // Key values are self-delimiting: the row key starts where the
        // prefix, the same bytes as the entry's index values, ends.
        out.add(key.subspan(prefix.size()));
      } else {
        out.add(DZ_TRY(index_entry_row_key(key, value, p.unique, p.key_column_count)));
      }
      return true;
    };
    const std::optional<std::vector<uint8_t>> lower = encode_scan_bounds(prefix, p.row_key_bounds);
    DZ_TRY(btree_seek_onward(cursor, source, tree.root_page, lower ? *lower : prefix));
    DZ_CHECK(walk_leaves_on(cursor, source, counted, false, false, outside, step));
  }
  return {};
}

}  // namespace

Result<std::vector<std::vector<uint8_t>>, SqlError> key_list_row_keys(ScanSource& source, const path::KeyList& p) {
  GatheredKeys gathered;
  for (const path::KeyProbes& part : p.parts) DZ_CHECK(gather_row_keys(source, part, gathered));
  std::vector<std::vector<uint8_t>> keys;
  for (txn::ByteView key : gathered.sorted_unique()) keys.emplace_back(key.begin(), key.end());
  return keys;
}

namespace {

// One list of prefixes of the table's own keys, shorter than whole keys:
// the walk over each prefix meets the rows themselves.
bool rows_met_in_walk(const path::KeyList& p) {
  return p.parts.size() == 1 && p.parts[0].index_name.empty() && p.parts[0].probe_columns < p.parts[0].key_column_count;
}

// The rows under each prefix of the table's tree, taken as the walk meets
// them. The prefixes are ascending and unique and a key's encoding never
// starts another's, so walking them in turn (in reverse, each backward, for
// a backward read) meets the rows in key order, each once: the order, the
// WHERE's tests and their first error are those of reading the gathered
// keys one by one, with no second read of each row.
Result<AccessRows, SqlError> rows_under_prefixes(const ScanCall& call, const path::KeyProbes& p, bool exact) {
  const txn::TableDescriptor tree = DZ_TRY(call.source.resolve(p.tree_name));
  EntryQualifier qualify(call.table, call.where, call.planned, call.source.cancel());
  AccessRows out{{}, true};
  ScannedCells counted(call.source);
  bool full = false;
  // Forward, keys past a prefix's range end its walk and keys before it
  // are stepped over; backward the other way round.
  const ScanRangePosition stop = call.backward ? ScanRangePosition::Below : ScanRangePosition::Above;
  auto step = [&](std::span<const uint8_t> key, std::span<const uint8_t> value) -> Result<bool, SqlError> {
    if (!p.row_key_bounds.empty()) {
      const ScanRangePosition at = DZ_TRY(scan_row_in_range(key, p.probe_columns, p.row_key_bounds, p.key_column_count));
      if (at == stop) return false;
      if (at != ScanRangePosition::Inside) return true;
    }
    if (exact) {
      out.rows.push_back(DZ_TRY(qualify.produce(key, value)));
    } else if (std::optional<Row> row = DZ_TRY(qualify(key, value))) {
      out.rows.push_back(std::move(*row));
    }
    full = call.full(out.rows.size());
    return !full;
  };
  const size_t n = p.prefixes.size();
  for (size_t i = 0; i < n && !full; ++i) {
    if (call.source.cancelled()) return fail(SqlError::interrupted());
    const std::vector<uint8_t>& prefix = p.prefixes[call.backward ? n - 1 - i : i];
    auto outside = [&](std::span<const uint8_t> key) { return !starts_with(key, prefix); };
    if (call.backward) {
      DZ_CHECK(walk_leaves_backward(call.source, tree.root_page, encode_scan_upper_bound(prefix, p.row_key_bounds),
                                    counted, true, false, outside, step));
    } else {
      const std::optional<std::vector<uint8_t>> lower = encode_scan_bounds(prefix, p.row_key_bounds);
      DZ_CHECK(walk_leaves_from(call.source, tree.root_page, lower ? *lower : prefix, counted, true, false, outside,
                                step));
    }
  }
  return out;
}

// Every part on the table's own tree, one at least walked: the walks meet
// the rows themselves, which are taken as they are met rather than read
// again at their keys.
bool rows_in_table_walks(const path::KeyList& p) {
  const auto on_table = [](const path::KeyProbes& part) { return part.index_name.empty(); };
  const auto walked = [](const path::KeyProbes& part) { return part.probe_columns < part.key_column_count; };
  return std::all_of(p.parts.begin(), p.parts.end(), on_table) &&
         std::any_of(p.parts.begin(), p.parts.end(), walked);
}

// One stretch of the table's tree a union reads: the keys under a prefix
// within the part's bounds on the key column after it, or one whole key.
// Each holds every key of the tree between its first and its last.
struct TableStretch {
  const path::KeyProbes* part = nullptr;
  const std::vector<uint8_t>* prefix = nullptr;
  bool whole_key = false;
  std::vector<uint8_t> start;                // a forward walk's seek: its keys are not below it
  std::optional<std::vector<uint8_t>> upper;  // a backward walk's: its keys are below it (none: any)
};

// The rows the parts reach, each once, in key order (or its reverse),
// stopping once the call is full. The stretches are walked in the order of
// their first keys (last keys, backward), each taking only keys past the
// last one taken: since a stretch holds every key between its ends, a key
// a later stretch reaches that is not past that one lies inside an earlier
// stretch and was taken there. The order, the WHERE's tests and their first
// error are those of reading the union's keys one by one.
Result<AccessRows, SqlError> rows_of_table_walks(const ScanCall& call, const path::KeyList& p) {
  std::vector<TableStretch> stretches;
  for (const path::KeyProbes& part : p.parts) {
    const bool whole = part.probe_columns == part.key_column_count;
    for (const std::vector<uint8_t>& prefix : part.prefixes) {
      TableStretch st{&part, &prefix, whole, {}, {}};
      if (whole) {
        st.start = prefix;
        st.upper = prefix_successor(prefix);
      } else if (call.backward) {
        st.upper = encode_scan_upper_bound(prefix, part.row_key_bounds);
      } else {
        st.start = encode_scan_bounds(prefix, part.row_key_bounds).value_or(prefix);
      }
      stretches.push_back(std::move(st));
    }
  }
  if (call.backward) {
    // None, the tree's end, comes first.
    std::stable_sort(stretches.begin(), stretches.end(), [](const TableStretch& a, const TableStretch& b) {
      return b.upper.has_value() && (!a.upper || *a.upper > *b.upper);
    });
  } else {
    std::stable_sort(stretches.begin(), stretches.end(),
                     [](const TableStretch& a, const TableStretch& b) { return a.start < b.start; });
  }
  const txn::TableDescriptor tree = DZ_TRY(call.source.resolve(call.table.name));
  EntryQualifier qualify(call.table, call.where, call.planned, call.source.cancel());
  AccessRows out{{}, true};
  ScannedCells counted(call.source);
  HeldRows held;
  std::vector<uint8_t> last;
  bool taken = false;
  bool full = false;
  const auto past_last = [&](std::span<const uint8_t> key) {
    if (!taken) return true;
    const auto c = std::lexicographical_compare_three_way(key.begin(), key.end(), last.begin(), last.end());
    return call.backward ? c < 0 : c > 0;
  };
  auto take = [&](std::span<const uint8_t> key, std::span<const uint8_t> value) -> Result<void, SqlError> {
    if (p.exact) {
      out.rows.push_back(DZ_TRY(qualify.produce(key, value)));
    } else if (std::optional<Row> row = DZ_TRY(qualify(key, value))) {
      out.rows.push_back(std::move(*row));
    }
    last.assign(key.begin(), key.end());
    taken = true;
    DZ_CHECK(held.charge(out.rows));
    full = call.full(out.rows.size());
    return {};
  };
  const ScanRangePosition stop = call.backward ? ScanRangePosition::Below : ScanRangePosition::Above;
  for (const TableStretch& st : stretches) {
    if (full) break;
    if (call.source.cancelled()) return fail(SqlError::interrupted());
    const path::KeyProbes& part = *st.part;
    if (st.whole_key) {
      if (!past_last(st.start)) continue;
      std::optional<txn::Bytes> value = DZ_TRY(call.source.get(call.table.name, st.start));
      if (value) DZ_CHECK(take(st.start, *value));
      continue;
    }
    const std::vector<uint8_t>& prefix = *st.prefix;
    auto outside = [&](std::span<const uint8_t> key) { return !starts_with(key, prefix); };
    auto step = [&](std::span<const uint8_t> key, std::span<const uint8_t> value) -> Result<bool, SqlError> {
      if (!part.row_key_bounds.empty()) {
        const ScanRangePosition at =
            DZ_TRY(scan_row_in_range(key, part.probe_columns, part.row_key_bounds, part.key_column_count));
        if (at == stop) return false;
        if (at != ScanRangePosition::Inside) return true;
      }
      if (!past_last(key)) return true;
      DZ_CHECK(take(key, value));
      return !full;
    };
    // Keys up to the last one taken were taken: the walk starts there.
    if (call.backward) {
      std::optional<std::vector<uint8_t>> upper = st.upper;
      if (taken && (!upper || last < *upper)) upper = last;
      DZ_CHECK(walk_leaves_backward(call.source, tree.root_page, upper, counted, true, false, outside, step));
    } else {
      const std::vector<uint8_t> seek = taken && last > st.start ? last : st.start;
      DZ_CHECK(walk_leaves_from(call.source, tree.root_page, seek, counted, true, false, outside, step));
    }
  }
  return out;
}

}  // namespace

Result<AccessRows, SqlError> run_key_list(const ScanCall& call, const path::KeyList& p) {
  if (rows_met_in_walk(p)) return rows_under_prefixes(call, p.parts[0], p.exact);
  if (rows_in_table_walks(p)) return rows_of_table_walks(call, p);
  GatheredKeys gathered;
  for (const path::KeyProbes& part : p.parts) DZ_CHECK(gather_row_keys(call.source, part, gathered));
  const std::vector<txn::ByteView> keys = gathered.sorted_unique();
  return rows_at_keys(
      call, keys.size(), p.exact, [&](size_t i, std::vector<uint8_t>& key) { key.assign(keys[i].begin(), keys[i].end()); },
      keys);
}

Result<AccessRows, SqlError> rows_at_keys(const ScanCall& call, size_t count, bool exact,
                                          const std::function<void(size_t, std::vector<uint8_t>&)>& key_at,
                                          std::span<const txn::ByteView> held) {
  EntryQualifier qualify(call.table, call.where, call.planned, call.source.cancel());
  AccessRows out{{}, true};
  // Held keys in read order are handed on and read in place, not copied.
  const bool in_place = !held.empty() && !call.backward;
  std::vector<uint8_t> copied;
  txn::Bytes spill;
  auto in_read_order = [&](size_t i, std::vector<uint8_t>& k) { key_at(call.backward ? count - 1 - i : i, k); };
  KeyReadAhead ahead(call.source, call.table.name, count);
  for (size_t i = 0; i < count; ++i) {
    if (call.source.cancelled()) return fail(SqlError::interrupted());
    const std::optional<uint64_t> wanted =
        call.limit ? std::optional<uint64_t>(*call.limit - out.rows.size()) : std::nullopt;
    std::span<const uint8_t> key;
    if (in_place) {
      ahead.before(i, wanted, held);
      key = held[i];
    } else {
      ahead.before(i, wanted, in_read_order);
      copied.clear();
      in_read_order(i, copied);
      key = copied;
    }
    std::optional<txn::ByteView> value = DZ_TRY(call.source.find(call.table.name, key, spill));
    if (!value) continue;
    if (exact) {
      out.rows.push_back(DZ_TRY(qualify.produce(key, *value)));
    } else if (std::optional<Row> row = DZ_TRY(qualify(key, *value))) {
      out.rows.push_back(std::move(*row));
    }
    if (call.full(out.rows.size())) break;
  }
  return out;
}

}  // namespace dz::sql
