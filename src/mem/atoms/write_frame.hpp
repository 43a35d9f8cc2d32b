// Small pieces of the write frame shared by the atom writers.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "mem/engine/engine_lock_guard.hpp"
#include "mem/engine/engine_shared.hpp"
#include "mem/engine/memory_engine.hpp"
#include "mem/error/memory_error.hpp"
#include "sql/connection/connection.hpp"

namespace dz::mem {

// The locks of one write: the engine lock for an encrypted region (first
// clearing erasures owed by earlier failed writes), then the memory write
// lock when the operation takes it. Released in the opposite order.
class WriteLocks {
 public:
  WriteLocks(MemoryEngine& engine, bool encrypted, bool take_write_lock);
  ~WriteLocks();
  WriteLocks(const WriteLocks&) = delete;
  WriteLocks& operator=(const WriteLocks&) = delete;
  // The held engine lock, or null.
  EngineLockGuard* guard() { return guard_ ? &*guard_ : nullptr; }
  // Releases the write lock, then the engine lock (running its deferred
  // clean-ups).
  void release();

 private:
  std::optional<EngineLockGuard> guard_;
  std::unique_lock<std::mutex> write_;
};

// Runs `body` between `begin` ("BEGIN" or "BEGIN READ ONLY") and COMMIT on
// `conn`. A failed BEGIN is returned without ROLLBACK; any later failure
// (COMMIT's included) sends ROLLBACK, ignores its outcome and returns the
// first failure.
template <class Body>
auto run_in_transaction(sql::Connection& conn, std::string_view begin, Body&& body) -> decltype(body()) {
  if (auto begun = conn.execute(begin); !begun) return fail(MemoryError(std::move(begun).error()));
  auto outcome = body();
  if (!outcome) {
    (void)conn.execute("ROLLBACK");
    return outcome;
  }
  if (auto committed = conn.execute("COMMIT"); !committed) {
    (void)conn.execute("ROLLBACK");
    return fail(MemoryError(std::move(committed).error()));
  }
  return outcome;
}

template <class Body>
auto write_transaction(sql::Connection& conn, Body&& body) -> decltype(body()) {
  return run_in_transaction(conn, "BEGIN", std::forward<Body>(body));
}

template <class Body>
auto read_only_transaction(sql::Connection& conn, Body&& body) -> decltype(body()) {
  return run_in_transaction(conn, "BEGIN READ ONLY", std::forward<Body>(body));
}

inline Result<void, MemoryError> check_cancel(const CancelFlag& cancel) {
  if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
  return {};
}

// Edges are stored unsealed: an encrypted region refuses evidence that an
// edge would carry, so that no edge row holds atom content.
Result<void, MemoryError> refuse_unsealed_evidence(const RegionHandle& region, std::string_view name,
                                                   bool writes_edges_with_evidence);

}  // namespace dz::mem
