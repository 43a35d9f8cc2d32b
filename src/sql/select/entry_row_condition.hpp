// The inner-only WHERE of a keyed EXISTS tested on the rows the probed
// index's entries stand for, when the entries do not hold every column it
// reads: `EXISTS (SELECT 1 FROM u WHERE u.t_id = t.id AND u.v BETWEEN $2
// AND $2 + 99)` over an index on u.t_id alone. Each entry at an outer key
// names its row by the row key it ends with; that row is read through the
// walk's own source and the WHERE, whose computed operands were settled
// once for the statement, is evaluated on it, or, where the WHERE is one a
// scan filter stands for (column comparisons with numbers, BETWEEN, IS
// NULL and their ANDs), tested on the row's stored bytes without decoding
// it. The walk stops at the first row that passes, so an EXISTS reads no
// row past its first match, and no row outside the key's entries is ever
// tested.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "sql/access/scan_filter.hpp"
#include "sql/eval/session.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/prepared_index.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/select/keyed_subquery.hpp"
#include "sql/select/outer_bound_predicate.hpp"
#include "sql/select/tree_prefix_counts.hpp"
#include "sql/types/sql_error.hpp"
#include "txn/types.hpp"

namespace dz::sql {

class EntryRowCondition final : public TreeEntryTest {
 public:
  // Nothing when `index` is unique (its entries keep the row key in their
  // values), partial or inverted, or `where` reads anything but the inner
  // source's columns.
  static std::optional<EntryRowCondition> make(const TableSchema& table, const IndexDef& index, const Expr& where,
                                               const InnerSource& source);

  void start(std::span<const uint8_t> prefix, std::vector<uint8_t>& out) const override;
  // Counts when the entry's row passes the WHERE (WHERE's truth rule: NULL
  // does not); an entry whose row is gone counts nothing.
  Result<Verdict, SqlError> verdict(std::span<const uint8_t> entry_key, ScanSource& source) override;
  bool reads_rows() const override { return true; }

 private:
  EntryRowCondition(const TableSchema& table, size_t index_parts, OuterBoundPredicate predicate,
                    std::optional<ScanFilter> filter)
      : tree_(table.name),
        index_parts_(index_parts),
        read_(PreparedIndex::make(table, predicate.inner_positions())),
        predicate_(std::move(predicate)),
        filter_(std::move(filter)) {}

  std::string tree_;         // the table's, which the row keys name
  size_t index_parts_ = 0;  // the entry's values before the row key
  PreparedIndex read_;  // just the columns the WHERE reads
  OuterBoundPredicate predicate_;  // reads the row at the table's column positions
  std::optional<ScanFilter> filter_;  // stands for the predicate on the stored bytes
  EvalSession session_;
  Row row_;
  txn::Bytes spill_;
};

}  // namespace dz::sql
