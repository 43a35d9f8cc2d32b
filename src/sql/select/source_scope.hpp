// The sources an outer row is made of, as subqueries see them: per source
// its qualifier names, its columns with their collations and where its
// first column sits in the row. Names are folded to ASCII lower case.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/collation.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

struct ScopeSource {
  std::vector<std::string> qualifiers;
  std::vector<std::string> columns;
  std::vector<Collation> collations;
  size_t first = 0;
};

struct SourceScope {
  std::vector<ScopeSource> sources;

  // Appends a source whose columns follow the ones already listed; the
  // columns' names are taken after their last dot.
  void add(std::string_view qualifier, std::span<const ColumnDef> columns);
  size_t width() const;
};

struct OuterColumn {
  size_t position = 0;
  Collation collation = Collation::Binary;
};

// The first source holding the column; a second one makes it ambiguous.
Result<std::optional<OuterColumn>, SqlError> resolve_outer_column(const SourceScope& scope, std::string_view name);
// The first source answering to the qualifier; lacking the column there is
// ColumnNotFound "qualifier.column".
Result<std::optional<OuterColumn>, SqlError> resolve_outer_qualified_column(const SourceScope& scope,
                                                                            std::string_view qualifier,
                                                                            std::string_view name);

}  // namespace dz::sql
