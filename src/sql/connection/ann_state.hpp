// What a commit publishes for the ANN top-k path in the database's
// ExtensionMap: which tables have a commit in flight ("ann_pending:{}"),
// whose last commit failed ("ann_failed_commit:{}"), the generation of the
// last change cached indexes cannot absorb ("ann_dml_gen:{}") and the recent
// plain appends ("ann_append_history:{}"). Cached indexes ("ann:{}:...")
// are dropped when they become invalid and kept while they can absorb the
// appends. Values are replaced whole, never changed in place.
//
// Requires (every function taking a Locked): the map's mutex is held.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "core/extension_map.hpp"

namespace dz::sql {

std::string ann_meta_key_pending(std::string_view table);
std::string ann_meta_key_failed_commit(std::string_view table);
std::string ann_meta_key_append_history(std::string_view table);
std::string ann_meta_key_dml_gen(std::string_view table);  // the name as given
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
struct AnnAppendHistory {
  bool trimmed = false;
  int64_t trimmed_min_row = 0;
  std::deque<std::pair<uint64_t, int64_t>> entries;  // (commit generation, lowest row id), by generation
  uint64_t trimmed_max_generation = 0;
};

inline constexpr size_t kAnnAppendHistoryEntries = 256;

// Whether an index built at generation `build` covering rows up to
// `row_bound` (negative: no bound) can absorb the recorded appends.
bool ann_history_absorbable(const AnnAppendHistory& history, uint64_t build, int64_t row_bound);
// Records (generation, lowest row) and folds the oldest entries beyond 256.
void ann_history_add(AnnAppendHistory& history, uint64_t generation, int64_t min_row);

// The cached index types live with the ANN path; it tells the commit how to
// read an entry's build generation and row bound. Entries the reader does
// not know (none answered) are passed over by the check.
struct AnnCacheBounds {
  uint64_t build_generation = 0;
  int64_t row_bound = -1;
};
using AnnCacheBoundsReader = std::optional<AnnCacheBounds> (*)(std::type_index type, const void* object);
void install_ann_cache_bounds_reader(AnnCacheBoundsReader reader);

void ann_state_mark_pending(core::ExtensionMap::Locked& map, std::string_view table, uint64_t txn_id);
void ann_state_unmark_pending(core::ExtensionMap::Locked& map, std::string_view table, uint64_t txn_id);
void ann_state_mark_failed(core::ExtensionMap::Locked& map, uint64_t txn_id, std::string_view table);
bool ann_state_clear_failed(core::ExtensionMap::Locked& map, std::string_view table, uint64_t txn_id);
void ann_state_bump_dml_gen(core::ExtensionMap::Locked& map, std::string_view table, uint64_t generation);
std::optional<uint64_t> ann_meta_dml_gen(const core::ExtensionMap::Locked& map, std::string_view table);
// Adds the append to the history and checks every cached index of the
// table against it; false when one of them cannot absorb it.
bool ann_state_record_append(core::ExtensionMap::Locked& map, std::string_view table, uint64_t generation,
                             int64_t min_row);

}  // namespace dz::sql
