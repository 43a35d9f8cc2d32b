#include "select_fixture.hpp"
#include "../memory_manager.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "sql/encoding/key_codec.hpp"
#include "sql/encoding/row_codec.hpp"
#include "sql/eval/value_text.hpp"
#include "sql/parser/convert/parse_sql.hpp"
#include "sql/schema/catalog_records.hpp"
#include "sql/schema/column_layout.hpp"
#include "sql/schema/names.hpp"
#include "sql/schema/read_txn_catalog.hpp"
#include "sql/schema/table_record.hpp"
#include "sql/select/query_entry.hpp"
#include "txn/write_txn.hpp"

namespace dz::sql::select_test {

namespace {

std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

template <class T>
T must(Result<T, SqlError> r) {
  if (!r) throw std::runtime_error(r.error().display());
  return std::move(*r);
}

void must_ok(Result<void, SqlError> r) {
  if (!r) throw std::runtime_error(r.error().display());
}

// Runs `body` in a write transaction with the catalog trees present.
template <class Body>
void write(txn::TxnManager& m, Body&& body) {
  auto w = m.begin_write();
  if (!w || !*w) throw std::runtime_error("no write transaction");
  txn::WriteTxn& txn = **w;
  for (std::string_view tree : kCatalogTrees) {
    auto state = txn.ensure_table(tree);
    if (!state) throw std::runtime_error(state.error().display());
    if (!*state) {
      auto created = txn.create_table(tree);
      if (!created) throw std::runtime_error(created.error().display());
    }
  }
  body(txn);
  auto committed = std::move(txn).commit();
  if (!committed) throw std::runtime_error(committed.error().display());
}

TableSchema table_from_sql(std::string_view sql) {
  Statement st = must(parse_sql(sql, false));
  const auto* create = std::get_if<CreateTableStmt>(&st.v);
  if (create == nullptr) throw std::runtime_error("not CREATE TABLE");
  TableSchema t;
  t.name = fold_name(create->name);
  for (const ColumnSpec& spec : create->columns) {
    ColumnDef c;
    c.name = spec.name;
    c.data_type = spec.data_type;
    c.nullable = spec.nullable;
    c.collation = spec.collation;
    c.position = static_cast<uint16_t>(t.columns.size());
    if (spec.is_primary_key) t.primary_key.push_back(c.position);
    t.columns.push_back(std::move(c));
  }
  if (!create->primary_key.empty()) {
    t.primary_key.clear();
    for (const std::string& name : create->primary_key) t.primary_key.push_back(*t.find_column(name));
  }
  return must(build_column_layout(std::move(t)));
}

}  // namespace

Value I(int64_t v) { return Value::integer(v); }
Value R(double v) { return Value::real(v); }
Value T(std::string_view v) { return Value::text(v); }

std::string render(const Row& row) {
  std::string out;
  for (size_t i = 0; i < row.size(); ++i) {
    if (i > 0) out += "|";
    out += row[i].is_null() ? "NULL" : value_display(row[i]);
  }
  return out;
}

std::vector<std::string> render(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const Row& r : rows) out.push_back(render(r));
  return out;
}

std::string query_outcome(SelectFixture& db, std::string_view sql) {
  auto r = db.query(sql);
  if (!r) return "error: " + r.error().display();
  std::string out;
  for (const std::string& c : r->columns) out += c + ",";
  for (const std::string& row : render(r->rows)) out += "\n" + row;
  return out;
}

SelectFixture::SelectFixture() {
  manager_ = ::dz::sql::testing::make_memory_manager(64);
  write(*manager_, [](txn::WriteTxn&) {});
  reload();
}

SelectFixture::~SelectFixture() = default;

void SelectFixture::reload() {
  schema_ = std::make_unique<Schema>();
  txn::ReadTxn r = manager_->begin_read();
  ReadTxnCatalog snapshot(r);
  must_ok(schema_->load_cached(CatalogDatabase{manager_->id(), manager_->generation(), nullptr}, snapshot));
}

const Schema& SelectFixture::schema() { return *schema_; }

void SelectFixture::create_table(std::string_view create_sql, const std::vector<Row>& rows) {
  const TableSchema t = table_from_sql(create_sql);
  const std::vector<uint8_t> record = must(encode_table_schema(t));
  write(*manager_, [&](txn::WriteTxn& txn) {
    if (!txn.table_insert(kSchemaTree, bytes_of(t.name), record)) throw std::runtime_error("schema insert");
    if (!txn.create_table(t.name)) throw std::runtime_error("create table tree");
  });
  reload();
  if (!rows.empty()) add_rows(t.name, rows);
}

void SelectFixture::add_rows(std::string_view table_name, const std::vector<Row>& rows) {
  const TableSchema* t = schema_->lookup_table(fold_name(table_name));
  if (t == nullptr) throw std::runtime_error("no such table");
  write(*manager_, [&](txn::WriteTxn& txn) {
    for (const Row& full : rows) {
      std::vector<Value> key_values;
      for (uint16_t p : t->primary_key) key_values.push_back(full[p]);
      std::vector<Value> cells(t->physical_to_logical.size());
      for (size_t v = 0; v < t->value_columns.size(); ++v) {
        cells[t->value_physical_positions[v]] = full[t->value_columns[v]];
      }
      const std::vector<uint8_t> key = encode_key(key_values);
      const std::vector<uint8_t> value = must(encode_row(cells));
      auto inserted = txn.table_insert(t->name, key, value);
      if (!inserted) throw std::runtime_error(inserted.error().display());
    }
  });
  reload();
}

void SelectFixture::create_view(std::string name, std::string select_sql, std::vector<std::string> column_aliases) {
  const ViewDef view{fold_name(name), std::move(select_sql), std::move(column_aliases)};
  const std::vector<uint8_t> record = must(encode_view_def(view));
  write(*manager_, [&](txn::WriteTxn& txn) {
    if (!txn.table_insert(kViewsTree, bytes_of(view.name), record)) throw std::runtime_error("view insert");
  });
  reload();
}

Result<QueryResult, SqlError> SelectFixture::query(std::string_view sql, const CancelFlag* cancel) {
  Statement st = DZ_TRY(parse_sql(sql, false));
  auto* q = std::get_if<SelectQuery>(&st.v);
  if (q == nullptr) return fail(SqlError::invalid_value("not a query"));
  txn::ReadTxn r = manager_->begin_read();
  if (cancel != nullptr) r.set_cancel_token(*cancel);
  ExecutionResult result = DZ_TRY(execute_read_query(r, *schema_, *q, CteMap()));
  return std::move(result).take_query();
}

std::vector<Row> SelectFixture::rows(std::string_view sql) {
  auto r = query(sql);
  EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().display());
  return r ? std::move(r->rows) : std::vector<Row>{};
}

std::string SelectFixture::error(std::string_view sql) {
  auto r = query(sql);
  return r ? std::string() : r.error().display();
}

}  // namespace dz::sql::select_test
