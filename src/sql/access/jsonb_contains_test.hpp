// `jsonb_column @> constant` decided on the stored document's bytes: the
// cell of that one column is found in the row without decoding the others,
// and the row is decoded only when it qualifies. The full scan and the
// inverted-index recheck share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/types/value.hpp"

namespace dz::sql {

struct JsonbContainsTest {
  enum class Verdict : uint8_t { Holds, Fails, Undecided };

  Value constant;  // JSONB
  size_t row_slot = 0;

  // Undecided when the row lacks the cell (it predates the column) or holds
  // another kind than JSONB: the general test of the WHERE then decides. A
  // NULL document fails, as NULL rejects a row.
  Result<Verdict, SqlError> test(std::span<const uint8_t> row, const CancelFlag* cancel) const;
};

// For a stored (not VIRTUAL) JSONB column at `position` and a JSONB constant;
// none otherwise.
std::optional<JsonbContainsTest> jsonb_contains_test_for(const TableSchema& table, size_t position,
                                                         const Value& constant);

// For a WHERE that is exactly `column @> row-independent expression`.
std::optional<JsonbContainsTest> build_jsonb_contains_test(const Expr& where, const TableSchema& table);

}  // namespace dz::sql
