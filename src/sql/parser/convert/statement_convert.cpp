// The statement dispatcher: queries and DML/DDL go to their converters;
// transaction control, SET TIME ZONE, EXPLAIN, DROP and TRUNCATE are built
// here; every other statement form is refused by name.
#include <string>

#include "sql/parser/convert/convert_internal.hpp"

namespace dz::sql::conv {
namespace {

SqlError unsupported_statement(const Node* n) { return SqlError::unsupported("statement type: " + sql_text(n)); }

R<Statement> convert_begin(const Node* n) {
  stmt::Begin b;
  for (const Node* mode : n->kids) {
    if (mode->text == "READ ONLY") b.access_mode = TransactionAccessMode::ReadOnly;
    if (mode->text == "READ WRITE") b.access_mode = TransactionAccessMode::ReadWrite;
  }
  return Statement{b};
}

R<Statement> convert_rollback(const Node* n) {
  if (n->has(flag::kChain)) return fail(SqlError::unsupported("ROLLBACK AND CHAIN"));
  if (const Node* sp = n->kid(0)) return Statement{stmt::RollbackTo{lower_ascii(sp->text)}};
  return Statement{stmt::Rollback{}};
}

R<Statement> convert_drop(const Node* n) {
  const std::string& kind = n->text;
  if (n->kids.size() != 1) {
    if (kind == "TABLE") return fail(SqlError::unsupported("multi-table DROP"));
    if (kind == "VIEW") return fail(SqlError::unsupported("multi-view DROP"));
    if (kind == "MATERIALIZED VIEW") return fail(SqlError::unsupported("multi-matview DROP"));
    return fail(SqlError::unsupported("multi-index DROP"));
  }
  std::string name = object_name(n->kid(0));
  bool if_exists = n->has(flag::kIfExists);
  if (kind == "TABLE") return Statement{DropTableStmt{std::move(name), if_exists}};
  if (kind == "VIEW") return Statement{DropViewStmt{std::move(name), if_exists}};
  if (kind == "MATERIALIZED VIEW") return Statement{DropMatviewStmt{std::move(name), if_exists, n->has(flag::kCascade)}};
  return Statement{DropIndexStmt{std::move(name), if_exists}};
}

R<Statement> convert_truncate(const Node* n) {
  if (n->has(flag::kCascade)) return fail(SqlError::unsupported("TRUNCATE CASCADE"));
  if (n->kids.empty()) return fail(SqlError::parse("TRUNCATE requires at least one table"));
  TruncateStmt t;
  for (const Node* name : n->kids) t.tables.push_back(object_name(name));
  return Statement{std::move(t)};
}

R<bool> parse_explain_boolean(const Node* option_name, const Node* value) {
  if (!value) return true;
  std::string text;
  if (value->kind == NodeKind::Ident) {
    text = value->text;
  } else if (value->kind == NodeKind::Number && (value->text == "1" || value->text == "0")) {
    return value->text == "1";
  } else if (value->kind == NodeKind::Bool) {
    return iequals_ascii(value->text, "TRUE");
  } else {
    text = sql_text(value);
  }
  std::string lower = lower_ascii(text);
  if (lower == "on" || lower == "yes" || lower == "true") return true;
  if (lower == "off" || lower == "no" || lower == "false") return false;
  return fail(SqlError::parse("EXPLAIN option " + option_name->text + " expects a boolean, got " + text));
}

R<Statement> convert_explain(Conv& c, const Node* n) {
  if (n->has(flag::kVerbose)) return fail(SqlError::unsupported("EXPLAIN VERBOSE"));
  if (n->has(flag::kQueryPlan)) return fail(SqlError::unsupported("EXPLAIN QUERY PLAN"));
  if (n->has(flag::kEstimate)) return fail(SqlError::unsupported("EXPLAIN ESTIMATE"));
  if (const Node* format = n->kid(2)) {
    std::string sep = n->text == "FORMAT=" ? "FORMAT=" : "FORMAT ";
    return fail(SqlError::unsupported("EXPLAIN " + sep + upper_ascii(format->text)));
  }
  bool analyze = n->has(flag::kAnalyze);
  if (const Node* options = n->kid(1)) {
    bool seen = false;
    for (const Node* opt : options->kids) {
      const Node* name = opt->kid(0);
      if (lower_ascii(name->text) != "analyze") return fail(SqlError::unsupported("EXPLAIN option " + name->text));
      if (seen) return fail(SqlError::parse("EXPLAIN option ANALYZE was specified more than once"));
      seen = true;
      analyze = DZ_TRY(parse_explain_boolean(name, opt->kid(1)));
    }
  }
  Statement inner = DZ_TRY(convert_statement(c, n->kid(0)));
  return Statement{stmt::Explain{Box<Statement>(std::move(inner)), analyze}};
}

R<Statement> convert_set_variable(Conv& c, const Node* n) {
  const Node* name = n->kid(0);
  if (name->kids.size() != 1 || !iequals_ascii(object_name(name), "timezone")) return fail(unsupported_statement(n));
  if (n->kids.size() != 2) return fail(SqlError::parse("SET TIMEZONE expects exactly one value"));
  TimeZoneSetting zone = DZ_TRY(convert_time_zone_value(c, n->kid(1)));
  return Statement{stmt::SetTimezone{std::move(zone), n->text == "LOCAL"}};
}

}  // namespace

R<Statement> convert_statement(Conv& c, const Node* n) {
  switch (n->kind) {
    case NodeKind::Query: return Statement{DZ_TRY(convert_select_query(c, n))};
    case NodeKind::Insert: return convert_insert(c, n);
    case NodeKind::Update: return convert_update(c, n);
    case NodeKind::Delete: return convert_delete(c, n);
    case NodeKind::CreateTable: return convert_create_table(c, n);
    case NodeKind::CreateIndex: return convert_create_index(c, n);
    case NodeKind::AlterTable: return convert_alter_table(c, n);
    case NodeKind::CreateTrigger: return convert_create_trigger(c, n);
    case NodeKind::CreateView: return convert_create_view(c, n);
    case NodeKind::Drop: return convert_drop(n);
    case NodeKind::DropTrigger: {
      DropTriggerStmt d;
      d.name = object_name(n->kid(0));
      if (n->kid(1)) d.table = object_name(n->kid(1));
      d.if_exists = n->has(flag::kIfExists);
      return Statement{std::move(d)};
    }
    case NodeKind::Truncate: return convert_truncate(n);
    case NodeKind::Begin: return convert_begin(n);
    case NodeKind::Commit:
      if (n->has(flag::kChain)) return fail(SqlError::unsupported("COMMIT AND CHAIN"));
      return Statement{stmt::Commit{}};
    case NodeKind::Rollback: return convert_rollback(n);
    case NodeKind::Savepoint: return Statement{stmt::Savepoint{lower_ascii(n->kid(0)->text)}};
    case NodeKind::Release: return Statement{stmt::ReleaseSavepoint{lower_ascii(n->kid(0)->text)}};
    case NodeKind::SetTimeZone: {
      TimeZoneSetting zone = DZ_TRY(convert_time_zone_value(c, n->kid(0)));
      return Statement{stmt::SetTimezone{std::move(zone), n->has(flag::kLocal)}};
    }
    case NodeKind::SetVariable: return convert_set_variable(c, n);
    case NodeKind::Explain: return convert_explain(c, n);
    default: return fail(unsupported_statement(n));
  }
}

}  // namespace dz::sql::conv
