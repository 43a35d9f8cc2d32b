#include "sql/select/table_rows.hpp"

#include <numeric>

#include "sql/schema/prepared_index.hpp"
#include "sql/schema/read_txn_catalog.hpp"
#include "sql/select/shared_rows.hpp"

namespace dz::sql {

Result<TableRows, SqlError> execute_access_path_rows(txn::ReadTxn& txn, const TableSchema& table,
                                                     const SelectStmt&, std::optional<uint64_t>,
                                                     const CancelFlag* cancel) {
  DZ_CHECK(check_cancel(cancel));
  std::vector<size_t> all(table.columns.size());
  std::iota(all.begin(), all.end(), size_t{0});
  const PreparedIndex plan = PreparedIndex::make(table, all);
  EvalSession session;
  session.cancel = cancel;
  ReadTxnCatalog snapshot(txn, cancel != nullptr ? *cancel : CancelFlag{});
  TableRows out;
  std::vector<Value> scratch;
  size_t seen = 0;
  DZ_CHECK(snapshot.scan_tree(table.name, [&](ByteSpan key, ByteSpan value) -> Result<void, SqlError> {
    if (seen++ % CancelPoll::kInterval == 0) DZ_CHECK(check_cancel(cancel));
    scratch.assign(table.columns.size(), Value());
    DZ_CHECK(index_key_values_from_row(plan, key, value, scratch, &session));
    scratch.resize(table.columns.size());
    out.rows.push_back(std::move(scratch));
    scratch = {};
    return {};
  }));
  DZ_CHECK(check_cancel(cancel));
  return out;
}

}  // namespace dz::sql
