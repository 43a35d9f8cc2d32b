#include "sql/select/named_tree_opener.hpp"

namespace dz::sql {

NamedTreeOpener make_named_tree_opener(txn::ReadTxn& txn) {
  return [&txn](std::string_view tree) -> Result<std::optional<uint32_t>, SqlError> {
    if (txn.cancel_token().is_cancelled()) return fail(SqlError::interrupted());
    auto resolved = txn.resolve_table(tree);
    if (!resolved) {
      if (resolved.error().is(storage::StorageErrorKind::TableNotFound)) return std::optional<uint32_t>();
      return fail(SqlError(std::move(resolved).error()));
    }
    if (txn.cancel_token().is_cancelled()) return fail(SqlError::interrupted());
    return std::optional<uint32_t>(resolved->root_page);
  };
}

}  // namespace dz::sql
