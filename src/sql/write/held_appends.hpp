// The rows of an INSERT into a keyless table, held to go into its tree as
// one run. Their generated keys ascend past every key the table holds, so no
// put can meet a stored row; `WriteTxn::table_insert_many` then stores the
// same pages and bytes as one put per row, with the table found once and the
// leaf an append wrote filled without finding it again.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "sql/types/sql_error.hpp"
#include "txn/write_txn.hpp"

namespace dz::sql {

class HeldAppends {
 public:
  bool empty() const { return row_keys_.empty(); }

  // Holds one row: its generated key (`row_key`, encoded as `key`) and its
  // encoded bytes.
  void hold(int64_t row_key, std::span<const uint8_t> key, std::span<const uint8_t> row);

  // Puts the held rows into `table` in the order they were held and empties
  // the run. `stored(row_key)` is called for each row stored, in order, also
  // when a later one fails; the error is the one the put of the failing row
  // alone would give.
  template <class Stored>
  Result<void, SqlError> put(txn::WriteTxn& txn, std::string_view table, Stored&& stored) {
    if (empty()) return {};
    const uint64_t before = txn.operation_count();
    auto put = put_all(txn, table);
    // Every pair stored counts one operation: the count tells how many of
    // the run were stored when it failed.
    const size_t done = put ? row_keys_.size() : static_cast<size_t>(txn.operation_count() - before);
    for (size_t i = 0; i < done && i < row_keys_.size(); ++i) stored(row_keys_[i]);
    clear();
    return put;
  }

 private:
  Result<void, SqlError> put_all(txn::WriteTxn& txn, std::string_view table);
  void clear();

  std::vector<int64_t> row_keys_;
  // Each row's key then its bytes, end to end; `ends_` holds the end of
  // every key and every row.
  std::vector<uint8_t> bytes_;
  std::vector<size_t> ends_;
  std::vector<txn::KvView> pairs_;
};

}  // namespace dz::sql
