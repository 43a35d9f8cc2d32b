// The rows of a phrase query from a full-text index: the rows holding every
// lexeme of the phrase (the posting lists intersected from the shortest),
// kept when the phrase matches the position words the postings store.
#pragma once

#include <optional>

#include "base/result.hpp"
#include "sql/access/access_path.hpp"
#include "sql/access/posting_lists.hpp"
#include "sql/access/scan_source.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/select/fts_phrase.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

// The compiled phrase of an inverted scan whose WHERE matches against a
// pure phrase query; nothing for any other query, and nothing for a TEXT
// column indexed under another configuration than the English one that
// TEXT @@ TSQUERY applies (the postings would not decide what it decides).
std::optional<PhraseNode> phrase_of_inverted_scan(const path::InvertedScan& scan, const TableSchema& table);

// The row keys, ascending, of the rows that match the phrase. A TEXT value
// stores positions past 16383 as 0, so a row with such a word among the
// phrase's lexemes is rechecked on its stored row against the WHERE
// instead (whose errors are returned).
Result<RowKeys, SqlError> phrase_matching_keys(ScanSource& source, const TableSchema& table,
                                               const path::InvertedScan& scan, const PhraseNode& phrase);
// The same as INTEGER ids, for a table keyed by one INTEGER column.
Result<std::vector<int64_t>, SqlError> phrase_matching_ids(ScanSource& source, const TableSchema& table,
                                                           const path::InvertedScan& scan, const PhraseNode& phrase);

}  // namespace dz::sql
