#include "mem/atoms/next_atom_ids.hpp"

#include <array>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "mem/engine/atom_tables.hpp"
#include "mem/engine/memory_sql.hpp"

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

// The write half of `next_meta_id` for a counter whose value is known.
Result<int64_t, MemoryError> advance_known(sql::Connection& conn, int64_t next, int64_t count) {
  int64_t advanced = 0;
  if (count < 0 || __builtin_add_overflow(next, count, &advanced)) {
    return fail(MemoryError::invalid_data(fmt::format("memory_meta key '{}' id sequence overflowed", kNextAtomIdKey)));
  }
  std::array<sql::Value, 2> update{sql::Value::integer(advanced), sql::Value::text(kNextAtomIdKey)};
  DZ_TRY(execute_params(conn, "UPDATE memory_meta SET value = $1 WHERE key = $2", update));
  return advanced;
}

}  // namespace

AtomIdReservation::AtomIdReservation(core::DatabaseHandle& db) : memo_(memo_of(db)) {}

Result<int64_t, MemoryError> AtomIdReservation::reserve(sql::Connection& conn, int64_t count) {
  if (next_) {
    const int64_t first = *next_;
    next_ = DZ_TRY(advance_known(conn, first, count));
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
    next_ = DZ_TRY(advance_known(conn, *known, count));
    return *known;
  }
  const int64_t first = DZ_TRY(next_meta_id(conn, kNextAtomIdKey, count));
  next_ = first + count;
  return first;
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
