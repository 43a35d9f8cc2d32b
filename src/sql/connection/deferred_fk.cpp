#include "sql/connection/deferred_fk.hpp"

#include <utility>
#include <vector>

#include "sql/schema/names.hpp"

#if __has_include("sql/write/foreign_key_check.hpp")
#include "sql/eval/session.hpp"
#include "sql/write/foreign_key_check.hpp"
#include "sql/write/row_write.hpp"
#define DZ_HAVE_ROW_WRITERS 1
#endif

namespace dz::sql {

#ifdef DZ_HAVE_ROW_WRITERS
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
#endif

Result<void, SqlError> check_deferred_foreign_keys(txn::WriteTxn& txn, const Schema& schema) {
  std::vector<txn::DeferredFkCheck> checks = std::exchange(txn.deferred_fk_checks(), {});
  if (checks.empty()) return {};
#ifdef DZ_HAVE_ROW_WRITERS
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
#else
  // Without the row writers no row can have recorded a check.
  (void)schema;
  return fail(SqlError::unsupported("deferred foreign-key checks are not available"));
#endif
}

void restage_deferred_fk_checks(txn::WriteTxn& txn, const FkRename& rename) {
  std::vector<txn::DeferredFkCheck>& checks = txn.deferred_fk_checks();
  const size_t n = checks.size();
  for (size_t i = 0; i < n; ++i) {
    txn::DeferredFkCheck copy = checks[i];
    bool changed = false;
    if (rename.column.empty()) {
      if (str_eq_ignore_ascii_case(copy.table, rename.table)) {
        copy.table = rename.new_name;
        changed = true;
      }
      if (str_eq_ignore_ascii_case(copy.constraint, rename.table)) {
        copy.constraint = rename.new_name;
        changed = true;
      }
    } else {
      if (str_eq_ignore_ascii_case(copy.table, rename.table)) {
        for (auto& c : copy.columns) {
          if (str_eq_ignore_ascii_case(c, rename.column)) c = rename.new_name, changed = true;
        }
      }
      if (str_eq_ignore_ascii_case(copy.constraint, rename.table)) {
        for (auto& c : copy.referenced_columns) {
          if (str_eq_ignore_ascii_case(c, rename.column)) c = rename.new_name, changed = true;
        }
      }
    }
    if (changed) checks.push_back(std::move(copy));
    // `checks` may have grown: index, never hold references across the push.
  }
}

}  // namespace dz::sql
