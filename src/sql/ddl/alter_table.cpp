#include "sql/ddl/alter_table.hpp"

#include "sql/ddl/table_names.hpp"
#include "sql/ddl/trigger_ddl.hpp"

namespace dz::sql::ddl {

Result<ExecutionResult, SqlError> alter_table_statement(DdlScope& scope, const AlterTableStmt& stmt) {
  const NamedTable named = DZ_TRY(user_table(scope.schema, stmt.table));
  TableSchema table = *named.table;
  return std::visit(
      [&](const auto& op) -> Result<ExecutionResult, SqlError> {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, alter::AddColumn>) {
          return add_column(scope, std::move(table), op);
        } else if constexpr (std::is_same_v<T, alter::DropColumn>) {
          return drop_column(scope, std::move(table), op);
        } else if constexpr (std::is_same_v<T, alter::RenameColumn>) {
          return rename_column(scope, std::move(table), op);
        } else if constexpr (std::is_same_v<T, alter::RenameTable>) {
          if (named.temp_alias) return fail(SqlError::unsupported("cannot rename a TEMP table"));
          return rename_table(scope, std::move(table), op);
        } else if constexpr (std::is_same_v<T, alter::DisableTrigger>) {
          return set_triggers_enabled(scope, table, op.name, false);
        } else if constexpr (std::is_same_v<T, alter::EnableTrigger>) {
          return set_triggers_enabled(scope, table, op.name, true);
        } else if constexpr (std::is_same_v<T, alter::DisableAllTriggers>) {
          return set_triggers_enabled(scope, table, std::nullopt, false);
        } else {
          return set_triggers_enabled(scope, table, std::nullopt, true);
        }
      },
      stmt.op);
}

}  // namespace dz::sql::ddl
