// A table's leaves cut into runs in key order, each run walked as one task
// of the data-parallel pool over the shared read snapshot and reading its
// leaves ahead itself (`txn::RangedReadAhead`). What the runs leave besides
// their own results (cells visited, bytes charged, entries rejected) is
// handed on once every run succeeded, as the sequential walk would have
// left it; the sharded aggregates and the ANN build's collection of rows
// read tables this way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/thread_pool.hpp"
#include "sql/types/sql_error.hpp"
#include "storage/page/page.hpp"
#include "txn/read_txn.hpp"

namespace dz::sql {

inline constexpr size_t kShardMinLeafPages = 256;
inline constexpr size_t kShardChunkPages = 64;

// What a run leaves besides its own result: handed on only when every run
// succeeded, as the sequential walk would have left it.
struct RunTally {
  uint64_t cells = 0;     // visited, tombstones included
  uint64_t charged = 0;   // bytes charged to the read budget
  uint64_t rejected = 0;  // entries the byte filter rejected
};

// The leaves of a tree in key order and the first of them, which finding
// them read: the first run takes it from here, since by the time it asks,
// the other runs may have pushed it out of the buffer pool.
struct TreeLeaves {
  std::vector<storage::PageId> ids;
  storage::PageRef first;
};

Result<TreeLeaves, SqlError> collect_leaves(txn::ReadTxn& txn, std::string_view tree);

// The leaf page ids of a tree in key order, read from its branch pages
// (only one leaf is fetched, to learn where the leaves begin).
Result<std::vector<storage::PageId>, SqlError> collect_leaf_page_ids(txn::ReadTxn& txn, std::string_view tree);

// The leaves of `tree` when walking them in runs pays: the pool has two
// threads or more and the tree at least kShardMinLeafPages leaves; none
// otherwise, or when finding them failed (the sequential walk reports why).
std::optional<TreeLeaves> shardable_leaves(txn::ReadTxn& txn, std::string_view tree, const ThreadPool& pool);

// Run `r` of `leaves` (kShardChunkPages leaves, the last one fewer).
std::span<const storage::PageId> leaf_run(const TreeLeaves& leaves, size_t r);
size_t leaf_run_count(const TreeLeaves& leaves);

// Hands the runs' tallies on as the sequential walk would have left them:
// their charges taken from the read budget, their cells and rejections
// counted. False, with nothing charged or counted, when the budget left
// does not cover their charges (the sequential walk answers then).
bool settle_runs(txn::ReadTxn& txn, std::span<const RunTally> tallies);

}  // namespace dz::sql
