#include "sql/access/covering_index_scan.hpp"

#include <algorithm>
#include <numeric>
#include <string>

#include "sql/access/index_scan.hpp"
#include "sql/access/leaf_walk.hpp"
#include "sql/access/scan_source.hpp"
#include "sql/encoding/key_codec.hpp"
#include "sql/encoding/key_tag.hpp"

namespace dz::sql {

namespace {

bool starts_with(std::span<const uint8_t> key, std::span<const uint8_t> prefix) {
  return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}

// Which slots of a built row each part of an index's entries fills.
struct EntrySlots {
  size_t key_parts = 0;
  size_t pk_parts = 0;
  // Per entry part (the index key parts, then the primary-key parts).
  std::vector<std::vector<size_t>> slots;
  size_t parts_read = 0;  // the parts up to the last one a slot takes
};

Result<EntrySlots, SqlError> entry_slots(const TableSchema& table, const std::string& index_name,
                                         std::span<const std::pair<size_t, size_t>> covered,
                                         std::span<const size_t> outputs) {
  const IndexDef* index = table.find_index(index_name);
  if (index == nullptr) return fail(SqlError::index_not_found(index_name));
  EntrySlots out;
  out.key_parts = index->keys.size();
  out.pk_parts = table.primary_key.size();
  const size_t key_parts = out.key_parts;
  // A primary-key column is read from its own part even when the index
  // also holds it.
  std::vector<std::vector<size_t>>& slots = out.slots;
  slots.resize(key_parts + out.pk_parts);
  for (size_t o = 0; o < outputs.size(); ++o) {
    const auto pk = std::find(table.primary_key.begin(), table.primary_key.end(), outputs[o]);
    if (pk != table.primary_key.end()) {
      slots[key_parts + static_cast<size_t>(pk - table.primary_key.begin())].push_back(o);
      continue;
    }
    for (const auto& [column, part] : covered) {
      if (column == outputs[o]) {
        slots[part].push_back(o);
        break;
      }
    }
  }
  // The rest of an entry is never looked at.
  for (size_t part = 0; part < slots.size(); ++part) {
    if (!slots[part].empty()) out.parts_read = part + 1;
  }
  return out;
}

// One walk of `p`'s range with the slots prepared.
Result<void, SqlError> walk_with_slots(ScanSource& source, const path::IndexScan& p, const EntrySlots& prepared,
                                       size_t width, const TakeCoveredRow& take) {
  const size_t key_parts = prepared.key_parts;
  const std::vector<std::vector<size_t>>& slots = prepared.slots;
  const size_t parts_read = prepared.parts_read;
  // A non-unique entry's key goes on with the row key, which the bounds name
  // when the equalities fix every index column.
  const size_t range_parts = key_parts + (p.unique ? 0 : prepared.pk_parts);
  // The equality prefix is the same in every entry the walk takes: its
  // parts are decoded once, here, and copied into a row the receiver took.
  const size_t eq_parts = std::min(p.eq_count, key_parts);
  std::vector<std::pair<size_t, Value>> prefix_values;  // (slot, value)
  for (size_t part = 0, pos = 0; part < eq_parts && part < parts_read; ++part) {
    const std::span<const uint8_t> rest = std::span<const uint8_t>(p.eq_prefix_key).subspan(pos);
    if (slots[part].empty()) {
      pos += DZ_TRY(skip_key_value(rest));
      continue;
    }
    KeyDecoded<Value> d = DZ_TRY(decode_key_value(rest));
    for (size_t slot : slots[part]) prefix_values.emplace_back(slot, d.value);
    pos += d.used;
  }
  if (source.cancelled()) return fail(SqlError::interrupted());
  const txn::TableDescriptor tree = DZ_TRY(source.resolve(p.tree_name));
  const std::optional<std::vector<uint8_t>> bounded = encode_scan_bounds(p.eq_prefix_key, p.bounds);
  const std::vector<uint8_t>& start = bounded ? *bounded : p.eq_prefix_key;
  const size_t prefix_bytes = p.eq_prefix_key.size();
  Row row;
  ScannedCells counted(source);
  DZ_CHECK(walk_leaves_from(
      source, tree.root_page, start, counted, false, true, [](std::span<const uint8_t>) { return false; },
      [&](std::span<const uint8_t> key, std::span<const uint8_t> value) -> Result<bool, SqlError> {
        if (!starts_with(key, p.eq_prefix_key)) return false;
        const std::span<const uint8_t> after_prefix = key.subspan(prefix_bytes);
        if (!p.bounds.empty()) {
          // NULL sorts below every bound but satisfies no comparison; a
          // direct projection has no later WHERE to drop it.
          if (!after_prefix.empty() && after_prefix[0] == static_cast<uint8_t>(KeyTag::Null)) return true;
          switch (DZ_TRY(scan_row_in_range(after_prefix, 0, p.bounds, range_parts - p.eq_count))) {
            case ScanRangePosition::Above: return false;
            case ScanRangePosition::Below: return true;
            case ScanRangePosition::Inside: break;
          }
        }
        if (row.size() != width) {
          row.resize(width);
          for (const auto& [slot, v] : prefix_values) row[slot] = v;
        }
        // One part: decoded into every slot that takes it, else skipped.
        auto decode = [&](std::span<const uint8_t> rest, const std::vector<size_t>& to) -> Result<size_t, SqlError> {
          if (to.empty()) return skip_key_value(rest);
          // An INTEGER part, the common key, is read without the general
          // decoding's dispatch.
          if (!rest.empty() && rest[0] == static_cast<uint8_t>(KeyTag::Integer)) {
            const KeyDecoded<int64_t> n = DZ_TRY(decode_key_integer(rest.subspan(1)));
            for (size_t slot : to) row[slot] = Value::integer(n.value);
            return n.used + 1;
          }
          KeyDecoded<Value> d = DZ_TRY(decode_key_value(rest));
          for (size_t i = 0; i + 1 < to.size(); ++i) row[to[i]] = d.value;
          row[to.back()] = std::move(d.value);
          return d.used;
        };
        size_t pos = prefix_bytes;
        const size_t key_parts_read = std::min(parts_read, key_parts);
        for (size_t part = eq_parts; part < key_parts_read; ++part) {
          pos += DZ_TRY(decode(key.subspan(pos), slots[part]));
        }
        if (parts_read > key_parts) {
          // A unique entry keeps the primary key in its value; any other
          // entry after its key parts.
          const std::span<const uint8_t> pk_bytes = p.unique && !value.empty() ? value : key.subspan(pos);
          size_t at = 0;
          for (size_t k = 0; k + key_parts < parts_read; ++k) {
            at += DZ_TRY(decode(pk_bytes.subspan(at), slots[key_parts + k]));
          }
        }
        return take(row);
      }));
  return {};
}

}  // namespace

Result<void, SqlError> walk_covering_entries(ScanSource& source, const TableSchema& table, const path::IndexScan& p,
                                             std::span<const std::pair<size_t, size_t>> covered,
                                             std::span<const size_t> outputs, const TakeCoveredRow& take) {
  const EntrySlots prepared = DZ_TRY(entry_slots(table, p.index_name, covered, outputs));
  return walk_with_slots(source, p, prepared, outputs.size(), take);
}

Result<std::vector<Row>, SqlError> covering_index_scan(ScanSource& source, const TableSchema& table,
                                                       const path::IndexScan& p,
                                                       std::span<const std::pair<size_t, size_t>> covered,
                                                       std::span<const size_t> outputs) {
  std::vector<Row> rows;
  DZ_CHECK(walk_covering_entries(source, table, p, covered, outputs, [&](Row& row) -> Result<bool, SqlError> {
    rows.push_back(std::move(row));
    return true;
  }));
  return rows;
}

Result<std::vector<Row>, SqlError> covering_index_table_rows(ScanSource& source, const TableSchema& table,
                                                             const path::IndexScan& p,
                                                             std::span<const std::pair<size_t, size_t>> covered) {
  std::vector<size_t> whole(table.columns.size());
  std::iota(whole.begin(), whole.end(), size_t{0});
  return covering_index_scan(source, table, p, covered, whole);
}

Result<std::vector<Row>, SqlError> covering_key_probe_table_rows(ScanSource& source, const TableSchema& table,
                                                                 const path::KeyProbes& probes,
                                                                 std::span<const std::pair<size_t, size_t>> covered) {
  std::vector<size_t> whole(table.columns.size());
  std::iota(whole.begin(), whole.end(), size_t{0});
  // Each prefix read as an index scan under its equalities, the row-key
  // bounds bounding the entries' row keys as the probes' walk does.
  path::IndexScan scan;
  scan.index_name = probes.index_name;
  scan.tree_name = probes.tree_name;
  scan.bounds = probes.row_key_bounds;
  scan.eq_count = probes.probe_columns;
  scan.unique = probes.unique;
  const EntrySlots prepared = DZ_TRY(entry_slots(table, probes.index_name, covered, whole));
  std::vector<Row> rows;
  const TakeCoveredRow take = [&](Row& row) -> Result<bool, SqlError> {
    rows.push_back(std::move(row));
    return true;
  };
  for (const std::vector<uint8_t>& prefix : probes.prefixes) {
    scan.eq_prefix_key = prefix;
    DZ_CHECK(walk_with_slots(source, scan, prepared, whole.size(), take));
  }
  return rows;
}

}  // namespace dz::sql
