// What every DDL executor works on: the statement's write transaction (seen
// through the catalog's interface, which also lends out the transaction
// itself) and the connection's Schema, which the executor changes in place
// together with the catalog records and trees. A failing executor may leave
// both half-changed: the caller undoes the statement by its Schema snapshot
// and the transaction's savepoint or rollback.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/schema/schema.hpp"
#include "sql/schema/write_txn_catalog.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql::ddl {

// Runs a SELECT for a DDL statement over the state its write transaction
// sees; the connection supplies it (materialized views need it).
using QueryRunner = std::function<Result<QueryResult, SqlError>(const SelectQuery& query)>;

struct DdlScope {
  WriteTxnCatalog& catalog;
  Schema& schema;
  QueryRunner run_query = {};

  txn::WriteTxn& txn() const { return catalog.write_txn(); }
};

}  // namespace dz::sql::ddl
