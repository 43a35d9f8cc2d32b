// What the server lends to every tool call and resource read: the served
// database, the configured region name and the protected-erasure opt-in.
// The memory engine that serves the region will sit next to the database
// here; tools reach everything through this record and keep no state.
#pragma once

#include <memory>
#include <string>

#include "core/database.hpp"

namespace dz::mcp {

struct ServerContext {
  std::shared_ptr<core::DatabaseHandle> database;
  std::string region;
  bool allow_protected_memory_erasure = false;
};

using ToolContext = ServerContext;

}  // namespace dz::mcp
