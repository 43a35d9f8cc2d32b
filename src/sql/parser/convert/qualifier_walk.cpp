// The qualifier walk: every qualified column reference is checked against
// the tables, aliases and pseudo-tables in scope where it stands and its
// qualifier rewritten to the canonical (lower-cased) name it resolves to.
#include <string>

#include "sql/parser/convert/convert_internal.hpp"
#include "sql/parser/convert/parse_sql.hpp"
#include "sql/parser/convert/tree_visit.hpp"
#include "sql/parser/output_name.hpp"

namespace dz::sql::conv {
namespace {

struct Binding {
  std::vector<std::string> names;
  std::string canonical;
};
using Scope = std::vector<Binding>;

Binding make_scope_binding(std::string_view table, const std::optional<std::string>& alias) {
  Binding b;
  b.canonical = lower_ascii(alias ? std::string_view(*alias) : table);
  b.names.push_back(b.canonical);
  size_t dot = b.canonical.rfind('.');
  if (dot != std::string::npos) b.names.push_back(b.canonical.substr(dot + 1));
  return b;
}

bool binds(const Binding& b, const std::string& q) {
  for (const auto& n : b.names)
    if (n == q) return true;
  return false;
}

struct Walk {
  std::vector<Scope> scopes;
  std::vector<std::string> outer_names;
  bool lenient = false;
  std::unordered_map<std::string, SelectQuery>* view_queries = nullptr;

  // Pushes a scope for the life of the guard, also when a step fails.
  struct Pushed {
    Walk& w;
    Pushed(Walk& walk, Scope s) : w(walk) { w.scopes.push_back(std::move(s)); }
    ~Pushed() { w.scopes.pop_back(); }
  };

  R<void> resolve(expr::QualifiedColumn& qc) {
    std::string q = lower_ascii(qc.table);
    for (auto it = scopes.rbegin(); it != scopes.rend(); ++it) {
      const Scope& scope = *it;
      for (size_t i = 0; i < scope.size(); ++i) {
        if (!binds(scope[i], q)) continue;
        for (size_t j = i + 1; j < scope.size(); ++j) {
          if (binds(scope[j], q)) {
            if (lenient) return {};
            return fail(SqlError::ambiguous_column(qc.table + "." + qc.column));
          }
        }
        if (qc.table != scope[i].canonical) qc.table = scope[i].canonical;
        return {};
      }
    }
    for (const auto& n : outer_names)
      if (n == q) return {};
    if (lenient) return {};
    return fail(SqlError::column_not_found(qc.table + "." + qc.column));
  }

  R<void> expr(Expr& e) {
    if (auto* qc = e.as<expr::QualifiedColumn>()) return resolve(*qc);
    R<void> result;
    if (e.as<expr::BinaryOp>()) {
      walk_binary_chain(
          e, [](Expr&) {},
          [&](Expr& x) {
            result = expr(x);
            return result.has_value();
          });
      return result;
    }
    for_each_child(
        e,
        [&](Expr& x) {
          if (result) result = expr(x);
        },
        [&](SelectStmt& s) {
          if (result) result = select(s);
        });
    return result;
  }

  R<void> opt(std::optional<Box<Expr>>& e) { return e ? expr(**e) : R<void>{}; }

  R<void> items(std::vector<SelectColumn>& cols) {
    for (SelectColumn& c : cols)
      if (c.expr) DZ_CHECK(expr(**c.expr));
    return {};
  }

  R<void> query(SelectQuery& q) {
    for (CteDefinition& cte : q.ctes) DZ_CHECK(body(cte.body));
    return body(q.body);
  }

  R<void> body(SelectBody& b) {
    switch (b.kind()) {
      case SelectBody::Kind::Select: return select(*std::get<Box<SelectStmt>>(b.v));
      case SelectBody::Kind::Compound: {
        R<void> result;
        walk_compound_chain(
            b,
            [&](SelectBody& leaf) {
              result = body(leaf);
              return result.has_value();
            },
            [&](CompoundSelect& cs) {
              result = body(*cs.right);
              return result.has_value();
            });
        return result;
      }
      case SelectBody::Kind::Insert: return insert(*std::get<Box<InsertStmt>>(b.v));
      case SelectBody::Kind::Update: return update(*std::get<Box<UpdateStmt>>(b.v));
      case SelectBody::Kind::Delete: return del(*std::get<Box<DeleteStmt>>(b.v));
    }
    return {};
  }

