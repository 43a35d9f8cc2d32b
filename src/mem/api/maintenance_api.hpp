// The atom reads of the model-free maintenance handle: no engine, no
// embedder, no attachment. Every call resolves the region from its
// `memory_regions` row afresh, under the database's engine lock, so rows no
// engine has attached (or whose model is unavailable) are reachable too.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core/database.hpp"
#include "mem/atoms/atom_operations.hpp"
#include "mem/atoms/atom_records.hpp"
#include "mem/error/memory_error.hpp"
#include "mem/sealed/erasure_receipt.hpp"
#include "mem/sealed/verify.hpp"

namespace dz::mem::api {

using DatabaseRef = std::shared_ptr<core::DatabaseHandle>;

// Live, unexpired atoms of every kind (in an encrypted region, those whose
// per-atom key is live).
// Requires (every function here): no lock of the memory engine held.
Result<uint64_t, MemoryError> maintenance_count_atoms(const DatabaseRef& db, std::string_view region);

// The filtered fetch; `options.kind` absent means every kind.
Result<std::vector<AtomHit>, MemoryError> maintenance_fetch_atoms(const DatabaseRef& db, std::string_view region,
                                                                  const FetchOptions& options);

// One element per id, in input order; ids must be unique.
Result<std::vector<std::optional<AtomHit>>, MemoryError> maintenance_fetch_atoms_by_ids(
    const DatabaseRef& db, std::string_view region, std::span<const int64_t> ids);

// Erases (encrypted) or deletes (plaintext) the atoms; immutable ones are
// skipped unless `force`.
Result<ErasureReceipt, MemoryError> maintenance_forget_atoms(const DatabaseRef& db, std::string_view region,
                                                             std::span<const int64_t> ids, bool force);

// One attestation per id, in input order.
Result<std::vector<AtomAttestation>, MemoryError> maintenance_verify_atoms(const DatabaseRef& db,
                                                                           std::string_view region,
                                                                           std::span<const int64_t> ids);

}  // namespace dz::mem::api
