#include "python/error_mapping.hpp"

#include "ai/graph/graph_error.hpp"
#include "ai/tools/tool_error.hpp"
#include "mem/error/memory_error.hpp"
#include "sql/types/sql_error.hpp"
#include "storage/error.hpp"

namespace dz::py {

ExceptionCategory storage_error_category(const storage::StorageError& error) {
  return static_cast<ExceptionCategory>(error.category());
}

PendingError raise_storage_error(const storage::StorageError& error) {
  return raise_with_category(storage_error_category(error), error.display());
}

ExceptionCategory sql_error_category(const sql::SqlError& error) {
  using K = sql::SqlErrorKind;
  switch (error.kind()) {
    case K::DuplicateKey:
    case K::NotNullViolation:
    case K::UniqueViolation:
    case K::CheckViolation:
    case K::ForeignKeyViolation:
      return ExceptionCategory::Integrity;
    case K::RecursiveCteMaxIterations:
    case K::MemoryBudgetExceeded:
      return ExceptionCategory::Operational;
    case K::TypeMismatch:
    case K::RowTooLarge:
    case K::KeyTooLarge:
    case K::InvalidValue:
    case K::DivisionByZero:
    case K::IntegerOverflow:
    case K::InvalidDateLiteral:
    case K::InvalidTimeLiteral:
    case K::InvalidTimestampLiteral:
    case K::InvalidIntervalLiteral:
    case K::InvalidExtractField:
    case K::InvalidDateTruncUnit:
    case K::InvalidTimezone:
      return ExceptionCategory::Data;
    case K::Unsupported:
    case K::TimeZoneUnsupported:
      return ExceptionCategory::NotSupported;
    case K::Storage:
      return storage_error_category(*error.storage_error());
    default:
      return ExceptionCategory::Programming;
  }
}

PendingError raise_sql_error(const sql::SqlError& error) {
  return raise_with_category(sql_error_category(error), error.display());
}

PendingError raise_tool_error(const ai::ToolError& error) {
  ExceptionCategory category = error.kind == ai::ToolErrorKind::Failed ? ExceptionCategory::Operational
                                                                        : ExceptionCategory::Programming;
  return raise_with_category(category, error.display());
}

ExceptionCategory memory_error_category(const mem::MemoryError& error) {
  using K = mem::MemoryErrorKind;
  switch (error.kind()) {
    case K::Sql: return sql_error_category(*error.sql_error());
    case K::Storage: return storage_error_category(*error.storage_error());
    case K::Embedding:
    case K::Io: return ExceptionCategory::Operational;
    case K::RegionForgotten: return ExceptionCategory::Encryption;
    case K::RegionNotFound:
    case K::RegionNotAttached: return ExceptionCategory::Programming;
    case K::LinkCycle: return ExceptionCategory::Integrity;
    case K::AtomNotLive:
    case K::AtomNotMutable:
    case K::IdempotencyConflict:
    case K::DimMismatch:
    case K::MetricMismatch:
    case K::ModelMismatch:
    case K::ReadLimitExceeded:
    case K::WorkLimitExceeded:
    case K::InvalidData: return ExceptionCategory::Data;
  }
  return ExceptionCategory::Data;
}

PendingError raise_memory_error(const mem::MemoryError& error) {
  return raise_with_category(memory_error_category(error), error.display());
}

ExceptionCategory graph_error_category(const ai::GraphError& error) {
  using K = ai::GraphErrorKind;
  switch (error.kind()) {
    case K::MemoryFailure: return memory_error_category(*error.memory_error());
    case K::TooManyAtoms: return ExceptionCategory::Operational;
    case K::SelfModelChainCorrupt: return ExceptionCategory::Integrity;
    default: return ExceptionCategory::Programming;
  }
}

PendingError raise_graph_error(const ai::GraphError& error) {
  return raise_with_category(graph_error_category(error), error.display());
}

}  // namespace dz::py
