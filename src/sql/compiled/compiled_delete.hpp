// A compiled DELETE of one stored table whose WHERE binds the whole primary
// key by `key = literal` or `key = $N` conjuncts: one run reads the row by
// its key, tests the whole WHERE on it and removes it with its index
// entries through the per-row step of the general executor. Outcomes are
// the general executor's; a key value that has no counterpart in the key
// column's type sends the run to the general executor.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sql/compiled/compiled_write.hpp"
#include "sql/compiled/dml_support.hpp"
#include "sql/schema/prepared_index.hpp"

namespace dz::sql {

class CompiledDelete final : public CompiledWrite {
 public:
  // `source` is the statement compiled (see CompiledUpdate).
  CompiledDelete(const Statement& source, std::string table_name, BoundKey key, PreparedIndex full_plan,
                 bool clock_free);

  Result<ExecutionResult, SqlError> execute(GeneralExecutor& conn, const Statement& stmt,
                                            std::span<const Value> params, CompiledTxn txn) override;

 private:
  BoundKey key_;
  PreparedIndex full_plan_;
};

// The compiled form of a DELETE by primary key, or none.
std::shared_ptr<CompiledStatement> compile_delete(const Schema& schema, const Statement& stmt);

}  // namespace dz::sql
