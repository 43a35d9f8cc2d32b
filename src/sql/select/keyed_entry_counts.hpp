// A keyed subquery that asks only how many inner rows match the outer row's
// key — `[NOT] EXISTS (SELECT 1 FROM u WHERE u.k = t.k)`, `(SELECT count(*)
// FROM u WHERE u.k = t.k)` with no other condition — answered from the
// entries of the tree that `u.k` leads (the primary key or a plain B-tree
// index): per distinct outer value, the entries whose key begins with it
// are counted, and no inner row is read. Equal encoded keys are equal
// values under `=` only for a key compared in binary order whose outer
// values all have the inner column's own kind; any other key, or more
// outer values than probing beats a whole read for, keeps the keyed road
// that reads the rows. An EXISTS whose other conditions read only the inner
// row counts the entries that pass them: tested on the entries when the
// probed index's entries hold every column they read (see
// entry_condition), else on the rows the entries stand for (see
// entry_row_condition).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "base/result.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/schema/schema.hpp"
#include "sql/select/keyed_subquery.hpp"
#include "sql/select/tree_entry_count.hpp"
#include "sql/select/tree_prefix_counts.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/types/value_hash.hpp"

namespace dz::sql {

// Whether a column's key encoding is one byte string per value under `=`,
// which decodes back to the stored value.
bool key_encoding_exact(const ColumnDef& column);

struct KeyedEntryProbe {
  std::string table;        // the inner table, whose entry count weighs the probes
  std::string tree;         // the tree counted
  std::string label;        // as EXPLAIN names it
  bool index = false;
  size_t outer = 0;         // the key's position in the outer row
  const ColumnDef* column;  // the inner key column
  std::shared_ptr<TreeEntryTest> condition;  // what a counted entry passes beside its key
};

// The probe for the single key `keys` holds into the stored table
// `inner_table`; nothing for any other shape.
std::optional<KeyedEntryProbe> plan_keyed_entry_probe(const Schema& schema, std::string_view inner_table,
                                                      std::span<const CorrelationKey> keys);

// How many entries match each outer row's key, counted once for a set of
// outer rows.
class KeyedEntryCounts {
 public:
  // The counts (each to `most`) for the keys of `outer_rows`; nothing when
  // the road does not apply to these rows (an outer value of another kind,
  // or more distinct values than probing wins for against the table's
  // `entries`), and nothing was read.
  static Result<std::optional<KeyedEntryCounts>, SqlError> count(const KeyedEntryProbe& probe,
                                                                 std::span<const Row> outer_rows,
                                                                 const TreeEntryCount& entries,
                                                                 const TreePrefixCounts& counts, uint64_t most);

  // The count for the `r`-th of the outer rows counted (0 for a NULL key).
  uint64_t of_row(size_t r) const { return by_row_[r]; }

  // Which of the distinct keys, in the key order they were counted in (the
  // order the walk gave `TreeEntryTest::start` their prefixes), the `r`-th
  // outer row holds; nothing for a NULL key.
  std::optional<size_t> key_of_row(size_t r) const {
    return key_by_row_[r] == kNoKey ? std::nullopt : std::optional<size_t>(key_by_row_[r]);
  }

  // Readies `at` for rows that are not told by their place. Requires the
  // outer rows counted.
  void index_by_value(std::span<const Row> outer_rows);

  // The count for an outer row: 0 for a NULL key; nothing for a key value
  // that was not counted. Requires `index_by_value` first.
  std::optional<uint64_t> at(std::span<const Value> outer_row) const;

 private:
  static constexpr size_t kNoKey = SIZE_MAX;

  size_t outer_ = 0;
  std::vector<uint64_t> by_row_;    // per outer row counted, in their order
  std::vector<size_t> key_by_row_;  // likewise, kNoKey for a NULL key
  absl::flat_hash_map<Value, uint64_t, ValueHash, ValueEqual> by_value_;
};

}  // namespace dz::sql
