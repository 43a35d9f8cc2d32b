// A compiled INSERT ... VALUES into one stored table, with or without ON
// CONFLICT and RETURNING: the target columns and the conflict clause are
// resolved once, and each run hands its rows to the general executor's row
// steps (completion, checks, the write with its index entries, foreign-key
// checks, conflict handling), so every outcome is the general executor's.
// When its expressions and the table's stored ones need no statement
// context, a run installs none.
#pragma once

#include <memory>
#include <string>

#include "sql/compiled/compiled_write.hpp"
#include "sql/write/insert_executor.hpp"

namespace dz::sql {

class CompiledInsert final : public CompiledWrite {
 public:
  // `source` is the statement compiled: the plan holds its ON CONFLICT
  // expressions, so a run of any other statement object goes to the general
  // executor.
  CompiledInsert(const Statement& source, std::string table_name, InsertPlan plan, bool clock_free);

  Result<ExecutionResult, SqlError> execute(GeneralExecutor& conn, const Statement& stmt,
                                            std::span<const Value> params, CompiledTxn txn) override;

 private:
  InsertPlan plan_;
};

// The compiled form of an INSERT of VALUES rows into a stored table, or none.
std::shared_ptr<CompiledStatement> compile_insert(const Schema& schema, const Statement& stmt);

}  // namespace dz::sql
