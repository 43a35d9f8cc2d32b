// The memory engine's SQL connections. Opening a connection loads the whole
// catalog and starts with an empty statement cache, which is most of what a
// small operation (one remember, one recall) costs; so a finished
// connection goes back to its engine's idle list and the next operation
// reuses it, catalog and parsed statements included. A connection is taken
// by one operation at a time and comes back only outside any transaction.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "sql/connection/connection.hpp"

namespace dz::mem {

// Idle connections of one engine, at most `kMaxIdle` of them.
class ConnectionPool {
 public:
  static constexpr size_t kMaxIdle = 4;
  // An idle connection with its catalog brought up to date, or null.
  std::unique_ptr<sql::Connection> take();
  // Keeps `conn` for reuse unless it is inside a transaction or the list is
  // full; otherwise it closes here.
  void give_back(std::unique_ptr<sql::Connection> conn);

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<sql::Connection>> idle_;
};

// One operation's connection: used like a `std::unique_ptr<sql::Connection>`
// and given back to its pool when it goes. Converting it into a plain
// `std::unique_ptr` takes it out of the pool for good.
class EngineConnection {
 public:
  EngineConnection(std::unique_ptr<sql::Connection> conn, std::weak_ptr<ConnectionPool> pool)
      : conn_(std::move(conn)), pool_(std::move(pool)) {}
  EngineConnection(EngineConnection&&) noexcept = default;
  EngineConnection& operator=(EngineConnection&& other) noexcept;
  EngineConnection(const EngineConnection&) = delete;
  EngineConnection& operator=(const EngineConnection&) = delete;
  ~EngineConnection() { reset(); }

  sql::Connection& operator*() const { return *conn_; }
  sql::Connection* operator->() const { return conn_.get(); }
  sql::Connection* get() const { return conn_.get(); }
  explicit operator bool() const { return conn_ != nullptr; }
  operator std::unique_ptr<sql::Connection>() && { return std::move(conn_); }
  // Gives the connection back now.
  void reset();

 private:
  std::unique_ptr<sql::Connection> conn_;
  std::weak_ptr<ConnectionPool> pool_;
};

}  // namespace dz::mem
