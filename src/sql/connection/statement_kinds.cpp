#include "sql/connection/statement_kinds.hpp"

#include <algorithm>

#include "sql/parser/convert/parameter_count.hpp"
#include "sql/schema/schema.hpp"

namespace dz::sql {

namespace {
using K = Statement::Kind;

bool kind_is_ddl(K k) { return static_cast<uint8_t>(k) <= static_cast<uint8_t>(K::AlterTable); }

bool select_query_is_mutating(const SelectQuery& q) {
  for (const CteDefinition& c : q.ctes) {
    if (select_body_is_mutating(c.body)) return true;
  }
  return select_body_is_mutating(q.body);
}
}  // namespace

const Statement& analyzed_statement(const Statement& s) {
  const Statement* cur = &s;
  while (const auto* e = std::get_if<stmt::Explain>(&cur->v)) {
    if (!e->analyze) break;
    cur = &*e->inner;
  }
  return *cur;
}

bool statement_is_mutating(const Statement& s) {
  const Statement& inner = analyzed_statement(s);
  const K k = inner.kind();
  if (kind_is_ddl(k)) return true;
  switch (k) {
    case K::Insert:
    case K::Update:
    case K::Delete:
    case K::Truncate: return true;
    case K::Select: return select_query_is_mutating(std::get<SelectQuery>(inner.v));
    default: return false;
  }
}

bool statement_is_ddl(const Statement& s) { return kind_is_ddl(analyzed_statement(s).kind()); }

bool is_control_statement(const Statement& s) {
  switch (s.kind()) {
    case K::Commit:
    case K::Rollback:
    case K::Savepoint:
    case K::ReleaseSavepoint:
    case K::RollbackTo: return true;
    default: return false;
  }
}

bool is_transaction_control_or_zone(const Statement& s) {
  return is_control_statement(s) || s.kind() == K::Begin || s.kind() == K::SetTimezone;
}

bool allowed_in_legacy_recovery(const Statement& s) {
  switch (s.kind()) {
    case K::DropTable:
    case K::DropIndex:
    case K::Commit:
    case K::Rollback:
    case K::SetTimezone: return true;
    case K::AlterTable: return std::holds_alternative<alter::DropColumn>(std::get<AlterTableStmt>(s.v).op);
    default: return false;
  }
}

bool is_self_managed(const Statement& s) {
  if (const auto* c = std::get_if<CreateIndexStmt>(&s.v)) return c->concurrently;
  if (const auto* r = std::get_if<RefreshMatviewStmt>(&s.v)) return r->concurrently;
  return false;
}

bool is_read_only_select(const Statement& s) {
  const auto* q = std::get_if<SelectQuery>(&s.v);
  return q != nullptr && !select_query_is_mutating(*q);
}

std::string legacy_recovery_message(const std::string& reason) {
  return "legacy catalog recovery required: " + reason +
         "; only DROP INDEX, DROP TABLE, or ALTER TABLE DROP COLUMN is allowed until every volatile persisted "
         "expression is removed";
}

uint64_t count_statement_parameters(const Statement& s) { return highest_parameter(s); }

}  // namespace dz::sql
