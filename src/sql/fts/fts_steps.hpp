// Cancellation for the text-search loops. Every cancellable operation and its
// uncancellable twin share one body: the twin simply runs with no flag, so the
// step counting happens but nothing is ever read and no result can differ.
#pragma once

#include <cstdint>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "sql/fts/fts_error.hpp"

namespace dz::sql::fts {

class FtsSteps {
 public:
  explicit FtsSteps(const CancelFlag* flag) : flag_(flag != nullptr && !flag->empty() ? flag : nullptr) {}

  bool has_flag() const { return flag_ != nullptr; }

  // Counts one step; the flag is read whenever the counter's low 8 bits are
  // zero before the count, so at steps 0, 256, 512, ...
  Result<void, FtsError> step() {
    bool due = (count_ & 0xFF) == 0;
    ++count_;
    if (due && flag_ != nullptr && flag_->is_cancelled()) return fail(FtsError::interrupted());
    return {};
  }
  // Reads the flag now.
  Result<void, FtsError> check() const {
    if (flag_ != nullptr && flag_->is_cancelled()) return fail(FtsError::interrupted());
    return {};
  }
  uint64_t count() const { return count_; }
  // For services that poll with their own code on the same counter.
  const CancelFlag* flag() const { return flag_; }
  uint64_t& counter() { return count_; }

 private:
  const CancelFlag* flag_;
  uint64_t count_ = 0;
};

}  // namespace dz::sql::fts
