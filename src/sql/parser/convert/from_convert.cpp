// FROM sources and joins: named tables and table functions, derived tables
// and JSON_TABLE; every other source form is refused by name.
#include <string>

#include "sql/parser/convert/convert_internal.hpp"

namespace dz::sql::conv {
namespace {

R<std::string> string_path(const Node* path) {
  if (!path || path->kind != NodeKind::String)
    return fail(SqlError::unsupported("JSON_TABLE path must be a string literal, got: " + sql_text(path)));
  return path->text;
}

R<std::vector<JsonTableColumn>> convert_json_table_columns(const Node* list) {
  std::vector<JsonTableColumn> out;
  for (const Node* col : list->kids) {
    JsonTableColumn jc;
    switch (col->kind) {
      case NodeKind::JtColumn:
        jc.kind = JsonTableColumn::Kind::Named;
        jc.name = col->kid(0)->text;
        jc.ty = DZ_TRY(convert_data_type(col->kid(1)));
        if (col->kid(2)) jc.path = DZ_TRY(string_path(col->kid(2)));
        jc.exists = col->has(flag::kExists);
        break;
      case NodeKind::JtOrdinality:
        jc.kind = JsonTableColumn::Kind::Ordinality;
        jc.name = col->kid(0)->text;
        break;
      default:
        jc.kind = JsonTableColumn::Kind::Nested;
        jc.path = DZ_TRY(string_path(col->kid(0)));
        jc.columns = DZ_TRY(convert_json_table_columns(col->kid(1)));
        break;
    }
    out.push_back(std::move(jc));
  }
  return out;
}

bool body_modifies_data(const SelectBody& b) {
  auto k = b.kind();
  return k == SelectBody::Kind::Insert || k == SelectBody::Kind::Update || k == SelectBody::Kind::Delete;
}

}  // namespace

R<FromItem> convert_table_factor(Conv& c, const Node* f) {
  FromItem out;
  switch (f->kind) {
    case NodeKind::TableRef: {
      if (f->kid(3)) return fail(SqlError::unsupported("table hints"));
      if (f->has(flag::kWithOrdinality)) return fail(SqlError::unsupported("WITH ORDINALITY"));
      if (f->kid(4)) return fail(SqlError::unsupported("TABLESAMPLE"));
      const Node* alias = f->kid(2);
      if (alias && alias->kids.size() > 1) return fail(SqlError::unsupported("table column aliases"));
      if (const Node* args = f->kid(1)) {
        for (const Node* a : args->kids)
          if (a->kind == NodeKind::NamedArg || a->kind == NodeKind::Wildcard || a->kind == NodeKind::QualifiedWildcard)
            return fail(SqlError::unsupported("non-positional table function argument"));
        out.args = DZ_TRY(convert_expr_list(c, args->kids));
      }
      out.name = object_name(f->kid(0));
      if (alias) out.alias = alias->kid(0)->text;
      return out;
    }
    case NodeKind::Derived: {
      if (f->kid(2)) return fail(SqlError::unsupported("TABLESAMPLE"));
      const Node* alias = f->kid(1);
      if (!alias) return fail(SqlError::unsupported("derived table requires alias"));
      if (alias->kids.size() > 1) return fail(SqlError::unsupported("table column aliases"));
      SelectQuery q = DZ_TRY(convert_select_query(c, f->kid(0)));
      if (body_modifies_data(q.body)) return fail(SqlError::unsupported("INSERT, UPDATE or DELETE as a derived table"));
      for (const CteDefinition& cte : q.ctes)
        if (body_modifies_data(cte.body)) return fail(SqlError::unsupported("WITH-DML inside subqueries (PG forbids)"));
      out.name = alias->kid(0)->text;
      out.derived = DerivedTable{Box<SelectQuery>(std::move(q)), f->has(flag::kLateral), out.name};
      return out;
    }
    case NodeKind::JsonTable: {
      const Node* alias = f->kid(3);
      if (alias && alias->kids.size() > 1) return fail(SqlError::unsupported("table column aliases"));
      out.name = alias ? alias->kid(0)->text : "json_table";
      JsonTableSpec spec;
      spec.source = Box<Expr>(DZ_TRY(convert_expr(c, f->kid(0))));
      spec.root_path = DZ_TRY(string_path(f->kid(1)));
      spec.columns = DZ_TRY(convert_json_table_columns(f->kid(2)));
      out.json_table = std::move(spec);
      return out;
    }
    default:
      return fail(SqlError::unsupported("non-table FROM source"));
  }
}

R<JoinClause> convert_join(Conv& c, const Node* join) {
  if (join->has(flag::kGlobal)) return fail(SqlError::unsupported("GLOBAL JOIN"));
  JoinClause out;
  const std::string& op = join->text;
  if (op == "JOIN" || op == "INNER JOIN") {
    out.join_type = JoinType::Inner;
  } else if (op == "LEFT JOIN" || op == "LEFT OUTER JOIN") {
    out.join_type = JoinType::Left;
  } else if (op == "RIGHT JOIN" || op == "RIGHT OUTER JOIN") {
    out.join_type = JoinType::Right;
  } else if (op == "FULL JOIN" || op == "FULL OUTER JOIN") {
    out.join_type = JoinType::FullOuter;
  } else if (op == "CROSS JOIN") {
    out.join_type = JoinType::Cross;
  } else {
    return fail(SqlError::unsupported("join type: " + op));
  }
  FromItem item = DZ_TRY(convert_table_factor(c, join->kid(0)));
  if (item.json_table) return fail(SqlError::unsupported("JSON_TABLE on right side of JOIN"));
  if (join->has(flag::kNatural)) return fail(SqlError::unsupported("join constraint: NATURAL"));
  if (const Node* using_list = join->kid(2)) {
    std::string cols;
    for (const Node* id : using_list->kids) {
      if (!cols.empty()) cols += ", ";
      cols += sql_text(id);
    }
    return fail(SqlError::unsupported("join constraint: USING (" + cols + ")"));
  }
  if (const Node* on = join->kid(1)) out.on_clause = Box<Expr>(DZ_TRY(convert_expr(c, on)));
  out.table = TableRef{std::move(item.name), std::move(item.alias), std::move(item.args)};
  if (item.derived) out.subquery = Box<DerivedTable>(std::move(*item.derived));
  return out;
}

}  // namespace dz::sql::conv
