// How one single-table read reaches its rows: the access path the planner
// chooses for a table and its WHERE by fixed rules (no statistics, no
// costs), and the pieces of the WHERE it is made from.
//
// A path delivers a superset of the rows that satisfy the WHERE; only the
// `exact` flags of PkLookup and PkRange promise that every row it reaches
// satisfies the WHERE without further test.
//
// Beyond those kinds, a `col IN (constants)` or `col = ANY(array)` conjunct
// reads the listed values one probe each: on a single INTEGER primary key
// the listed keys (PkList), on the first column of a composite primary key
// or of an index the entries under each value, and for an OR of such lists
// the union of their rows (KeyList). The memory layer's statements name
// thousands of ids of tables a hundred times larger. An OR whose every arm
// bounds the key or an index (ranges, equalities, lists, or ANDs of them)
// reads the union of each arm's stretch or list the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sql/parser/statement.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/value.hpp"

namespace dz::sql {

// One WHERE conjunct reduced to column, comparison (Eq, Lt, Gt, LtEq, GtEq),
// constant.
struct ColumnPredicate {
  Value value;
  size_t column = 0;
  BinaryOperator op = BinaryOperator::Eq;

  // Nothing when the conjunct has another shape.
  static std::optional<ColumnPredicate> from_conjunct(const Expr& conjunct, const TableSchema& table);
};

// One bound of a range: Lt, Gt, LtEq or GtEq against a value already
// converted to the key column's type and collation.
struct RangeBound {
  BinaryOperator op = BinaryOperator::GtEq;
  Value value;
};

namespace path {
struct FullScan {};
struct PkLookup {
  std::vector<Value> key_values;  // one per primary-key column, key order
  bool exact = false;
};
// The listed keys of a single INTEGER primary-key column, ascending and
// without duplicates; the WHERE is tested on every row read unless exact.
struct PkList {
  std::vector<int64_t> keys;
  // The list is the whole WHERE: every row at a listed key qualifies, so no
  // row tests the list again (a long list of `$N` costs a pass per row).
  bool exact = false;
};
// The entries of one tree under each of a list of encoded values of its
// first key column: the table's own tree (`index_name` empty) or a B-tree
// index, whose entries name their rows. On the table's own tree the
// listed column may follow primary-key columns fixed by equalities, whose
// values then lead every prefix.
struct KeyProbes {
  std::string index_name;  // empty: the table's tree
  std::string tree_name;
  std::vector<std::vector<uint8_t>> prefixes;  // ascending, unique
  size_t key_column_count = 0;  // index: its key columns
  size_t column = 0;            // the listed column, for EXPLAIN
  size_t probe_columns = 1;     // key columns each prefix encodes: equalities before the listed one, and it
  bool unique = false;          // a unique index keeps the row key in the entry's value
  // When each prefix fixes every column of a non-unique index, its entries
  // go on with the row key in key order: a primary-key range bounds them.
  // On the table's own tree, the bounds fall on the key column after the
  // probed ones.
  std::vector<RangeBound> row_key_bounds;
  size_t row_key_column_count = 0;
  // One stretch instead of a list (an arm of an OR read as part of a
  // union): the one prefix holds equalities on the tree's first
  // `probe_columns` key columns (none: the walk starts at the first key)
  // and `row_key_bounds` bound the key column after them (on an index, its
  // next column, or the row key after all of them).
  bool stretch = false;
};
// The rows any of the probes reach, each once, in primary-key order; the
// WHERE is tested on every row read unless exact.
struct KeyList {
  std::vector<KeyProbes> parts;  // one per OR-ed list or stretch, or one
  // As PkList's: every row a probe reaches qualifies.
  bool exact = false;
};
// The entries under equalities on leading primary-key columns (none or
// more), in key order, within the bounds on the key column after them; at
// least one of the two. A reader that ignores the bounds reads a superset.
struct PkPrefix {
  std::vector<uint8_t> prefix_key;
  std::vector<Value> prefix_values;
  std::vector<RangeBound> bounds;  // on primary-key column prefix_values.size()
  // Every conjunct of the WHERE is one of the equalities or bounds, on
  // INTEGER or binary-collated TEXT columns: each entry of the stretch
  // qualifies without testing the WHERE.
  bool exact = false;
};
struct PkRange {
  std::vector<uint8_t> start_key;  // empty: from the first key
  std::vector<RangeBound> bounds;  // on the single primary-key column
  size_t pk_column_count = 1;
  bool exact = false;
};
struct IndexScan {
  std::string index_name;
  std::string tree_name;
  std::vector<uint8_t> eq_prefix_key;
  std::vector<RangeBound> bounds;  // on the key column after the prefix
  std::vector<uint16_t> key_positions;  // empty for an expression-key index
  size_t eq_count = 0;
  bool unique = false;
  // Every conjunct of the WHERE is an equality the prefix fixes, of an
  // INTEGER or binary-collated TEXT column with a value of its own kind:
  // the row of each entry in range qualifies without testing the WHERE.
  bool exact = false;
};
struct InvertedScan {
  Expr predicate;  // the whole WHERE, for rechecks
  Value constant;  // the WHERE's right operand, the query document or text-search query
  std::string tree_name;
  std::vector<std::vector<uint8_t>> probe_keys;
  InvertedIndexKind::Kind kind = InvertedIndexKind::Kind::Gin;
  uint8_t kind_param = 0;  // GIN operator class or FTS configuration
  uint16_t column = 0;
  bool recheck = true;
};
}  // namespace path

using AccessPath = std::variant<path::FullScan, path::PkLookup, path::PkPrefix, path::PkRange, path::IndexScan,
                                path::InvertedScan, path::PkList, path::KeyList>;

// The path for `where` (null: no WHERE) over `table`. Never fails: every
// unusable shape falls back to a wider path. `allow_inverted` enables the
// inverted-index rule. `$N` constants are read from the statement's
// parameters installed on this thread, so a path is good for one execution.
AccessPath plan_access_path(const TableSchema& table, const Expr* where, bool allow_inverted);

// Test switch: off, `col IN (list)` and `col = ANY(array)` are left to the
// other rules (mostly a scan) and scans test no key prefilter, so tests can
// compare both roads. On by default.
void set_pk_list_lookups(bool on);
bool pk_list_lookups();

// The AND-ed parts of an expression, left to right; references into it.
std::vector<const Expr*> split_conjuncts(const Expr& e);
// The parts AND-ed left to right into one expression, none when there are none.
std::optional<Expr> conjoin(std::vector<Expr> parts);
// The operands of a chain of `op` (AND, OR), left to right; walked with a
// stack since chains lean left without limit.
std::vector<const Expr*> split_chain(const Expr& e, BinaryOperator op);

// The index plan of one B-tree index with its ranking data.
struct IndexPlanCandidate {
  path::IndexScan scan;
  size_t eq_count = 0;
  bool has_bounds = false;
  bool unique = false;
};
std::optional<IndexPlanCandidate> plan_btree_index_scan(const TableSchema& table, const IndexDef& index,
                                                        const std::vector<std::optional<ColumnPredicate>>& predicates);

// Whether an index path's column after its equality prefix is the table's
// single primary-key column in binary order (so index order is key order).
bool index_scan_follows_pk(const TableSchema& table, const AccessPath& path);

}  // namespace dz::sql
