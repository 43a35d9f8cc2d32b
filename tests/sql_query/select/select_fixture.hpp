// A database in memory with tables, rows and views written through the
// catalog, and queries parsed and run through the query entry over a read
// snapshot, as the connection will run them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/schema/schema.hpp"
#include "sql/types/sql_error.hpp"
#include "txn/manager.hpp"
#include "txn/read_txn.hpp"

namespace dz::sql::select_test {

class SelectFixture {
 public:
  SelectFixture();
  ~SelectFixture();

  // CREATE TABLE text (with a PRIMARY KEY); rows hold one value per column.
  void create_table(std::string_view create_sql, const std::vector<Row>& rows = {});
  void add_rows(std::string_view table, const std::vector<Row>& rows);
  void create_view(std::string name, std::string select_sql, std::vector<std::string> column_aliases = {});

  // Parses and runs one SELECT; the flag (when given) is the statement's.
  Result<QueryResult, SqlError> query(std::string_view sql, const CancelFlag* cancel = nullptr);
  // The rows of a query that must succeed.
  std::vector<Row> rows(std::string_view sql);
  // The display text of a query's error ("" when it succeeded).
  std::string error(std::string_view sql);

  const Schema& schema();
  txn::ReadTxn begin_read() { return manager_->begin_read(); }

 private:
  void reload();

  std::unique_ptr<txn::TxnManager> manager_;
  std::unique_ptr<Schema> schema_;
};

// Shorthands for expected rows.
Value I(int64_t v);
Value R(double v);
Value T(std::string_view v);
inline Value N() { return Value::null(); }
// A row's values rendered "1|a|NULL" for readable comparisons.
std::string render(const Row& row);
std::vector<std::string> render(const std::vector<Row>& rows);
// A query's whole outcome as text: its column names, then a rendered line
// per row, or its error, for comparing two roads of one query.
std::string query_outcome(SelectFixture& db, std::string_view sql);

}  // namespace dz::sql::select_test
