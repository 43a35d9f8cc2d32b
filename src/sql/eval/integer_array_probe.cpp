#include "sql/eval/integer_array_probe.hpp"

#include <algorithm>
#include <vector>

namespace dz::sql {

namespace {

// Shorter arrays are compared element by element.
constexpr size_t kSortedFrom = 16;

struct SortedArray {
  Value held;  // keeps the storage `data` points into alive
  const Value* data = nullptr;
  size_t size = 0;
  std::vector<int64_t> sorted;
  bool saw_null = false;
  bool usable = false;  // only INTEGERs and NULLs
};

const SortedArray& sorted_for(const Value& array) {
  thread_local SortedArray last;
  const std::span<const Value> elements = array.as_array();
  if (last.data == elements.data() && last.size == elements.size()) return last;
  last = SortedArray{array, elements.data(), elements.size(), {}, false, true};
  last.sorted.reserve(elements.size());
  for (const Value& e : elements) {
    if (e.is_null()) {
      last.saw_null = true;
    } else if (e.is(ValueKind::Integer)) {
      last.sorted.push_back(e.as_integer());
    } else {
      last.usable = false;
      last.sorted.clear();
      break;
    }
  }
  std::sort(last.sorted.begin(), last.sorted.end());
  return last;
}

}  // namespace

std::optional<IntegerArrayProbe> probe_integer_array(const Value& array, int64_t x) {
  if (array.as_array().size() < kSortedFrom) return std::nullopt;
  const SortedArray& s = sorted_for(array);
  if (!s.usable) return std::nullopt;
  return IntegerArrayProbe{std::binary_search(s.sorted.begin(), s.sorted.end(), x), s.saw_null};
}

}  // namespace dz::sql
