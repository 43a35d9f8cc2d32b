#include "mem/engine/engine_connection.hpp"

namespace dz::mem {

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
  if (!conn->refresh_schema()) return nullptr;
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
