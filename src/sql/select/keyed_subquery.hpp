// Correlated subqueries answered by key lookups instead of one inner query
// per outer row. A subquery over one stored table, WITH name or view whose
// WHERE ties the outer row to it through `inner column = outer column`
// conjuncts (the keys) has its source read once; a key table over those
// rows gives, for each outer row's key values, the rows the re-run query
// would have read (keys compared with SQL `=` under the comparison's
// collation, so a NULL matches nothing and 1 matches 1.0). Other WHERE
// conjuncts that read the outer row (`u.v > t.v`) are tested on those rows
// with the outer row's values bound in; the rest of the subquery (its
// remaining WHERE conjuncts, grouping, projection, ORDER BY, LIMIT) runs
// over the rows that pass, and must read nothing of the outer row.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/schema.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/select/join_hash_table.hpp"
#include "sql/select/outer_bound_predicate.hpp"
#include "sql/select/shared_rows.hpp"
#include "sql/select/source_scope.hpp"
#include "sql/select/subquery_runner.hpp"
#include "sql/select/tree_entry_count.hpp"
#include "sql/select/tree_prefix_counts.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

struct CorrelationKey {
  size_t outer = 0;  // position in the outer row
  size_t inner = 0;  // position in the inner source's row
  bool inner_written_left = true;
  uint8_t collation = kNoCollationCode;
};

// The source a subquery reads: its qualifier (alias, else name; folded) and
// columns.
struct InnerSource {
  std::string effective;
  std::vector<ColumnDef> columns;
  bool stored_table = false;  // else a WITH name or a view
};

// A column reference's side, as binding the outer row into the subquery
// would resolve it: a column of the inner source first; nothing when it
// names neither source.
std::optional<ColumnSide> column_side(const Expr& reference, const InnerSource& inner, const SourceScope& outer);

// A subquery's WHERE taken apart: its keys, the conjuncts that read the
// outer row otherwise (when asked for), and the subquery without either.
//
// When a condition beside the keys can raise an error (`u.v / 2 > t.v`),
// the split is `checked`: `outer_conditions` then holds the whole WHERE,
// keys included, in written order, and `rest` no WHERE. The per-row query
// evaluates that WHERE on every inner row it reads, AND stopping only at a
// FALSE operand; with every key written before the first condition that can
// fail, the rows it can raise an error on are the key matches and the rows
// with a NULL key, so those are the rows the keyed road tests (see
// `checked_key_matches`).
struct KeySplit {
  std::vector<CorrelationKey> keys;
  std::vector<Expr> outer_conditions;
  SelectStmt rest;
  InnerSource source;
  bool checked = false;
};

// Nothing unless the WHERE holds a key and the rest reads nothing of the
// outer row and holds no nested subquery or volatile call. A condition
// that can fail is taken only with `outer_conditions`, over a stored
// table, with no key written after it and no subquery or aggregate in the
// WHERE; the split is then `checked`. Without `outer_conditions` a
// conjunct reading the outer row other than as a key leaves the subquery
// unsplit.
std::optional<KeySplit> split_correlation_keys(const SelectStmt& subquery, const Schema& schema, const CteMap* ctes,
                                               const SourceScope& outer, const CancelFlag* cancel,
                                               bool outer_conditions);

// Whether an operand of the split's conditions computed once for the
// statement (`$1 + 999`) fails under this run's parameters, which would
// have made the split `checked`: a split kept from another run is then
// made again.
bool computed_operand_fails(const KeySplit& split);

// The split's outer conditions over rows of the inner source's width;
// nothing when it has none.
std::optional<OuterBoundPredicate> prepare_outer_conditions(const KeySplit& split, const SourceScope& outer);

class KeyedEntryCounts;

class KeyedSubquery {
 public:
  // The shape, or nothing when the subquery does not have it.
  static std::optional<KeyedSubquery> analyse(const SelectStmt& subquery, const Schema& schema, const CteMap* ctes,
                                              const SourceScope& outer, const CancelFlag* cancel);

