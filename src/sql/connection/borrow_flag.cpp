#include "sql/connection/borrow_flag.hpp"

#include <cstdio>
#include <cstdlib>

namespace dz::sql {

namespace {
[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "internal fault: %s\n", what);
  std::abort();
}
}  // namespace

BorrowFlag::Exclusive::Exclusive(BorrowFlag& flag) : flag_(flag) {
  if (flag_.state_ != 0) broken("connection is already in use on this thread");
  flag_.state_ = -1;
}

BorrowFlag::Exclusive::~Exclusive() { flag_.state_ = 0; }

BorrowFlag::Shared::Shared(const BorrowFlag& flag) : flag_(flag) {
  if (flag_.state_ < 0) broken("connection is already in use on this thread");
  ++flag_.state_;
}

BorrowFlag::Shared::~Shared() { --flag_.state_; }

}  // namespace dz::sql
