// EXPLAIN: the plan of a statement as lines of text, one result row per
// line in a single column "plan". Nothing is run: only the catalog and one
// entry count per table line are read. The wording is an interface that
// users and their scripts read.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "sql/access/access_path.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/schema.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

// What explaining reads of the running statement. `table_row_count` gives a
// tree's entry count, none when no such tree exists. `committed_reads`:
// the statement reads committed rows only (no write transaction's own
// rows), the one case an approximate vector index answers.
// `inverted_paths`: the statement's reads may walk an inverted index (GIN,
// full-text), as reads of a snapshot do and the write transaction's never.
struct ExplainContext {
  const Schema& schema;
  std::function<Result<std::optional<uint64_t>, SqlError>(std::string_view tree)> table_row_count;
  bool committed_reads;
  bool inverted_paths = true;
};

using PlanLines = std::vector<std::string>;

Result<QueryResult, SqlError> explain_statement(const ExplainContext& ctx, const Statement& statement);
Result<PlanLines, SqlError> explain_select_body(const ExplainContext& ctx, const SelectBody& body,
                                                const std::vector<std::string>& cte_names);
Result<PlanLines, SqlError> explain_select(const ExplainContext& ctx, const SelectStmt& select,
                                           const std::vector<std::string>& cte_names);
// "UPDATE" or "DELETE FROM", then the access phrase of its target; then a
// line per subquery of the WHERE and of the SET values (`set`, empty for a
// DELETE), named as a SELECT over the target names it.
Result<PlanLines, SqlError> explain_dml(const ExplainContext& ctx, std::string_view keyword,
                                        std::string_view table_name, const Expr* where,
                                        std::span<const std::pair<std::string, Expr>> set = {});
// "SCAN TABLE t rows=3", "SEARCH TABLE t USING PRIMARY KEY (id = 7) of 10 rows",
// "SEARCH TABLE j USING GIN INDEX j_doc (doc @> ?) of 10 rows".
std::string explain_access_path(std::string_view name, const std::optional<std::string>& alias,
                                const AccessPath& path, const TableSchema& table,
                                std::optional<uint64_t> row_count);

// A value as EXPLAIN writes a constant.
std::string sql_literal_text(const Value& v);

}  // namespace dz::sql
