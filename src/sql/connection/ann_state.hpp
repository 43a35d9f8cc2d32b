// What a commit publishes for the ANN top-k path in the database's
// ExtensionMap (the markers of sql/access/ann/ann_markers.hpp). Cached
// indexes ("ann:{}:...") are dropped when they become invalid and kept while
// they can absorb the appends.
//
// Requires (every function taking a Locked): the map's mutex is held.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "core/extension_map.hpp"
#include "sql/access/ann/ann_markers.hpp"

namespace dz::sql {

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
// Records the columns the commit's UPDATEs may have changed and checks every
// cached index of the table against them: false when one of them reads such
// a column (or is of a type whose columns the check cannot tell).
bool ann_state_record_update(core::ExtensionMap::Locked& map, std::string_view table, uint64_t generation,
                             std::span<const uint16_t> columns);

}  // namespace dz::sql
