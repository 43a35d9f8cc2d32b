// Memory operations that the engine has no single entry for, composed from
// its pieces so that the Python bindings, the C++ tests and the benchmarks
// all run the same code: the listing of live regions and the count of live
// atoms of a kind.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "mem/engine/memory_engine.hpp"
#include "mem/error/memory_error.hpp"

namespace dz::mem::api {

// Every region whose key state is live, sorted by name (byte order), each
// name and model id charged to the read-limit budget in force. An encrypted
// region whose key was erased (a drop that failed after the erasure leaves
// one) is left out: its row only waits for the drop to be repeated. Any
// other key-store failure fails the whole listing.
// Requires: engine lock not held.
Result<std::vector<RegionIdentity>, MemoryError> list_regions(MemoryEngine& engine);

// The number of live, unexpired atoms of `kind` in the region; in an
// encrypted region only those whose per-atom key is still live.
// Requires: engine lock not held.
Result<uint64_t, MemoryError> count_atoms(MemoryEngine& engine, std::string_view region, std::string_view kind);

}  // namespace dz::mem::api
