#include "dml_fixture.hpp"
#include "../memory_manager.hpp"

#include "sql/access/access_path.hpp"
#include "sql/access/explain.hpp"
#include "sql/ddl/alter_table.hpp"
#include "sql/ddl/index_ddl.hpp"
#include "sql/ddl/table_ddl.hpp"
#include "sql/ddl/trigger_ddl.hpp"
#include "sql/ddl/view_ddl.hpp"
#include "sql/eval/value_text.hpp"
#include "sql/parser/convert/parse_sql.hpp"
#include "sql/schema/catalog_load.hpp"
#include "sql/schema/index_keys.hpp"
#include "sql/schema/read_txn_catalog.hpp"
#include "sql/schema/write_txn_catalog.hpp"
#include "sql/select/query_entry.hpp"
#include "sql/write/delete_executor.hpp"
#include "sql/write/dml_services.hpp"
#include "sql/write/insert_executor.hpp"
#include "sql/write/insert_scratch.hpp"
#include "sql/write/update_executor.hpp"
#include "txn/write_visit.hpp"

namespace dz::sql::dml_testing {

struct DmlDb::Open {
  txn::WriteTxn txn;
  WriteTxnCatalog catalog;
  ddl::DdlScope scope;
  Open(txn::WriteTxn t, uint64_t id, Schema& schema) : txn(std::move(t)), catalog(txn, id), scope{catalog, schema} {}
};

std::string line(const Row& row) {
  std::string s;
  for (const Value& v : row) s += (s.empty() ? "" : "|") + value_display(v);
  return s;
}

Lines lines_of(const std::vector<Row>& rows) {
  Lines out;
  for (const Row& r : rows) out.push_back(line(r));
  return out;
}

void KeyListLookupTest::SetUpTestSuite() { install_dml_services(); }

void KeyListLookupTest::TearDown() { set_pk_list_lookups(true); }

Lines lines_of(Result<ExecutionResult, SqlError> r) {
  if (!r) return {"error: " + r.error().display()};
  if (!r->is_query()) return {"affected " + std::to_string(r->affected())};
  return lines_of(std::move(*r).take_query().rows);
}

DmlDb::DmlDb() {
  install_dml_services();
  manager_ = ::dz::sql::testing::make_memory_manager(512);
  txn::ReadTxn r = manager_->begin_read();
  ReadTxnCatalog snapshot(r);
  auto loaded = Schema::load_from_snapshot(nullptr, snapshot, manager_->generation());
  if (!loaded) throw std::runtime_error(loaded.error().display());
  schema_ = std::move(*loaded);
  begin();
}

DmlDb::~DmlDb() = default;

void DmlDb::begin() {
  auto w = manager_->begin_write();
  if (!w || !*w) throw std::runtime_error("no write transaction");
  open_ = std::make_unique<Open>(std::move(**w), manager_->id(), schema_);
  before_ = std::make_unique<SchemaSnapshot>(schema_.snapshot());
}

txn::WriteTxn& DmlDb::txn() { return open_->txn; }

WriteContext DmlDb::context() { return WriteContext{open_->txn, schema_, {}, std::nullopt, nullptr}; }

Result<ExecutionResult, SqlError> DmlDb::dispatch(const Statement& statement) {
  ddl::DdlScope& scope = open_->scope;
  const WriteContext ctx = context();
  return std::visit(
      [&](const auto& node) -> Result<ExecutionResult, SqlError> {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, CreateTableStmt>) return ddl::create_table(scope, node);
        else if constexpr (std::is_same_v<T, DropTableStmt>) return ddl::drop_table(scope, node);
        else if constexpr (std::is_same_v<T, CreateIndexStmt>) return ddl::create_index_statement(scope, node);
        else if constexpr (std::is_same_v<T, ReindexTarget>) return ddl::reindex(scope, node);
        else if constexpr (std::is_same_v<T, CreateViewStmt>) return ddl::create_view(scope, node);
        else if constexpr (std::is_same_v<T, Box<CreateTriggerStmt>>) return ddl::create_trigger(scope, *node);
        else if constexpr (std::is_same_v<T, AlterTableStmt>) return ddl::alter_table_statement(scope, node);
        else if constexpr (std::is_same_v<T, InsertStmt>) {
          InsertScratch scratch;
          return execute_insert(ctx, node, scratch, nullptr);
        } else if constexpr (std::is_same_v<T, UpdateStmt>) return execute_update(ctx, node, nullptr);
        else if constexpr (std::is_same_v<T, DeleteStmt>) return execute_delete(ctx, node, nullptr);
        else if constexpr (std::is_same_v<T, SelectQuery>) {
          const CteMap ctes;
          return execute_query(SelectContext<txn::WriteTxn>{open_->txn, schema_, ctes, nullptr}, node);
        } else return fail(SqlError::unsupported("not a statement of this fixture"));
      },
      statement.v);
}

Result<ExecutionResult, SqlError> DmlDb::run(std::string_view sql, std::vector<Value> params) {
  Statement statement = DZ_TRY(parse_sql(sql, false));
  set_thread_parameters(params);
  auto r = dispatch(statement);
  set_thread_parameters({});
  return r;
}

