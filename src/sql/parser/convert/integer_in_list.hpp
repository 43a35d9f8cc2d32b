// Long IN lists of integer literals (the id lists the memory layer sends,
// thousands of items tested against every scanned row) are searched by
// binary search over their sorted items instead of item by item.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "sql/parser/statement.hpp"

namespace dz::sql {

// Below this many items the item-by-item loop is as fast.
inline constexpr size_t kSortedInListMinItems = 16;

// The items ascending when every one is a non-NULL INTEGER literal and there
// are at least kSortedInListMinItems of them; otherwise nothing.
std::shared_ptr<const std::vector<int64_t>> sorted_integer_items(std::span<const Expr> items);

}  // namespace dz::sql
