// The "_schema" tree for a statement about to write definition records.
#pragma once

#include "sql/ddl/ddl_scope.hpp"

namespace dz::sql::ddl {

// Opens "_schema", creating it when the database has none yet (a missing
// tree holds no definitions).
Result<void, SqlError> open_schema_tree(CatalogWriteTxn& txn);

}  // namespace dz::sql::ddl