void DmlDb::ok(std::string_view sql) {
  auto r = run(sql);
  ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().display();
}

std::string DmlDb::error(std::string_view sql) {
  auto r = run(sql);
  return r ? std::string() : r.error().display();
}

std::string DmlDb::affected(std::string_view sql) {
  auto r = run(sql);
  if (!r) return r.error().display();
  if (!r->is_rows_affected()) return "rows";
  return std::to_string(r->affected());
}

void DmlDb::commit() {
  auto trees = ensure_catalog_trees(open_->catalog);
  if (!trees) throw std::runtime_error(trees.error().display());
  txn::WriteTxn done = std::move(open_->txn);
  open_.reset();
  auto committed = std::move(done).commit();
  if (!committed) throw std::runtime_error(committed.error().display());
  begin();
}

void DmlDb::rollback() {
  open_.reset();
  schema_.restore(std::move(*before_));
  begin();
}

Lines DmlDb::query(std::string_view sql) {
  Lines out;
  auto statement = parse_sql(sql, false);
  if (!statement) {
    ADD_FAILURE() << sql << ": " << statement.error().display();
    return out;
  }
  txn::ReadTxn snapshot = manager_->begin_read();
  const CteMap ctes;
  const SelectContext<txn::ReadTxn> ctx{snapshot, schema_, ctes, nullptr};
  auto result = execute_query(ctx, std::get<SelectQuery>(statement->v));
  if (!result) {
    ADD_FAILURE() << sql << ": " << result.error().display();
    return out;
  }
  for (const Row& row : std::move(*result).take_query().rows) out.push_back(line(row));
  return out;
}

Lines DmlDb::outcome(std::string_view sql) {
  auto statement = parse_sql(sql, false);
  if (!statement) return {"parse: " + statement.error().display()};
  txn::ReadTxn snapshot = manager_->begin_read();
  const CteMap ctes;
  const SelectContext<txn::ReadTxn> ctx{snapshot, schema_, ctes, nullptr};
  auto result = execute_query(ctx, std::get<SelectQuery>(statement->v));
  if (!result) return {result.error().display()};
  Lines out;
  for (const Row& row : std::move(*result).take_query().rows) out.push_back(line(row));
  return out;
}

Lines DmlDb::query_in_write(std::string_view sql) {
  auto statement = parse_sql(sql, false);
  if (!statement) return {"parse: " + statement.error().display()};
  const CteMap ctes;
  const SelectContext<txn::WriteTxn> ctx{open_->txn, schema_, ctes, nullptr};
  auto result = execute_query(ctx, std::get<SelectQuery>(statement->v));
  if (!result) return {result.error().display()};
  Lines out;
  for (const Row& row : std::move(*result).take_query().rows) out.push_back(line(row));
  return out;
}

Lines DmlDb::explain(std::string_view sql) {
  auto statement = parse_sql(sql, false);
  if (!statement) return {"parse: " + statement.error().display()};
  txn::ReadTxn snapshot = manager_->begin_read();
  const ExplainContext ctx{schema_, [&](std::string_view tree) -> Result<std::optional<uint64_t>, SqlError> {
                             auto d = snapshot.resolve_table(tree);
                             if (!d) return std::optional<uint64_t>();
                             return std::optional<uint64_t>(d->entry_count);
                           },
                           true};
  auto result = explain_statement(ctx, *statement);
  if (!result) return {result.error().display()};
  Lines out;
  for (const Row& row : result->rows) out.push_back(line(row));
  return out;
}

TreeEntries DmlDb::tree(std::string_view name) {
  TreeEntries out;
  auto visit = [&](txn::ByteView k, txn::ByteView v) -> Result<void, storage::StorageError> {
    out.emplace_back(Bytes(k.begin(), k.end()), Bytes(v.begin(), v.end()));
    return {};
  };
  auto walked = open_->txn.table_for_each(name, visit);
  if (!walked) ADD_FAILURE() << name << ": " << walked.error().display();
  return out;
}

::testing::AssertionResult DmlDb::indexes_match_rows(std::string_view table_name) {
  const TableSchema* table = schema_.table(table_name);
  if (table == nullptr) return ::testing::AssertionFailure() << "no table " << table_name;
  std::vector<std::pair<std::string, TreeEntries>> written;
  for (const IndexDef& index : table->indexes) {
    const std::string name = index_tree_name(table->name, index.name);
    written.emplace_back(name, tree(name));
  }
  const std::string name(table->name);
  auto rebuilt = run("REINDEX " + name);
  if (!rebuilt) return ::testing::AssertionFailure() << "REINDEX: " << rebuilt.error().display();
  for (const auto& [tree_name, entries] : written) {
    const TreeEntries fresh = tree(tree_name);
    if (fresh != entries) {
      return ::testing::AssertionFailure() << tree_name << ": " << entries.size() << " entries written, "
                                           << fresh.size() << " built from the rows";
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace dz::sql::dml_testing
