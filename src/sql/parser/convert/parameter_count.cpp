#include "sql/parser/convert/parameter_count.hpp"

#include <algorithm>

#include "sql/parser/convert/tree_visit.hpp"

namespace dz::sql {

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

uint64_t highest_parameter(const SelectStmt& s) {
  ParamCounter counter;
  counter.select(s);
  return counter.max;
}

uint64_t highest_parameter(const Statement& s) {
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
