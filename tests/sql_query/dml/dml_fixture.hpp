// A database in memory with one open write transaction in which DDL,
// INSERT, UPDATE and DELETE run through their executors, as the connection
// would run them; committed state is read through the SELECT executor.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "sql/exec/execution_result.hpp"
#include "sql/schema/schema.hpp"
#include "sql/write/write_context.hpp"
#include "txn/manager.hpp"

namespace dz::sql::dml_testing {

using Bytes = std::vector<uint8_t>;
using TreeEntries = std::vector<std::pair<Bytes, Bytes>>;
using Lines = std::vector<std::string>;

class DmlDb {
 public:
  DmlDb();
  ~DmlDb();

  // Runs one statement in the open transaction (a failed one is not undone:
  // the test decides); a SELECT reads through it.
  Result<ExecutionResult, SqlError> run(std::string_view sql, std::vector<Value> params = {});
  void ok(std::string_view sql);
  // The error text ("" on success).
  std::string error(std::string_view sql);
  // The affected-row count, "rows" for a query result, or the error text.
  std::string affected(std::string_view sql);

  // Commits the open transaction and opens the next one.
  void commit();
  // Drops the open transaction (and the Schema changes of its statements)
  // and opens the next one.
  void rollback();

  // A SELECT over the committed state, rows as "v|v" lines.
  Lines query(std::string_view sql);
  // A SELECT over the committed state, rows as "v|v" lines, or the error
  // text as the one line: for comparing two roads' outcomes.
  Lines outcome(std::string_view sql);
  // A SELECT through the open write transaction, rows as "v|v" lines, or
  // the error text as the one line.
  Lines query_in_write(std::string_view sql);
  // The EXPLAIN lines of a statement over the committed state.
  Lines explain(std::string_view sql);
  // The entries every walk so far visited (the manager's read counter).
  uint64_t scanned_entries() const { return manager_->scanned_entries(); }
  // Every entry of a tree as the open transaction sees it.
  TreeEntries tree(std::string_view name);
  // Whether every index tree of the table equals what REINDEX builds from
  // its rows in the open transaction; the first difference is reported.
  ::testing::AssertionResult indexes_match_rows(std::string_view table);

  WriteContext context();
  txn::WriteTxn& txn();
  Schema& schema() { return schema_; }

 private:
  struct Open;
  void begin();
  Result<ExecutionResult, SqlError> dispatch(const Statement& statement);

  std::unique_ptr<txn::TxnManager> manager_;
  Schema schema_;
  std::unique_ptr<SchemaSnapshot> before_;
  std::unique_ptr<Open> open_;
};

// The fixture of tests that turn key-list lookups off to compare against
// the scan: each test ends with them on again.
class KeyListLookupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  void TearDown() override;
};

std::string line(const Row& row);
// Each row as `line` renders it.
Lines lines_of(const std::vector<Row>& rows);
// A statement's outcome: its rows as `line` renders them, else "affected N",
// else "error: " and the error's text as the one line.
Lines lines_of(Result<ExecutionResult, SqlError> r);

}  // namespace dz::sql::dml_testing
