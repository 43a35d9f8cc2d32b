// Correlated subqueries answered by key lookups instead of one inner query
// per outer row. A subquery over one stored table or WITH name whose WHERE
// ties the outer row to it only through `inner column = outer column`
// conjuncts (the keys), and that otherwise reads nothing of the outer row,
// has its source read once; a key table over those rows gives, for each
// outer row's key values, the rows the re-run query would have read (keys
// compared with SQL `=` under the comparison's collation, so a NULL matches
// nothing and 1 matches 1.0), and the rest of the subquery (its other WHERE
// conjuncts, grouping, projection, ORDER BY, LIMIT) runs over just those
// rows.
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
#include "sql/select/shared_rows.hpp"
#include "sql/select/source_scope.hpp"
#include "sql/select/subquery_runner.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

struct CorrelationKey {
  size_t outer = 0;  // position in the outer row
  size_t inner = 0;  // position in the inner source's row
  bool inner_written_left = true;
  uint8_t collation = kNoCollationCode;
};

class KeyedSubquery {
 public:
  // The shape, or nothing when the subquery does not have it.
  static std::optional<KeyedSubquery> analyse(const SelectStmt& subquery, const Schema& schema, const CteMap* ctes,
                                              const SourceScope& outer, const CancelFlag* cancel);

  const std::vector<CorrelationKey>& keys() const { return keys_; }
  const SelectStmt& original() const { return *original_; }

  // The subquery's result for an outer row, its source read on first use.
  Result<SubqueryResult, SqlError> result_for(std::span<const Value> outer_row, const SubqueryRunner& runner,
                                              const CancelFlag* cancel);

 private:
  Result<void, SqlError> load(const SubqueryRunner& runner, const CancelFlag* cancel);

  const SelectStmt* original_ = nullptr;
  std::shared_ptr<SelectStmt> rest_;  // the subquery without its key conjuncts
  std::vector<CorrelationKey> keys_;
  std::vector<ColumnDef> columns_;  // the inner source's columns
  std::vector<Collation> output_collations_;
  bool loaded_ = false;
  std::vector<Row> rows_;
  std::shared_ptr<JoinHashTable> table_;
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

}  // namespace dz::sql
