#include "sql/write/held_appends.hpp"

#include <string>

namespace dz::sql {

void HeldAppends::hold(int64_t row_key, std::span<const uint8_t> key, std::span<const uint8_t> row) {
  row_keys_.push_back(row_key);
  bytes_.insert(bytes_.end(), key.begin(), key.end());
  ends_.push_back(bytes_.size());
  bytes_.insert(bytes_.end(), row.begin(), row.end());
  ends_.push_back(bytes_.size());
}

Result<void, SqlError> HeldAppends::put_all(txn::WriteTxn& txn, std::string_view table) {
  pairs_.clear();
  size_t start = 0;
  for (size_t i = 0; i + 1 < ends_.size(); i += 2) {
    const std::span<const uint8_t> all(bytes_);
    pairs_.emplace_back(all.subspan(start, ends_[i] - start), all.subspan(ends_[i], ends_[i + 1] - ends_[i]));
    start = ends_[i + 1];
  }
  // The one-row put forgets the table's remembered largest key before it
  // writes; the run does the same once.
  if (!txn.side_map().empty()) txn.side_map().erase(std::string(table));
  DZ_TRY(txn.table_insert_many(table, pairs_));
  return {};
}

void HeldAppends::clear() {
  row_keys_.clear();
  bytes_.clear();
  ends_.clear();
  pairs_.clear();
}

}  // namespace dz::sql
