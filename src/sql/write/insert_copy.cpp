#include "sql/write/insert_copy.hpp"

#include <atomic>
#include <numeric>
#include <vector>

#include "sql/encoding/key_codec.hpp"
#include "sql/encoding/row_codec.hpp"
#include "sql/eval/column_map.hpp"
#include "sql/schema/column_layout.hpp"
#include "sql/schema/prepared_index.hpp"
#include "sql/write/row_id.hpp"
#include "sql/write/row_write.hpp"
#include "sql/write/table_bookkeeping.hpp"
#include "txn/write_visit.hpp"

namespace dz::sql {

namespace {

std::atomic<bool> g_copy_disabled{false};

bool plain_select_star(const InsertStmt& stmt) {
  if (stmt.source.kind != InsertSource::Kind::Select || !stmt.columns.empty()) return false;
  const SelectQuery& q = **stmt.source.select;
  if (!q.ctes.empty() || q.body.kind() != SelectBody::Kind::Select) return false;
  const SelectStmt& s = *std::get<Box<SelectStmt>>(q.body.v);
  return s.columns.size() == 1 && s.columns[0].kind == SelectColumn::Kind::AllColumns && !s.from.empty() &&
         !s.from_subquery && !s.from_args && !s.from_json_table && s.joins.empty() && !s.distinct &&
         !s.where_clause && s.order_by.empty() && !s.limit && !s.offset && s.group_by.empty() && !s.having;
}

// Nothing of the target needs the values of a copied row.
bool target_takes_bytes(const Schema& schema, const InsertStmt& stmt, const TableSchema& t) {
  if (stmt.on_conflict || stmt.returning || t.primary_key.empty()) return false;
  if (!t.indexes.empty() || !t.check_constraints.empty() || !t.foreign_keys.empty()) return false;
  if (!schema.triggers_of_table(t.name).empty()) return false;
  for (const ColumnDef& c : t.columns) {
    if (c.check_expr || c.generated_kind) return false;
  }
  return true;
}

bool same_shape(const TableSchema& s, const TableSchema& t) {
  if (s.columns.size() != t.columns.size() || s.primary_key != t.primary_key ||
      s.dropped_positions != t.dropped_positions || s.physical_to_logical != t.physical_to_logical ||
      s.is_strict() != t.is_strict()) {
    return false;
  }
  for (size_t i = 0; i < s.columns.size(); ++i) {
    const ColumnDef& a = s.columns[i];
    const ColumnDef& b = t.columns[i];
    if (a.generated_kind || !(a.data_type == b.data_type)) return false;
    // A NULL the source allows would pass a NOT NULL target unchecked.
    if (a.nullable && !b.nullable) return false;
  }
  return true;
}

}  // namespace

void set_encoded_copy_disabled(bool disabled) { g_copy_disabled.store(disabled, std::memory_order_relaxed); }

const TableSchema* encoded_copy_source(const WriteContext& ctx, const InsertStmt& stmt, const TableSchema& target) {
  if (g_copy_disabled.load(std::memory_order_relaxed) || !plain_select_star(stmt)) return nullptr;
  const SelectQuery& q = **stmt.source.select;
  const std::string from = str_to_ascii_lowercase(std::get<Box<SelectStmt>>(q.body.v)->from);
  const Schema& schema = ctx.schema;
  // Only a catalog table: views, materialized views, system tables, TEMP
  // and transition names read otherwise.
  if (schema.views.contains(from) || schema.matviews.contains(from) || schema.system_tables.contains(from) ||
      schema.temp_aliases.contains(from)) {
    return nullptr;
  }
  auto it = schema.tables.find(from);
  if (it == schema.tables.end() || schema.lookup_table(from) != &it->second) return nullptr;
  const TableSchema& source = it->second;
  if (&source == &target || source.name == target.name) return nullptr;
  if (!target_takes_bytes(schema, stmt, target) || !same_shape(source, target)) return nullptr;
  return &source;
}

Result<uint64_t, SqlError> copy_encoded_rows(const WriteContext& ctx, const TableSchema& source,
                                             const TableSchema& target, InsertScratch& scratch) {
  // The source is read whole before the target is written: no tree changes
  // under a running walk.
  std::vector<uint8_t>& bytes = scratch.bytes;
  bytes.clear();
  std::vector<size_t> bounds;
  const size_t slots = physical_column_count(source);
  uint64_t seen = 0;
  DZ_CHECK(ctx.txn.table_for_each<SqlError>(source.name, [&](txn::ByteView key, txn::ByteView row) -> Result<void, SqlError> {
    if (++seen % 256 == 0 && ctx.cancel != nullptr && ctx.cancel->is_cancelled()) return fail(SqlError::interrupted());
    bounds.push_back(bytes.size());
    bytes.insert(bytes.end(), key.begin(), key.end());
    bounds.push_back(bytes.size());
    bytes.insert(bytes.end(), row.begin(), row.end());
    return {};
  }));
  bounds.push_back(bytes.size());

  const bool integer_key = target.primary_key.size() == 1 &&
                           target.columns[target.primary_key[0]].data_type.is(ValueKind::Integer);
  std::optional<int64_t> largest;
  if (integer_key) largest = DZ_TRY(largest_integer_key(ctx.txn, target.name));
  std::optional<PreparedIndex> decode;
  std::vector<Value> values;
  std::vector<uint8_t> rebuilt;
  const EvalSession session = ctx.session();
  const size_t rows = (bounds.size() - 1) / 2;
  for (size_t i = 0; i < rows; ++i) {
    if (i % 256 == 0 && ctx.cancel != nullptr && ctx.cancel->is_cancelled()) return fail(SqlError::interrupted());
    const std::span<const uint8_t> all(bytes);
    const std::span<const uint8_t> key = all.subspan(bounds[2 * i], bounds[2 * i + 1] - bounds[2 * i]);
    std::span<const uint8_t> row = all.subspan(bounds[2 * i + 1], bounds[2 * i + 2] - bounds[2 * i + 1]);
    if (DZ_TRY(read_row_header(row)).slot_count < slots) {
      // An old row: its missing cells take the source's DEFAULTs.
      if (!decode) {
        std::vector<size_t> every(source.columns.size());
        std::iota(every.begin(), every.end(), size_t{0});
        decode = PreparedIndex::make(source, every);
      }
      DZ_CHECK(index_key_values_from_row(*decode, key, row, values, &session));
      rebuilt.clear();
      DZ_CHECK(encode_table_row(target, values, rebuilt));
      row = rebuilt;
    }
    auto taken = DZ_TRY(ctx.txn.table_insert_returning_old(target.name, key, row));
    if (taken) return fail(SqlError::duplicate_key());
    if (!integer_key) {
      note_table_written(ctx.schema, target.name);
      continue;
    }
    const int64_t k = DZ_TRY(decode_key_value(key)).value.as_integer();
    if (!largest || k > *largest) {
      note_table_appended(ctx.schema, target.name, k);
      largest = k;
    } else {
      note_table_written(ctx.schema, target.name);
    }
  }
  if (largest) remember_largest_integer_key(ctx.txn, target.name, *largest);
  return static_cast<uint64_t>(rows);
}

}  // namespace dz::sql
