#include "mem/atoms/next_atom_ids.hpp"

#include <cstdlib>
#include <mutex>
#include <string_view>

#include "mem/engine/atom_tables.hpp"

namespace dz::mem {

// The counter's value right after one commit of the database, kept in the
// handle's extension map so that every engine on the database shares it.
struct NextAtomIdMemo {
  std::mutex mu;
  bool known = false;       // guarded by mu
  uint64_t generation = 0;  // guarded by mu
  int64_t next = 0;         // guarded by mu
};

namespace {

constexpr std::string_view kMemoKey = "mem:next_atom_id";

std::shared_ptr<NextAtomIdMemo> memo_of(core::DatabaseHandle& db) {
  auto memo = db.extensions()->get_or_insert<NextAtomIdMemo>(kMemoKey, [] { return std::make_shared<NextAtomIdMemo>(); });
  // Only this file writes the key; another type there is a programming error.
  if (!memo) std::abort();
  return memo;
}

}  // namespace

AtomIdReservation::AtomIdReservation(core::DatabaseHandle& db) : memo_(memo_of(db)) {}

Result<int64_t, MemoryError> AtomIdReservation::reserve(sql::Connection& conn, int64_t count) {
  if (next_) {
    const int64_t first = *next_;
    next_ = DZ_TRY(advance_meta_id(conn, kNextAtomIdKey, first, count));
    return first;
  }
  // Before this transaction changes anything, the view is the newest commit
  // (the writer is held, so no other lands meanwhile).
  base_generation_ = conn.committed_view_generation();
  std::optional<int64_t> known;
  if (base_generation_) {
    std::lock_guard lock(memo_->mu);
    if (memo_->known && memo_->generation == *base_generation_) known = memo_->next;
  }
  if (known) {
    next_ = DZ_TRY(advance_meta_id(conn, kNextAtomIdKey, *known, count));
    return *known;
  }
  const int64_t first = DZ_TRY(next_meta_id(conn, kNextAtomIdKey, count));
  next_ = first + count;
  return first;
}

void AtomIdReservation::begin_run(int64_t count) {
  run_count_ = count;
  run_first_.reset();
}

Result<int64_t, MemoryError> AtomIdReservation::run_id(sql::Connection& conn, int64_t i) {
  // A run whose ids do not all fit writes nothing on its first reservation
  // (the check comes before the write), and its atoms then go one by one.
  if (i == 0 && run_count_ > 1) {
    if (auto first = reserve(conn, run_count_)) run_first_ = *first;
  }
  if (run_first_) return *run_first_ + i;
  return reserve(conn, 1);
}

Result<void, MemoryError> AtomIdReservation::end_run(sql::Connection& conn, int64_t stored) {
  if (!run_first_ || stored == run_count_) return {};
  next_ = DZ_TRY(advance_meta_id(conn, kNextAtomIdKey, *run_first_, stored));
  return {};
}

void AtomIdReservation::committed() {
  if (!base_generation_ || !next_) return;
  std::lock_guard lock(memo_->mu);
  // A slower writer of an older commit never lowers what is known.
  if (memo_->known && memo_->generation > *base_generation_ + 1) return;
  memo_->known = true;
  memo_->generation = *base_generation_ + 1;
  memo_->next = *next_;
}

}  // namespace dz::mem
