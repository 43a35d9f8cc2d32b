// CREATE TABLE and column definitions: column options, primary keys, unique
// and check constraints, foreign keys and generated columns.
#include <string>

#include "sql/parser/convert/convert_internal.hpp"

namespace dz::sql::conv {
namespace {

ForeignKeyAction fk_action(const Node* n) {
  if (!n) return ForeignKeyAction::NoAction;
  const std::string& t = n->text;
  if (t == "RESTRICT") return ForeignKeyAction::Restrict;
  if (t == "CASCADE") return ForeignKeyAction::Cascade;
  if (t == "SET NULL") return ForeignKeyAction::SetNull;
  if (t == "SET DEFAULT") return ForeignKeyAction::SetDefault;
  return ForeignKeyAction::NoAction;
}

ForeignKeyDef foreign_key(const Node* refs, const Node* name, std::vector<std::string> columns) {
  ForeignKeyDef fk;
  if (name) fk.name = name->text;
  fk.columns = std::move(columns);
  fk.foreign_table = lower_ascii(object_name(refs->kid(0)));
  if (const Node* cols = refs->kid(1))
    for (const Node* col : cols->kids) fk.referred_columns.push_back(lower_ascii(col->text));
  fk.on_delete = fk_action(refs->kid(2));
  fk.on_update = fk_action(refs->kid(3));
  fk.deferrable = refs->text.rfind("DEFERRABLE", 0) == 0;
  fk.initially_deferred = refs->text.find("INITIALLY DEFERRED") != std::string::npos;
  return fk;
}

R<std::vector<std::string>> key_entries(const Node* list, const char* what) {
  std::vector<std::string> out;
  for (const Node* e : list->kids) {
    // Skipping an expression entry would enforce a weaker key than written.
    if (e->kind != NodeKind::Ident)
      return fail(SqlError::unsupported(std::string(what) + " entry must be a column name, got: " + sql_text(e)));
    out.push_back(e->text);
  }
  return out;
}

}  // namespace

R<ColumnDefResult> convert_column_def(Conv& c, const Node* def) {
  ColumnDefResult out;
  ColumnSpec& spec = out.spec;
  spec.name = def->kid(0)->text;
  spec.data_type = DZ_TRY(convert_data_type(def->kid(1)));
  std::optional<Collation> collation;
  bool has_check = false;
  for (size_t i = 2; i < def->kids.size(); ++i) {
    const Node* opt = def->kids[i];
    const Node* constraint_name = opt->kid(0);
    const std::string& t = opt->text;
    if (t == "NULL") {
      spec.nullable = true;
    } else if (t == "NOT NULL") {
      spec.nullable = false;
    } else if (t == "PRIMARY KEY") {
      out.inline_primary_key = true;
      spec.is_primary_key = true;
      spec.nullable = false;
    } else if (t == "UNIQUE") {
      if (opt->has(flag::kNullsNotDistinct)) return fail(SqlError::unsupported("UNIQUE NULLS NOT DISTINCT"));
      out.inline_unique = true;
    } else if (t == "DEFAULT") {
      spec.default_sql = sql_text(opt->kid(1));
      spec.default_expr = Box<Expr>(DZ_TRY(convert_expr(c, opt->kid(1))));
    } else if (t == "CHECK") {
      // Keeping only the last of several CHECKs would drop a constraint.
      if (has_check) return fail(SqlError::unsupported("multiple CHECK constraints on one column"));
      has_check = true;
      std::string text = sql_text(opt->kid(1));
      Expr e = DZ_TRY(convert_expr(c, opt->kid(1)));
      if (expr_contains_subquery(e)) return fail(SqlError::unsupported("subquery in CHECK constraint"));
      spec.check_sql = std::move(text);
      spec.check_expr = Box<Expr>(std::move(e));
      if (constraint_name) spec.check_name = constraint_name->text;
    } else if (t == "REFERENCES") {
      if (out.foreign_key) return fail(SqlError::unsupported("multiple REFERENCES clauses on one column"));
      out.foreign_key = foreign_key(opt->kid(1), constraint_name, {lower_ascii(spec.name)});
    } else if (t == "COLLATE") {
      collation = DZ_TRY(convert_collation_name(opt->kid(1)));
    } else if (t == "GENERATED") {
      const Node* parsed = opt->kid(1);
      Expr e = DZ_TRY(convert_expr(c, parsed));
      DZ_CHECK(check_no_window_or_aggregate(parsed, "GENERATED"));
      if (expr_contains_subquery(e)) return fail(SqlError::unsupported("subquery in GENERATED expression"));
      DZ_CHECK(check_deterministic_expr(e, "GENERATED expression"));
      spec.generated_sql = sql_text(parsed);
      spec.generated_expr = Box<Expr>(std::move(e));
      spec.generated_kind = opt->has(flag::kStored) ? GeneratedKind::Stored : GeneratedKind::Virtual;
    } else if (t == "IDENTITY") {
      return fail(SqlError::unsupported(
          "identity columns not yet supported; use INTEGER PRIMARY KEY for autoincrement"));
    }
  }
  if (spec.generated_kind) {
    if (spec.default_expr) return fail(SqlError::unsupported("DEFAULT and GENERATED cannot be combined"));
    if (out.inline_primary_key) return fail(SqlError::unsupported("GENERATED column cannot be PRIMARY KEY"));
  }
  if (spec.data_type.is(ValueKind::Interval)) {
    if (collation)
      return fail(SqlError::unsupported("collations are not supported by type " + spec.data_type.display()));
    spec.collation = Collation::IntervalLength;
  } else {
    spec.collation = collation.value_or(Collation::Binary);
  }
  return out;
}

R<Statement> convert_create_table(Conv& c, const Node* n) {
  // A table created without the rows of its query, or without the columns of
  // the table it copies, would silently differ from what was asked for.
  if (n->kid(2)) return fail(SqlError::unsupported("CREATE TABLE AS"));
  CreateTableStmt s;
  s.name = object_name(n->kid(0));
  s.temporary = n->has(flag::kTemporary);
  s.if_not_exists = n->has(flag::kIfNotExists);
  s.strict = n->has(flag::kStrict);
  const Node* elements = n->kid(1);
  if (!elements) return Statement{std::move(s)};
  for (const Node* el : elements->kids)
    if (el->kind == NodeKind::TableLike) return fail(SqlError::unsupported("CREATE TABLE LIKE"));
  for (const Node* el : elements->kids) {
    if (el->kind != NodeKind::ColumnDef) continue;
    ColumnDefResult col = DZ_TRY(convert_column_def(c, el));
    if (col.inline_primary_key) s.primary_key.push_back(col.spec.name);
    if (col.foreign_key) s.foreign_keys.push_back(std::move(*col.foreign_key));
    if (col.inline_unique && !col.inline_primary_key)
      s.unique_indices.push_back(UniqueIndexDef{std::nullopt, {lower_ascii(col.spec.name)}});
    s.columns.push_back(std::move(col.spec));
  }
  for (const Node* el : elements->kids) {
    if (el->kind != NodeKind::TableConstraint) continue;
    const Node* name = el->kid(0);
    const std::string& t = el->text;
    if (t == "UNIQUE") {
      if (el->has(flag::kNullsNotDistinct)) return fail(SqlError::unsupported("UNIQUE NULLS NOT DISTINCT"));
      auto cols = DZ_TRY(key_entries(el->kid(1), "UNIQUE"));
      UniqueIndexDef u;
      if (name) u.name = name->text;
      for (auto& col : cols) u.columns.push_back(lower_ascii(col));
      if (!u.columns.empty()) s.unique_indices.push_back(std::move(u));
    } else if (t == "PRIMARY KEY") {
      auto cols = DZ_TRY(key_entries(el->kid(1), "PRIMARY KEY"));
      for (auto& col : cols) {
        for (ColumnSpec& spec : s.columns) {
          if (spec.name == col) {
            spec.nullable = false;
            spec.is_primary_key = true;
            break;
          }
        }
        s.primary_key.push_back(std::move(col));
      }
    } else if (t == "FOREIGN KEY") {
      std::vector<std::string> cols;
      for (const Node* col : el->kid(1)->kids) cols.push_back(lower_ascii(col->text));
      s.foreign_keys.push_back(foreign_key(el->kid(2), name, std::move(cols)));
    } else if (t == "CHECK") {
      TableCheckConstraint chk;
      chk.sql = sql_text(el->kid(1));
      Expr e = DZ_TRY(convert_expr(c, el->kid(1)));
      if (expr_contains_subquery(e)) return fail(SqlError::unsupported("subquery in CHECK constraint"));
      chk.expr = Box<Expr>(std::move(e));
      if (name) chk.name = name->text;
      s.check_constraints.push_back(std::move(chk));
    }
  }
  return Statement{std::move(s)};
}

}  // namespace dz::sql::conv
