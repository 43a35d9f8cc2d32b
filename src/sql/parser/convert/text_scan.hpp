// Lexical scans over raw SQL text that run before the parser: the pre-pass
// that cuts a trailing WITH NO DATA from materialized-view definitions, and
// the splitter that cuts a script into statement texts. Both skip quoted
// identifiers, strings, dollar-quoted strings and comments as the tokeniser
// does, so a ';' inside them never ends a statement.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dz::sql::conv {

// Byte length of the Unicode white space (the SQL White_Space list) at the
// front of `text`.
size_t leading_whitespace_length(std::string_view text);
std::string_view trim_leading_whitespace(std::string_view text);
std::string_view trim_unicode_whitespace(std::string_view text);

struct PreprocessedText {
  std::string text;
  // One per CREATE MATERIALIZED VIEW statement, in text order: true where a
  // trailing WITH NO DATA was removed.
  std::vector<bool> no_data_flags;
};
PreprocessedText preprocess_sql_text(std::string_view sql);

// The statements of `text` as [begin, end) byte ranges without their ';';
// blank pieces are left out.
std::vector<std::pair<size_t, size_t>> split_statements(std::string_view text);

bool is_create_matview_text(std::string_view statement);
// The length to keep when `statement` ends in WITH NO DATA, else npos.
size_t strip_with_no_data(std::string_view statement);

}  // namespace dz::sql::conv
