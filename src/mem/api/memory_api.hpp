// Memory operations that the engine has no single entry for, composed from
// its pieces so that the Python bindings, the C++ tests and the benchmarks
// all run the same code: the listing of live regions, the count of live
// atoms of a kind, and the persisting and status of a region's ANN index.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "mem/engine/memory_engine.hpp"
#include "mem/error/memory_error.hpp"
#include "sql/connection/connection.hpp"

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

// Freezes the region's ANN index into a persisted segment. A plaintext
// region goes through the SQL side's persisted segment of its "embedding"
// column (the engine lock is held only while the region is pinned); an
// encrypted region's index is built from its live sealed atoms and sealed
// under an erasable key, with the engine lock held throughout.
// Requires: engine lock not held.
Result<sql::AnnSegmentManifest, MemoryError> persist_ann_index(MemoryEngine& engine, std::string_view region);

// Below this highest atom id a region's first recall builds its index in
// about what a warm recall costs, and a close does not persist it.
inline constexpr int64_t kPersistOnCloseMinAtomId = 1024;

// Persists the ANN index of every region the engine added atoms to since it
// bound them (from `kPersistOnCloseMinAtomId` up), each atom table once, so
// that the first recall after the next open loads the index instead of
// building it from every row. Best effort: a region that fails keeps what a
// first recall builds today.
// Requires: engine lock not held.
void persist_grown_regions(MemoryEngine& engine);

// How the index serving the region's recall came to be: loaded from the
// persisted segment with `segment_b3`, or built from a scan (`refusal` says
// why a persisted segment was refused, if one was).
struct AnnCacheSource {
  bool loaded = false;
  std::array<uint8_t, 32> segment_b3{};
  std::optional<std::string> refusal;
};

// The source of the region's cached index; none when nothing current is
// cached. Builds, loads and reads no vectors.
// Requires: engine lock not held.
Result<std::optional<AnnCacheSource>, MemoryError> ann_cache_status(MemoryEngine& engine, std::string_view region);

}  // namespace dz::mem::api
