// Single-row INSERT ... VALUES texts of plain literals become one
// parameterized text per statement shape, so that inserts differing only in
// their values share one cache entry and one parse: "insert into t values
// (1, 'a')" runs as "insert into t values ($1, $2)" with 1 and 'a'.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/types/value.hpp"

namespace dz::sql {

struct LiteralInsert {
  std::string normalized;
  std::vector<Value> values;
};

// The normalized text and the values, or none when the text is not exactly
// one single-row INSERT of literals (then nothing is run or cached by the
// fast path and the text takes the normal road).
std::optional<LiteralInsert> scan_literal_insert(std::string_view sql);

// The statement the shell forms SHOW TRIGGERS [ON table] and SHOW
// MATERIALIZED VIEWS stand for; none for any other text.
std::optional<std::string> rewrite_show_command(std::string_view sql);

}  // namespace dz::sql
