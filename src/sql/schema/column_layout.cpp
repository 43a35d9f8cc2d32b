#include "sql/schema/column_layout.hpp"

#include <string>

namespace dz::sql {

namespace {

// V + D and the dropped-position checks shared by the builder and the check.
Result<size_t, SqlError> physical_count(const TableSchema& t) {
  if (t.columns.size() > kMaxLogicalColumns) {
    return fail(SqlError::invalid_value("schema exceeds 65535 logical columns"));
  }
  size_t values = 0;
  for (size_t i = 0; i < t.columns.size(); ++i) {
    if (!u16_slice_contains(t.primary_key, i)) ++values;
  }
  const size_t total = values + t.dropped_positions.size();
  if (total > 65536) return fail(SqlError::invalid_value("schema physical column position exceeds u16"));
  const auto& d = t.dropped_positions;
  for (size_t i = 0; i < d.size(); ++i) {
    if ((i > 0 && d[i] <= d[i - 1]) || d[i] >= total) {
      return fail(SqlError::invalid_value("invalid dropped physical column positions"));
    }
  }
  return total;
}

}  // namespace

Result<TableSchema, SqlError> build_column_layout(TableSchema t) {
  const size_t total = DZ_TRY(physical_count(t));
  const size_t n = t.columns.size();
  t.key_positions.assign(t.primary_key.begin(), t.primary_key.end());
  t.value_columns.clear();
  for (size_t i = 0; i < n; ++i) {
    if (!u16_slice_contains(t.primary_key, i)) t.value_columns.push_back(i);
  }
  t.physical_to_logical.assign(total, std::nullopt);
  t.value_physical_positions.clear();
  t.value_physical_positions.reserve(t.value_columns.size());
  size_t d = 0, v = 0;
  for (size_t p = 0; p < total; ++p) {
    if (d < t.dropped_positions.size() && t.dropped_positions[d] == p) {
      ++d;
      continue;
    }
    t.physical_to_logical[p] = t.value_columns[v++];
    t.value_physical_positions.push_back(static_cast<uint16_t>(p));
  }
  t.has_virtual_columns = false;
  for (const ColumnDef& c : t.columns) t.has_virtual_columns = t.has_virtual_columns || c.is_virtual();
  t.strict = 0;
  return t;
}

Result<void, SqlError> check_physical_column_count(const TableSchema& t) {
  const size_t total = DZ_TRY(physical_count(t));
  if (total > kMaxStoredPhysicalColumns) {
    return fail(SqlError::invalid_value("encoded row exceeds " + std::to_string(kMaxStoredPhysicalColumns) +
                                        " physical columns"));
  }
  return {};
}

}  // namespace dz::sql