  const std::vector<CorrelationKey>& keys() const { return keys_; }
  const std::vector<ColumnDef>& columns() const { return columns_; }
  const SelectStmt& original() const { return *original_; }
  bool checked() const { return checked_; }

  // The subquery's result for an outer row, its source read on first use;
  // nothing when only running the query for that row can tell it (see
  // `checked_key_matches`).
  Result<std::optional<SubqueryResult>, SqlError> result_for(std::span<const Value> outer_row,
                                                             const SubqueryRunner& runner, const CancelFlag* cancel);

  // Before the first read: the outer rows to be asked are `outer_rows`, so
  // a stored source is read only at their keys where that is cheaper (see
  // outer_key_probes), and a COUNT(*) tied only by its one key counts the
  // entries of the key's tree at their keys now (see keyed_entry_counts).
  // A checked split reads its source whole: the rows with a NULL key are
  // tested too.
  Result<void, SqlError> expect_outer_rows(const Schema& schema, std::span<const Row> outer_rows,
                                           const TreeEntryCount& entries, const TreePrefixCounts& prefix_counts);

  // Whether the subquery is `SELECT count(*) FROM source` once its keys
  // are taken out, with nothing else that reads the outer row.
  bool counts_key_matches() const;

 private:
  Result<void, SqlError> load(const SubqueryRunner& runner, const CancelFlag* cancel);

  const SelectStmt* original_ = nullptr;
  std::shared_ptr<SelectStmt> rest_;  // the subquery without its key conjuncts
  std::vector<CorrelationKey> keys_;
  std::vector<ColumnDef> columns_;  // the inner source's columns
  std::vector<Collation> output_collations_;
  std::optional<OuterBoundPredicate> outer_conditions_;
  bool checked_ = false;
  bool stored_table_ = false;
  std::optional<Expr> narrowing_;  // AND-ed into the read of the source
  bool loaded_ = false;
  std::vector<Row> rows_;
  std::vector<uint32_t> null_keyed_;  // checked: the rows with a NULL key
  std::shared_ptr<JoinHashTable> table_;
  std::shared_ptr<const KeyedEntryCounts> counted_;  // for the rows expected
  std::optional<QueryResult> no_match_;  // the result over no rows, which a count fills in
};

// The same analysis for the WHERE of a LATERAL item's SELECT: its keys and
// the statement without them, or nothing.
struct LateralKeys {
  std::vector<CorrelationKey> keys;
  SelectStmt rest;
  std::vector<ColumnDef> columns;
};
std::optional<LateralKeys> analyse_lateral_keys(const SelectStmt& subquery, const Schema& schema, const CteMap* ctes,
                                                const SourceScope& outer, const CancelFlag* cancel);

// The rows of `rows` whose keys equal the probe values (ascending).
Result<void, SqlError> matching_rows(const JoinHashTable& table, std::span<const Row> rows,
                                     std::span<const CorrelationKey> keys, std::span<const Value> outer_row,
                                     std::vector<uint32_t>& out);

// The rows of `rows` holding a NULL at some key position (ascending).
std::vector<uint32_t> null_key_rows(std::span<const Row> rows, std::span<const CorrelationKey> keys);

// For a `checked` split: fills `out` with the key matches (ascending) that
// `conditions` (the whole WHERE, bound to `outer_row` here) holds for,
// after testing it on the `null_keyed` rows too, where it cannot hold.
// False when the keyed road cannot tell what running the query for this
// outer row gives: an outer key value is NULL (the query then tests every
// row), or a test raised an error (the query, which reads the rows in its
// own order, raises its own first error).
bool checked_key_matches(const JoinHashTable& table, std::span<const Row> rows, std::span<const CorrelationKey> keys,
                         std::span<const uint32_t> null_keyed, OuterBoundPredicate& conditions,
                         std::span<const Value> outer_row, const CancelFlag* cancel, std::vector<uint32_t>& out);

}  // namespace dz::sql
