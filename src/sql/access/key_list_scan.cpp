// The key-list road: the row keys under each listed value or stretch of
// each probed tree (the table's own, or an index naming its rows),
// gathered, sorted and made unique, then read in primary-key order (or its
// reverse) and qualified under the WHERE (unless the probes are the whole
// WHERE). A single list of prefixes of the table's own keys takes its rows
// from the walk over each prefix instead, and parts all on the table's own
// tree take them with the keys they gather.
#include <algorithm>

#include "sql/access/index_scan.hpp"
#include "sql/access/key_read_ahead.hpp"
#include "sql/access/leaf_walk.hpp"
#include "sql/access/scan_variants.hpp"

namespace dz::sql {

namespace {

bool starts_with(std::span<const uint8_t> key, std::span<const uint8_t> prefix) {
  return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}

// Appends the row keys under every prefix of one probed tree, and with
// `values` (on the table's own tree) the bytes of each key's row.
Result<void, SqlError> gather_row_keys(ScanSource& source, const path::KeyProbes& p,
                                       std::vector<std::vector<uint8_t>>& out, std::vector<txn::Bytes>* values) {
  const bool table_tree = p.index_name.empty();
  if (table_tree && p.probe_columns == p.key_column_count) {
    if (values == nullptr) {
      // Whole primary keys: the point reads that follow find them or not.
      out.insert(out.end(), p.prefixes.begin(), p.prefixes.end());
      return {};
    }
    for (const std::vector<uint8_t>& key : p.prefixes) {
      std::optional<txn::Bytes> value = DZ_TRY(source.get(p.tree_name, key));
      if (!value) continue;
      out.push_back(key);
      values->push_back(std::move(*value));
    }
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
        out.emplace_back(key.begin(), key.end());
        if (values != nullptr) values->emplace_back(value.begin(), value.end());
      } else if (row_key_follows_prefix && !(p.unique && !value.empty())) {
        // Key values are self-delimiting: the row key starts where the
        // prefix, the same bytes as the entry's index values, ends.
        out.emplace_back(key.begin() + static_cast<std::ptrdiff_t>(prefix.size()), key.end());
      } else {
        out.push_back(DZ_TRY(index_entry_row_key(key, value, p.unique, p.key_column_count)));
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
  std::vector<std::vector<uint8_t>> keys;
  for (const path::KeyProbes& part : p.parts) DZ_CHECK(gather_row_keys(source, part, keys, nullptr));
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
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
// the rows themselves, which are taken with their keys rather than read
// again at them.
bool rows_in_table_walks(const path::KeyList& p) {
  const auto on_table = [](const path::KeyProbes& part) { return part.index_name.empty(); };
  const auto walked = [](const path::KeyProbes& part) { return part.probe_columns < part.key_column_count; };
  return std::all_of(p.parts.begin(), p.parts.end(), on_table) &&
         std::any_of(p.parts.begin(), p.parts.end(), walked);
}

// The rows the parts reach, each once, in key order (or its reverse): the
// order, the WHERE's tests and their first error are those of reading the
// gathered keys one by one.
Result<AccessRows, SqlError> rows_of_table_walks(const ScanCall& call, const path::KeyList& p) {
  std::vector<std::vector<uint8_t>> keys;
  std::vector<txn::Bytes> values;
  for (const path::KeyProbes& part : p.parts) DZ_CHECK(gather_row_keys(call.source, part, keys, &values));
  std::vector<size_t> order(keys.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
  order.erase(std::unique(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] == keys[b]; }),
              order.end());
  EntryQualifier qualify(call.table, call.where, call.planned, call.source.cancel());
  AccessRows out{{}, true};
  const size_t n = order.size();
  for (size_t i = 0; i < n && !call.full(out.rows.size()); ++i) {
    if (call.source.cancelled()) return fail(SqlError::interrupted());
    const size_t at = order[call.backward ? n - 1 - i : i];
    if (p.exact) {
      out.rows.push_back(DZ_TRY(qualify.produce(keys[at], values[at])));
    } else if (std::optional<Row> row = DZ_TRY(qualify(keys[at], values[at]))) {
      out.rows.push_back(std::move(*row));
    }
  }
  return out;
}

}  // namespace

Result<AccessRows, SqlError> run_key_list(const ScanCall& call, const path::KeyList& p) {
  if (rows_met_in_walk(p)) return rows_under_prefixes(call, p.parts[0], p.exact);
  if (rows_in_table_walks(p)) return rows_of_table_walks(call, p);
  const std::vector<std::vector<uint8_t>> keys = DZ_TRY(key_list_row_keys(call.source, p));
  return rows_at_keys(
      call, keys.size(), p.exact, [&](size_t i, std::vector<uint8_t>& key) { key = keys[i]; }, keys);
}

Result<AccessRows, SqlError> rows_at_keys(const ScanCall& call, size_t count, bool exact,
                                          const std::function<void(size_t, std::vector<uint8_t>&)>& key_at,
                                          std::span<const std::vector<uint8_t>> held) {
  EntryQualifier qualify(call.table, call.where, call.planned, call.source.cancel());
  AccessRows out{{}, true};
  // Held keys in read order are handed on and read in place, not copied.
  const bool in_place = !held.empty() && !call.backward;
  std::vector<uint8_t> copied;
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
    std::optional<txn::Bytes> value = DZ_TRY(call.source.get(call.table.name, key));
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
