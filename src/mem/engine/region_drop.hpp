// The pieces a region drop is assembled from: the similarity pairs of the
// region's policies, the DELETE statements in their fixed order, the pin
// check of the atoms whose keys are about to go, and the two ways to run
// the statements (one explicit transaction for a plaintext region; one
// uncancellable recovery batch for an encrypted region, whose keys are
// already destroyed by then).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "core/database.hpp"
#include "mem/error/memory_error.hpp"
#include "sql/connection/connection.hpp"

namespace dz::mem {

using CatalogStatement = sql::RecoveryStatement;
using SimilarityPair = std::pair<int64_t, int64_t>;

// (source, destination) of each row; the first non-INTEGER id fails.
Result<std::vector<SimilarityPair>, MemoryError> collect_drop_region_items(std::span<const sql::Row> rows);
// pairs + 3 * tables + 4 statements, in the order they must run: what
// points at the region's atoms goes before the atoms, the row last.
std::vector<CatalogStatement> build_region_drop_statements(int64_t region_id, std::span<const std::string> tables,
                                                           std::span<const SimilarityPair> pairs);
// The similarity edges recorded for the region's policies, as pairs.
Result<std::vector<SimilarityPair>, MemoryError> read_region_similarity_pairs(sql::Connection& conn,
                                                                             int64_t region_id);
// `AtomInUse` of the first bound atom that another operation uses.
Result<void, MemoryError> ensure_atoms_not_in_use(std::span<const core::KeyBinding> bindings,
                                                  core::DatabaseHandle& db);
Result<void, MemoryError> drop_region_txn(sql::Connection& conn, std::span<const CatalogStatement> statements);
Result<void, MemoryError> run_cleanup_statements(sql::Connection& conn, std::span<const CatalogStatement> statements);

}  // namespace dz::mem
