#include "sql/connection/deferred_fk.hpp"

#include <utility>
#include <vector>

#include "sql/eval/session.hpp"
#include "sql/write/foreign_key_check.hpp"
#include "sql/write/row_write.hpp"

namespace dz::sql {

namespace {

// The table's first foreign key that the record still describes, byte for
// byte: parent table, parent columns and child column names.
const ForeignKeyConstraint* matching_foreign_key(const TableSchema& child, const txn::DeferredFkCheck& check) {
  for (const ForeignKeyConstraint& fk : child.foreign_keys) {
    if (fk.foreign_table != check.constraint || fk.referred_columns != check.referenced_columns) continue;
    if (fk.columns.size() != check.columns.size()) continue;
    bool same = true;
    for (size_t i = 0; i < fk.columns.size() && same; ++i) {
      same = fk.columns[i] < child.columns.size() && child.columns[fk.columns[i]].name == check.columns[i];
    }
    if (same) return &fk;
  }
  return nullptr;
}

}  // namespace

Result<void, SqlError> check_deferred_foreign_keys(txn::WriteTxn& txn, const Schema& schema) {
  std::vector<txn::DeferredFkCheck> checks = std::exchange(txn.deferred_fk_checks(), {});
  if (checks.empty()) return {};
  std::vector<uint8_t> scratch;
  EvalSession session;
  session.cancel = &txn.cancel_token();
  for (const txn::DeferredFkCheck& check : checks) {
    const TableSchema* child = schema.table(check.table);
    if (child == nullptr || child->foreign_keys.empty()) continue;
    const ForeignKeyConstraint* fk = matching_foreign_key(*child, check);
    if (fk == nullptr) continue;
    auto row = DZ_TRY(read_row(txn, *child, check.key, &session));
    if (!row) continue;
    DZ_TRY(check_fk_row(txn, schema, *child, *fk, *row, scratch));
  }
  return {};
}

}  // namespace dz::sql
