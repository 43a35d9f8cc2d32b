// The guard against re-entrant use of one connection on one thread (a user
// callback calling back into the connection that runs it). It is not a lock:
// callers serialise their threads themselves. Nested use never proceeds: it
// stops the process with a message, as a broken invariant does.
#pragma once

#include <cstdint>

namespace dz::sql {

class BorrowFlag {
 public:
  // RAII borrows; a guard that was moved from releases nothing.
  class Exclusive {
   public:
    explicit Exclusive(BorrowFlag& flag);
    ~Exclusive();
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;

   private:
    BorrowFlag& flag_;
  };
  class Shared {
   public:
    explicit Shared(const BorrowFlag& flag);
    ~Shared();
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

   private:
    const BorrowFlag& flag_;
  };

  bool is_free() const { return state_ == 0; }
  bool is_exclusive() const { return state_ < 0; }

 private:
  // 0 free, -1 one exclusive borrow, n > 0 that many shared borrows.
  mutable int64_t state_ = 0;
};

}  // namespace dz::sql
