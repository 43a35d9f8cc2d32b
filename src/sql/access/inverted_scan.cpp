// Inverted-index scans: the posting lists of every probe key, intersected
// shortest first, then the surviving rows fetched (and rechecked against the
// WHERE unless the probe keys alone decide it).
#include <algorithm>

#include "sql/access/key_read_ahead.hpp"
#include "sql/access/posting_lists.hpp"
#include "sql/access/scan_variants.hpp"

namespace dz::sql {

namespace {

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

}  // namespace

Result<AccessRows, SqlError> run_inverted_scan(const ScanCall& call, const path::InvertedScan& p) {
  ScanSource& source = call.source;
  if (source.cancelled()) return fail(SqlError::interrupted());
  std::vector<RowKeys> lists;
  for (const std::vector<uint8_t>& probe : p.probe_keys) {
    if (source.cancelled()) return fail(SqlError::interrupted());
    const txn::TableDescriptor tree = DZ_TRY(source.resolve(p.tree_name));
    RowKeys keys = DZ_TRY(posting_row_keys(source, tree, probe));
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
    running = DZ_TRY(intersect_row_keys(std::move(running), lists[i], poll));
  }
  EntryQualifier qualify(call.table, p.recheck ? &p.predicate : nullptr, call.planned, source.cancel());
  AccessRows out{{}, true};
  KeyReadAhead ahead(source, call.table.name, running.size());
  for (size_t i = 0; i < running.size(); ++i) {
    const std::vector<uint8_t>& row_key = running[i];
    ahead.before(i, std::nullopt, running);
    std::optional<txn::Bytes> value = DZ_TRY(source.get(call.table.name, row_key));
    if (!value) continue;
    std::optional<Row> row = DZ_TRY(qualify(row_key, *value));
    if (row) out.rows.push_back(std::move(*row));
  }
  return out;
}

}  // namespace dz::sql
