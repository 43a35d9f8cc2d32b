// Shared helpers of the catalog tests: builders for hand-made records and
// definitions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/schema/table_schema.hpp"

namespace dz::sql::testing {

// The parsed form of an expression text that is known to parse.
Expr parse_test_expr(std::string_view sql);

// Little-endian record bytes written field by field.
class Bytes {
 public:
  Bytes& u8(uint8_t v) { b_.push_back(v); return *this; }
  Bytes& u16(uint16_t v) { u8(v & 0xFF); return u8(v >> 8); }
  Bytes& u32(uint32_t v) { u16(v & 0xFFFF); return u16(v >> 16); }
  Bytes& u64(uint64_t v) { u32(static_cast<uint32_t>(v)); return u32(static_cast<uint32_t>(v >> 32)); }
  Bytes& text(std::string_view s) { u16(static_cast<uint16_t>(s.size())); b_.insert(b_.end(), s.begin(), s.end()); return *this; }
  Bytes& long_text(std::string_view s) { u32(static_cast<uint32_t>(s.size())); b_.insert(b_.end(), s.begin(), s.end()); return *this; }
  const std::vector<uint8_t>& get() const { return b_; }
  operator const std::vector<uint8_t>&() const { return b_; }  // NOLINT
  operator std::span<const uint8_t>() const { return b_; }  // NOLINT

 private:
  std::vector<uint8_t> b_;
};

ColumnDef column(std::string name, DataType type, bool nullable = true);
ColumnDef with_default(ColumnDef c, std::string sql);
ColumnDef generated(ColumnDef c, std::string sql, GeneratedKind kind);
ColumnDef collated(ColumnDef c, Collation collation);
IndexDef plain_index(std::string name, std::vector<uint16_t> positions, bool unique = false,
                     std::vector<Collation> collations = {});
// A table through the layout builder, positions numbered in order.
TableSchema make_table(std::string name, std::vector<ColumnDef> columns, std::vector<uint16_t> pk,
                       std::vector<IndexDef> indexes = {}, std::vector<uint16_t> dropped = {});

}  // namespace dz::sql::testing

namespace dz::sql::testing {

struct StoredEntry {
  std::vector<uint8_t> key;
  std::vector<uint8_t> row;
};
// The table entry of a full row (one value per column) under the table's
// layout; VIRTUAL columns and dropped slots are stored as NULL cells.
StoredEntry stored_entry(const TableSchema& table, const std::vector<Value>& full_row);

}  // namespace dz::sql::testing
