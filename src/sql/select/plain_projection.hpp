// SELECT of plain columns of one stored table with no other clause, read in
// one walk that decodes only the named columns of each entry. The write
// transaction's road for such statements (the read snapshot has its own
// leaf-page scans); nothing when the statement has another shape, and the
// general pipeline answers it then.
#pragma once

#include <optional>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "sql/access/scan_source.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

Result<std::optional<QueryResult>, SqlError> execute_plain_projection(ScanSource& source, const SelectStmt& stmt,
                                                                      const TableSchema& table,
                                                                      const CancelFlag* cancel);

}  // namespace dz::sql
