#include "sql/schema/index_keys.hpp"

#include "sql/encoding/key_codec.hpp"
#include "sql/types/value_order.hpp"

namespace dz::sql {

namespace {

bool all_plain(const IndexDef& index) {
  for (const IndexKeyItem& k : index.keys) {
    if (!std::holds_alternative<ColumnKey>(k)) return false;
  }
  return true;
}

void append_key_item(const IndexKeyItem& item, const Value& v, std::vector<uint8_t>& out) {
  const auto* ck = std::get_if<ColumnKey>(&item);
  if (ck != nullptr && ck->collation != Collation::Binary) {
    encode_index_key_value(v, ck->collation, out);
  } else {
    encode_key_value(out, v);
  }
}

void append_row_key(std::span<const Value> row_key, std::vector<uint8_t>& out) {
  for (const Value& v : row_key) encode_key_value(out, v);
}

}  // namespace

std::string index_tree_name(std::string_view table, std::string_view index) {
  std::string name = "__idx_";
  name.append(table).append("_").append(index);
  return name;
}

void encode_index_key_value(const Value& v, Collation collation, std::vector<uint8_t>& out) {
  if (v.is(ValueKind::Text) || v.is(ValueKind::Interval)) {
    encode_key_value(out, collate_value(collation, v));
  } else {
    encode_key_value(out, v);
  }
}

Result<std::vector<Value>, SqlError> collect_index_key_values(const IndexDef& index, std::span<const Value> row,
                                                              const TableSchema& table,
                                                              const EvalSession* session) {
  const ColumnMap& columns = table.ensure_column_map();
  std::vector<Value> values;
  values.reserve(index.keys.size());
  for (const IndexKeyItem& item : index.keys) {
    if (const auto* ck = std::get_if<ColumnKey>(&item)) {
      values.push_back(row[ck->position]);
      continue;
    }
    values.push_back(DZ_TRY(eval_stored_expr(*std::get<ExpressionKey>(item).expr, columns, row, session)));
  }
  return values;
}

Result<bool, SqlError> build_index_key(std::vector<uint8_t>& out, const IndexDef& index, std::span<const Value> row,
                                       std::span<const Value> row_key, const TableSchema& table,
                                       const EvalSession* session) {
  out.clear();
  bool null_seen = false;
  if (all_plain(index)) {
    for (const IndexKeyItem& item : index.keys) {
      const Value& v = row[std::get<ColumnKey>(item).position];
      null_seen = null_seen || (index.unique && v.is_null());
      append_key_item(item, v, out);
    }
  } else {
    const std::vector<Value> values = DZ_TRY(collect_index_key_values(index, row, table, session));
    for (size_t k = 0; k < values.size(); ++k) {
      null_seen = null_seen || (index.unique && values[k].is_null());
      append_key_item(index.keys[k], values[k], out);
    }
  }
  if (!index.unique || null_seen) append_row_key(row_key, out);
  return null_seen;
}

std::vector<uint8_t> build_index_key_from_values(const IndexDef& index, std::span<const Value> row,
                                                 std::span<const Value> row_key) {
  std::vector<uint8_t> value;
  if (!index.unique) return value;
  for (const IndexKeyItem& item : index.keys) {
    const auto* ck = std::get_if<ColumnKey>(&item);
    if (ck != nullptr && row[ck->position].is_null()) return value;
  }
  append_row_key(row_key, value);
  return value;
}

Result<bool, SqlError> eval_index_key_exprs(const IndexDef& index, std::span<const Value> row,
                                            const ColumnMap& columns, const EvalSession* session) {
  if (!index.predicate_expr) return true;
  const Value v = DZ_TRY(eval_stored_expr(**index.predicate_expr, columns, row, session));
  if (v.is(ValueKind::Boolean)) return v.as_bool();
  if (v.is(ValueKind::Integer)) return v.as_integer() != 0;
  return !v.is_null();
}

}  // namespace dz::sql
