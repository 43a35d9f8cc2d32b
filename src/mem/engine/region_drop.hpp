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
// One atom table of the region with the ids of the region's rows in it.
struct RegionTableAtoms {
  std::string table;
  std::vector<int64_t> ids;
};

// What a drop deletes, read before its statements run (the engine lock and
// the memory write lock keep other memory operations out meanwhile).
struct RegionDropItems {
  std::vector<SimilarityPair> pairs;
  std::vector<int64_t> policy_sources;
  std::vector<RegionTableAtoms> tables;
};

// pairs + 3 * tables + 4 statements. The statements only write: no SELECT
// runs inside a write transaction, so the id sets are spelled out.
std::vector<CatalogStatement> build_region_drop_statements(int64_t region_id, const RegionDropItems& items);
// `AtomInUse` of the first bound atom that another operation uses.
// The similarity pairs, policy sources and per-table atom ids of the region.
Result<RegionDropItems, MemoryError> read_region_drop_items(sql::Connection& conn, int64_t region_id,
                                                            std::span<const std::string> tables);
Result<void, MemoryError> ensure_atoms_not_in_use(std::span<const core::KeyBinding> bindings,
                                                  core::DatabaseHandle& db);
Result<void, MemoryError> drop_region_txn(sql::Connection& conn, std::span<const CatalogStatement> statements);
Result<void, MemoryError> run_cleanup_statements(sql::Connection& conn, std::span<const CatalogStatement> statements);

}  // namespace dz::mem
