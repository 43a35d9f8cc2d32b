// The access path of a compiled scan's WHERE, chosen once per shape of the
// run's values instead of on every run.
//
// The planner's choice depends on the table (fixed for the compiled
// statement's life, which ends with its schema generation), the WHERE's
// structure (fixed) and the values it compares with. For a WHERE that is
// an AND of comparisons (=, <, >, <=, >=) of a table column with a key
// constant (a literal, `$N`, or an expression of them alike for every
// row), none a range over a single-column primary key, and of conjuncts
// no planner rule reads (IS [NOT] NULL, an OR with such a disjunct or a
// range one), on a table whose B-tree indexes key plain columns only, the
// values enter the choice only through three facts per comparison: whether
// it yields a predicate at all, the value's kind, and whether the value
// converts to the column's key type under the comparison. Runs that agree
// on those facts get the same kind of path on the same index (or the same
// stretch under leading primary-key columns); the path is then rebuilt for
// the run's values by the very step the planner takes for it. Any other
// WHERE, and any run whose path is of another kind, plans afresh. Paths are
// handed out shared and never changed after: the one kept for a repeat of
// the last run's values is the one that run got, not a copy of it. A WHERE
// that is `key IN (key constants)` on a lone INTEGER primary key keeps
// only the path of the last run's parameters.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "sql/access/access_path.hpp"
#include "sql/schema/table_schema.hpp"

namespace dz::sql {

class ScanPathCache {
 public:
  // Comparisons a WHERE may have to be cached; longer ones plan every run.
  static constexpr size_t kMaxConjuncts = 8;

  // None when `where` (null: no WHERE) is not of the cached shape over `table`.
  static std::shared_ptr<ScanPathCache> for_where(const TableSchema& table, const Expr* where);

  // The path `plan_access_path(table, &where, true)` gives under the
  // parameters installed on this thread. `table` and `where` are the ones
  // the cache was made for.
  std::shared_ptr<const AccessPath> choose(const TableSchema& table, const Expr& where);

 private:
  using Signature = std::array<uint16_t, kMaxConjuncts>;
  static constexpr int32_t kFullScan = -1;
  static constexpr int32_t kKeyPrefix = -2;  // the stretch under leading primary-key columns

  struct Choice {
    Signature signature;
    int32_t index = kFullScan;  // position in the table's indexes, or kFullScan or kKeyPrefix
  };

  // The last path rebuilt from a known choice, with the values it was built
  // for (only integers and texts; none where a conjunct gave no predicate)
  // and the run's parameters: a run with the same values gets a copy
  // instead of building it again, as the memory layer's reads do, each with
  // its region and kind, and a run with the same parameters gets it without
  // reading its conjuncts at all.
  struct LastRun {
    Signature signature;
    std::vector<std::optional<Value>> values;
    std::shared_ptr<const AccessPath> path;
    std::vector<Value> parameters;
  };

  // A primary-key list (`lists_integer_keys`): the planner runs for each
  // new set of parameters, and a run repeating the last one's takes its path.
  bool by_parameters_only_ = false;
  std::mutex mu_;
  std::vector<Choice> choices_;  // a few, the first shapes met
  std::optional<LastRun> last_;
  // The WHERE's conjuncts, split by the first run and only read after it.
  std::once_flag split_once_;
  std::vector<const Expr*> conjuncts_;
  const Expr* split_where_ = nullptr;
};

}  // namespace dz::sql
