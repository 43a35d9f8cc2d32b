#include "sql/select/source_scope.hpp"

#include <fmt/format.h>

#include "sql/schema/names.hpp"

namespace dz::sql {

void SourceScope::add(std::string_view qualifier, std::span<const ColumnDef> columns) {
  ScopeSource s;
  s.qualifiers.push_back(fold_name(qualifier));
  s.first = width();
  for (const ColumnDef& c : columns) {
    std::string_view name = c.name;
    if (const size_t dot = name.rfind('.'); dot != std::string_view::npos) name = name.substr(dot + 1);
    s.columns.push_back(fold_name(name));
    s.collations.push_back(c.collation);
  }
  sources.push_back(std::move(s));
}

size_t SourceScope::width() const {
  return sources.empty() ? 0 : sources.back().first + sources.back().columns.size();
}

Result<std::optional<OuterColumn>, SqlError> resolve_outer_column(const SourceScope& scope, std::string_view name) {
  const std::string folded = fold_name(name);
  std::optional<OuterColumn> found;
  for (const ScopeSource& s : scope.sources) {
    for (size_t i = 0; i < s.columns.size(); ++i) {
      if (s.columns[i] != folded) continue;
      if (found) return fail(SqlError::ambiguous_column(std::string(name)));
      found = OuterColumn{s.first + i, s.collations[i]};
      break;
    }
  }
  return found;
}

Result<std::optional<OuterColumn>, SqlError> resolve_outer_qualified_column(const SourceScope& scope,
                                                                            std::string_view qualifier,
                                                                            std::string_view name) {
  const std::string q = fold_name(qualifier);
  const std::string folded = fold_name(name);
  for (const ScopeSource& s : scope.sources) {
    bool named = false;
    for (const std::string& x : s.qualifiers) named = named || x == q;
    if (!named) continue;
    for (size_t i = 0; i < s.columns.size(); ++i) {
      if (s.columns[i] == folded) return std::optional<OuterColumn>(OuterColumn{s.first + i, s.collations[i]});
    }
    return fail(SqlError::column_not_found(fmt::format("{}.{}", qualifier, name)));
  }
  return std::optional<OuterColumn>();
}

}  // namespace dz::sql
