#include "sql/ddl/sql_rename.hpp"

#include "sql/parser/parser.hpp"
#include "sql/parser/syntax.hpp"
#include "sql/schema/names.hpp"

namespace dz::sql::ddl {

namespace {

using parser::Node;
using parser::NodeKind;

struct Renamer {
  std::string_view old_name;
  std::string_view new_name;

  void rename(Node* ident) {
    if (ident == nullptr || ident->kind != NodeKind::Ident || !str_eq_ignore_ascii_case(ident->text, old_name)) return;
    ident->text = std::string(new_name);
    // Quoted, so that any spelling of the new name reads back as written.
    ident->flags |= parser::flag::kQuoted;
  }

  void walk(Node* n) {
    if (n == nullptr) return;
    switch (n->kind) {
      case NodeKind::Ident: rename(n); return;
      case NodeKind::CompoundIdent: rename(n->kids.back()); return;
      // Names of functions, types, collations and query bodies are no column references.
      case NodeKind::Name:
      case NodeKind::DataType:
      case NodeKind::Subquery:
      case NodeKind::Exists:
      case NodeKind::InSubquery: return;
      case NodeKind::Extract: walk(n->kid(1)); return;
      case NodeKind::Interval: walk(n->kid(0)); return;
      case NodeKind::NamedArg: walk(n->kid(1)); return;
      case NodeKind::FieldAccess: walk(n->kid(0)); return;
      case NodeKind::Function:
        for (size_t i = 1; i < n->kids.size(); ++i) {
          if (i == 3 && n->kid(3) != nullptr && n->kid(3)->kind == NodeKind::Ident) continue;  // a window's name
          walk(n->kids[i]);
        }
        return;
      default:
        for (Node* kid : n->kids) walk(kid);
    }
  }
};

}  // namespace

Result<std::string, SqlError> rename_column_in_sql(std::string_view sql, std::string_view old_name,
                                                   std::string_view new_name) {
  auto parsed = parser::parse_expression_any(sql);
  if (!parsed) return fail(SqlError::parse(parsed.error().display()));
  Renamer{old_name, new_name}.walk(parsed->expr);
  return parser::print_sql(parsed->expr);
}

}  // namespace dz::sql::ddl
