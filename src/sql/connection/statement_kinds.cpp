#include "sql/connection/statement_kinds.hpp"

#include <algorithm>

#include "sql/parser/convert/tree_visit.hpp"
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

// ---- placeholder count ----

namespace {

struct ParamCounter {
  uint64_t max = 0;

  void expr(const Expr& e) {
    conv::walk_binary_chain(
        e, [](const Expr&) {},
        [&](const Expr& x) {
          if (x.as<expr::BinaryOp>() != nullptr) {
            expr(x);  // a right operand that is a chain of its own
            return true;
          }
          if (const auto* p = x.as<expr::Parameter>()) max = std::max(max, p->index);
          conv::for_each_child(
              x, [&](const Expr& c) { expr(c); }, [&](const SelectStmt& s) { select(s); });
          return true;
        });
  }

  void select(const SelectStmt& s) {
    conv::for_each_select_part(
        s, [&](const Expr& e) { expr(e); }, [&](const SelectQuery& q) { query(q); });
  }

  void items(const std::optional<std::vector<SelectColumn>>& returning) {
    if (!returning) return;
    for (const SelectColumn& c : *returning) {
      if (c.expr) expr(**c.expr);
    }
  }

  void body(const SelectBody& b) {
    switch (b.kind()) {
      case SelectBody::Kind::Select: select(*std::get<Box<SelectStmt>>(b.v)); break;
      case SelectBody::Kind::Compound:
        conv::walk_compound_chain(
            b,
            [&](const SelectBody& leaf) {
              body(leaf);
              return true;
            },
            [&](const CompoundSelect& c) {
              body(*c.right);
              for (const OrderByItem& o : c.order_by) expr(*o.expr);
              if (c.limit) expr(**c.limit);
              if (c.offset) expr(**c.offset);
              return true;
            });
        break;
      case SelectBody::Kind::Insert: insert(*std::get<Box<InsertStmt>>(b.v)); break;
      case SelectBody::Kind::Update: update(*std::get<Box<UpdateStmt>>(b.v)); break;
      case SelectBody::Kind::Delete: remove(*std::get<Box<DeleteStmt>>(b.v)); break;
    }
  }

  void query(const SelectQuery& q) {
    for (const CteDefinition& c : q.ctes) body(c.body);
    body(q.body);
  }

  void insert(const InsertStmt& s) {
    items(s.returning);
    if (s.source.select) query(**s.source.select);
    for (const auto& row : s.source.rows) {
      for (const Expr& e : row) expr(e);
    }
    if (s.on_conflict) {
      for (const auto& [name, e] : s.on_conflict->action.assignments) expr(e);
      if (s.on_conflict->action.where_clause) expr(**s.on_conflict->action.where_clause);
    }
  }

  void update(const UpdateStmt& s) {
    items(s.returning);
    for (const auto& [name, e] : s.assignments) expr(e);
    if (s.where_clause) expr(**s.where_clause);
  }

  void remove(const DeleteStmt& s) {
    items(s.returning);
    if (s.where_clause) expr(**s.where_clause);
  }
};

}  // namespace

uint64_t count_statement_parameters(const Statement& s) {
  const Statement* cur = &s;
  while (const auto* e = std::get_if<stmt::Explain>(&cur->v)) cur = &*e->inner;
  ParamCounter counter;
  if (const auto* q = std::get_if<SelectQuery>(&cur->v)) counter.query(*q);
  if (const auto* i = std::get_if<InsertStmt>(&cur->v)) counter.insert(*i);
  if (const auto* u = std::get_if<UpdateStmt>(&cur->v)) counter.update(*u);
  if (const auto* d = std::get_if<DeleteStmt>(&cur->v)) counter.remove(*d);
  return counter.max;
}

}  // namespace dz::sql
