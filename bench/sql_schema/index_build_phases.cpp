#include "index_build_phases.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "sql/schema/index_build.hpp"
#include "sql/schema/write_txn_catalog.hpp"
#include "txn/write_txn.hpp"

namespace bench {

namespace {

namespace sql = dz::sql;

constexpr std::string_view kScratchTree = "__bench_phase";

template <class T>
T ok(dz::Result<T, sql::SqlError> r, const std::string& what) {
  if (!r) die(what + ": " + r.error().display());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

bool key_less(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  const int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  return c != 0 ? c < 0 : a.size() < b.size();
}

// Inserts every entry, in `order`, into a fresh tree of a dropped transaction.
double write_in_order(dz::txn::TxnManager& m, const sql::IndexEntryArena& entries, const std::vector<size_t>& order) {
  auto w = m.begin_write();
  if (!w || !*w) die("begin write");
  sql::WriteTxnCatalog txn(**w, m.id());
  const Clock::time_point start = Clock::now();
  ok(txn.create_table(kScratchTree), "scratch tree");
  for (size_t i : order) ok(txn.table_insert(kScratchTree, entries.key(i), entries.value(i), false), "insert");
  return seconds_since(start);
}

}  // namespace

PhaseFigures measure_phases(dz::txn::TxnManager& m, const sql::TableSchema& table, const sql::IndexDef& index) {
  PhaseFigures f;
  sql::IndexBuildMaterial material{sql::IndexEntryArena()};
  {
    auto w = m.begin_write();
    if (!w || !*w) die("begin write");
    sql::WriteTxnCatalog txn(**w, m.id());
    const Clock::time_point start = Clock::now();
    const sql::IndexBuildContext ctx = ok(sql::build_index(table, index, txn.cancel_flag()), "prepare build");
    std::vector<sql::Value> scratch, scratch_row_key;
    ok(txn.table_scan_from(table.name, {},
                           [&](sql::ByteSpan key, sql::ByteSpan row) -> dz::Result<bool, sql::SqlError> {
                             DZ_CHECK(sql::build_index_entries_for_row(ctx, key, row, scratch, scratch_row_key,
                                                                       material));
                             return true;
                           }),
       "collect");
    f.collect = seconds_since(start);
  }
  const auto& entries = std::get<sql::IndexEntryArena>(material);
  std::vector<size_t> order(entries.size());
  std::iota(order.begin(), order.end(), size_t{0});
  f.write_collected_order = write_in_order(m, entries, order);
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return key_less(entries.key(a), entries.key(b)); });
  f.write_key_order = write_in_order(m, entries, order);
  return f;
}

}  // namespace bench
