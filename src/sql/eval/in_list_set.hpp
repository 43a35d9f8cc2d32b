// Membership in a long IN list of bound parameters (and literals):
// `id IN ($3, ..., $500) AND region_id = $1` tests every row
// against the same list, so the items' values are collected once per
// installed parameter list into a sorted set, kept per thread, and each row
// searches it after checking the list's items against what the set was built
// from (numbers and literals compared, nothing evaluated) instead of
// evaluating and comparing item by item.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "sql/eval/session.hpp"

namespace dz::sql {

struct InListAnswer {
  bool found = false;
  bool saw_null = false;  // some item is NULL
};

// Nothing when the list is short, does not start with a parameter, has an
// item that is neither a parameter nor a literal, the items are not all
// INTEGER (or all TEXT) besides NULLs, or
// `x` is not INTEGER or TEXT, or the comparison is collated: the caller
// compares item by item. `x` is not NULL. Otherwise the answer the
// item-by-item equality gives (no comparison of these kinds can fail).
std::optional<InListAnswer> probe_in_list_set(const expr::InList& list, const Value& x, const EvalContext& ctx);

// Test switch: off, every list is compared item by item. On by default.
void set_in_list_sets(bool on);

// Process-wide counts for tests: sets built, and IN lists (of any length)
// answered by comparing item by item.
struct InListCounters {
  std::atomic<uint64_t> sets_built{0};
  std::atomic<uint64_t> item_walks{0};
};
InListCounters& in_list_counters();

}  // namespace dz::sql
