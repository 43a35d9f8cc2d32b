// A write transaction over an in-memory database and a Schema built from
// CREATE TABLE texts, for the tests of the writing statements.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/exec/execution_result.hpp"
#include "sql/schema/schema.hpp"
#include "sql/write/write_context.hpp"
#include "txn/manager.hpp"
#include "txn/write_txn.hpp"

namespace dz::sql::testing {

class WriteFixture {
 public:
  WriteFixture();
  ~WriteFixture();

  // CREATE TABLE (columns, keys, UNIQUE, CHECK, REFERENCES, generated).
  void create_table(std::string_view sql);
  // CREATE [UNIQUE] INDEX name ON t (columns).
  void create_index(std::string_view sql);
  void create_view(std::string name, std::string sql);
  // A trigger definition made directly (the DDL executor is elsewhere).
  void add_trigger(TriggerDef def);

  // Parses and runs one INSERT; a failed one is rolled back.
  Result<ExecutionResult, SqlError> run(std::string_view sql, std::vector<Value> params = {});
  // The error text of a statement that must fail.
  std::string error_of(std::string_view sql);
  uint64_t count_of(std::string_view sql);

  // Every row of a table in key order, full width.
  std::vector<std::vector<Value>> rows(std::string_view table);
  // The number of entries in a tree.
  uint64_t entries(std::string_view tree);

  WriteContext context();
  txn::WriteTxn& txn() { return *txn_; }
  Schema& schema() { return schema_; }
  // Commits and opens the next write transaction.
  Result<void, SqlError> commit();

 private:
  std::unique_ptr<txn::TxnManager> manager_;
  std::optional<txn::WriteTxn> txn_;
  Schema schema_;
};

// A stand-in for the SELECT executor over the write transaction, installed
// as the write services' query runner: answers `SELECT count(*) FROM x` and
// `SELECT * FROM x [WHERE false]`, and notes the tables it read.
Result<QueryResult, SqlError> test_select(const WriteContext& ctx, const SelectBody& body, const CteMap* ctes);
void install_test_select();
std::vector<std::string>& test_select_reads();

// Equal values of equal kinds, row by row.
bool same_rows(const std::vector<std::vector<Value>>& a, const std::vector<std::vector<Value>>& b);

// Row values written compactly: integers, text, NULL.
Value I(int64_t v);
Value T(std::string_view s);
Value N();
std::string show(const std::vector<std::vector<Value>>& rows);

}  // namespace dz::sql::testing
