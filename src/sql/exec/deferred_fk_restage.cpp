#include "sql/exec/deferred_fk_restage.hpp"

#include <utility>
#include <vector>

#include "sql/schema/names.hpp"

namespace dz::sql {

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
