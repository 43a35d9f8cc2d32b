// One edge looked up by its whole key (source, destination, kind), for the
// callers that only ask whether it is there: the belief graph's provenance
// test asks it of every action it checks, and then reads the goal the edge
// leads to.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "mem/atoms/atom_records.hpp"
#include "mem/atoms/edge_kind.hpp"
#include "mem/engine/memory_engine.hpp"
#include "mem/error/memory_error.hpp"

namespace dz::mem {

// The edge when both its ends are live atoms of the region: what a page of
// fetch_edge_page with both ends and the kind given returns, with the same
// errors and the same charges (the edge as a row read, then as a returned
// item). Requires: engine lock not held; no SQL read budget in force (it
// would be charged for these statements, not for the page's).
Result<std::optional<MemoryEdge>, MemoryError> fetch_edge(MemoryEngine& engine, std::string_view region, int64_t src,
                                                          int64_t dst, EdgeKind kind);

// The edge's destination atom as fetch_one returns it.
struct EdgeDestination {
  MemoryEdge edge;
  std::optional<AtomHit> atom;
};

// fetch_edge, then, when the edge is there, fetch_one of its destination:
// their answers, errors and charges in that order. A plaintext region's
// destination row comes with the read of the edge's ends, so no second read
// is made. Requires: as fetch_edge.
Result<std::optional<EdgeDestination>, MemoryError> fetch_edge_destination(MemoryEngine& engine,
                                                                           std::string_view region, int64_t src,
                                                                           int64_t dst, EdgeKind kind);

// Whether the destination of fetch_edge_destination's answer is immutable:
// none without that answer, with its errors and charges. With no read
// limit open on the thread (so that nothing is charged) and a plaintext
// region, the ends' rows are read for their owner, expiry and immutable
// flag alone: the destination's kind, text and payload are not decoded.
// Requires: as fetch_edge.
Result<std::optional<bool>, MemoryError> edge_destination_immutable(MemoryEngine& engine, std::string_view region,
                                                                    int64_t src, int64_t dst, EdgeKind kind);

}  // namespace dz::mem