  R<void> select(SelectStmt& s) {
    if (s.from_subquery) DZ_CHECK(query(*(*s.from_subquery)->query));
    if (s.from_args)
      for (Expr& a : *s.from_args) DZ_CHECK(expr(a));
    if (s.from_json_table) DZ_CHECK(expr(*(*s.from_json_table)->source));
    Scope scope;
    if (!s.from.empty()) scope.push_back(make_scope_binding(s.from, s.from_alias));
    for (JoinClause& j : s.joins) {
      if (j.subquery) {
        if ((*j.subquery)->lateral) {
          Pushed p(*this, scope);
          DZ_CHECK(query(*(*j.subquery)->query));
        } else {
          DZ_CHECK(query(*(*j.subquery)->query));
        }
      }
      if (j.table.args) {
        Pushed p(*this, scope);
        for (Expr& a : *j.table.args) DZ_CHECK(expr(a));
      }
      scope.push_back(make_scope_binding(j.table.name, j.table.alias));
    }
    Pushed p(*this, std::move(scope));
    for (JoinClause& j : s.joins) DZ_CHECK(opt(j.on_clause));
    DZ_CHECK(items(s.columns));
    DZ_CHECK(opt(s.where_clause));
    for (Expr& g : s.group_by) DZ_CHECK(expr(g));
    DZ_CHECK(opt(s.having));
    for (OrderByItem& o : s.order_by) DZ_CHECK(expr(*o.expr));
    DZ_CHECK(opt(s.limit));
    return opt(s.offset);
  }

  R<void> returning(std::optional<std::vector<SelectColumn>>& list) {
    if (!list) return {};
    std::vector<std::string> saved = std::move(outer_names);
    outer_names = {"old", "new"};
    auto r = items(*list);
    outer_names = std::move(saved);
    return r;
  }

  R<void> insert(InsertStmt& s) {
    if (s.source.select) DZ_CHECK(query(**s.source.select));
    for (auto& row : s.source.rows)
      for (Expr& x : row) DZ_CHECK(expr(x));
    if (s.on_conflict && s.on_conflict->action.kind == OnConflictAction::Kind::DoUpdate) {
      Pushed p(*this, Scope{make_scope_binding(s.table, std::nullopt), make_scope_binding("excluded", std::nullopt)});
      for (auto& [name, x] : s.on_conflict->action.assignments) DZ_CHECK(expr(x));
      DZ_CHECK(opt(s.on_conflict->action.where_clause));
    }
    Pushed p(*this, Scope{make_scope_binding(s.table, std::nullopt)});
    return returning(s.returning);
  }

  R<void> update(UpdateStmt& s) {
    Pushed p(*this, Scope{make_scope_binding(s.table, std::nullopt)});
    for (auto& [name, x] : s.assignments) DZ_CHECK(expr(x));
    DZ_CHECK(opt(s.where_clause));
    return returning(s.returning);
  }

  R<void> del(DeleteStmt& s) {
    Pushed p(*this, Scope{make_scope_binding(s.table, std::nullopt)});
    DZ_CHECK(opt(s.where_clause));
    return returning(s.returning);
  }

  R<void> statement(Statement& st) {
    Statement* s = &st;
    while (auto* ex = std::get_if<stmt::Explain>(&s->v)) s = &*ex->inner;
    switch (s->kind()) {
      case Statement::Kind::CreateView: {
        if (lenient) return {};
        const std::string& sql = std::get<CreateViewStmt>(s->v).sql;
        // The text converted to this query moments ago; a strict walk of it
        // finds what a strict parse of the text would.
        if (view_queries) {
          auto it = view_queries->find(sql);
          if (it != view_queries->end()) {
            Walk strict;
            return strict.query(it->second);
          }
        }
        auto reparsed = parse_sql(sql, false);
        if (!reparsed) return fail(reparsed.error());
        return {};
      }
      case Statement::Kind::CreateMaterializedView:
        return query(*std::get<Box<CreateMatviewStmt>>(s->v)->select_parsed);
      case Statement::Kind::Select: return query(std::get<SelectQuery>(s->v));
      case Statement::Kind::CreateTrigger: {
        CreateTriggerStmt& t = *std::get<Box<CreateTriggerStmt>>(s->v);
        outer_names = {"old", "new"};
        DZ_CHECK(opt(t.when_expr));
        for (Statement& b : t.body) DZ_CHECK(statement(b));
        return {};
      }
      case Statement::Kind::Insert: return insert(std::get<InsertStmt>(s->v));
      case Statement::Kind::Update: return update(std::get<UpdateStmt>(s->v));
      case Statement::Kind::Delete: return del(std::get<DeleteStmt>(s->v));
      default: return {};
    }
  }
};

// ---- written output names ----

struct NameFixer {
  Conv& c;

