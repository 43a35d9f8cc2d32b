// The list roads of the planner: `col IN (constants)` and `col = ANY(array)`
// conjuncts read one probe per listed value, and an OR of such lists (or of
// `col = constant`) reads the union of its probes. A list qualifies only
// when every value converts exactly to the probed key column's type (NULLs
// never match and are dropped); any other value leaves the statement to the
// other rules, so a road never changes which rows or errors a WHERE gives.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "sql/access/access_path.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

// A list conjunct on the primary key's first column: PkList on a single
// INTEGER primary key, else a KeyList over the table's own tree.
std::optional<AccessPath> plan_primary_key_list(const TableSchema& table, const std::vector<const Expr*>& conjuncts);

// A list conjunct on the primary-key column after the `depth` leading ones
// that equalities fix (`eq_prefix`, their encoded values): a KeyList over
// the table's own tree whose probes start with the prefix.
std::optional<AccessPath> plan_primary_key_list_under(const TableSchema& table,
                                                      const std::vector<const Expr*>& conjuncts,
                                                      std::span<const uint8_t> eq_prefix, size_t depth);

// A list conjunct on an index's first column, or an OR conjunct whose every
// disjunct has a list road: a KeyList.
std::optional<AccessPath> plan_secondary_key_list(const TableSchema& table, const Expr& where,
                                                  const std::vector<const Expr*>& conjuncts);

// An OR conjunct each of whose arms has a road over one tree of its own: a
// list, a key lookup, prefix or range, or a B-tree index search (an arm
// that ANDs conditions takes the road the planner gives it alone). The
// union of the rows those roads reach, each arm a part; the WHERE is tested
// on every row read unless it is the OR alone and each arm's road decides
// its arm. Nothing when an arm bounds no key.
std::optional<AccessPath> plan_union_of_bounds(const TableSchema& table, const Expr& where,
                                               const std::vector<const Expr*>& conjuncts);

// A list of values of a non-unique index's only column beside a range of
// the single primary key: the entries under each value come in row-key
// order, so the range bounds each value's walk, which then reads no more
// entries than the range holds rows. `range_decides` marks the conjuncts
// the range stands for; with them the list's own conjunct may be the rest
// of the WHERE, and then every row the walks reach qualifies.
std::optional<AccessPath> plan_secondary_key_list_in_key_range(const TableSchema& table, const Expr& where,
                                                               const std::vector<const Expr*>& conjuncts,
                                                               const path::PkRange& range,
                                                               const std::vector<bool>& range_decides);

// A test of an entry's primary key alone that every row a WHERE keeps
// passes: a conjunct that is an OR of lists (IN, = ANY, =) on INTEGER
// primary-key columns, any of them. A scan steps over the entries whose key
// fails it without decoding their rows; the WHERE is still tested on the
// entries that pass.
class KeyPrefilter {
 public:
  static std::optional<KeyPrefilter> build(const TableSchema& table, const Expr& where);
  // False only when the WHERE cannot keep the entry's row.
  Result<bool, SqlError> passes(std::span<const uint8_t> key) const;

 private:
  struct Part {
    size_t key_index = 0;
    std::vector<int64_t> values;  // ascending, unique
  };
  std::vector<Part> parts_;
  size_t key_columns_read_ = 0;
};

}  // namespace dz::sql
