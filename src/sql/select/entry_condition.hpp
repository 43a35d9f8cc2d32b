// The inner-only WHERE of a keyed EXISTS tested on the entries of the index
// its key probes, when those entries hold every column the WHERE reads:
// `EXISTS (SELECT 1 FROM u WHERE u.t_id = t.id AND u.id BETWEEN $1 AND
// $1 + 999)` over an index on u.t_id, whose entries end with u's primary
// key. The columns are decoded from the entry's key (the index's key parts,
// then the primary key's) and the WHERE, whose computed operands were
// settled once for the statement, is evaluated on them: no inner row is
// read, and an entry passes exactly when its row would. Over an index of
// the one key column and a one-column primary key, a key's entries lie in
// primary-key order, so the WHERE's bounds on that key start each key's
// walk at the lowest and end it past the highest.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/access/access_path.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/select/keyed_subquery.hpp"
#include "sql/select/outer_bound_predicate.hpp"
#include "sql/select/tree_prefix_counts.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

// `e` with each operand computed once for the statement (`$1 + 999`, a
// parameter) put in as the number it gives, so that no entry computes it
// again. Only numbers: a TEXT operand's collation follows how it is
// written, and an operand that fails is left to fail where it stands.
Expr settled_operands(const Expr& e);

// Whether a keyed subquery's inner-only WHERE can be tested entry by entry
// at all: `where` (operands settled) as a predicate over columns of the
// inner source's own table; none when it names anything else (the outer
// row, another source) or what the predicate cannot evaluate. Both entry
// tests start from it.
std::optional<OuterBoundPredicate> inner_column_predicate(const TableSchema& table, const Expr& where,
                                                          const InnerSource& source);

class EntryCondition final : public TreeEntryTest {
 public:
  // Nothing when `index` is unique (its entries keep the primary key in
  // their values), partial or inverted, or `where` reads a column its
  // entries do not hold as the stored value: an index part under a
  // collation or computed, a kind whose key encoding is not one byte string
  // per value.
  static std::optional<EntryCondition> make(const TableSchema& table, const IndexDef& index, const Expr& where,
                                            const InnerSource& source);

  void start(std::span<const uint8_t> prefix, std::vector<uint8_t>& out) const override;
  // Counts when the row the entry stands for passes the WHERE (WHERE's
  // truth rule: NULL does not).
  Result<Verdict, SqlError> verdict(std::span<const uint8_t> entry_key, ScanSource& source) override;

 private:
  explicit EntryCondition(OuterBoundPredicate predicate) : predicate_(std::move(predicate)) {}

  OuterBoundPredicate predicate_;           // reads the columns at their slots in `row_`
  std::vector<std::optional<size_t>> slot_;  // per entry part up to the last read: the slot it fills
  std::vector<Value> row_;
  std::vector<RangeBound> bounds_;  // on the primary key, which follows the one index part
  std::optional<std::vector<uint8_t>> start_after_prefix_;  // what every key's walk starts at after its prefix
};

}  // namespace dz::sql
