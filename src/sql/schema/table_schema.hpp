// The catalog's description of one user table: columns, primary key,
// secondary indexes, CHECK constraints, foreign keys and the layout that maps
// value columns to the cells of stored rows. Every expression is held twice:
// parsed, for evaluation, and as the SQL text it came from, which is all the
// catalog stores.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "sql/eval/column_map.hpp"
#include "sql/parser/statement.hpp"
#include "sql/types/collation.hpp"
#include "sql/types/data_type.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

struct TableSchema;

struct ColumnDef {
  std::string name;
  DataType data_type;
  bool nullable = true;
  uint16_t position = 0;  // index in TableSchema::columns
  std::optional<Box<Expr>> default_expr;
  std::optional<std::string> default_sql;
  std::optional<Box<Expr>> check_expr;
  std::optional<std::string> check_sql;
  std::optional<std::string> check_name;
  std::optional<Box<Expr>> generated_expr;
  std::optional<std::string> generated_sql;
  std::optional<GeneratedKind> generated_kind;
  Collation collation = Collation::Binary;

  bool is_virtual() const { return generated_kind == GeneratedKind::Virtual; }
};

// A key item over a table column, compared under `collation`.
struct ColumnKey {
  uint16_t position = 0;
  Collation collation = Collation::Binary;
};
// A key item computed from the row; always compared binary.
struct ExpressionKey {
  Box<Expr> expr;
  std::string sql;
};
using IndexKeyItem = std::variant<ColumnKey, ExpressionKey>;

// Position written in the record's key list for an expression key.
inline constexpr uint16_t kExpressionKeyPosition = 0xFFFF;

struct IndexDef {
  std::string name;
  std::vector<IndexKeyItem> keys;
  bool unique = false;
  std::optional<Box<Expr>> predicate_expr;
  std::optional<std::string> predicate_sql;
  IndexKind kind;
  std::vector<uint16_t> ann_filter_cols;

  bool is_inverted() const { return kind.kind == IndexKind::Kind::Inverted; }
  bool has_predicate() const { return predicate_expr.has_value() || predicate_sql.has_value(); }
  IndexDef clone() const { return *this; }
  // Whether this is the equality index of the table's collated primary key:
  // unique, B-tree, no predicate, exactly the key columns in order, each
  // under the column's effective collation. False for a binary key.
  bool matches_columns(const TableSchema& table) const;
};

struct ForeignKeyConstraint {
  std::optional<std::string> name;
  std::vector<uint16_t> columns;  // child positions in this table
  std::string foreign_table;
  std::vector<std::string> referred_columns;
  ForeignKeyAction on_delete = ForeignKeyAction::NoAction;
  ForeignKeyAction on_update = ForeignKeyAction::NoAction;
  bool deferrable = false;
  bool initially_deferred = false;
};

inline constexpr uint8_t kTableStrictFlag = 0x01;

// The name lookup of a definition's columns, built on first use by exactly
// one of the threads asking; a copy starts without it.
class LazyColumnMap {
 public:
  LazyColumnMap() = default;
  LazyColumnMap(const LazyColumnMap&) noexcept {}
  LazyColumnMap& operator=(const LazyColumnMap&) noexcept {
    reset();
    return *this;
  }
  ~LazyColumnMap() { reset(); }

  const ColumnMap& get(std::span<const ColumnDef> columns) const;
  bool built() const { return map_.load(std::memory_order_acquire) != nullptr; }

 private:
  void reset() { delete map_.exchange(nullptr); }
  mutable std::mutex build_;
  mutable std::atomic<ColumnMap*> map_{nullptr};
};

struct TableSchema {
  // ---- parts ----
  std::string name;
  std::vector<ColumnDef> columns;
  std::vector<uint16_t> primary_key;
  std::vector<IndexDef> indexes;
  std::vector<TableCheckConstraint> check_constraints;
  std::vector<ForeignKeyConstraint> foreign_keys;
  std::vector<uint16_t> dropped_positions;  // physical, strictly increasing
  uint8_t strict = 0;                       // bit 0: created STRICT

  // ---- layout, derived by build_column_layout ----
  std::vector<size_t> key_positions;
  std::vector<size_t> value_columns;
  std::vector<std::optional<size_t>> physical_to_logical;
  std::vector<uint16_t> value_physical_positions;
  bool has_virtual_columns = false;

  LazyColumnMap column_map;

  const ColumnMap& ensure_column_map() const { return column_map.get(columns); }
  bool is_strict() const { return (strict & kTableStrictFlag) != 0; }
  TableSchema clone() const { return *this; }

  // The first index whose name equals `folded_name` byte for byte.
  const IndexDef* find_index(std::string_view folded_name) const;

  // Positions of the named columns (ASCII case folded, first match wins);
  // ColumnNotFound names the first name that matches nothing.
  Result<std::vector<uint16_t>, SqlError> column_index(std::span<const std::string> names) const;
  // One name; nothing when no column matches.
  std::optional<uint16_t> find_column(std::string_view name) const;
};

bool u16_slice_contains(std::span<const uint16_t> list, size_t position);

// The collation a column compares under: its own for TEXT, IntervalLength
// for an INTERVAL declared so, Binary otherwise.
Collation effective_collation(const ColumnDef& column);
// The same for a key item of collation `item` over the column.
Collation effective_key_collation(const ColumnDef& column, Collation item);

}  // namespace dz::sql
