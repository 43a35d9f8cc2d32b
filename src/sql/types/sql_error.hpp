// The one error type of the SQL engine: 52 variants in a fixed order (the host
// bindings' exception table follows it), each with a fixed one-line message.
// Storage failures underneath are carried whole in `Storage`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "storage/error.hpp"

namespace dz::sql {

enum class SqlErrorKind : uint8_t {
  Parse,
  Plan,
  TableNotFound,
  TableAlreadyExists,
  ColumnNotFound,
  DuplicateKey,
  NotNullViolation,
  TypeMismatch,
  PrimaryKeyRequired,
  DuplicateColumn,
  RowTooLarge,
  KeyTooLarge,
  Unsupported,
  InvalidValue,
  DivisionByZero,
  IntegerOverflow,
  AmbiguousColumn,
  IndexNotFound,
  IndexAlreadyExists,
  UniqueViolation,
  CheckViolation,
  ForeignKeyViolation,
  TransactionAlreadyActive,
  NoActiveTransaction,
  SavepointNotFound,
  SubqueryMultipleColumns,
  SubqueryMultipleRows,
  QueryReturnedNoRows,
  ParameterCountMismatch,
  CompoundColumnCountMismatch,
  CteColumnAliasMismatch,
  DuplicateCteName,
  RecursiveCteNoUnion,
  RecursiveCteMaxIterations,
  WindowFunctionRequiresOrderBy,
  ViewNotFound,
  ViewAlreadyExists,
  CannotModifyView,
  CircularViewReference,
  Storage,
  InvalidDateLiteral,
  InvalidTimeLiteral,
  InvalidTimestampLiteral,
  InvalidIntervalLiteral,
  InvalidExtractField,
  InvalidDateTruncUnit,
  TimeZoneUnsupported,
  InvalidTimezone,
  CannotInsertIntoGeneratedColumn,
  CannotUpdateGeneratedColumn,
  GeneratedColumnReference,
  MemoryBudgetExceeded,
};

inline constexpr size_t kSqlErrorVariantCount = 52;

// The variant's name as the debug form prints it ("TypeMismatch").
const char* sql_error_kind_name(SqlErrorKind kind);

class SqlError {
 public:
  using Kind = SqlErrorKind;

  // Any variant from its fields: `text` is the variant's text (or the first
  // text: `expected` of TypeMismatch, `name` of CteColumnAliasMismatch, the
  // CTE name of RecursiveCteMaxIterations), `text2` the `got` of TypeMismatch;
  // `n1`, `n2` the counts in message order. Prefer the named makers below.
  SqlError(Kind kind, std::string text = {}, std::string text2 = {}, uint64_t n1 = 0, uint64_t n2 = 0)
      : kind_(kind), text_(std::move(text)), text2_(std::move(text2)), n1_(n1), n2_(n2) {}
  // Any storage failure becomes `Storage` with the error inside, unchanged.
  SqlError(storage::StorageError error)  // NOLINT: implicit on purpose
      : kind_(Kind::Storage), storage_(std::move(error)) {}

