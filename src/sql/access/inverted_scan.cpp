// Inverted-index scans: the posting lists of every probe key, intersected
// shortest first, then the surviving rows fetched (and rechecked against the
// WHERE unless the probe keys alone decide it). A JSONB containment is
// rechecked on the stored document's bytes, so a row that fails is never
// decoded, and a count decodes none.
#include <algorithm>

#include "sql/access/inverted_count.hpp"
#include "sql/access/jsonb_contains_test.hpp"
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

// The row keys in every probe key's postings, in key order.
Result<RowKeys, SqlError> matching_row_keys(ScanSource& source, const path::InvertedScan& p) {
  if (source.cancelled()) return fail(SqlError::interrupted());
  std::vector<RowKeys> lists;
  for (const std::vector<uint8_t>& probe : p.probe_keys) {
    if (source.cancelled()) return fail(SqlError::interrupted());
    const txn::TableDescriptor tree = DZ_TRY(source.resolve(p.tree_name));
    RowKeys keys = DZ_TRY(posting_row_keys(source, tree, probe));
    // A probe key without postings matches no row: the later ones are not read.
    if (keys.empty()) return RowKeys{};
    lists.push_back(std::move(keys));
  }
  if (lists.empty()) return RowKeys{};
  DZ_CHECK(sort_scan_entries(lists, source));
  CancelPoll poll(source.cancel());
  if (source.cancelled()) return fail(SqlError::interrupted());
  RowKeys running = std::move(lists.front());
  for (size_t i = 1; i < lists.size() && !running.empty(); ++i) {
    running = DZ_TRY(intersect_row_keys(std::move(running), lists[i], poll));
  }
  return running;
}

// Fetches each row of `keys` and hands the ones that qualify, with the
// containment's verdict when it decided on the bytes alone, to `take`.
template <class Take>
Result<void, SqlError> each_qualifying_row(ScanSource& source, const TableSchema& table, const path::InvertedScan& p,
                                           const RowKeys& keys, const EntryQualifier& qualify, Take&& take) {
  const std::optional<JsonbContainsTest> bytes_test =
      p.recheck ? jsonb_contains_test_for(table, p.column, p.constant) : std::nullopt;
  KeyReadAhead ahead(source, table.name, keys.size());
  txn::Bytes spill;
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::vector<uint8_t>& row_key = keys[i];
    ahead.before(i, std::nullopt, keys);
    // Read in place: the view lives until the next read.
    const std::optional<txn::ByteView> value = DZ_TRY(source.find(table.name, row_key, spill));
    if (!value) continue;
    JsonbContainsTest::Verdict verdict = JsonbContainsTest::Verdict::Undecided;
    if (bytes_test) verdict = DZ_TRY(bytes_test->test(*value, source.cancel()));
    if (verdict == JsonbContainsTest::Verdict::Fails) continue;
    DZ_CHECK(take(row_key, *value, verdict == JsonbContainsTest::Verdict::Holds));
  }
  return {};
}

}  // namespace

Result<AccessRows, SqlError> run_inverted_scan(const ScanCall& call, const path::InvertedScan& p) {
  const RowKeys running = DZ_TRY(matching_row_keys(call.source, p));
  EntryQualifier qualify(call.table, p.recheck ? &p.predicate : nullptr, call.planned, call.source.cancel());
  AccessRows out{{}, true};
  if (running.empty()) return out;
  DZ_CHECK(each_qualifying_row(call.source, call.table, p, running, qualify,
                               [&](const std::vector<uint8_t>& key, txn::ByteView value,
                                   bool holds) -> Result<void, SqlError> {
                                 if (holds) {
                                   out.rows.push_back(DZ_TRY(qualify.produce(key, value)));
                                 } else if (std::optional<Row> row = DZ_TRY(qualify(key, value))) {
                                   out.rows.push_back(std::move(*row));
                                 }
                                 return {};
                               }));
  return out;
}

Result<uint64_t, SqlError> count_inverted_scan(ScanSource& source, const TableSchema& table,
                                               const path::InvertedScan& p) {
  const RowKeys running = DZ_TRY(matching_row_keys(source, p));
  // The postings alone decide the match: each entry is one row.
  if (!p.recheck) return static_cast<uint64_t>(running.size());
  EntryQualifier qualify(table, &p.predicate, nullptr, source.cancel());
  uint64_t count = 0;
  DZ_CHECK(each_qualifying_row(source, table, p, running, qualify,
                               [&](const std::vector<uint8_t>& key, txn::ByteView value,
                                   bool holds) -> Result<void, SqlError> {
                                 if (!holds) {
                                   const std::optional<Row> row = DZ_TRY(qualify(key, value));
                                   if (!row) return {};
                                 }
                                 ++count;
                                 return {};
                               }));
  return count;
}

}  // namespace dz::sql
