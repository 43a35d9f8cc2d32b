// Row identity for DISTINCT, set operations, recursive UNION and grouping:
// two rows are one key when they have the same length and their values are
// equal position by position under `Value::cmp_full` equality (NULL equals
// NULL, 1 equals 1.0), after TEXT under NOCASE or RTRIM and every INTERVAL
// were brought to their comparison form. No output order ever depends on
// the iteration order of these sets.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "sql/exec/execution_result.hpp"
#include "sql/types/collation.hpp"
#include "sql/types/value.hpp"

namespace dz::sql {

// The key form of one value: INTERVALs (also inside arrays) by normalised
// length whatever the collation, TEXT folded or trimmed under NOCASE/RTRIM.
Value normalize_key_value(Collation collation, Value v);
// A new key row; positions beyond `collations` count as BINARY.
Row normalize_key_row(std::span<const Value> row, std::span<const Collation> collations);

struct RowKeyHash {
  using is_transparent = void;
  size_t operator()(std::span<const Value> row) const;
  size_t operator()(const Row& row) const { return (*this)(std::span<const Value>(row)); }
};
struct RowKeyEqual {
  using is_transparent = void;
  bool operator()(std::span<const Value> a, std::span<const Value> b) const;
  bool operator()(const Row& a, const Row& b) const { return (*this)(std::span<const Value>(a), std::span<const Value>(b)); }
  bool operator()(const Row& a, std::span<const Value> b) const { return (*this)(std::span<const Value>(a), b); }
  bool operator()(std::span<const Value> a, const Row& b) const { return (*this)(a, std::span<const Value>(b)); }
};

class RowKeySet {
 public:
  static RowKeySet with_collations(std::vector<Collation> collations, size_t capacity);

  // True when the row's key was new (a copy of the key is then stored).
  bool insert_row(std::span<const Value> row);
  bool contains_row(std::span<const Value> row) const;
  // Takes a key the caller built; true when an equal key was ALREADY there.
  bool insert(Row key);
  bool contains(std::span<const Value> key) const;

  const std::vector<Collation>& collations() const { return collations_; }

 private:
  bool needs_normalizing(std::span<const Value> row) const;

  std::vector<Collation> collations_;
  absl::flat_hash_set<Row, RowKeyHash, RowKeyEqual> keys_;
  bool normalize_all_ = false;
};

// A multiset of normalised key rows.
class RowCountMap {
 public:
  void add_row(Row key);
  // The count of an equal key, which the caller may lower; null when absent.
  uint64_t* get(std::span<const Value> key);

 private:
  absl::flat_hash_map<Row, uint64_t, RowKeyHash, RowKeyEqual> counts_;
};

}  // namespace dz::sql
