#include "sql/parser/convert/integer_in_list.hpp"

#include <algorithm>

namespace dz::sql {

std::shared_ptr<const std::vector<int64_t>> sorted_integer_items(std::span<const Expr> items) {
  if (items.size() < kSortedInListMinItems) return nullptr;
  auto sorted = std::make_shared<std::vector<int64_t>>();
  sorted->reserve(items.size());
  for (const Expr& item : items) {
    const auto* literal = item.as<expr::Literal>();
    if (literal == nullptr || !literal->value.is(ValueKind::Integer)) return nullptr;
    sorted->push_back(literal->value.as_integer());
  }
  std::sort(sorted->begin(), sorted->end());
  return sorted;
}

}  // namespace dz::sql
