#include "sql/ddl/row_checks.hpp"

#include <optional>

#include "sql/encoding/key_codec.hpp"
#include "sql/encoding/row_codec.hpp"
#include "sql/schema/column_values.hpp"
#include "sql/schema/foreign_keys.hpp"
#include "sql/schema/index_keys.hpp"
#include "sql/schema/prepared_index.hpp"

namespace dz::sql::ddl {

Result<void, SqlError> for_each_full_row(DdlScope& scope, const TableSchema& table, const FullRowVisitor& visit) {
  std::vector<size_t> all(table.columns.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = i;
  const PreparedIndex plan = PreparedIndex::make(table, all);
  EvalSession session;
  session.cancel = scope.catalog.cancel_flag();
  std::vector<Value> row(table.columns.size());
  std::optional<SqlError> failed;
  auto scanned = scope.catalog.table_scan_from(table.name, {}, [&](ByteSpan key, ByteSpan stored) -> Result<bool, SqlError> {
    auto step = [&]() -> Result<void, SqlError> {
      if (session.cancel != nullptr && session.cancel->is_cancelled()) return fail(SqlError::interrupted());
      DZ_CHECK(fill_virtual_generated_columns(plan, key, stored, row, &session));
      return visit(key, row);
    }();
    if (!step) {
      failed = std::move(step).error();
      return false;
    }
    return true;
  });
  if (!scanned) return fail(std::move(scanned).error());
  if (failed) return fail(std::move(*failed));
  return {};
}

Result<std::vector<uint8_t>, SqlError> encode_full_row(const TableSchema& table, std::span<const Value> row) {
  std::vector<Value> cells(table.physical_to_logical.size());
  for (size_t v = 0; v < table.value_columns.size(); ++v) {
    const size_t p = table.value_columns[v];
    if (!table.columns[p].is_virtual()) cells[table.value_physical_positions[v]] = row[p];
  }
  return encode_row(cells);
}

Result<bool, SqlError> parent_has_key(DdlScope& scope, const TableSchema& parent, const ForeignKeyConstraint& fk,
                                      std::span<const Value> values) {
  const ResolvedForeignKey resolved = DZ_TRY(resolve_fk_columns(parent, fk));
  const IndexDef* index = DZ_TRY(find_unique_index_for_columns(parent, resolved));
  // The parent's stored key holds its own column types.
  std::vector<Value> coerced;
  for (size_t k = 0; k < values.size(); ++k) {
    const ColumnDef& column = parent.columns[resolved.positions[k]];
    coerced.push_back(DZ_TRY(coerce_to_column_type(values[k], column.data_type, parent.is_strict())));
  }
  values = coerced;
  std::vector<uint8_t> key;
  if (index == nullptr) {
    key = encode_key(values);
    auto found = DZ_TRY(scope.txn().table_get(parent.name, key));
    return found.has_value();
  }
  for (size_t k = 0; k < values.size(); ++k) encode_index_key_value(values[k], resolved.collations[k], key);
  auto found = DZ_TRY(scope.txn().table_get(index_tree_name(parent.name, index->name), key));
  return found.has_value();
}

}  // namespace dz::sql::ddl
