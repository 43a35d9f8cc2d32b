// Atom ids handed out without reading the counter on every write. The
// counter (`memory_meta.next_atom_id`) is still advanced in each writing
// transaction exactly as before; what is saved is its read, when this
// database's newest commit is one in which this road advanced it, so that
// its value after that commit is known.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/result.hpp"
#include "core/database.hpp"
#include "mem/error/memory_error.hpp"
#include "sql/connection/connection.hpp"

namespace dz::mem {

struct NextAtomIdMemo;

// The atom ids of one write transaction.
class AtomIdReservation {
 public:
  explicit AtomIdReservation(core::DatabaseHandle& db);

  // Reserves `count` consecutive ids and returns the first: the same ids,
  // stored counter and errors as `next_meta_id(conn, kNextAtomIdKey, count)`.
  // The counter is known without a read when this transaction advanced it
  // already, or when it began on the commit that the memo was left at.
  // Requires: inside `conn`'s open write transaction, which nothing but
  // this reservation uses to change the counter.
  Result<int64_t, MemoryError> reserve(sql::Connection& conn, int64_t count);

  // The ids of a run of up to `count` atoms stored one after another, which
  // may stop early: `run_id(conn, i)` is atom i's, the id (and error) a
  // reserve(conn, 1) per atom gives, and `end_run(conn, stored)` follows the
  // run's last stored atom. When the whole run's ids fit the counter, its
  // first id writes the counter past them all, and only a run that stops
  // early writes it again, back to just past its last stored atom: one write
  // for the run where each atom took one. Otherwise each atom reserves its
  // own, and the failure comes at the atom where it would.
  // Requires: as reserve; the run's atoms take no other reservation.
  void begin_run(int64_t count);
  Result<int64_t, MemoryError> run_id(sql::Connection& conn, int64_t i);
  Result<void, MemoryError> end_run(sql::Connection& conn, int64_t stored);

  // After the transaction committed: its commit is the one after the commit
  // it began on (it held the writer throughout), so the memo learns the
  // counter's value there. Not called after a rollback, which leaves the
  // counter and the memo as they were.
  void committed();

 private:
  std::shared_ptr<NextAtomIdMemo> memo_;
  // The commit the transaction began on, when the first reservation saw it
  // before the transaction changed anything.
  std::optional<uint64_t> base_generation_;
  // The counter as this transaction left it.
  std::optional<int64_t> next_;
  // The run's length, and its first id when the counter was written past
  // the whole run.
  int64_t run_count_ = 0;
  std::optional<int64_t> run_first_;
};

}  // namespace dz::mem
