// Opening databases for `connect`: the process-wide registry of the file
// databases this process holds open, so that a second `connect` to an open
// file reuses its engine (instead of failing on the file's exclusive lock),
// and the per-thread table of bindings, so that one thread's `Database`
// objects for one file share one SQL connection. Both hold weak references
// only: they never keep a database open.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/secure.hpp"
#include "python/database_binding.hpp"
#include "python/database_options.hpp"

namespace dz::py {

struct ConnectRequest {
  std::optional<std::string> path;  // none, "" and ":memory:" are in memory
  SecretBuffer key;
  std::optional<bool> create;
  bool region_keys = false;
  std::optional<DatabaseOptionsValue> options;
};

// Opens, creates or reuses the database and binds it to the calling thread.
// Requires: the interpreter lock is not held (this waits for the registry
// mutex and may run the key derivation).
PyResult<DatabaseState> connect_database(const ConnectRequest& request);

// The memory engine registered for the database at that canonical path,
// while it lives.
// Requires: the interpreter lock is not held (this waits for the registry).
std::shared_ptr<void> registered_memory_engine(const std::string& canonical);

// Records `engine` as the engine of the database at that path when its
// entry is still this handle's, and returns the engine to use: one that
// another thread registered meanwhile wins over `engine`.
// Requires: the interpreter lock is not held.
std::shared_ptr<void> register_memory_engine(const std::string& canonical, const core::DatabaseHandle* handle,
                                             std::shared_ptr<void> engine);

// The canonical path of a file database; none for an in-memory one.
std::optional<std::string> canonical_database_path(const std::string& path);

}  // namespace dz::py
