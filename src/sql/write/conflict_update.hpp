// ON CONFLICT DO UPDATE of a proposed row that met a stored one: the DO
// UPDATE's WHERE and SET are evaluated over the stored row with the proposed
// row as "excluded", and the change then goes through the per-row mutation
// like any UPDATE, so that checks, a key that moves, index entries,
// referencing rows and row triggers are served the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/result.hpp"
#include "sql/eval/session.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/write/conflict_plan.hpp"
#include "sql/write/returning.hpp"
#include "sql/write/write_context.hpp"

namespace dz::sql {

// What became of one proposed row. `pair` (OLD, NEW) is filled for an
// update when the caller asked to capture it.
struct UpsertOutcome {
  enum class Kind : uint8_t { Inserted, Skipped, Updated };
  Kind kind = Kind::Inserted;
  std::optional<ReturningPair> pair;
};

// The proposed row as "excluded": a VIRTUAL generated column is computed
// from the row's other values instead of taken from the row.
class VirtualColumnFetcher final : public ExcludedRowSource {
 public:
  VirtualColumnFetcher(const TableSchema& table, std::span<const Value> row, const EvalSession& session)
      : table_(table), row_(row), session_(session) {}
  Result<Value, SqlError> value(size_t column) const override;

 private:
  const TableSchema& table_;
  std::span<const Value> row_;
  const EvalSession& session_;
};

// Reads the stored row under `key` and applies the DO UPDATE to it.
Result<UpsertOutcome, SqlError> update_conflicting_row(const WriteContext& ctx, ConflictUpdateState& state,
                                                       const ConflictPlan& plan, std::span<const uint8_t> key,
                                                       std::span<const Value> excluded, bool capture);

// Applies the DO UPDATE to `stored` (the row under `key`, decoded): Skipped
// when the WHERE is not true, else Updated through the per-row mutation,
// whose NO ACTION cases join the state's pending list.
Result<UpsertOutcome, SqlError> apply_conflict_update(const WriteContext& ctx, ConflictUpdateState& state,
                                                      const ConflictPlan& plan, std::span<const uint8_t> key,
                                                      Row stored, std::span<const Value> excluded, bool capture);

}  // namespace dz::sql
