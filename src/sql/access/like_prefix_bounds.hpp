// `col LIKE 'ab%'` read as bounds on the column: the entries of a TEXT
// column's key or index under the pattern's leading literal characters.
//
// LIKE folds ASCII letters, so the bounds take every case of the prefix:
// with a leading letter, one stretch per case of it, `c + UPPER(rest)` up
// to the successor of `c + lower(rest)` (uppercase sorts first), which an
// OR of the two reads as a union; without one, a single stretch. The
// prefix is the pattern's bytes before its first wildcard ('%', '_') or
// non-ASCII byte (decoding to code points could fold a malformed sequence
// into another text's). A conjunct qualifies when it is a LIKE without
// ESCAPE, not negated, of a column that is TEXT with BINARY collation and
// leads the primary key or a B-tree index with that collation, and its
// pattern is a key constant giving TEXT within the pattern length limit:
// every failure LIKE can report on a row then fails on none. The LIKE
// stays in the WHERE, tested on every row the bounds reach, so no path
// built from them is exact.
#pragma once

#include <optional>

#include "sql/parser/statement.hpp"
#include "sql/schema/table_schema.hpp"

namespace dz::sql {

// `where` with the bounds of each qualifying LIKE conjunct ANDed beside it;
// nothing when none qualifies.
std::optional<Expr> where_with_like_prefix_bounds(const TableSchema& table, const Expr& where);

}  // namespace dz::sql
