// `Connection::execute`: the shell's SHOW forms and the literal INSERT fast
// path in front of the cached statement road.
#include "sql/connection/connection.hpp"
#include "sql/connection/literal_insert.hpp"
#include "sql/connection/statement_kinds.hpp"
#include "sql/parser/convert/parse_sql.hpp"

namespace dz::sql {

Result<ExecutionResult, SqlError> Connection::execute(std::string_view sql) {
  BorrowFlag::Exclusive borrow(borrow_);
  if (auto rewritten = rewrite_show_command(sql)) return execute_prepared_locked(*rewritten, {});
  if (!sql.empty()) {
    if (auto done = try_literal_insert(sql)) return std::move(*done);
  }
  return execute_prepared_locked(sql, {});
}

std::optional<Connection::Outcome> Connection::try_literal_insert(std::string_view sql) {
  std::optional<LiteralInsert> scanned = scan_literal_insert(sql);
  if (!scanned) return std::nullopt;
  const uint64_t g = schema_.generation;
  CachedStatement* entry = cache_.get(scanned->normalized);
  if (entry == nullptr || entry->generation != g) {
    auto parsed = parse_sql(scanned->normalized, false);
    if (!parsed) return Outcome(fail(std::move(parsed).error()));
    CachedStatement fresh;
    fresh.param_count = count_statement_parameters(*parsed);
    fresh.statement = std::make_shared<const Statement>(std::move(*parsed));
    fresh.generation = g;
    cache_.put(scanned->normalized, std::move(fresh));
    entry = cache_.get(scanned->normalized);
  }
  if (entry->literal_params == LiteralParams::Undecided) {
    entry->literal_params = schema_.blocks_literal_parameters() ? LiteralParams::Blocked : LiteralParams::Usable;
  }
  if (entry->literal_params == LiteralParams::Blocked) return execute_prepared_locked(sql, {});
  if (entry->param_count != scanned->values.size()) {
    return Outcome(fail(SqlError::parameter_count_mismatch(entry->param_count, scanned->values.size())));
  }
  const std::shared_ptr<const Statement> stmt = entry->statement;
  return run_statement(*stmt, scanned->values);
}

}  // namespace dz::sql