  void items(std::optional<std::vector<SelectColumn>>& list) {
    if (list) items(*list);
  }
  void items(std::vector<SelectColumn>& cols) {
    for (SelectColumn& col : cols) {
      if (!col.expr || col.alias) continue;
      auto it = c.written_names.find(&**col.expr);
      if (it != c.written_names.end() && it->second != expr_output_name(**col.expr)) col.alias = it->second;
    }
  }
  void expr(Expr& e) {
    if (e.as<expr::BinaryOp>()) {
      walk_binary_chain(
          e, [](Expr&) {},
          [&](Expr& x) {
            expr(x);
            return true;
          });
      return;
    }
    for_each_child(e, [&](Expr& x) { expr(x); }, [&](SelectStmt& s) { select(s); });
  }
  void select(SelectStmt& s) {
    items(s.columns);
    for_each_select_part(s, [&](Expr& x) { expr(x); }, [&](SelectQuery& q) { query(q); });
  }
  void query(SelectQuery& q) {
    for (CteDefinition& cte : q.ctes) body(cte.body);
    body(q.body);
  }
  void body(SelectBody& b) {
    switch (b.kind()) {
      case SelectBody::Kind::Select: select(*std::get<Box<SelectStmt>>(b.v)); break;
      case SelectBody::Kind::Compound:
        walk_compound_chain(
            b,
            [&](SelectBody& leaf) {
              body(leaf);
              return true;
            },
            [&](CompoundSelect& cs) {
              body(*cs.right);
              for (OrderByItem& o : cs.order_by) expr(*o.expr);
              return true;
            });
        break;
      case SelectBody::Kind::Insert: insert(*std::get<Box<InsertStmt>>(b.v)); break;
      case SelectBody::Kind::Update: update(*std::get<Box<UpdateStmt>>(b.v)); break;
      case SelectBody::Kind::Delete: del(*std::get<Box<DeleteStmt>>(b.v)); break;
    }
  }
  void returning(std::optional<std::vector<SelectColumn>>& list) {
    items(list);
    if (list)
      for (SelectColumn& col : *list)
        if (col.expr) expr(**col.expr);
  }
  void insert(InsertStmt& s) {
    if (s.source.select) query(**s.source.select);
    for (auto& row : s.source.rows)
      for (Expr& x : row) expr(x);
    if (s.on_conflict) {
      for (auto& [name, x] : s.on_conflict->action.assignments) expr(x);
      if (s.on_conflict->action.where_clause) expr(**s.on_conflict->action.where_clause);
    }
    returning(s.returning);
  }
  void update(UpdateStmt& s) {
    for (auto& [name, x] : s.assignments) expr(x);
    if (s.where_clause) expr(**s.where_clause);
    returning(s.returning);
  }
  void del(DeleteStmt& s) {
    if (s.where_clause) expr(**s.where_clause);
    returning(s.returning);
  }
  void statement(Statement& s) {
    switch (s.kind()) {
      case Statement::Kind::Select: query(std::get<SelectQuery>(s.v)); break;
      case Statement::Kind::Insert: insert(std::get<InsertStmt>(s.v)); break;
      case Statement::Kind::Update: update(std::get<UpdateStmt>(s.v)); break;
      case Statement::Kind::Delete: del(std::get<DeleteStmt>(s.v)); break;
      case Statement::Kind::Explain: statement(*std::get<stmt::Explain>(s.v).inner); break;
      case Statement::Kind::CreateTrigger:
        for (Statement& b : std::get<Box<CreateTriggerStmt>>(s.v)->body) statement(b);
        break;
      default: break;
    }
  }
};

}  // namespace

R<void> walk_statement(Conv& c, Statement& s, bool lenient) {
  Walk w;
  w.lenient = lenient;
  w.view_queries = &c.view_queries;
  return w.statement(s);
}

void apply_written_names(Conv& c, Statement& s) {
  if (c.written_names.empty()) return;
  NameFixer{c}.statement(s);
}

}  // namespace dz::sql::conv
