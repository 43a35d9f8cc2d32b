// The per-thread stack of cancellation tokens pushed for one database for
// the duration of one operation (a server pushes one per request). The
// innermost token pushed for a database on this thread is the one in force;
// without one the database-wide token applies.
#pragma once

#include <mutex>
#include <optional>

#include "base/cancel_flag.hpp"

namespace dz::core {

// Pushes (database, token) for its lifetime; guards nest strictly.
class ScopedCancel {
 public:
  ScopedCancel(const void* database, CancelFlag token);
  ~ScopedCancel();
  ScopedCancel(const ScopedCancel&) = delete;
  ScopedCancel& operator=(const ScopedCancel&) = delete;

 private:
  const void* database_;
};

// The innermost token pushed for the database on this thread, if any.
std::optional<CancelFlag> scoped_cancel_token(const void* database);

// The database-wide token behind its mutex, and the choice of the token in
// force for a database on the calling thread.
class DatabaseCancel {
 public:
  // Replaces the database-wide token; an empty flag clears it.
  void set(CancelFlag token) {
    std::lock_guard lock(mu_);
    token_ = std::move(token);
  }
  // The innermost scoped token for `database` on this thread, else the
  // database-wide token, else the empty flag (never cancelled).
  CancelFlag in_force(const void* database) const {
    if (auto scoped = scoped_cancel_token(database)) return std::move(*scoped);
    std::lock_guard lock(mu_);
    return token_;
  }

 private:
  mutable std::mutex mu_;
  CancelFlag token_;
};

}  // namespace dz::core