  static SqlError parse(std::string t) { return {Kind::Parse, std::move(t)}; }
  static SqlError plan(std::string t) { return {Kind::Plan, std::move(t)}; }
  static SqlError table_not_found(std::string name) { return {Kind::TableNotFound, std::move(name)}; }
  static SqlError table_already_exists(std::string name) { return {Kind::TableAlreadyExists, std::move(name)}; }
  static SqlError column_not_found(std::string name) { return {Kind::ColumnNotFound, std::move(name)}; }
  static SqlError duplicate_key() { return {Kind::DuplicateKey}; }
  static SqlError not_null_violation(std::string column) { return {Kind::NotNullViolation, std::move(column)}; }
  static SqlError type_mismatch(std::string expected, std::string got) {
    return {Kind::TypeMismatch, std::move(expected), std::move(got)};
  }
  static SqlError primary_key_required() { return {Kind::PrimaryKeyRequired}; }
  static SqlError duplicate_column(std::string name) { return {Kind::DuplicateColumn, std::move(name)}; }
  static SqlError row_too_large(uint64_t size, uint64_t max) { return {Kind::RowTooLarge, {}, {}, size, max}; }
  static SqlError key_too_large(uint64_t size, uint64_t max) { return {Kind::KeyTooLarge, {}, {}, size, max}; }
  static SqlError unsupported(std::string t) { return {Kind::Unsupported, std::move(t)}; }
  // A walk over a statement's tree (conversion, evaluation, subquery
  // execution) found the thread's stack too short for the depth.
  static SqlError nested_too_deeply() { return {Kind::Unsupported, "statement nested too deeply for the stack"}; }
  static SqlError invalid_value(std::string t) { return {Kind::InvalidValue, std::move(t)}; }
  static SqlError division_by_zero() { return {Kind::DivisionByZero}; }
  static SqlError integer_overflow() { return {Kind::IntegerOverflow}; }
  static SqlError ambiguous_column(std::string name) { return {Kind::AmbiguousColumn, std::move(name)}; }
  static SqlError index_not_found(std::string name) { return {Kind::IndexNotFound, std::move(name)}; }
  static SqlError index_already_exists(std::string name) { return {Kind::IndexAlreadyExists, std::move(name)}; }
  static SqlError unique_violation(std::string index) { return {Kind::UniqueViolation, std::move(index)}; }
  // A table's UNIQUE constraint, whose index has an internal name: the
  // index stays the text; `shown` says which constraint of which table.
  static SqlError unique_constraint_violation(std::string index, std::string shown) {
    return {Kind::UniqueViolation, std::move(index), std::move(shown)};
  }
  static SqlError check_violation(std::string t) { return {Kind::CheckViolation, std::move(t)}; }
  static SqlError foreign_key_violation(std::string t) { return {Kind::ForeignKeyViolation, std::move(t)}; }
  static SqlError transaction_already_active() { return {Kind::TransactionAlreadyActive}; }
  static SqlError no_active_transaction() { return {Kind::NoActiveTransaction}; }
  static SqlError savepoint_not_found(std::string name) { return {Kind::SavepointNotFound, std::move(name)}; }
  static SqlError subquery_multiple_columns() { return {Kind::SubqueryMultipleColumns}; }
  static SqlError subquery_multiple_rows() { return {Kind::SubqueryMultipleRows}; }
  static SqlError query_returned_no_rows() { return {Kind::QueryReturnedNoRows}; }
  static SqlError parameter_count_mismatch(uint64_t expected, uint64_t got) {
    return {Kind::ParameterCountMismatch, {}, {}, expected, got};
  }
  static SqlError compound_column_count_mismatch(uint64_t left, uint64_t right) {
    return {Kind::CompoundColumnCountMismatch, {}, {}, left, right};
  }
  static SqlError cte_column_alias_mismatch(std::string name, uint64_t expected, uint64_t got) {
    return {Kind::CteColumnAliasMismatch, std::move(name), {}, expected, got};
  }
  static SqlError duplicate_cte_name(std::string name) { return {Kind::DuplicateCteName, std::move(name)}; }
  static SqlError recursive_cte_no_union(std::string name) { return {Kind::RecursiveCteNoUnion, std::move(name)}; }
  static SqlError recursive_cte_max_iterations(std::string name, uint64_t limit) {
    return {Kind::RecursiveCteMaxIterations, std::move(name), {}, limit};
  }
  static SqlError window_function_requires_order_by(std::string function) {
    return {Kind::WindowFunctionRequiresOrderBy, std::move(function)};
  }
  static SqlError view_not_found(std::string name) { return {Kind::ViewNotFound, std::move(name)}; }
  static SqlError view_already_exists(std::string name) { return {Kind::ViewAlreadyExists, std::move(name)}; }
  static SqlError cannot_modify_view(std::string name) { return {Kind::CannotModifyView, std::move(name)}; }
  static SqlError circular_view_reference(std::string name) { return {Kind::CircularViewReference, std::move(name)}; }
  static SqlError storage(storage::StorageError error) { return SqlError(std::move(error)); }
  // The error of a tripped cancel flag: `Storage` carrying `Interrupted`.
  static SqlError interrupted() { return SqlError(storage::StorageError(storage::StorageErrorKind::Interrupted)); }
  static SqlError invalid_date_literal(std::string t) { return {Kind::InvalidDateLiteral, std::move(t)}; }
  static SqlError invalid_time_literal(std::string t) { return {Kind::InvalidTimeLiteral, std::move(t)}; }
  static SqlError invalid_timestamp_literal(std::string t) { return {Kind::InvalidTimestampLiteral, std::move(t)}; }
  static SqlError invalid_interval_literal(std::string t) { return {Kind::InvalidIntervalLiteral, std::move(t)}; }
  static SqlError invalid_extract_field(std::string t) { return {Kind::InvalidExtractField, std::move(t)}; }
  static SqlError invalid_date_trunc_unit(std::string t) { return {Kind::InvalidDateTruncUnit, std::move(t)}; }
  static SqlError time_zone_unsupported(std::string t) { return {Kind::TimeZoneUnsupported, std::move(t)}; }
  static SqlError invalid_timezone(std::string t) { return {Kind::InvalidTimezone, std::move(t)}; }
  static SqlError cannot_insert_into_generated_column(std::string name) {
    return {Kind::CannotInsertIntoGeneratedColumn, std::move(name)};
  }
  static SqlError cannot_update_generated_column(std::string name) {
    return {Kind::CannotUpdateGeneratedColumn, std::move(name)};
  }
  static SqlError generated_column_reference(std::string name) {
    return {Kind::GeneratedColumnReference, std::move(name)};
  }
  // Rows a statement had to hold whole grew past the memory budget (bytes).
  static SqlError memory_budget_exceeded(uint64_t budget) { return {Kind::MemoryBudgetExceeded, {}, {}, budget}; }

  Kind kind() const { return kind_; }
  size_t index() const { return static_cast<size_t>(kind_); }
  bool is(Kind kind) const { return kind_ == kind; }
  // True for `Storage` carrying `Interrupted`.
  bool is_interrupted() const {
    return storage_.has_value() && storage_->is(storage::StorageErrorKind::Interrupted);
  }

  // Payload accessors; each is meaningful only for the variants that carry it.
  const std::string& text() const { return text_; }
  const std::string& text2() const { return text2_; }
  uint64_t count1() const { return n1_; }
  uint64_t count2() const { return n2_; }
  const storage::StorageError* storage_error() const { return storage_ ? &*storage_ : nullptr; }

  // The fixed one-line message users see.
  std::string display() const;
  // The structural form: the variant name and its fields.
  std::string debug() const;

  // Same variant and same message.
  friend bool operator==(const SqlError& a, const SqlError& b) {
    return a.kind_ == b.kind_ && a.display() == b.display();
  }

 private:
  Kind kind_;
  std::string text_, text2_;
  uint64_t n1_ = 0, n2_ = 0;
  std::optional<storage::StorageError> storage_;
};

}  // namespace dz::sql
