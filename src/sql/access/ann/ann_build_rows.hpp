// The first half of every ANN index build over a SQL table: one walk in key
// order that turns each row with a vector into a build row, gives each
// distinct filter value a dense code per filter column (in order of first
// appearance) and fingerprints the indexed content, NULL-vector rows
// included. The segment loader's rebuild and persisting share it. A build
// without a fingerprint reads a large table's leaves in runs on the pool
// instead, each run's rows appended in key order and its filter values
// coded as the one walk codes them, so the input is the walk's. A table
// small enough (kAnnBuildKeptRowBytes) leaves its rows, read by the runs
// anyway, in the resident rows of its state, so that the hits of the
// queries after the build read none of its pages again.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "sql/access/ann/ann_cache.hpp"
#include "sql/access/scan_source.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/sql_error.hpp"
#include "vector/ann.hpp"

namespace dz::sql {

class AnnResidentRows;

// A scan build keeps its table's rows resident only when the table's leaves
// hold at most this many bytes: a larger table keeps only the rows its
// queries read, as before.
inline constexpr uint64_t kAnnBuildKeptRowBytes = uint64_t{64} << 20;

// The index a query or a persist call expects.
struct AnnIdentity {
  uint32_t column = 0;
  uint16_t dim = 0;
  uint8_t metric = 0;
  std::vector<uint16_t> filter_columns;
};

struct AnnBuildInput {
  vector::AnnBuildColumns rows;              // key order
  std::vector<AnnDictionary> dictionaries;   // filter-column order
  std::array<uint8_t, 32> content_fingerprint{};  // zero unless computed
  std::vector<int64_t> without_distance;     // rows left out (no distance), key order
};

// Persisting stores the content fingerprint; an index built for queries
// only has no use for it and skips hashing every vector.
enum class AnnFingerprint : uint8_t { Skip, Compute };

// `keep_rows`: the resident rows of the state the source reads, which a
// collection in runs fills when the table is small enough; or null.
Result<AnnBuildInput, SqlError> collect_ann_build_rows(ScanSource& source, const TableSchema& table,
                                                       const AnnIdentity& identity, AnnFingerprint fingerprint,
                                                       AnnResidentRows* keep_rows = nullptr);

// Whether the rows of a build without a content fingerprint may be
// collected in runs of leaves on the pool (on unless a test compares them
// with the one walk), and how many collections took runs, process-wide.
std::atomic<bool>& ann_build_runs_switch();
uint64_t ann_build_collections_in_runs();

// How many runs outgrew the buffers made for them (the rows their leaves
// were expected to hold), process-wide: a growth copies and wipes the run's
// vectors, so tests bound these.
uint64_t ann_build_runs_grown();

// How many index builds from a table scan this process has started, so that
// tests can bound the rebuilds a workload causes.
uint64_t ann_scan_build_count();

// How many rows the collection decoded into a vector value, process-wide:
// a row whose vector cell lies whole in the stored row is copied from its
// bytes straight into the build's one buffer, so tests bound the rows that
// took the slower road (a NULL or missing cell, a cell of another width).
uint64_t ann_build_rows_decoded();

// Rows a scan build left resident, process-wide (tests).
uint64_t ann_build_rows_kept();

// Runs right after each scan build has made its index (tests: a
// cancellation that arrives during the build); none by default.
void set_ann_scan_build_hook(std::function<void()> hook);

// Collects (leaving rows in `keep_rows` as collect_ann_build_rows does) and
// builds; none when no row has a vector to index. The entry is marked
// built, with the refusal text of a segment that was not used.
Result<std::shared_ptr<AnnCacheEntry>, SqlError> rebuild_ann_index_from_scan(ScanSource& source,
                                                                            const TableSchema& table,
                                                                            const AnnIdentity& identity,
                                                                            std::optional<std::string> refusal,
                                                                            uint64_t generation,
                                                                            AnnResidentRows* keep_rows);

}  // namespace dz::sql
