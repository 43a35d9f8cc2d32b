// The checks a new edge passes inside its write transaction, shared by link
// and by remember_linked.
#pragma once

#include <cstdint>

#include "base/result.hpp"
#include "base/cancel_flag.hpp"
#include "core/database.hpp"
#include "mem/atoms/edge_kind.hpp"
#include "mem/engine/memory_engine.hpp"
#include "mem/error/memory_error.hpp"
#include "sql/connection/connection.hpp"

namespace dz::mem {

// Fails with LinkCycle when src is reachable from dst along live edges of
// `kind` (the edge would close a cycle).
Result<void, MemoryError> check_acyclic(sql::Connection& conn, core::DatabaseHandle& db, const RegionHandle& region,
                                        int64_t src, int64_t dst, EdgeKind kind, const CancelFlag& cancel);

}  // namespace dz::mem
