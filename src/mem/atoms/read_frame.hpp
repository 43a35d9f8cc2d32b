// The frame of every engine read: revalidate the region under the engine
// lock; a plaintext region is then pinned and read with the lock released,
// an encrypted one is read under the lock (its keys are read only there). A
// region found gone loses its attachment once the lock is released.
#pragma once

#include <optional>
#include <string>

#include "base/result.hpp"
#include "core/pins.hpp"
#include "mem/engine/engine_lock_guard.hpp"
#include "mem/engine/engine_shared.hpp"
#include "mem/engine/memory_engine.hpp"
#include "mem/error/memory_error.hpp"
#include "sql/connection/connection.hpp"

namespace dz::mem {

// `body(conn)` returns Result<T, MemoryError>.
// Requires: engine lock not held.
template <class Body>
auto locked_read(MemoryEngine& engine, const std::string& name, const RegionHandle& region, Body&& body)
    -> decltype(body(std::declval<sql::Connection&>())) {
  std::optional<EngineLockGuard> guard;
  guard.emplace(engine.database());
  auto conn = engine.connect();
  if (!conn) return fail(std::move(conn).error());
  if (auto valid = engine.revalidate_region(**conn, region, name, false); !valid) {
    engine.defer_detach_on_not_found(name, region.region_id, valid.error(), *guard);
    return fail(std::move(valid).error());
  }
  if (!region.encrypted()) {
    core::RegionPin pin = engine.database()->pin_region(static_cast<uint64_t>(region.region_id));
    guard.reset();
    auto out = body(**conn);
    if (!out && out.error().is(MemoryErrorKind::RegionNotFound)) {
      engine.shared()->detach_attached_region(name, region.region_id).reset();
    }
    return out;
  }
  auto out = body(**conn);
  conn->reset();
  if (!out) engine.defer_detach_on_not_found(name, region.region_id, out.error(), *guard);
  return out;
}

}  // namespace dz::mem
