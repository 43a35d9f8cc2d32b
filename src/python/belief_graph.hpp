// The Python class `BeliefGraph`: one belief-graph handle over a region of a
// `Memory`'s engine. Every method converts its arguments under the
// interpreter lock and runs the graph's engine work with the lock released:
// the engine may call a Python embedder, which takes the lock for itself.
#pragma once

#include <memory>

#include "ai/graph/belief_graph.hpp"
#include "python/pending_error.hpp"

namespace dz::py {

PyTypeObject* belief_graph_type();

// A new `BeliefGraph` sharing the handle (and so its caches).
ObjResult wrap_belief_graph(std::shared_ptr<ai::BeliefGraph> graph);

}  // namespace dz::py
