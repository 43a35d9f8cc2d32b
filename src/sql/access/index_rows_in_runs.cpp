#include "sql/access/index_rows_in_runs.hpp"

#include <atomic>
#include <iterator>

#include "base/thread_pool.hpp"
#include "sql/access/execute_access_path.hpp"
#include "sql/access/key_read_ahead.hpp"
#include "sql/access/leaf_run_walk.hpp"
#include "sql/access/scan_predicate.hpp"
#include "sql/access/scan_source.hpp"
#include "sql/access/scan_variants.hpp"
#include "storage/page/branch_node.hpp"
#include "storage/page/leaf_node.hpp"

namespace dz::sql {

namespace {

// Row keys a pool task reads: enough that the hand-over is small beside
// their reads, few enough that every thread gets several.
constexpr size_t kStretch = 256;
// Far deeper than a tree of 2^32 pages goes: a corrupt tree whose branches
// loop ends the descent here (the one-by-one read then names the fault).
constexpr size_t kMaxDepth = 64;

std::atomic<uint64_t> g_reads_in_runs{0};

// One stretch's reads over the snapshot's page cache, as `ReadTxn::tree_get`
// reads, each value read and charged as a run's are (`RunValues`). Any
// failure sends the scan to the one-by-one reads, which meet and name it
// themselves.
class StretchReader {
 public:
  StretchReader(txn::ReadTxn& txn, storage::PageId root) : values_(txn), root_(root) {}

  // The value stored at `key`, none when absent; it stays valid until the
  // next call.
  Result<std::optional<std::span<const uint8_t>>, SqlError> get(std::span<const uint8_t> key) {
    using Out = std::optional<std::span<const uint8_t>>;
    storage::PageId id = root_;
    for (size_t depth = 0; depth < kMaxDepth; ++depth) {
      leaf_ = DZ_TRY(values_.pages().fetch_page(id, {}));
      const storage::BodyView b = leaf_->bytes();
      const uint16_t type = storage::page::page_type(b);
      if (type == static_cast<uint16_t>(storage::PageType::Branch)) {
        id = storage::branch_node::child_at(b, storage::branch_node::search(b, key));
        continue;
      }
      if (type != static_cast<uint16_t>(storage::PageType::Leaf)) return fail(run_corrupted());
      const storage::LeafSearch s = storage::leaf_node::search(b, key);
      if (!s.found) return Out();
      const storage::LeafCell cell = storage::leaf_node::read_cell(b, s.index);
      if (cell.kind == storage::ValueKind::Tombstone) return Out();
      return Out(DZ_TRY(values_.value_of(cell)));
    }
    return fail(run_corrupted());
  }

  uint64_t charged() const { return values_.charged(); }

 private:
  RunValues values_;
  storage::PageId root_;
  storage::PageRef leaf_;
};

}  // namespace

std::optional<std::vector<Row>> index_rows_in_runs(const ScanCall& call, std::span<const std::vector<uint8_t>> row_keys,
                                                   const TakeIndexRow& take) {
  txn::ReadTxn* snapshot = call.source.committed_snapshot();
  ThreadPool& pool = ThreadPool::global();
  if (row_keys.size() < kIndexRowsInRunsMin || snapshot == nullptr || ThreadPool::inside_job() ||
      pool.thread_count() < 2 || !access_shortcuts().rows_in_runs) {
    return std::nullopt;
  }
  txn::ReadTxn& txn = *snapshot;
  const CancelFlag* cancel = &txn.cancel_token();
  auto root = call.source.resolve(call.table.name);
  if (!root) return std::nullopt;
  // The pages every key reaches come in first, as the one-by-one reads'
  // read-ahead brings them: into the buffer pool and the snapshot's cache,
  // which the stretches then only read.
  std::vector<txn::ByteView> views;
  for (size_t from = 0; from < row_keys.size(); from += KeyReadAhead::kWindow) {
    views.assign(row_keys.begin() + static_cast<std::ptrdiff_t>(from),
                 row_keys.begin() + static_cast<std::ptrdiff_t>(std::min(row_keys.size(), from + KeyReadAhead::kWindow)));
    txn.read_ahead_points(root->root_page, views);
  }
  const size_t stretches = (row_keys.size() + kStretch - 1) / kStretch;
  std::vector<RunTally> tallies(stretches);
  auto parts = parallel_map<std::vector<Row>, SqlError>(
      stretches,
      [&](size_t s) -> Result<std::vector<Row>, SqlError> {
        StretchReader reader(txn, root->root_page);
        EntryQualifier qualify(call.table, call.where, call.planned, cancel);
        std::vector<Row> out;
        const size_t end = std::min(row_keys.size(), (s + 1) * kStretch);
        out.reserve(end - s * kStretch);
        for (size_t i = s * kStretch; i < end; ++i) {
          if (cancel->is_cancelled()) return fail(SqlError::interrupted());
          const std::optional<std::span<const uint8_t>> value = DZ_TRY(reader.get(row_keys[i]));
          if (!value) continue;
          DZ_CHECK(take(qualify, row_keys[i], *value, out, tallies[s].rejected));
        }
        tallies[s].charged = reader.charged();
        return out;
      },
      cancel, SqlError::interrupted(), pool);
  if (!parts || !settle_runs(txn, tallies)) return std::nullopt;
  size_t total = 0;
  for (const std::vector<Row>& part : *parts) total += part.size();
  std::vector<Row> rows;
  rows.reserve(total);
  for (std::vector<Row>& part : *parts) std::move(part.begin(), part.end(), std::back_inserter(rows));
  g_reads_in_runs.fetch_add(1, std::memory_order_relaxed);
  return rows;
}

uint64_t index_rows_read_in_runs() { return g_reads_in_runs.load(std::memory_order_relaxed); }

}  // namespace dz::sql
