// Inverted-index scans: the posting lists of every probe key, intersected
// shortest first, then the surviving rows fetched (and rechecked against the
// WHERE unless the probe keys alone decide it).
#include <algorithm>

#include "sql/access/leaf_walk.hpp"
#include "sql/access/scan_variants.hpp"
#include "sql/fts/postings.hpp"

namespace dz::sql {

namespace {

using RowKeys = std::vector<std::vector<uint8_t>>;

bool starts_with(std::span<const uint8_t> key, std::span<const uint8_t> prefix) {
  return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}

// The lists by ascending length, testing the flag every 256 comparisons.
Result<void, SqlError> sort_scan_entries(std::vector<RowKeys>& lists, ScanSource& source) {
  if (source.cancelled()) return fail(SqlError::interrupted());
  CancelPoll poll(source.cancel());
  bool interrupted = false;
  std::stable_sort(lists.begin(), lists.end(), [&](const RowKeys& a, const RowKeys& b) {
    if (poll.tick()) interrupted = true;
    return a.size() < b.size();
  });
  if (interrupted) return fail(SqlError::interrupted());
  return {};
}

Result<RowKeys, SqlError> intersect(RowKeys running, const RowKeys& other, CancelPoll& poll) {
  RowKeys out;
  size_t i = 0, j = 0;
  while (i < running.size() && j < other.size()) {
    if (poll.tick()) return fail(SqlError::interrupted());
    if (running[i] < other[j]) {
      ++i;
    } else if (other[j] < running[i]) {
      ++j;
    } else {
      out.push_back(std::move(running[i]));
      ++i;
      ++j;
    }
  }
  return out;
}

}  // namespace

Result<AccessRows, SqlError> run_inverted_scan(const ScanCall& call, const path::InvertedScan& p) {
  ScanSource& source = call.source;
  if (source.cancelled()) return fail(SqlError::interrupted());
  std::vector<RowKeys> lists;
  for (const std::vector<uint8_t>& probe : p.probe_keys) {
    if (source.cancelled()) return fail(SqlError::interrupted());
    const std::vector<uint8_t> prefix = fts::fts_posting_prefix(probe);
    const txn::TableDescriptor tree = DZ_TRY(source.resolve(p.tree_name));
    RowKeys keys;
    ScannedCells counted(source);
    DZ_CHECK(walk_leaves_from(
        source, tree.root_page, prefix, counted, true, false,
        [&](std::span<const uint8_t> key) { return !starts_with(key, prefix); },
        [&](std::span<const uint8_t> key, std::span<const uint8_t>) -> Result<bool, SqlError> {
          auto split = fts::fts_posting_split(key);
          if (!split) return fail(SqlError(storage::StorageError(storage::StorageErrorKind::DatabaseCorrupted)));
          keys.push_back(std::move(split->second));
          return true;
        }));
    // A probe key without postings matches no row: the later ones are not read.
    if (keys.empty()) return AccessRows{{}, true};
    lists.push_back(std::move(keys));
  }
  if (lists.empty()) return AccessRows{{}, true};
  DZ_CHECK(sort_scan_entries(lists, source));
  CancelPoll poll(source.cancel());
  if (source.cancelled()) return fail(SqlError::interrupted());
  RowKeys running = std::move(lists.front());
  for (size_t i = 1; i < lists.size() && !running.empty(); ++i) {
    running = DZ_TRY(intersect(std::move(running), lists[i], poll));
  }
  EntryQualifier qualify(call.table, p.recheck ? &p.predicate : nullptr, call.planned, source.cancel());
  AccessRows out{{}, true};
  for (const std::vector<uint8_t>& row_key : running) {
    std::optional<txn::Bytes> value = DZ_TRY(source.get(call.table.name, row_key));
    if (!value) continue;
    std::optional<Row> row = DZ_TRY(qualify(row_key, *value));
    if (row) out.rows.push_back(std::move(*row));
  }
  return out;
}

}  // namespace dz::sql
