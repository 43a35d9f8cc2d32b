// The database-wide ANN index cache: immutable, shared entries in the
// database's ExtensionMap under "ann:{table}:{column}:{metric}", looked up
// by ANN top-k, published by the segment loader and by persisting, and kept
// current by the per-table markers the commit maintains (ann_markers.hpp).
//
// Requires (every function taking a Locked): the map's mutex is held. No
// function here holds it while an index is built, loaded or searched.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "base/result.hpp"
#include "core/extension_map.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/sql_error.hpp"
#include "vector/ann.hpp"

namespace dz::sql {

// "ann:{}:{}:{}": the table name with ASCII letters lower-cased, the VECTOR
// column's position and "l2", "inner" or "cosine".
std::string ann_cache_key(std::string_view table, size_t column, uint8_t metric);

// What an index was built for; an entry serves a query only under an equal
// signature.
struct AnnIndexSignature {
  uint16_t vector_column = 0;
  std::vector<uint16_t> filter_columns;
  std::vector<uint8_t> filter_collations;
  std::array<uint8_t, 32> config_hash{};
  uint16_t dim = 0;
  uint8_t metric = 0;

  static AnnIndexSignature make(uint16_t vector_column, std::span<const uint16_t> filter_columns, uint16_t dim,
                                uint8_t metric, std::span<const ColumnDef> columns);
  // The columns whose values the index holds: the vector column, then the
  // filter columns. (Row ids are the key, which an UPDATE never moves
  // without the commit dropping the table's indexes.)
  std::vector<uint16_t> read_columns() const;
  bool operator==(const AnnIndexSignature&) const = default;
};

// A filter column's attribute key (its index-key encoding under the column's
// collation) to the code the index holds for it.
using AnnDictionary = absl::flat_hash_map<std::string, uint32_t>;

inline constexpr uint64_t kUnpublishedGeneration = UINT64_MAX;

struct AnnRowsWithoutDistance {
  std::mutex mu;
  std::optional<std::vector<int64_t>> ids;  // Requires: mu held; set once, then only read
};

struct AnnCacheEntry {
  vector::AnnIndex index;
  std::vector<AnnDictionary> dictionaries;  // one per filter column, index order
  AnnIndexSignature signature;
  bool loaded = false;                        // from a persisted segment
  std::array<uint8_t, 32> segment_b3{};       // when loaded
  std::optional<std::string> refusal;         // when built: why a segment was not used
  uint64_t generation = 0;                    // commit generation of the rows indexed
  int64_t max_row_id = -1;                    // largest row id indexed (signed)
  // The rows that have no distance (a NULL vector, a zero one under
  // cosine), in key order. A build lists them as it meets them; a loaded
  // segment does not know them, so the first statement that needs them
  // walks the table once and leaves the list here for the entry's life
  // (the markers drop the entry when a listed or indexed row changes).
  std::shared_ptr<AnnRowsWithoutDistance> without_distance = std::make_shared<AnnRowsWithoutDistance>();
};

// The largest row id of an index as a signed key (row ids are INTEGER keys).
int64_t ann_signed_max_row_id(const vector::AnnIndex& index);

// Whether every commit to `table` after `generation` left the values of
// `columns` (every column when none are named) in the rows it had as they
// were, by the markers the commits publish: none is in flight or failed,
// none deleted, rewrote or wrote below the table's last key (each moves its
// write generation) and none ran an UPDATE that may set one of them.
// Requires: the map's mutex held (through `map`).
bool ann_rows_unchanged_since(const core::ExtensionMap::Locked& map, std::string_view table, uint64_t generation,
                              std::optional<std::span<const uint16_t>> columns);

// Whether an entry of generation G covering row ids up to M and holding the
// values of `read_columns` (every column when none are named) may still
// serve the table under its markers: its rows are unchanged and every
// append since lies above M.
bool ann_cache_entry_is_current(const core::ExtensionMap::Locked& map, std::string_view table,
                                std::optional<std::span<const uint16_t>> read_columns, int64_t max_row_id,
                                uint64_t generation);

// A usable entry for a statement reading at `snapshot_generation`, or none
// (a miss). Stale or mismatching entries are removed; a newer one is left.
Result<std::shared_ptr<const AnnCacheEntry>, SqlError> ann_cache_lookup(core::ExtensionMap& map,
                                                                         std::string_view key,
                                                                         std::string_view table,
                                                                         const AnnIndexSignature& expected,
                                                                         uint64_t snapshot_generation);

// Publishes a freshly loaded or built entry and returns the one to use (an
// equal entry published first by another statement wins).
Result<std::shared_ptr<const AnnCacheEntry>, SqlError> ann_cache_publish(core::ExtensionMap& map,
                                                                          std::string_view key,
                                                                          std::string_view table,
                                                                          std::shared_ptr<const AnnCacheEntry> entry);

// Publication after persisting: replaces whatever is under the key unless
// the markers decline the entry or a newer entry is there.
void ann_cache_publish_persisted(core::ExtensionMap& map, std::string_view key, std::string_view table,
                                 std::shared_ptr<const AnnCacheEntry> entry);

void ann_cache_remove(core::ExtensionMap& map, std::string_view key);

SqlError ann_cache_type_mismatch(std::string_view key);

}  // namespace dz::sql
