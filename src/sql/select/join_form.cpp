#include "sql/select/join_form.hpp"

#include <vector>

#include "sql/select/join_null_rejection.hpp"
#include "sql/select/join_order.hpp"
#include "sql/select/join_where_keys.hpp"
#include "sql/select/output_columns.hpp"

namespace dz::sql {

std::optional<SelectStmt> planned_join_form(const SelectStmt& s, std::span<const TableSchema* const> tables) {
  if (tables.size() != s.joins.size() + 1) return std::nullopt;
  std::vector<ColumnDef> combined;
  std::vector<size_t> starts;
  for (size_t i = 0; i < tables.size(); ++i) {
    const std::string& name = i == 0 ? s.from : s.joins[i - 1].table.name;
    const std::optional<std::string>& alias = i == 0 ? s.from_alias : s.joins[i - 1].table.alias;
    starts.push_back(combined.size());
    append_source_columns(combined, alias.value_or(name), *tables[i]);
  }
  std::optional<SelectStmt> inner = null_rejected_left_joins(s, combined, starts);
  const SelectStmt& joined = inner ? *inner : s;
  std::optional<SelectStmt> keyed = keyed_join_form(joined, combined, starts);
  std::vector<JoinItemSize> items;
  for (const TableSchema* table : tables) items.push_back(JoinItemSize{table, kUnknownTableRows});
  std::optional<SelectStmt> reordered = reordered_join(keyed ? *keyed : joined, items, combined, starts);
  if (reordered) return reordered;
  return keyed ? std::move(keyed) : std::move(inner);
}

}  // namespace dz::sql
