// Forgetting atoms together with everything derived from them: an atom with
// a `derived_from` edge to a forgotten atom of the same region is forgotten
// too, transitively (edges are followed from destination to source only).
// Unlike the plain forget it refuses instead of skipping immutable atoms,
// and it holds the engine lock and the memory write lock from the expansion
// to the receipt, so no edge, atom or key changes in between.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "mem/engine/engine_shared.hpp"
#include "mem/engine/memory_engine.hpp"
#include "mem/error/memory_error.hpp"
#include "mem/sealed/erasure_receipt.hpp"
#include "sql/connection/connection.hpp"

namespace dz::mem {

// Roots plus dependents are bounded in total.
inline constexpr size_t kDependentForgetLimit = 10000;

// The receipt never lists skipped ids: an immutable atom in the closure
// fails the call unless `force`.
// Requires: neither the engine lock nor the memory write lock held.
Result<ErasureReceipt, MemoryError> forget_cascade(MemoryEngine& engine, std::string_view region,
                                                   std::span<const int64_t> ids, bool force);

// The closure of `ids`, ascending, or none when no requested id is an atom
// of the table. A requested id that is
// an atom of another region fails ("cascade root {} belongs to {}, not
// '{}'"); so does a closure past the limit, and, without `force`, one that
// holds an immutable atom. Writes nothing.
// Requires: engine lock and memory write lock held.
Result<std::optional<std::vector<int64_t>>, MemoryError> expand_forget_closure(MemoryEngine& engine, const RegionHandle& region,
                                                                      std::string_view name,
                                                                      std::span<const int64_t> ids,
                                                                      const CancelFlag& cancel, bool force,
                                                                      sql::Connection& conn);

// The ids of `ids` whose atoms are immutable, ascending; no query for none.
Result<std::vector<int64_t>, MemoryError> find_immutable_ids(sql::Connection& conn, const RegionHandle& region,
                                                             std::span<const int64_t> ids);

}  // namespace dz::mem
