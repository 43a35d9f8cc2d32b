#include "python/database_binding.hpp"

#include <atomic>

#include "core/database.hpp"
#include "python/error_mapping.hpp"
#include "python/exceptions.hpp"
#include "sql/connection/connection.hpp"

namespace dz::py {

namespace {
std::atomic<uint64_t> g_next_thread_id{1};
}

uint64_t current_thread_id() {
  thread_local const uint64_t id = g_next_thread_id.fetch_add(1);
  return id;
}

DatabaseBinding::DatabaseBinding() = default;

DatabaseBinding::~DatabaseBinding() { connection.reset(); }

PyResult<std::shared_ptr<DatabaseBinding>> open_binding(std::shared_ptr<core::DatabaseHandle> handle) {
  auto connection = sql::Connection::open(handle);
  if (!connection) return py_fail(raise_sql_error(connection.error()));
  auto binding = std::make_shared<DatabaseBinding>();
  binding->handle = std::move(handle);
  binding->alive = std::make_shared<const char>(0);
  binding->connection = std::move(*connection);
  return binding;
}

void end_owned_transaction(DatabaseBinding& binding, const DatabaseState& db) {
  std::lock_guard lock(binding.lock);
  if (binding.transaction_owner != &db) return;
  binding.transaction_owner = nullptr;
  // ROLLBACK ends the transaction before anything in it can fail, and it
  // runs whatever cancellation token is tripped.
  if (binding.connection->in_transaction()) (void)binding.connection->execute("ROLLBACK");
}

PyResult<std::shared_ptr<DatabaseBinding>> require_open(const DatabaseState& db) {
  if (db.owner_thread != current_thread_id())
    return py_fail(raise_with_category(ExceptionCategory::Programming,
                                       "Database operations must run on the thread that opened the handle; pass its "
                                       "Memory or MemoryMaintenance capability across threads instead"));
  if (!db.binding)
    return py_fail(raise_with_category(ExceptionCategory::Programming, "operation on a closed Database"));
  return db.binding;
}

}  // namespace dz::py
