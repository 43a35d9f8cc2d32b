#include <fmt/format.h>

#include <algorithm>

#include "absl/container/flat_hash_set.h"
#include "base/utf8.hpp"
#include "sync/diff/table_page_map.hpp"

namespace dz::sync {

bool is_reserved_table_name(std::string_view name) { return name.size() >= 2 && name[0] == '_' && name[1] == '_'; }

std::optional<std::string> find_reserved_table_name(const std::vector<std::string>& names) {
  for (const std::string& n : names)
    if (is_reserved_table_name(n)) return n;
  return std::nullopt;
}

bool table_name_less(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const auto x = static_cast<uint8_t>(a[i]), y = static_cast<uint8_t>(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

void sort_tables_by_name(std::vector<TableInfo>& tables) {
  std::stable_sort(tables.begin(), tables.end(),
                   [](const TableInfo& a, const TableInfo& b) { return table_name_less(a.name, b.name); });
}

std::optional<std::string> validate_table_list(const std::vector<TableInfo>& tables) {
  absl::flat_hash_set<std::string_view> names;
  absl::flat_hash_set<uint32_t> roots;
  for (const TableInfo& t : tables) {
    if (t.name.empty() || t.name.size() > kMaxTableNameSize)
      return fmt::format("invalid advertised table name length {}", t.name.size());
    if (is_reserved_table_name(t.name))
      return fmt::format("all-table sync does not support reserved table '{}'", utf8_lossy(t.name));
    if (!names.insert(t.name).second) return fmt::format("table '{}' was advertised more than once", utf8_lossy(t.name));
    if (t.root_page == kNoRootPage) return fmt::format("table '{}' advertised an invalid root page", utf8_lossy(t.name));
    if (!roots.insert(t.root_page).second)
      return fmt::format("root page {} was advertised for more than one table", t.root_page);
  }
  return std::nullopt;
}

}  // namespace dz::sync
