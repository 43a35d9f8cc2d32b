#include "sql/eval/builtin_ids.hpp"

#include <algorithm>
#include <array>

namespace dz::sql {

namespace {

struct Entry {
  std::string_view name;
  Fn fn;
};

constexpr bool entry_less(const Entry& a, const Entry& b) {
  if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
  return a.name < b.name;
}

// Ordered by length, then bytes, at compile time: a lookup compares lengths
// first, so most probes never touch the bytes.
constexpr auto kTable = [] {
  std::array entries = {
#define DZ_ENTRY(n) Entry{#n, Fn::n},
      DZ_BUILTINS(DZ_ENTRY)
#undef DZ_ENTRY
  };
  std::sort(entries.begin(), entries.end(), entry_less);
  return entries;
}();

}  // namespace

std::optional<Fn> lookup_builtin(std::string_view name) {
  const Entry probe{name, Fn::ABS};
  auto it = std::lower_bound(kTable.begin(), kTable.end(), probe, entry_less);
  if (it != kTable.end() && it->name == name) return it->fn;
  return std::nullopt;
}

}  // namespace dz::sql
