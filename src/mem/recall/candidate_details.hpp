// The fields a narrow candidate pool leaves out (kind, payload, confidence,
// expiry, immutability, and the text when the pool has none), read only for
// the few candidates that become hits.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "mem/engine/memory_engine.hpp"
#include "mem/error/memory_error.hpp"
#include "mem/recall/opened_atom.hpp"
#include "mem/sealed/sealed_ann_cache.hpp"

namespace dz::mem {

// The most candidates whose fields are read by one statement; a recall that
// keeps more reads its pool whole.
inline constexpr uint64_t kMaxCandidateDetails = 1024;

// Reads the left-out fields of `chosen` (distinct atoms of a narrow pool read
// while the region's atom table was in `pool_state`) under a region pin.
// False when the table has left that state by the time they are read (a
// write came between: the fields may not be the pool's, and the caller
// reads the pool again whole); the candidates are then not to be used.
Result<bool, MemoryError> read_candidate_details(MemoryEngine& engine, const std::string& name,
                                                 const RegionHandle& region, const AtomTableState& pool_state,
                                                 std::span<OpenedAtom* const> chosen, const CancelFlag& cancel);

// The texts of at least the atoms `ids` (distinct atoms of a narrow pool
// read while the atom table was in `pool_state`; many of them: of every atom
// of the region), as (id, text) in no set order, read under a region pin.
// None when the table has left that state: the texts may not be the pool's.
Result<std::optional<std::vector<std::pair<int64_t, std::string>>>, MemoryError> read_candidate_texts(
    MemoryEngine& engine, const std::string& name, const RegionHandle& region, const AtomTableState& pool_state,
    std::span<const int64_t> ids, const CancelFlag& cancel);

}  // namespace dz::mem
