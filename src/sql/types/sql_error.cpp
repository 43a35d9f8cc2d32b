#include "sql/types/sql_error.hpp"

#include <array>

namespace dz::sql {

namespace {

constexpr std::array<const char*, kSqlErrorVariantCount> kNames = {
    "Parse",
    "Plan",
    "TableNotFound",
    "TableAlreadyExists",
    "ColumnNotFound",
    "DuplicateKey",
    "NotNullViolation",
    "TypeMismatch",
    "PrimaryKeyRequired",
    "DuplicateColumn",
    "RowTooLarge",
    "KeyTooLarge",
    "Unsupported",
    "InvalidValue",
    "DivisionByZero",
    "IntegerOverflow",
    "AmbiguousColumn",
    "IndexNotFound",
    "IndexAlreadyExists",
    "UniqueViolation",
    "CheckViolation",
    "ForeignKeyViolation",
    "TransactionAlreadyActive",
    "NoActiveTransaction",
    "SavepointNotFound",
    "SubqueryMultipleColumns",
    "SubqueryMultipleRows",
    "QueryReturnedNoRows",
    "ParameterCountMismatch",
    "CompoundColumnCountMismatch",
    "CteColumnAliasMismatch",
    "DuplicateCteName",
    "RecursiveCteNoUnion",
    "RecursiveCteMaxIterations",
    "WindowFunctionRequiresOrderBy",
    "ViewNotFound",
    "ViewAlreadyExists",
    "CannotModifyView",
    "CircularViewReference",
    "Storage",
    "InvalidDateLiteral",
    "InvalidTimeLiteral",
    "InvalidTimestampLiteral",
    "InvalidIntervalLiteral",
    "InvalidExtractField",
    "InvalidDateTruncUnit",
    "TimeZoneUnsupported",
    "InvalidTimezone",
    "CannotInsertIntoGeneratedColumn",
    "CannotUpdateGeneratedColumn",
    "GeneratedColumnReference",
    "MemoryBudgetExceeded",
};

// The debug form of a text: quoted, with quotes, backslashes and control
// characters escaped so the form stays on one line.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          static const char* hex = "0123456789abcdef";
          out += "\\u{";
          if (static_cast<unsigned char>(c) >= 0x10) out += hex[static_cast<unsigned char>(c) >> 4];
          out += hex[c & 0xF];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

const char* sql_error_kind_name(SqlErrorKind kind) {
  auto i = static_cast<size_t>(kind);
  return i < kNames.size() ? kNames[i] : "Unknown";
}

std::string SqlError::display() const {
  using K = Kind;
  const std::string& t = text_;
  auto n = [](uint64_t v) { return std::to_string(v); };
  switch (kind_) {
    case K::Parse: return "parse error: " + t;
    case K::Plan: return "plan error: " + t;
    case K::TableNotFound: return "table '" + t + "' not found";
    case K::TableAlreadyExists: return "table '" + t + "' already exists";
    case K::ColumnNotFound: return "column '" + t + "' not found";
    case K::DuplicateKey: return "duplicate primary key";
    case K::NotNullViolation: return "NOT NULL constraint failed: " + t;
    case K::TypeMismatch: return "type mismatch: expected " + t + ", got " + text2_;
    case K::PrimaryKeyRequired: return "primary key required";
    case K::DuplicateColumn: return "duplicate column: " + t;
    case K::RowTooLarge: return "row too large: encoded size " + n(n1_) + " exceeds limit " + n(n2_);
    case K::KeyTooLarge: return "key too large: encoded size " + n(n1_) + " exceeds limit " + n(n2_);
    case K::Unsupported: return "unsupported: " + t;
    case K::InvalidValue: return "invalid value: " + t;
    case K::DivisionByZero: return "division by zero";
    case K::IntegerOverflow: return "integer overflow";
    case K::AmbiguousColumn: return "column '" + t + "' is ambiguous";
    case K::IndexNotFound: return "index '" + t + "' not found";
    case K::IndexAlreadyExists: return "index '" + t + "' already exists";
    case K::UniqueViolation:
      if (!text2_.empty()) return "unique constraint violated: " + text2_;
      return "unique constraint violated on index '" + t + "'";
    case K::CheckViolation: return "CHECK constraint failed: " + t;
    case K::ForeignKeyViolation: return "FOREIGN KEY constraint violated: " + t;
    case K::TransactionAlreadyActive: return "transaction already active";
    case K::NoActiveTransaction: return "no active transaction";
    case K::SavepointNotFound: return "savepoint '" + t + "' does not exist";
    case K::SubqueryMultipleColumns: return "subquery must return exactly one column";
    case K::SubqueryMultipleRows: return "scalar subquery returned more than one row";
    case K::QueryReturnedNoRows: return "query returned no rows";
    case K::ParameterCountMismatch: return "parameter count mismatch: expected " + n(n1_) + ", got " + n(n2_);
    case K::CompoundColumnCountMismatch:
      return "compound column count mismatch: left has " + n(n1_) + ", right has " + n(n2_);
    case K::CteColumnAliasMismatch:
      return "CTE '" + t + "' column alias count mismatch: expected " + n(n1_) + ", got " + n(n2_);
    case K::DuplicateCteName: return "duplicate CTE name: '" + t + "'";
    case K::RecursiveCteNoUnion: return "recursive CTE '" + t + "' requires UNION or UNION ALL";
    case K::RecursiveCteMaxIterations:
      return "recursive CTE '" + t + "' exceeded maximum iterations (" + n(n1_) + ")";
    case K::WindowFunctionRequiresOrderBy: return "window function '" + t + "' requires ORDER BY";
    case K::ViewNotFound: return "view '" + t + "' not found";
    case K::ViewAlreadyExists: return "view '" + t + "' already exists";
    case K::CannotModifyView: return "cannot modify view '" + t + "'";
    case K::CircularViewReference: return "circular or too deeply nested view reference: '" + t + "'";
    case K::Storage: return "storage error: " + (storage_ ? storage_->display() : std::string());
    case K::InvalidDateLiteral: return "invalid DATE literal: " + t;
    case K::InvalidTimeLiteral: return "invalid TIME literal: " + t;
    case K::InvalidTimestampLiteral: return "invalid TIMESTAMP literal: " + t;
    case K::InvalidIntervalLiteral: return "invalid INTERVAL literal: " + t;
    case K::InvalidExtractField: return "invalid EXTRACT field: " + t;
    case K::InvalidDateTruncUnit: return "invalid DATE_TRUNC unit: " + t;
    case K::TimeZoneUnsupported: return "time zone not supported: " + t;
    case K::InvalidTimezone: return "invalid timezone: " + t;
    case K::CannotInsertIntoGeneratedColumn: return "cannot insert into generated column '" + t + "'";
    case K::CannotUpdateGeneratedColumn: return "cannot update generated column '" + t + "'";
    case K::GeneratedColumnReference:
      return "GENERATED column '" + t + "' cannot reference another generated column";
    case K::MemoryBudgetExceeded: return "result exceeds the memory budget of " + n(n1_) + " bytes";
  }
  return "unknown SQL error";
}

std::string SqlError::debug() const {
  using K = Kind;
  std::string name = sql_error_kind_name(kind_);
  auto n = [](uint64_t v) { return std::to_string(v); };
  switch (kind_) {
    case K::DuplicateKey:
    case K::PrimaryKeyRequired:
    case K::DivisionByZero:
    case K::IntegerOverflow:
    case K::TransactionAlreadyActive:
    case K::NoActiveTransaction:
    case K::SubqueryMultipleColumns:
    case K::SubqueryMultipleRows:
    case K::QueryReturnedNoRows:
      return name;
    case K::TypeMismatch:
      return name + " { expected: " + quoted(text_) + ", got: " + quoted(text2_) + " }";
    case K::RowTooLarge:
    case K::KeyTooLarge:
      return name + " { size: " + n(n1_) + ", max: " + n(n2_) + " }";
    case K::ParameterCountMismatch:
      return name + " { expected: " + n(n1_) + ", got: " + n(n2_) + " }";
    case K::CompoundColumnCountMismatch:
      return name + " { left: " + n(n1_) + ", right: " + n(n2_) + " }";
    case K::CteColumnAliasMismatch:
      return name + " { name: " + quoted(text_) + ", expected: " + n(n1_) + ", got: " + n(n2_) + " }";
    case K::RecursiveCteMaxIterations:
      return name + "(" + quoted(text_) + ", " + n(n1_) + ")";
    case K::MemoryBudgetExceeded:
      return name + " { budget: " + n(n1_) + " }";
    case K::Storage:
      return name + "(" + (storage_ ? storage_->debug() : std::string()) + ")";
    default:
      return name + "(" + quoted(text_) + ")";
  }
}

}  // namespace dz::sql
