#include "sql/ddl/schema_tree.hpp"

namespace dz::sql::ddl {

Result<void, SqlError> open_schema_tree(CatalogWriteTxn& txn) {
  DZ_TRY(txn.ensure_table(kSchemaTree));
  return {};
}

}  // namespace dz::sql::ddl
