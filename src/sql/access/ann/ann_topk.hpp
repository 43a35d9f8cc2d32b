// ANN TOP-K: the nearest rows from a cached ANN index (loaded from the
// table's persisted segment or built by a scan), with the attribute filters
// searched inside the index, the residual WHERE tested on each hit before it
// counts, and the rows appended since the index was built scanned exactly.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/result.hpp"
#include "core/extension_map.hpp"
#include "sql/access/ann/ann_build_rows.hpp"
#include "sql/access/fused_plan.hpp"
#include "sql/access/scan_source.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/table_schema.hpp"

namespace dz::sql {

// The exact distance of a row's vector to the query in double precision over
// their common components; none under cosine when a norm is zero.
std::optional<double> exact_vector_distance(std::span<const float> query, std::span<const float> row,
                                            uint8_t metric);

// The index for a query: the table's persisted segment when it is intact and
// current, else a scan build (a corrupt segment is reported on standard
// error first). Published in the cache; none when nothing is indexable.
Result<std::shared_ptr<const AnnCacheEntry>, SqlError> load_ann_index_from_segment(ReadScanSource& source,
                                                                                    core::ExtensionMap& map,
                                                                                    std::string_view key,
                                                                                    const TableSchema& table,
                                                                                    const AnnIdentity& identity);

// Rows of the tail (appended since the index was built) decoded whole,
// process-wide. A statement whose hits are read in place (its items bare
// columns and the distance) reads its tail rows in place too, decoding
// whole only a row whose vector cell has no floats of the query's width.
// Tests bound it.
uint64_t ann_tail_rows_decoded_whole();

// Index hits whose rows were read from the table rather than taken from the
// kept rows, process-wide. Tests bound it.
uint64_t ann_hit_rows_read();

// The caller runs this only on a snapshot without a table-root overlay.
Result<QueryResult, SqlError> execute_ann_topk(ReadScanSource& source, core::ExtensionMap& map,
                                               const FusedAnnTopK& plan, const TableSchema& table,
                                               const SelectStmt& select);

}  // namespace dz::sql
