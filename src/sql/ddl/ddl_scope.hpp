// What every DDL executor works on: the statement's write transaction (seen
// through the catalog's interface, which also lends out the transaction
// itself) and the connection's Schema, which the executor changes in place
// together with the catalog records and trees. A failing executor may leave
// both half-changed: the caller undoes the statement by its Schema snapshot
// and the transaction's savepoint or rollback.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/schema/schema.hpp"
#include "sql/schema/write_txn_catalog.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql::ddl {

struct DdlScope {
  WriteTxnCatalog& catalog;
  Schema& schema;

  txn::WriteTxn& txn() const { return catalog.write_txn(); }
};

}  // namespace dz::sql::ddl
