// CREATE [MATERIALIZED] VIEW, ALTER TABLE and CREATE TRIGGER.
#include <string>

#include "sql/parser/convert/convert_internal.hpp"

namespace dz::sql::conv {

R<Statement> convert_create_view(Conv& c, const Node* n) {
  // A temporary view would become a permanent catalog object that every
  // connection sees.
  if (n->has(flag::kTemporary)) return fail(SqlError::unsupported("TEMPORARY views"));
  std::string name = object_name(n->kid(0));
  std::string body = sql_text(n->kid(2));
  std::vector<Statement> parsed = DZ_TRY(parse_script(body, true));
  if (parsed.size() != 1) return fail(SqlError::parse("matview body must be a single SELECT statement"));
  if (parsed[0].kind() != Statement::Kind::Select) return fail(SqlError::parse("matview body must be a SELECT statement"));
  if (n->has(flag::kMaterialized)) {
    CreateMatviewStmt m;
    m.name = std::move(name);
    m.select_sql = std::move(body);
    m.select_parsed = Box<SelectQuery>(std::move(std::get<SelectQuery>(parsed[0].v)));
    m.with_data = true;
    m.if_not_exists = n->has(flag::kIfNotExists);
    return Statement{Box<CreateMatviewStmt>(std::move(m))};
  }
  CreateViewStmt v;
  c.view_queries.insert_or_assign(body, std::move(std::get<SelectQuery>(parsed[0].v)));
  v.name = std::move(name);
  v.sql = std::move(body);
  if (const Node* cols = n->kid(1))
    for (const Node* col : cols->kids) v.column_aliases.push_back(lower_ascii(col->text));
  v.or_replace = n->has(flag::kOrReplace);
  v.if_not_exists = n->has(flag::kIfNotExists);
  return Statement{std::move(v)};
}

R<Statement> convert_alter_table(Conv& c, const Node* n) {
  AlterTableStmt s;
  s.table = object_name(n->kid(0));
  if (n->kids.size() != 2) return fail(SqlError::unsupported("ALTER TABLE with multiple operations"));
  const Node* op = n->kid(1);
  const std::string& t = op->text;
  if (t == "ADD COLUMN" || t == "ADD") {
    ColumnDefResult col = DZ_TRY(convert_column_def(c, op->kid(0)));
    // The added column has nowhere to carry a unique index.
    if (col.inline_unique) return fail(SqlError::unsupported("UNIQUE in ALTER TABLE ADD COLUMN"));
    s.op = alter::AddColumn{Box<ColumnSpec>(std::move(col.spec)), std::move(col.foreign_key),
                            op->has(flag::kIfNotExists)};
  } else if (t == "DROP COLUMN" || t == "DROP") {
    if (op->kids.size() != 1) return fail(SqlError::unsupported("DROP COLUMN with multiple columns"));
    s.op = alter::DropColumn{op->kid(0)->text, op->has(flag::kIfExists)};
  } else if (t == "RENAME COLUMN" || t == "RENAME") {
    s.op = alter::RenameColumn{op->kid(0)->text, op->kid(1)->text};
  } else if (t == "RENAME TO") {
    s.op = alter::RenameTable{object_name(op->kid(0))};
  } else if (t == "DISABLE TRIGGER" || t == "ENABLE TRIGGER") {
    std::string name = lower_ascii(op->kid(0)->text);
    bool all = name == "all";
    if (t == "DISABLE TRIGGER") {
      if (all) {
        s.op = alter::DisableAllTriggers{};
      } else {
        s.op = alter::DisableTrigger{std::move(name)};
      }
    } else if (all) {
      s.op = alter::EnableAllTriggers{};
    } else {
      s.op = alter::EnableTrigger{std::move(name)};
    }
  } else {
    return fail(SqlError::unsupported("ALTER TABLE operation: " + sql_text(op)));
  }
  return Statement{std::move(s)};
}

R<Statement> convert_create_trigger(Conv& c, const Node* n) {
  CreateTriggerStmt s;
  s.name = object_name(n->kid(0));
  s.target = object_name(n->kid(2));
  if (n->text == "BEFORE") {
    s.timing = TriggerTiming::Before;
  } else if (n->text == "AFTER") {
    s.timing = TriggerTiming::After;
  } else if (n->text == "INSTEAD OF") {
    s.timing = TriggerTiming::InsteadOf;
  } else {
    return fail(SqlError::parse("CREATE TRIGGER requires BEFORE, AFTER, or INSTEAD OF"));
  }
  const Node* events = n->kid(1);
  if (!events || events->kids.empty())
    return fail(SqlError::parse("CREATE TRIGGER requires at least one event (INSERT/UPDATE/DELETE)"));
  for (const Node* ev : events->kids) {
    TriggerEvent e;
    if (ev->text == "TRUNCATE") return fail(SqlError::unsupported("TRUNCATE triggers are not supported"));
    if (ev->text == "INSERT") {
      e.kind = TriggerEvent::Kind::Insert;
    } else if (ev->text == "DELETE") {
      e.kind = TriggerEvent::Kind::Delete;
    } else {
      e.kind = TriggerEvent::Kind::Update;
      for (const Node* col : ev->kids) e.columns.push_back(lower_ascii(col->text));
    }
    s.events.push_back(std::move(e));
  }
  if (const Node* level = n->kid(4); level && level->text == "STATEMENT") {
    s.granularity = TriggerGranularity::ForEachStatement;
    if (s.timing == TriggerTiming::InsteadOf)
      return fail(SqlError::unsupported("INSTEAD OF triggers must be FOR EACH ROW"));
  }
  if (const Node* refs = n->kid(3); refs && !refs->kids.empty()) {
    TransitionTables tt;
    for (const Node* r : refs->kids) {
      if (r->text == "NEW") {
        tt.new_table_alias = object_name(r->kid(0));
      } else {
        tt.old_table_alias = object_name(r->kid(0));
      }
    }
    s.referencing = std::move(tt);
  }
  if (const Node* when = n->kid(5)) {
    s.when_expr = Box<Expr>(DZ_TRY(convert_expr(c, when)));
    s.when_sql = sql_text(when);
  }
  const Node* body = n->kid(6);
  if (!body) return fail(SqlError::parse("CREATE TRIGGER body must contain BEGIN ... END or one or more statements"));
  for (const Node* st : body->kids) s.body.push_back(DZ_TRY(convert_statement(c, st)));
  for (const Node* st : body->kids) {
    if (!s.body_sql.empty() || st != body->kids.front()) s.body_sql += ';';
    s.body_sql += sql_text(st);
  }
  s.if_not_exists = false;
  return Statement{Box<CreateTriggerStmt>(std::move(s))};
}

}  // namespace dz::sql::conv
