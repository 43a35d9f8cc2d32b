// The number of rows an inverted-index path meets, without building them:
// where the probe keys decide the match (a conjunction of plain lexemes)
// the postings are counted; otherwise each row is fetched and rechecked, a
// JSONB containment on the stored document's bytes.
#pragma once

#include <cstdint>

#include "base/result.hpp"
#include "sql/access/access_path.hpp"
#include "sql/access/scan_source.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

Result<uint64_t, SqlError> count_inverted_scan(ScanSource& source, const TableSchema& table,
                                               const path::InvertedScan& p);

}  // namespace dz::sql
