#include "access_fixture.hpp"
#include "../memory_manager.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "sql/encoding/key_codec.hpp"
#include "sql/encoding/row_codec.hpp"
#include "sql/parser/convert/parse_sql.hpp"
#include "sql/schema/column_layout.hpp"
#include "sql/schema/index_build.hpp"
#include "sql/schema/index_keys.hpp"
#include "sql/schema/write_txn_catalog.hpp"
#include "txn/write_txn.hpp"

namespace dz::sql::access_testing {

namespace {

[[noreturn]] void die(const std::string& what) { throw std::runtime_error(what); }

std::pair<std::vector<uint8_t>, std::vector<uint8_t>> stored_entry(const TableSchema& table, const Row& full_row) {
  std::vector<Value> key_values;
  for (uint16_t p : table.primary_key) key_values.push_back(full_row[p]);
  std::vector<Value> cells(table.physical_to_logical.size());
  for (size_t v = 0; v < table.value_columns.size(); ++v) {
    const size_t p = table.value_columns[v];
    if (!table.columns[p].is_virtual()) cells[table.value_physical_positions[v]] = full_row[p];
  }
  auto row = encode_row(cells);
  if (!row) die(row.error().display());
  return {encode_key(key_values), std::move(*row)};
}

}  // namespace

Expr parse_expr(std::string_view sql) {
  auto r = parse_expression_sql(sql);
  if (!r) die("expression does not parse: " + std::string(sql) + ": " + r.error().display());
  return std::move(*r);
}

Statement parse_statement(std::string_view sql) {
  auto r = parse_sql(sql, false);
  if (!r) die("statement does not parse: " + std::string(sql) + ": " + r.error().display());
  return std::move(*r);
}

SelectStmt parse_select(std::string_view sql) {
  Statement s = parse_statement(sql);
  auto* q = std::get_if<SelectQuery>(&s.v);
  if (q == nullptr || q->body.kind() != SelectBody::Kind::Select) die("not a plain SELECT: " + std::string(sql));
  return *std::get<Box<SelectStmt>>(q->body.v);
}

ColumnDef column(std::string name, DataType type, bool nullable) {
  ColumnDef c;
  c.name = std::move(name);
  c.data_type = type;
  c.nullable = nullable;
  return c;
}

ColumnDef with_default(ColumnDef c, std::string sql) {
  c.default_expr = Box<Expr>(parse_expr(sql));
  c.default_sql = std::move(sql);
  return c;
}

ColumnDef collated(ColumnDef c, Collation collation) {
  c.collation = collation;
  return c;
}

IndexDef btree_index(std::string name, std::vector<uint16_t> positions, bool unique) {
  IndexDef idx;
  idx.name = std::move(name);
  idx.unique = unique;
  for (uint16_t p : positions) idx.keys.emplace_back(ColumnKey{p, Collation::Binary});
  return idx;
}

IndexDef expression_index(std::string name, std::string sql) {
  IndexDef idx;
  idx.name = std::move(name);
  idx.keys.emplace_back(ExpressionKey{Box<Expr>(parse_expr(sql)), sql});
  return idx;
}

IndexDef inverted_index(std::string name, uint16_t position, InvertedIndexKind::Kind kind) {
  IndexDef idx = btree_index(std::move(name), {position});
  idx.kind.kind = IndexKind::Kind::Inverted;
  idx.kind.inverted.kind = kind;
  return idx;
}

IndexDef partial(IndexDef index, std::string predicate_sql) {
  index.predicate_expr = Box<Expr>(parse_expr(predicate_sql));
  index.predicate_sql = std::move(predicate_sql);
  return index;
}

TableSchema make_table(std::string name, std::vector<ColumnDef> columns, std::vector<uint16_t> pk,
                       std::vector<IndexDef> indexes) {
  TableSchema t;
  t.name = std::move(name);
  for (size_t i = 0; i < columns.size(); ++i) columns[i].position = static_cast<uint16_t>(i);
  t.columns = std::move(columns);
  t.primary_key = std::move(pk);
  t.indexes = std::move(indexes);
  auto built = build_column_layout(std::move(t));
  if (!built) die(built.error().display());
  return std::move(*built);
}

TableSchema add_column(const TableSchema& table, ColumnDef c) {
  TableSchema t = table.clone();
  c.position = static_cast<uint16_t>(t.columns.size());
  t.columns.push_back(std::move(c));
  auto built = build_column_layout(std::move(t));
  if (!built) die(built.error().display());
  return std::move(*built);
}

AccessDb::AccessDb() {
  manager_ = ::dz::sql::testing::make_memory_manager(256);
}

void AccessDb::create(const TableSchema& table, const std::vector<Row>& rows, bool with_indexes) {
  auto w = manager_->begin_write();
  if (!w || !*w) die("no write transaction");
  WriteTxnCatalog txn(**w, manager_->id());
  if (auto r = txn.create_table(table.name); !r) die(r.error().display());
  for (const Row& row : rows) {
    auto [key, value] = stored_entry(table, row);
    if (auto r = txn.table_insert(table.name, key, value, false); !r) die(r.error().display());
  }
  if (auto r = std::move(**w).commit(); !r) die(r.error().display());
  if (with_indexes) build_indexes(table);
}

void AccessDb::build_indexes(const TableSchema& table) {
  auto w = manager_->begin_write();
  if (!w || !*w) die("no write transaction");
  WriteTxnCatalog txn(**w, manager_->id());
  for (const IndexDef& index : table.indexes) {
    const std::string tree = index_tree_name(table.name, index.name);
    if (auto r = txn.create_table(tree); !r) die(r.error().display());
    auto ctx = build_index(table, index, nullptr);
    if (!ctx) die(ctx.error().display());
    if (auto r = build_fts_index_for_table(*ctx, txn, tree); !r) die(r.error().display());
  }
  if (auto r = std::move(**w).commit(); !r) die(r.error().display());
}

void AccessDb::append_rows(const TableSchema& table, const std::vector<Row>& rows) {
  auto w = manager_->begin_write();
  if (!w || !*w) die("no write transaction");
  WriteTxnCatalog txn(**w, manager_->id());
  for (const Row& row : rows) {
    auto [key, value] = stored_entry(table, row);
    if (auto r = txn.table_insert(table.name, key, value, false); !r) die(r.error().display());
  }
  if (auto r = std::move(**w).commit(); !r) die(r.error().display());
}

}  // namespace dz::sql::access_testing
