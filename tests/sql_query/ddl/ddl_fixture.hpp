// A database in memory with a connection's Schema, statements run through
// the DDL executors in write transactions of their own (or in one explicit
// transaction), rows written and read straight through the catalog codecs.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sql/ddl/ddl_scope.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/schema.hpp"
#include "txn/manager.hpp"

namespace dz::sql::ddl::testing {

using Bytes = std::vector<uint8_t>;
using TreeEntries = std::vector<std::pair<Bytes, Bytes>>;

class DdlDb {
 public:
  DdlDb();

  // Runs one statement (DDL or TRUNCATE) in a transaction that commits on
  // success and is dropped on failure, the Schema restored as it was.
  Result<ExecutionResult, SqlError> run(std::string_view sql);
  // Expects success.
  void ok(std::string_view sql);
  // The display text of the statement's error ("" on success).
  std::string error(std::string_view sql);

  // An explicit transaction: statements run in it until commit/rollback.
  void begin();
  Result<void, SqlError> commit();
  void rollback();

  // Writes full rows (one value per column, VIRTUAL ones ignored) with
  // their B-tree index entries, as an INSERT would; a table without a
  // primary key numbers them from its entry count.
  void insert(std::string_view table, const std::vector<std::vector<Value>>& rows);
  // Every row of the table, each one value per column, in key order.
  std::vector<std::vector<Value>> rows(std::string_view table);
  // The entries of a tree ("" table names are allowed for catalog trees).
  TreeEntries tree(std::string_view name);
  bool tree_exists(std::string_view name);
  // Every named tree of the committed state.
  std::vector<std::string> tree_names();

  // A Schema loaded fresh from the committed catalog.
  Schema reload();

  Schema& schema() { return schema_; }
  txn::TxnManager& manager() { return *manager_; }
  // The open explicit transaction's scope, or null.
  DdlScope* scope();

 private:
  struct Open;
  Result<ExecutionResult, SqlError> dispatch(DdlScope& scope, const Statement& statement);
  template <class F>
  auto in_txn(F&& f) -> decltype(f(std::declval<DdlScope&>()));

  std::unique_ptr<txn::TxnManager> manager_;
  Schema schema_;
  std::shared_ptr<Open> open_;
};

std::string show(const std::vector<std::vector<Value>>& rows);

}  // namespace dz::sql::ddl::testing
