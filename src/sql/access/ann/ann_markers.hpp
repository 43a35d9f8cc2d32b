// The per-table ANN state the commit keeps in the database's ExtensionMap
// and the ANN top-k path reads: which tables have a commit in flight
// ("ann_pending:{}"), whose last commit failed ("ann_failed_commit:{}"), the
// generation of the last change cached indexes cannot absorb
// ("ann_dml_gen:{}"), the recent plain appends ("ann_append_history:{}") and
// the generation of the last UPDATE of each column ("ann_column_gen:{}"),
// which only indexes that read the column cannot absorb.
// Every key holds the folded table name: commits record the tables they
// wrote folded, while readers name the table as stored. Values are replaced
// whole, never changed in place. Cached indexes live under "ann:{}:...".
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dz::sql {

std::string ann_meta_key_pending(std::string_view table);
std::string ann_meta_key_failed_commit(std::string_view table);
std::string ann_meta_key_append_history(std::string_view table);
std::string ann_meta_key_dml_gen(std::string_view table);
std::string ann_meta_key_column_gen(std::string_view table);
std::string ann_cache_prefix(std::string_view table);

struct AnnPendingList {
  std::vector<uint64_t> txn_ids;
};
struct AnnFailedCommit {
  uint64_t txn_id = 0;
};
struct AnnDmlGeneration {
  uint64_t generation = 0;
};
// The newest appends are kept one per commit. Older ones are folded into
// `folded`: for each generation G, the lowest row appended after G must stay
// known, or an index built at G would be refused (or, worse, accepted) for
// rows appended before it was built. `folded` keeps the steps of that
// function, (generation, lowest row appended at it or later), both strictly
// rising; past 256 steps two neighbours merge into one that answers more
// strictly between their generations and exactly elsewhere.
struct AnnAppendHistory {
  std::deque<std::pair<uint64_t, int64_t>> entries;  // (commit generation, lowest row id), by generation
  std::vector<std::pair<uint64_t, int64_t>> folded;
};

// By column position: the generation of the last commit whose UPDATEs may
// have changed the column (0: none recorded). Positions past the end read 0.
struct AnnColumnGenerations {
  std::vector<uint64_t> by_column;
};

inline constexpr size_t kAnnAppendHistoryEntries = 256;

// Whether an index built at generation `build` covering rows up to
// `row_bound` (negative: no bound) can absorb the recorded appends.
bool ann_history_absorbable(const AnnAppendHistory& history, uint64_t build, int64_t row_bound);
// Records (generation, lowest row) and folds the oldest entries beyond 256.
void ann_history_add(AnnAppendHistory& history, uint64_t generation, int64_t min_row);

// Whether an index built at generation `build` that reads `columns` outlived
// every recorded UPDATE of them.
bool ann_columns_unchanged(const AnnColumnGenerations& changes, uint64_t build, std::span<const uint16_t> columns);
// Records that a commit at `generation` may have changed `columns`.
void ann_columns_add(AnnColumnGenerations& changes, uint64_t generation, std::span<const uint16_t> columns);

}  // namespace dz::sql
