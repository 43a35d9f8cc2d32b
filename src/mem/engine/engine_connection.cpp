#include "mem/engine/engine_connection.hpp"

#include "core/database.hpp"

namespace dz::mem {

namespace {

// What a refresh checks first: a catalog validated at the newest commit of
// this database and unchanged since is the committed one, and the refresh
// would only open and close a snapshot to learn so. A connection given back
// after its own commit is in that state until the next commit lands.
bool schema_current(const sql::Connection& conn) {
  const sql::Schema& schema = conn.schema();
  txn::TxnManager& manager = conn.database()->manager();
  return schema.manager_id == manager.id() && schema.validated_schema_generation == schema.generation &&
         schema.validation == sql::Validation{sql::Validation::Kind::Validated, manager.generation()};
}

}  // namespace

std::unique_ptr<sql::Connection> ConnectionPool::take() {
  std::unique_ptr<sql::Connection> conn;
  {
    std::lock_guard lock(mutex_);
    if (idle_.empty()) return nullptr;
    conn = std::move(idle_.back());
    idle_.pop_back();
  }
  // Callers read the catalog straight from the connection (tables, table
  // schemas) before any statement would have reloaded it.
  if (!schema_current(*conn) && !conn->refresh_schema()) return nullptr;
  return conn;
}

void ConnectionPool::give_back(std::unique_ptr<sql::Connection> conn) {
  if (!conn || conn->in_transaction()) return;
  std::lock_guard lock(mutex_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(conn));
}

EngineConnection& EngineConnection::operator=(EngineConnection&& other) noexcept {
  if (this != &other) {
    reset();
    conn_ = std::move(other.conn_);
    pool_ = std::move(other.pool_);
  }
  return *this;
}

void EngineConnection::reset() {
  if (!conn_) return;
  if (std::shared_ptr<ConnectionPool> pool = pool_.lock()) pool->give_back(std::move(conn_));
  conn_.reset();
}

}  // namespace dz::mem
