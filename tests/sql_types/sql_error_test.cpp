#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/types/sql_error.hpp"

namespace dz::sql {
namespace {

// One maker per variant, in variant order, with its message.
TEST(SqlError, EveryVariantInOrderWithItsMessage) {
  struct Case {
    SqlError err;
    const char* display;
  };
  const std::vector<Case> cases = {
      {SqlError::parse("x"), "parse error: x"},
      {SqlError::plan("x"), "plan error: x"},
      {SqlError::table_not_found("t"), "table 't' not found"},
      {SqlError::table_already_exists("t"), "table 't' already exists"},
      {SqlError::column_not_found("c"), "column 'c' not found"},
      {SqlError::duplicate_key(), "duplicate primary key"},
      {SqlError::not_null_violation("t.c"), "NOT NULL constraint failed: t.c"},
      {SqlError::type_mismatch("INTEGER", "TEXT"), "type mismatch: expected INTEGER, got TEXT"},
      {SqlError::primary_key_required(), "primary key required"},
      {SqlError::duplicate_column("c"), "duplicate column: c"},
      {SqlError::row_too_large(3000000, 1000000), "row too large: encoded size 3000000 exceeds limit 1000000"},
      {SqlError::key_too_large(4096, 2048), "key too large: encoded size 4096 exceeds limit 2048"},
      {SqlError::unsupported("x"), "unsupported: x"},
      {SqlError::invalid_value("x"), "invalid value: x"},
      {SqlError::division_by_zero(), "division by zero"},
      {SqlError::integer_overflow(), "integer overflow"},
      {SqlError::ambiguous_column("c"), "column 'c' is ambiguous"},
      {SqlError::index_not_found("i"), "index 'i' not found"},
      {SqlError::index_already_exists("i"), "index 'i' already exists"},
      {SqlError::unique_violation("i"), "unique constraint violated on index 'i'"},
      {SqlError::check_violation("k"), "CHECK constraint failed: k"},
      {SqlError::foreign_key_violation("f"), "FOREIGN KEY constraint violated: f"},
      {SqlError::transaction_already_active(), "transaction already active"},
      {SqlError::no_active_transaction(), "no active transaction"},
      {SqlError::savepoint_not_found("s"), "savepoint 's' does not exist"},
      {SqlError::subquery_multiple_columns(), "subquery must return exactly one column"},
      {SqlError::subquery_multiple_rows(), "scalar subquery returned more than one row"},
      {SqlError::query_returned_no_rows(), "query returned no rows"},
      {SqlError::parameter_count_mismatch(2, 3), "parameter count mismatch: expected 2, got 3"},
      {SqlError::compound_column_count_mismatch(1, 2), "compound column count mismatch: left has 1, right has 2"},
      {SqlError::cte_column_alias_mismatch("c", 2, 1), "CTE 'c' column alias count mismatch: expected 2, got 1"},
      {SqlError::duplicate_cte_name("c"), "duplicate CTE name: 'c'"},
      {SqlError::recursive_cte_no_union("c"), "recursive CTE 'c' requires UNION or UNION ALL"},
      {SqlError::recursive_cte_max_iterations("c", 1000), "recursive CTE 'c' exceeded maximum iterations (1000)"},
      {SqlError::window_function_requires_order_by("rank"), "window function 'rank' requires ORDER BY"},
      {SqlError::view_not_found("v"), "view 'v' not found"},
      {SqlError::view_already_exists("v"), "view 'v' already exists"},
      {SqlError::cannot_modify_view("v"), "cannot modify view 'v'"},
      {SqlError::circular_view_reference("v"), "circular or too deeply nested view reference: 'v'"},
      {SqlError::interrupted(), "storage error: the operation was cancelled"},
      {SqlError::invalid_date_literal("x"), "invalid DATE literal: x"},
      {SqlError::invalid_time_literal("x"), "invalid TIME literal: x"},
      {SqlError::invalid_timestamp_literal("x"), "invalid TIMESTAMP literal: x"},
      {SqlError::invalid_interval_literal("x"), "invalid INTERVAL literal: x"},
      {SqlError::invalid_extract_field("x"), "invalid EXTRACT field: x"},
      {SqlError::invalid_date_trunc_unit("x"), "invalid DATE_TRUNC unit: x"},
      {SqlError::time_zone_unsupported("x"), "time zone not supported: x"},
      {SqlError::invalid_timezone("x"), "invalid timezone: x"},
      {SqlError::cannot_insert_into_generated_column("g"), "cannot insert into generated column 'g'"},
      {SqlError::cannot_update_generated_column("g"), "cannot update generated column 'g'"},
      {SqlError::generated_column_reference("g"), "GENERATED column 'g' cannot reference another generated column"},
      {SqlError::memory_budget_exceeded(4096), "result exceeds the memory budget of 4096 bytes"},
  };
  ASSERT_EQ(cases.size(), kSqlErrorVariantCount);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].err.index(), i) << cases[i].display;
    EXPECT_EQ(cases[i].err.display(), cases[i].display);
  }
}

TEST(SqlError, StorageWrapsTheErrorUnchanged) {
  auto inner = storage::StorageError::table_not_found("_schema");
  SqlError e = inner;  // conversion
  ASSERT_TRUE(e.is(SqlErrorKind::Storage));
  EXPECT_EQ(e.display(), "storage error: " + inner.display());
  ASSERT_NE(e.storage_error(), nullptr);
  EXPECT_EQ(e.storage_error()->kind(), storage::StorageErrorKind::TableNotFound);
  EXPECT_FALSE(e.is_interrupted());
  EXPECT_TRUE(SqlError::interrupted().is_interrupted());
  SqlError copy = e;
  EXPECT_EQ(copy, e);
}

TEST(SqlError, DebugNamesVariantAndFields) {
  EXPECT_EQ(SqlError::row_too_large(5, 4).debug(), "RowTooLarge { size: 5, max: 4 }");
  EXPECT_EQ(SqlError::compound_column_count_mismatch(1, 2).debug(),
            "CompoundColumnCountMismatch { left: 1, right: 2 }");
  EXPECT_EQ(SqlError::recursive_cte_max_iterations("c", 9).debug(), "RecursiveCteMaxIterations(\"c\", 9)");
  EXPECT_EQ(SqlError::duplicate_key().debug(), "DuplicateKey");
  EXPECT_EQ(SqlError::memory_budget_exceeded(4096).debug(), "MemoryBudgetExceeded { budget: 4096 }");
  EXPECT_EQ(SqlError::parse("a\"b").debug(), "Parse(\"a\\\"b\")");
  EXPECT_EQ(SqlError::type_mismatch("INTEGER", "TEXT").debug(),
            "TypeMismatch { expected: \"INTEGER\", got: \"TEXT\" }");
}

}  // namespace
}  // namespace dz::sql
