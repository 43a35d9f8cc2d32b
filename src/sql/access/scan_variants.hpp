// The loops of the access-path kinds, called by execute_access_path after
// the shared checks (WHERE columns resolve, a limit of 0 reads nothing).
#pragma once

#include <functional>

#include <optional>

#include "sql/access/execute_access_path.hpp"

namespace dz::sql {

struct ScanCall {
  ScanSource& source;
  const TableSchema& table;
  const Expr* where;
  std::optional<uint64_t> limit;
  const PlannedDecode* planned;
  bool backward = false;  // in reverse key order
  size_t tied_columns = 0;  // KeyWalk's: runs of ties a backward index or key prefix walk reads forward
  uint64_t pass_over = 0;   // KeyWalk's: leading rows an index walk may count off unread

  // Whether the rows already held reach the limit.
  bool full(size_t rows) const { return limit && rows >= *limit; }
};

Result<AccessRows, SqlError> run_full_scan(const ScanCall& call);
Result<AccessRows, SqlError> run_pk_lookup(const ScanCall& call, const path::PkLookup& p);
Result<AccessRows, SqlError> run_pk_list(const ScanCall& call, const path::PkList& p);
Result<AccessRows, SqlError> run_key_list(const ScanCall& call, const path::KeyList& p);
// The rows stored at `count` primary keys, the i-th written by `key_at(i, out)`
// (in ascending key order): read in that order, or backwards for a backward
// call, stopping once the call is full; absent keys are passed over.
// `exact`: every row found qualifies without testing the WHERE. `held`:
// the `count` keys themselves, when the road holds them, read in place.
Result<AccessRows, SqlError> rows_at_keys(const ScanCall& call, size_t count, bool exact,
                                          const std::function<void(size_t, std::vector<uint8_t>&)>& key_at,
                                          std::span<const txn::ByteView> held = {});
Result<AccessRows, SqlError> run_pk_prefix(const ScanCall& call, const path::PkPrefix& p);
Result<AccessRows, SqlError> run_pk_range(const ScanCall& call, const path::PkRange& p);
Result<AccessRows, SqlError> run_index_scan(const ScanCall& call, const path::IndexScan& p);
Result<AccessRows, SqlError> run_inverted_scan(const ScanCall& call, const path::InvertedScan& p);

}  // namespace dz::sql
