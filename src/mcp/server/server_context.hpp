// What the server lends to every tool call and resource read: the served
// database, the configured region name, the protected-erasure opt-in and
// the memory engine that serves the region. Tools reach everything through
// this record and keep no state.
#pragma once

#include <memory>
#include <string>

#include "core/database.hpp"
#include "mem/engine/memory_engine.hpp"

namespace dz::mcp {

struct ServerContext {
  std::shared_ptr<core::DatabaseHandle> database;
  std::string region;
  bool allow_protected_memory_erasure = false;
  // Shared with start-up and the worker; null only in test programs that
  // exercise the protocol without a database.
  std::shared_ptr<mem::MemoryEngine> engine;
};

using ToolContext = ServerContext;

}  // namespace dz::mcp
