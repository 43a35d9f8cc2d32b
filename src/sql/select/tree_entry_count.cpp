#include "sql/select/tree_entry_count.hpp"

#include <type_traits>

#include "txn/read_txn.hpp"
#include "txn/write_txn.hpp"

namespace dz::sql {

template <class Txn>
TreeEntryCount tree_entry_count_of(Txn& txn) {
  return [&txn](std::string_view tree) -> std::optional<uint64_t> {
    if constexpr (std::is_same_v<Txn, txn::ReadTxn>) {
      auto d = txn.resolve_table(tree);
      if (!d) return std::nullopt;
      return d->entry_count;
    } else {
      auto n = txn.table_entry_count(tree);
      if (!n) return std::nullopt;
      return *n;
    }
  };
}

template TreeEntryCount tree_entry_count_of(txn::ReadTxn&);
template TreeEntryCount tree_entry_count_of(txn::WriteTxn&);

}  // namespace dz::sql
