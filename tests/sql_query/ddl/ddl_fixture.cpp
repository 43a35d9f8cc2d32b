#include "ddl_fixture.hpp"
#include "../memory_manager.hpp"

#include <sstream>

#include "sql/ddl/index_ddl.hpp"
#include "sql/ddl/table_ddl.hpp"
#include "sql/ddl/alter_table.hpp"
#include "sql/ddl/view_ddl.hpp"
#include "sql/ddl/trigger_ddl.hpp"
#include "sql/ddl/matview_ddl.hpp"
#include "sql/select/query_entry.hpp"
#include "sql/encoding/key_codec.hpp"
#include "sql/encoding/key_tag.hpp"
#include "sql/encoding/row_codec.hpp"
#include "sql/eval/value_text.hpp"
#include "sql/parser/convert/parse_sql.hpp"
#include "sql/schema/catalog_load.hpp"
#include "sql/schema/index_build.hpp"
#include "sql/schema/index_keys.hpp"
#include "sql/schema/prepared_index.hpp"
#include "sql/schema/read_txn_catalog.hpp"
#include "sql/schema/write_txn_catalog.hpp"
#include "txn/write_txn.hpp"

namespace dz::sql::ddl::testing {

namespace {

template <class T>
T expect_ok(Result<T, SqlError> r, std::string_view what) {
  if (!r) ADD_FAILURE() << what << ": " << r.error().display();
  return std::move(r).value();
}

}  // namespace

struct DdlDb::Open {
  txn::WriteTxn txn;
  WriteTxnCatalog catalog;
  DdlScope scope;
  Open(txn::WriteTxn t, uint64_t id, Schema& schema) : txn(std::move(t)), catalog(txn, id), scope{catalog, schema} {}
};

DdlDb::DdlDb() {
  manager_ = ::dz::sql::testing::make_memory_manager(256);
  schema_ = reload();
}

DdlScope* DdlDb::scope() { return open_ ? &open_->scope : nullptr; }

template <class F>
auto DdlDb::in_txn(F&& f) -> decltype(f(std::declval<DdlScope&>())) {
  if (open_) return f(open_->scope);
  auto w = manager_->begin_write();
  if (!w || !*w) throw std::runtime_error("no write transaction");
  Open open(std::move(**w), manager_->id(), schema_);
  SchemaSnapshot before = schema_.snapshot();
  auto result = f(open.scope);
  if (!result) {
    schema_.restore(std::move(before));
    return result;
  }
  auto trees = ensure_catalog_trees(open.catalog);
  if (!trees) return fail(std::move(trees).error());
  auto committed = std::move(open.txn).commit();
  if (!committed) {
    schema_.restore(std::move(before));
    return fail(SqlError(std::move(committed).error()));
  }
  return result;
}

Result<ExecutionResult, SqlError> DdlDb::dispatch(DdlScope& scope, const Statement& statement) {
  return std::visit(
      [&](const auto& node) -> Result<ExecutionResult, SqlError> {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, CreateTableStmt>) return create_table(scope, node);
        else if constexpr (std::is_same_v<T, DropTableStmt>) return drop_table(scope, node);
        else if constexpr (std::is_same_v<T, CreateIndexStmt>) return create_index_statement(scope, node);
        else if constexpr (std::is_same_v<T, DropIndexStmt>) return drop_index(scope, node);
        else if constexpr (std::is_same_v<T, ReindexTarget>) return reindex(scope, node);
        else if constexpr (std::is_same_v<T, TruncateStmt>) return truncate_statement(scope, node);
        else if constexpr (std::is_same_v<T, AlterTableStmt>) return alter_table_statement(scope, node);
        else if constexpr (std::is_same_v<T, CreateViewStmt>) return create_view(scope, node);
        else if constexpr (std::is_same_v<T, DropViewStmt>) return drop_view(scope, node);
        else if constexpr (std::is_same_v<T, Box<CreateTriggerStmt>>) return create_trigger(scope, *node);
        else if constexpr (std::is_same_v<T, DropTriggerStmt>) return drop_trigger(scope, node);
        else if constexpr (std::is_same_v<T, Box<CreateMatviewStmt>>) return create_matview(scope, *node);
        else if constexpr (std::is_same_v<T, RefreshMatviewStmt>) return refresh_matview_statement(scope, node);
        else if constexpr (std::is_same_v<T, DropMatviewStmt>) return drop_matview(scope, node);
        else return fail(SqlError::unsupported("not a DDL statement in this fixture"));
      },
      statement.v);
}

Result<ExecutionResult, SqlError> DdlDb::run(std::string_view sql) {
  Statement statement = DZ_TRY(parse_sql(sql, false));
  return in_txn([&](DdlScope& scope) {
    scope.run_query = [this](const SelectQuery& query) { return query_committed(query); };
    return dispatch(scope, statement);
  });
}

Result<QueryResult, SqlError> DdlDb::query_committed(const SelectQuery& query) {
  txn::ReadTxn snapshot = manager_->begin_read();
  const CteMap ctes;
  const SelectContext<txn::ReadTxn> ctx{snapshot, schema_, ctes, nullptr};
  ExecutionResult result = DZ_TRY(execute_query(ctx, query));
  return std::move(result).take_query();
}

Result<QueryResult, SqlError> DdlDb::query(std::string_view sql) {
  Statement statement = DZ_TRY(parse_sql(sql, false));
  return query_committed(std::get<SelectQuery>(statement.v));
}

void DdlDb::ok(std::string_view sql) {
  auto r = run(sql);
  EXPECT_TRUE(r.has_value()) << sql << ": " << r.error().display();
}

