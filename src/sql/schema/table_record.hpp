// The "_schema" entry of one table: key = the folded table name, value = the
// definition record. The writer always produces version 14; the reader
// accepts versions 1 to 14 and gives older records the defaults of what they
// lack. Expressions travel as SQL text and are parsed again on read.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

inline constexpr uint8_t kTableRecordVersion = 14;

Result<std::vector<uint8_t>, SqlError> encode_table_schema(const TableSchema& table);
Result<TableSchema, SqlError> decode_table_schema(std::span<const uint8_t> record);

// Every stored position must name a column and the primary key must not
// repeat one: the row and index code index rows by these positions.
Result<void, SqlError> check_table_positions(const TableSchema& table);

// The record's one-byte type tags (BLOB..REAL numbered apart from the
// value kinds).
uint8_t data_type_record_tag(const DataType& type);

}  // namespace dz::sql
