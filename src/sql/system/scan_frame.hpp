// What every system-table scan shares: the owned column names, the
// cancellation polls every 64 steps and the byte-wise name order.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/sort/sort_core.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql::system {

inline constexpr std::string_view kCatalogName = "vantrel";
inline constexpr std::string_view kSchemaName = "public";
inline constexpr uint64_t kScanPollPeriod = 64;

inline bool tripped(const CancelFlag* cancel) { return cancel != nullptr && cancel->is_cancelled(); }

// Counts a poll towards the test trip point.
void count_poll_for_testing(const CancelFlag& cancel);

inline Result<void, SqlError> poll(const CancelFlag* cancel) {
  if (cancel != nullptr) count_poll_for_testing(*cancel);
  if (tripped(cancel)) return fail(SqlError::interrupted());
  return {};
}

// The poll before step 0, 64, 128, ...
inline Result<void, SqlError> poll_step(const CancelFlag* cancel, uint64_t step) {
  if (step % kScanPollPeriod == 0) return poll(cancel);
  return {};
}

inline std::vector<std::string> owned_columns(std::span<const std::string_view> columns) {
  return std::vector<std::string>(columns.begin(), columns.end());
}

// Common prefix byte by byte, then the shorter first (unsigned bytes).
inline Ordering compare_bytes(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  return c < 0 ? Ordering::Less : (c > 0 ? Ordering::Greater : Ordering::Equal);
}

// The references ordered stably by `cmp`, interruptibly when a flag is given.
template <class T, class Cmp>
Result<std::vector<T>, SqlError> sort_refs(std::vector<T> refs, Cmp&& cmp, const CancelFlag* cancel) {
  return sort_by_key_then_permute(std::move(refs), std::forward<Cmp>(cmp), cancel);
}

inline Value text(std::string_view s) { return Value::text(s); }

}  // namespace dz::sql::system
