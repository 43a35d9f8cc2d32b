// What the line editor asks the shell while it reads: completion of
// keywords, table, column and dot-command names; hints from the history;
// colouring of the line as it is typed; and whether Enter ends the input.
// The helper knows the database only through its two name lists, which the
// loop replaces between reads.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dz::cli {

struct CompletionCandidate {
  std::string display;
  std::string replacement;
};

enum class ValidationVerdict { Complete, Incomplete };

inline constexpr std::array<std::string_view, 68> kSqlKeywords = {
    "SELECT", "FROM",    "WHERE",  "INSERT",  "INTO",     "VALUES",  "UPDATE",   "SET",    "DELETE", "CREATE",
    "TABLE",  "DROP",    "ALTER",  "INDEX",   "PRIMARY",  "KEY",     "NOT",      "NULL",   "INTEGER", "TEXT",
    "REAL",   "BLOB",    "BOOLEAN", "AND",    "OR",       "IN",      "EXISTS",   "BETWEEN", "LIKE",  "IS",
    "ORDER",  "BY",      "ASC",    "DESC",    "LIMIT",    "OFFSET",  "GROUP",    "HAVING", "DISTINCT", "AS",
    "ON",     "JOIN",    "INNER",  "LEFT",    "RIGHT",    "CROSS",   "OUTER",    "BEGIN",  "COMMIT", "ROLLBACK",
    "COUNT",  "SUM",     "AVG",    "MIN",     "MAX",      "CASE",    "WHEN",     "THEN",   "ELSE",   "END",
    "COALESCE", "NULLIF", "CAST",  "EXPLAIN", "TRUE",     "FALSE",   "IF",       "UNIQUE"};

inline constexpr std::array<std::string_view, 26> kDotCommandNames = {
    ".help",   ".quit",    ".exit",   ".tables", ".schema", ".indexes", ".mode",  ".headers", ".nullvalue",
    ".timer",  ".changes", ".stats",  ".backup", ".compact", ".verify", ".audit", ".rekey",   ".dump",
    ".read",   ".open",    ".output", ".width",  ".sync",   ".listen", ".keygen", ".nodeid"};

struct Completion {
  size_t start = 0;
  std::vector<CompletionCandidate> candidates;
};

class ShellHelper {
 public:
  std::vector<std::string> table_names;
  std::vector<std::string> column_names;

  // No candidates when the cursor is inside quotes (`inside_quotes`).
  Completion complete(std::string_view line, size_t cursor) const;
  // Whether the cursor is inside a '...' literal, a "..." name, a $tag$
  // body or a /* */ comment of the text before it.
  static bool inside_quotes(std::string_view line, size_t cursor);
  // The rest of the most recent history entry that begins with the line,
  // searched backwards from `position` (an index into `history`, or its
  // size when past the end).
  static std::optional<std::string> hint(std::string_view line, size_t cursor, const std::vector<std::string>& history,
                                         size_t position);
  static std::string highlight(std::string_view line);
  // Enter ends the input when it holds whole statements, by the rules the
  // loops split statements with (`input_complete`).
  static ValidationVerdict validate(std::string_view text);
};

}  // namespace dz::cli
