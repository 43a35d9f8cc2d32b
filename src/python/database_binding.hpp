// The state behind Python `Database` objects. A `DatabaseBinding` is one
// thread's use of one open database: the handle and the SQL connection,
// shared by every `Database` object that thread got from `connect` for that
// file. The `Database` object itself holds its owner thread, the binding
// (null once closed) and the slot of the memory engine.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "python/pending_error.hpp"

namespace dz::core {
class DatabaseHandle;
}
namespace dz::sql {
class Connection;
}

namespace dz::py {

struct DatabaseState;

// This thread's id: drawn from a process-wide counter on first use, so an
// id is never reused, not even after its thread ends.
uint64_t current_thread_id();

struct DatabaseBinding {
  DatabaseBinding();
  ~DatabaseBinding();  // the connection first (it rolls back an open transaction)

  std::shared_ptr<core::DatabaseHandle> handle;
  // Held strongly only here: the registry's weak reference to it tells
  // whether this binding still lives.
  std::shared_ptr<const void> alive;
  // Guards `connection`. Requires: the interpreter lock is not held while
  // waiting for it, except by `in_transaction`'s brief state read.
  std::mutex lock;
  // Holds its own reference to the handle.
  std::unique_ptr<sql::Connection> connection;
  // The `Database` whose call began the explicit transaction: the last
  // call that found none open and left one. Closing that object rolls the
  // transaction back if it is still open. Never a dead object: a dying
  // object ends its own first and clears it. Guarded by `lock`.
  const DatabaseState* transaction_owner = nullptr;
};

// The native value of a Python `Database`.
struct DatabaseState {
  uint64_t owner_thread = 0;
  std::shared_ptr<DatabaseBinding> binding;  // null once closed
  // The memory engine, once `memory()` has filled it; `close` empties it.
  std::shared_ptr<void> memory;
};

// A new binding on the handle (with its own SQL connection), or the error.
PyResult<std::shared_ptr<DatabaseBinding>> open_binding(std::shared_ptr<core::DatabaseHandle> handle);

// Rolls back the explicit transaction `db` began, if it is still open, so
// that the other objects sharing the connection do not go on writing into a
// transaction nobody will end.
// Requires: the interpreter lock is not held (this waits for `binding.lock`).
void end_owned_transaction(DatabaseBinding& binding, const DatabaseState& db);

// The guard every `Database` method starts with: the owner thread first,
// then whether the object is still open. Returns the binding to use.
PyResult<std::shared_ptr<DatabaseBinding>> require_open(const DatabaseState& db);

}  // namespace dz::py
