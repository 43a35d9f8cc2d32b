// Secondary-index scans: collect the row keys of the index entries in range,
// in index order or its reverse, then fetch and qualify the rows (on their
// stored bytes first when the WHERE has a scan filter). With a limit,
// entries are collected in batches so that a small LIMIT reads few of them,
// and the rows of an OFFSET that no test or decoding could fail are counted
// off the entries without reading them. Backward, runs of entries that tie
// under the ORDER BY come forward.
#include "sql/access/index_scan.hpp"

#include "sql/access/backward_tie_runs.hpp"
#include "sql/access/execute_access_path.hpp"
#include "sql/access/index_rows_in_runs.hpp"
#include "sql/access/key_read_ahead.hpp"
#include "sql/access/leaf_walk.hpp"
#include "sql/access/scan_filter.hpp"
#include "sql/access/scan_variants.hpp"
#include "sql/encoding/key_codec.hpp"
#include "sql/encoding/key_tag.hpp"

#include <algorithm>
#include <optional>

namespace dz::sql {

std::optional<std::vector<uint8_t>> encode_scan_bounds(std::span<const uint8_t> prefix,
                                                       const std::vector<RangeBound>& bounds) {
  std::optional<std::vector<uint8_t>> best;
  for (const RangeBound& b : bounds) {
    if (b.op != BinaryOperator::Gt && b.op != BinaryOperator::GtEq) continue;
    std::vector<uint8_t> candidate(prefix.begin(), prefix.end());
    encode_key_value(candidate, b.value);
    // Every key that holds the value itself starts with its encoding (key
    // values are self-delimiting): an exclusive bound seeks past them all.
    if (b.op == BinaryOperator::Gt) {
      if (std::optional<std::vector<uint8_t>> past = prefix_successor(candidate)) candidate = std::move(*past);
    }
    if (!best || *best <= candidate) best = std::move(candidate);
  }
  return best;
}

std::optional<std::vector<uint8_t>> encode_scan_upper_bound(std::span<const uint8_t> prefix,
                                                            const std::vector<RangeBound>& bounds) {
  std::optional<std::vector<uint8_t>> best = prefix_successor(prefix);
  for (const RangeBound& b : bounds) {
    if (b.op != BinaryOperator::Lt && b.op != BinaryOperator::LtEq) continue;
    std::vector<uint8_t> candidate(prefix.begin(), prefix.end());
    encode_key_value(candidate, b.value);
    std::optional<std::vector<uint8_t>> below =
        b.op == BinaryOperator::Lt ? std::optional<std::vector<uint8_t>>(std::move(candidate)) : prefix_successor(candidate);
    if (below && (!best || *below < *best)) best = std::move(below);
  }
  return best;
}

Result<ScanRangePosition, SqlError> scan_row_in_range(std::span<const uint8_t> key, size_t eq_count,
                                                      const std::vector<RangeBound>& bounds, size_t key_column_count) {
  if (bounds.empty() || key_column_count <= eq_count) return ScanRangePosition::Inside;
  size_t pos = 0;
  for (size_t i = 0; i < eq_count; ++i) pos += DZ_TRY(decode_key_value(key.subspan(pos))).used;
  // An INTEGER key cell against INTEGER bounds compares as the two
  // integers, as the decoded value would; anything else is decoded.
  std::optional<int64_t> integer;
  if (pos < key.size() && key[pos] == static_cast<uint8_t>(KeyTag::Integer) &&
      std::all_of(bounds.begin(), bounds.end(), [](const RangeBound& b) { return b.value.is(ValueKind::Integer); })) {
    if (auto decoded = decode_key_integer(key.subspan(pos + 1))) integer = decoded->value;
  }
  Value v;
  if (!integer) v = DZ_TRY(decode_key_value(key.subspan(pos))).value;
  bool below = false;
  for (const RangeBound& b : bounds) {
    const Ordering o = integer ? compare_scalar(*integer, b.value.as_integer()) : v.cmp_full(b.value);
    switch (b.op) {
      case BinaryOperator::Lt:
        if (o != Ordering::Less) return ScanRangePosition::Above;
        break;
      case BinaryOperator::LtEq:
        if (o == Ordering::Greater) return ScanRangePosition::Above;
        break;
      case BinaryOperator::Gt:
        if (o != Ordering::Greater) below = true;
        break;
      case BinaryOperator::GtEq:
        if (o == Ordering::Less) below = true;
        break;
      default: break;
    }
  }
  return below ? ScanRangePosition::Below : ScanRangePosition::Inside;
}

Result<size_t, SqlError> leading_values_size(std::span<const uint8_t> key, size_t columns) {
  size_t pos = 0;
  for (size_t i = 0; i < columns && pos < key.size(); ++i) pos += DZ_TRY(decode_key_value(key.subspan(pos))).used;
  return pos;
}

Result<std::vector<uint8_t>, SqlError> index_entry_row_key(std::span<const uint8_t> key,
                                                           std::span<const uint8_t> value, bool unique,
                                                           size_t index_key_columns) {
  if (unique && !value.empty()) return std::vector<uint8_t>(value.begin(), value.end());
  size_t pos = 0;
  for (size_t i = 0; i < index_key_columns; ++i) pos += DZ_TRY(decode_key_value(key.subspan(pos))).used;
  return std::vector<uint8_t>(key.begin() + static_cast<std::ptrdiff_t>(pos), key.end());
}

namespace {

bool starts_with(std::span<const uint8_t> key, std::span<const uint8_t> prefix) {
  return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}

// Whether decoding a row reads its stored cells alone: no VIRTUAL column
// computed and no DEFAULT taken for a column added after the row was
// written, evaluations that could fail on a row.
bool rows_decode_from_cells(const TableSchema& table) {
  return std::none_of(table.columns.begin(), table.columns.end(),
                      [](const ColumnDef& c) { return c.is_virtual() || c.default_expr; });
}

// The row key of an entry whose key starts with the scan's equality
// prefix. When the prefix fixes every index column of a non-unique entry,
// the row key is what follows it: key values are self-delimiting, so
// decoding the entry's index values, the same bytes as the prefix, would
// stop where the prefix ends.
Result<std::vector<uint8_t>, SqlError> row_key_in_prefix(const path::IndexScan& p, std::span<const uint8_t> key,
                                                         std::span<const uint8_t> value, size_t key_columns) {
  const bool keyed_by_value = p.unique && !value.empty();
  if (!keyed_by_value && p.eq_count == key_columns) {
    return std::vector<uint8_t>(key.begin() + static_cast<std::ptrdiff_t>(p.eq_prefix_key.size()), key.end());
  }
  return index_entry_row_key(key, value, p.unique, key_columns);
}

}  // namespace

Result<AccessRows, SqlError> run_index_scan(const ScanCall& call, const path::IndexScan& p) {
  ScanSource& source = call.source;
  // With a limit, entries are taken in batches, so that a small LIMIT reads
  // few of them; rows come in the index's order either way.
  const bool batched = call.limit.has_value();
  const IndexDef* index = call.table.find_index(p.index_name);
  const size_t key_columns = index != nullptr ? index->keys.size() : p.key_positions.size();
  // A non-unique entry's key goes on with the row key, which the bounds name
  // when the equalities fix every index column.
  const size_t range_columns = key_columns + (p.unique ? 0 : call.table.primary_key.size());
  EntryQualifier qualify(call.table, call.where, call.planned, source.cancel());
  // The filter stands for the whole WHERE: a row it passes is decoded
  // without testing the WHERE again. An exact scan's rows need neither.
  const bool tested = call.where != nullptr && !p.exact;
  std::optional<ScanFilter> filter;
  if (tested && access_shortcuts().scan_filters) filter = build_scan_filter(*call.where, call.table);
  RejectedEntries rejected;
  AccessRows out{{}, call.where != nullptr};
  std::optional<std::vector<uint8_t>> resume;
  // Each direction seeks from one end of the range only.
  const std::optional<std::vector<uint8_t>> lower =
      call.backward ? std::nullopt : encode_scan_bounds(p.eq_prefix_key, p.bounds);
  const std::optional<std::vector<uint8_t>> upper =
      call.backward ? encode_scan_upper_bound(p.eq_prefix_key, p.bounds) : std::nullopt;
  // Forward, entries past the range end the walk and entries before it are
  // stepped over; backward the other way round.
  const ScanRangePosition stop = call.backward ? ScanRangePosition::Below : ScanRangePosition::Above;
  auto position = [&](std::span<const uint8_t> key) -> Result<ScanRangePosition, SqlError> {
    if (!starts_with(key, p.eq_prefix_key)) return stop;
    return scan_row_in_range(key, p.eq_count, p.bounds, range_columns);
  };
  auto row_key = [&](std::span<const uint8_t> key, std::span<const uint8_t> value) {
    return row_key_in_prefix(p, key, value, key_columns);
  };
  std::optional<BackwardTieRuns> tie_runs;
  if (call.backward && call.tied_columns != 0) tie_runs.emplace(call.tied_columns, upper);
  // The leading rows the caller drops are counted off the entries unread
  // where every entry yields a row the read keeps: none is tested, and
  // none can fail to decode. They count towards the limit.
  const uint64_t pass_over =
      batched && !tested && rows_decode_from_cells(call.table) ? std::min(call.pass_over, *call.limit) : 0;
  auto produced = [&] { return out.rows.size() + out.passed_over; };
  bool first_batch = true;
  while (true) {
    size_t batch = 0;
    if (batched) {
      if (produced() >= *call.limit) break;
      // The first batch is what the limit asks for (up to 256), as every
      // entry yields its row unless the WHERE rejects it; a later batch
      // takes at least 32, so that rejected rows restart few walks.
      const uint64_t wanted = *call.limit - produced();
      batch = first_batch ? std::min<uint64_t>(wanted, 256) : std::clamp<uint64_t>(wanted, 32, 256);
      first_batch = false;
    }
    std::vector<std::vector<uint8_t>> row_keys;
    std::optional<std::vector<uint8_t>> next_resume;
    {
      if (source.cancelled()) return fail(SqlError::interrupted());
      const txn::TableDescriptor tree = DZ_TRY(source.resolve(p.tree_name));
      ScannedCells counted(source);
      size_t reached = 0;  // entries of the range this batch reached
      auto step = [&](std::span<const uint8_t> key, std::span<const uint8_t> value) -> Result<bool, SqlError> {
        if (!starts_with(key, p.eq_prefix_key)) return false;
        if (!call.backward && resume && std::equal(key.begin(), key.end(), resume->begin(), resume->end())) return true;
        const ScanRangePosition at = DZ_TRY(position(key));
        if (at == stop) return false;
        if (at != ScanRangePosition::Inside) return true;
        if (out.passed_over < pass_over) {
          ++out.passed_over;
        } else {
          row_keys.push_back(DZ_TRY(row_key(key, value)));
        }
        if (batched && ++reached >= batch) {
          next_resume.emplace(key.begin(), key.end());
          return false;
        }
        return true;
      };
      auto never = [](std::span<const uint8_t>) { return false; };
      if (tie_runs) {
        DZ_CHECK(tie_runs->next(source, tree.root_page, counted, batched ? batch : SIZE_MAX, position, row_key,
                                row_keys));
        // Runs of ties come turned only here: the rows passed over are the
        // first the batch hands on.
        const size_t passing = static_cast<size_t>(std::min<uint64_t>(pass_over - out.passed_over, row_keys.size()));
        row_keys.erase(row_keys.begin(), row_keys.begin() + static_cast<std::ptrdiff_t>(passing));
        out.passed_over += passing;
      } else if (call.backward) {
        DZ_CHECK(walk_leaves_backward(source, tree.root_page, resume ? resume : upper, counted, false, true, never, step));
      } else {
        std::span<const uint8_t> start = p.eq_prefix_key;
        if (resume) {
          start = *resume;
        } else if (lower) {
          start = *lower;
        }
        DZ_CHECK(walk_leaves_from(source, tree.root_page, start, counted, false, true, never, step));
      }
    }
    // A row that needs no WHERE, or whose byte filter stands for it, is
    // taken without evaluating an expression: such rows may be read on the
    // pool, each task with its own qualifier.
    auto take = [&](const EntryQualifier& q, std::span<const uint8_t> key, std::span<const uint8_t> value,
                    std::vector<Row>& rows, uint64_t& rejections) -> Result<void, SqlError> {
      if (filter && !DZ_TRY(scan_filter_passes(*filter, key, value))) {
        ++rejections;
        return {};
      }
      rows.push_back(DZ_TRY(q.produce(key, value)));
      return {};
    };
    if (!batched && (!tested || filter)) {
      if (std::optional<std::vector<Row>> rows = index_rows_in_runs(call, row_keys, take)) {
        out.rows = std::move(*rows);
        break;
      }
    }
    KeyReadAhead ahead(source, call.table.name, row_keys.size());
    txn::Bytes spill;
    for (size_t i = 0; i < row_keys.size(); ++i) {
      if (batched && produced() >= *call.limit) break;
      const std::vector<uint8_t>& row_key = row_keys[i];
      ahead.before(i, batched ? std::optional<uint64_t>(*call.limit - produced()) : std::nullopt, row_keys);
      // A view of the row, read before the next key is.
      std::optional<txn::ByteView> value = DZ_TRY(source.find(call.table.name, row_key, spill));
      if (!value) continue;
      if (!tested || filter) {
        uint64_t rejections = 0;
        DZ_CHECK(take(qualify, row_key, *value, out.rows, rejections));
        if (rejections != 0) rejected.add();
        continue;
      }
      std::optional<Row> row = DZ_TRY(qualify(row_key, *value));
      if (row) out.rows.push_back(std::move(*row));
    }
    if (!batched || (tie_runs ? tie_runs->done() : !next_resume)) break;
    resume = std::move(next_resume);
  }
  return out;
}

}  // namespace dz::sql