std::string DdlDb::error(std::string_view sql) {
  auto r = run(sql);
  return r ? std::string() : r.error().display();
}

void DdlDb::begin() {
  auto w = manager_->begin_write();
  if (!w || !*w) throw std::runtime_error("no write transaction");
  open_ = std::make_shared<Open>(std::move(**w), manager_->id(), schema_);
}

Result<void, SqlError> DdlDb::commit() {
  std::shared_ptr<Open> open = std::move(open_);
  DZ_TRY(ensure_catalog_trees(open->catalog));
  DZ_TRY(std::move(open->txn).commit());
  return {};
}

void DdlDb::rollback() {
  open_.reset();
  schema_ = reload();
}

void DdlDb::insert(std::string_view name, const std::vector<std::vector<Value>>& rows) {
  const TableSchema* table = schema_.table(name);
  ASSERT_NE(table, nullptr) << name;
  auto done = in_txn([&](DdlScope& scope) -> Result<void, SqlError> {
    uint64_t next = DZ_TRY(scope.txn().table_entry_count(table->name));
    for (const std::vector<Value>& full : rows) {
      std::vector<Value> key_values;
      for (uint16_t p : table->primary_key) key_values.push_back(full[p]);
      Bytes key;
      if (table->primary_key.empty()) {
        encode_key_integer(key, static_cast<uint8_t>(KeyTag::Integer), static_cast<int64_t>(next++));
      } else {
        key = encode_key(key_values);
      }
      std::vector<Value> cells(table->physical_to_logical.size());
      for (size_t v = 0; v < table->value_columns.size(); ++v) {
        const size_t p = table->value_columns[v];
        if (!table->columns[p].is_virtual()) cells[table->value_physical_positions[v]] = full[p];
      }
      const Bytes row = DZ_TRY(encode_row(cells));
      DZ_TRY(scope.catalog.table_insert(table->name, key, row, false));
      for (const IndexDef& index : table->indexes) {
        if (index.is_inverted()) continue;
        const IndexBuildContext ctx = DZ_TRY(build_index(*table, index, nullptr));
        IndexBuildMaterial material = IndexEntryArena();
        std::vector<Value> scratch, row_key;
        DZ_CHECK(build_index_entries_for_row(ctx, key, row, scratch, row_key, material));
        const auto& arena = std::get<IndexEntryArena>(material);
        for (size_t i = 0; i < arena.size(); ++i) {
          const bool fresh =
              DZ_TRY(scope.catalog.table_insert(index_tree_name(table->name, index.name), arena.key(i), arena.value(i), false));
          if (index.unique && !fresh) return fail(SqlError::unique_violation(index.name));
        }
      }
    }
    return {};
  });
  ASSERT_TRUE(done.has_value()) << done.error().display();
}

std::vector<std::vector<Value>> DdlDb::rows(std::string_view name) {
  const TableSchema* table = schema_.table(name);
  EXPECT_NE(table, nullptr) << name;
  if (table == nullptr) return {};
  std::vector<size_t> all(table->columns.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = i;
  const PreparedIndex plan = PreparedIndex::make(*table, all);
  std::vector<std::vector<Value>> out;
  for (const auto& [key, row] : tree(table->name)) {
    std::vector<Value> values(table->columns.size());
    auto filled = fill_virtual_generated_columns(plan, key, row, values, nullptr);
    EXPECT_TRUE(filled.has_value()) << filled.error().display();
    out.push_back(std::move(values));
  }
  return out;
}

TreeEntries DdlDb::tree(std::string_view name) {
  TreeEntries out;
  auto read = [&](txn::WriteTxn& txn) {
    auto walked = txn.table_for_each(name, [&](txn::ByteView k, txn::ByteView v) -> Result<void, storage::StorageError> {
      out.emplace_back(Bytes(k.begin(), k.end()), Bytes(v.begin(), v.end()));
      return {};
    });
    EXPECT_TRUE(walked.has_value()) << name << ": " << walked.error().display();
  };
  if (open_) {
    read(open_->txn);
  } else {
    auto w = manager_->begin_write();
    if (!w || !*w) throw std::runtime_error("no write transaction");
    read(**w);
  }
  return out;
}

bool DdlDb::tree_exists(std::string_view name) {
  auto probe = [&](txn::WriteTxn& txn) {
    auto state = txn.ensure_table(name);
    EXPECT_TRUE(state.has_value());
    return state && state->has_value();
  };
  if (open_) return probe(open_->txn);
  auto w = manager_->begin_write();
  if (!w || !*w) throw std::runtime_error("no write transaction");
  return probe(**w);
}

std::vector<std::string> DdlDb::tree_names() {
  std::vector<std::string> out;
  auto listed = manager_->list_named_tables();
  EXPECT_TRUE(listed.has_value());
  if (listed) {
    for (const txn::NamedTableInfo& info : *listed) out.push_back(info.name);
  }
  return out;
}

Schema DdlDb::reload() {
  txn::ReadTxn r = manager_->begin_read();
  ReadTxnCatalog snapshot(r);
  return expect_ok(Schema::load_from_snapshot(nullptr, snapshot, manager_->generation()), "load");
}

std::string show(const std::vector<std::vector<Value>>& rows) {
  std::ostringstream out;
  for (const auto& row : rows) {
    out << "(";
    for (size_t i = 0; i < row.size(); ++i) out << (i ? ", " : "") << value_display(row[i]);
    out << ")";
  }
  return out.str();
}

}  // namespace dz::sql::ddl::testing
