#include "sql/parser/syntax.hpp"

#include <utility>

namespace dz::sql::parser {

std::string_view node_kind_name(NodeKind k) {
  switch (k) {
    case NodeKind::Ident: return "Ident";
    case NodeKind::Name: return "Name";
    case NodeKind::CompoundIdent: return "CompoundIdent";
    case NodeKind::Wildcard: return "Wildcard";
    case NodeKind::QualifiedWildcard: return "QualifiedWildcard";
    case NodeKind::Number: return "Number";
    case NodeKind::String: return "String";
    case NodeKind::Bool: return "Bool";
    case NodeKind::Null: return "Null";
    case NodeKind::Placeholder: return "Placeholder";
    case NodeKind::TypedString: return "TypedString";
    case NodeKind::Interval: return "Interval";
    case NodeKind::Nested: return "Nested";
    case NodeKind::Tuple: return "Tuple";
    case NodeKind::Unary: return "Unary";
    case NodeKind::Binary: return "Binary";
    case NodeKind::IsTest: return "IsTest";
    case NodeKind::InList: return "InList";
    case NodeKind::InSubquery: return "InSubquery";
    case NodeKind::Between: return "Between";
    case NodeKind::Like: return "Like";
    case NodeKind::Quantified: return "Quantified";
    case NodeKind::Cast: return "Cast";
    case NodeKind::AtTimeZone: return "AtTimeZone";
    case NodeKind::Extract: return "Extract";
    case NodeKind::CeilFloor: return "CeilFloor";
    case NodeKind::Position: return "Position";
    case NodeKind::Substring: return "Substring";
    case NodeKind::Trim: return "Trim";
    case NodeKind::Overlay: return "Overlay";
    case NodeKind::Collate: return "Collate";
    case NodeKind::Function: return "Function";
    case NodeKind::FuncArgs: return "FuncArgs";
    case NodeKind::NamedArg: return "NamedArg";
    case NodeKind::Case: return "Case";
    case NodeKind::Exists: return "Exists";
    case NodeKind::Subquery: return "Subquery";
    case NodeKind::Array: return "Array";
    case NodeKind::Subscript: return "Subscript";
    case NodeKind::FieldAccess: return "FieldAccess";
    case NodeKind::GroupingSets: return "GroupingSets";
    case NodeKind::Cube: return "Cube";
    case NodeKind::Rollup: return "Rollup";
    case NodeKind::DataType: return "DataType";
    case NodeKind::List: return "List";
    case NodeKind::Query: return "Query";
    case NodeKind::With: return "With";
    case NodeKind::Cte: return "Cte";
    case NodeKind::Select: return "Select";
    case NodeKind::SelectItem: return "SelectItem";
    case NodeKind::WildcardOptions: return "WildcardOptions";
    case NodeKind::ReplaceItem: return "ReplaceItem";
    case NodeKind::RenameItem: return "RenameItem";
    case NodeKind::SetOp: return "SetOp";
    case NodeKind::ParenQuery: return "ParenQuery";
    case NodeKind::Values: return "Values";
    case NodeKind::TableBody: return "TableBody";
    case NodeKind::OrderByItem: return "OrderByItem";
    case NodeKind::Fetch: return "Fetch";
    case NodeKind::Lock: return "Lock";
    case NodeKind::Setting: return "Setting";
    case NodeKind::WindowSpec: return "WindowSpec";
    case NodeKind::WindowFrame: return "WindowFrame";
    case NodeKind::FrameBound: return "FrameBound";
    case NodeKind::NamedWindow: return "NamedWindow";
    case NodeKind::TableWithJoins: return "TableWithJoins";
    case NodeKind::TableRef: return "TableRef";
    case NodeKind::TableAlias: return "TableAlias";
    case NodeKind::Derived: return "Derived";
    case NodeKind::JsonTable: return "JsonTable";
    case NodeKind::JtColumn: return "JtColumn";
    case NodeKind::JtOrdinality: return "JtOrdinality";
    case NodeKind::JtNested: return "JtNested";
    case NodeKind::NestedJoin: return "NestedJoin";
    case NodeKind::TableSample: return "TableSample";
    case NodeKind::Join: return "Join";
    case NodeKind::Insert: return "Insert";
    case NodeKind::Assignment: return "Assignment";
    case NodeKind::OnConflict: return "OnConflict";
    case NodeKind::OnDuplicate: return "OnDuplicate";
    case NodeKind::Update: return "Update";
    case NodeKind::Delete: return "Delete";
    case NodeKind::CreateTable: return "CreateTable";
    case NodeKind::TableLike: return "TableLike";
    case NodeKind::ColumnDef: return "ColumnDef";
    case NodeKind::ColumnOption: return "ColumnOption";
    case NodeKind::References: return "References";
    case NodeKind::TableConstraint: return "TableConstraint";
    case NodeKind::AlterTable: return "AlterTable";
    case NodeKind::AlterOp: return "AlterOp";
    case NodeKind::AlterColumnAction: return "AlterColumnAction";
    case NodeKind::CreateIndex: return "CreateIndex";
    case NodeKind::IndexKey: return "IndexKey";
    case NodeKind::CreateView: return "CreateView";
    case NodeKind::CreateTrigger: return "CreateTrigger";
    case NodeKind::TriggerEvent: return "TriggerEvent";
    case NodeKind::Referencing: return "Referencing";
    case NodeKind::Drop: return "Drop";
    case NodeKind::DropTrigger: return "DropTrigger";
    case NodeKind::Truncate: return "Truncate";
    case NodeKind::Begin: return "Begin";
    case NodeKind::Commit: return "Commit";
    case NodeKind::Rollback: return "Rollback";
    case NodeKind::Savepoint: return "Savepoint";
    case NodeKind::Release: return "Release";
    case NodeKind::SetTimeZone: return "SetTimeZone";
    case NodeKind::SetVariable: return "SetVariable";
    case NodeKind::Explain: return "Explain";
    case NodeKind::ExplainOption: return "ExplainOption";
    case NodeKind::Opaque: return "Opaque";
    case NodeKind::Token: return "Token";
  }
  return "?";
}

Node* Arena::clone(const Node* n) {
  if (!n) return nullptr;
  Node* root = make(n->kind, n->text, n->flags);
  root->pos = n->pos;
  // Explicit work list: each entry copies the children of one source node
  // into its already made copy.
  std::vector<std::pair<const Node*, Node*>> work{{n, root}};
  while (!work.empty()) {
    auto [src, dst] = work.back();
    work.pop_back();
    dst->kids.reserve(src->kids.size());
    for (const Node* k : src->kids) {
      if (!k) {
        dst->kids.push_back(nullptr);
        continue;
      }
      Node* c = make(k->kind, k->text, k->flags);
      c->pos = k->pos;
      dst->kids.push_back(c);
      work.emplace_back(k, c);
    }
  }
  return root;
}

bool same_tree(const Node* a, const Node* b) {
  std::vector<std::pair<const Node*, const Node*>> work{{a, b}};
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    if (!x || !y) {
      if (x != y) return false;
      continue;
    }
    if (x->kind != y->kind || x->flags != y->flags || x->text != y->text || x->kids.size() != y->kids.size())
      return false;
    for (size_t i = 0; i < x->kids.size(); ++i) work.emplace_back(x->kids[i], y->kids[i]);
  }
  return true;
}

std::string dump(const Node* n) {
  std::string out;
  // Entries: a node to open, or a closing text to write.
  struct Step {
    const Node* node;
    const char* close;
  };
  std::vector<Step> work{{n, nullptr}};
  while (!work.empty()) {
    Step s = work.back();
    work.pop_back();
    if (s.close) {
      out += s.close;
      continue;
    }
    if (!s.node) {
      out += "-";
      continue;
    }
    out += node_kind_name(s.node->kind);
    if (!s.node->text.empty()) {
      out += " \"";
      out += s.node->text;
      out += '"';
    }
    if (s.node->flags) out += " #" + std::to_string(s.node->flags);
    if (s.node->kids.empty()) continue;
    out += " [";
    work.push_back({nullptr, "]"});
    for (size_t i = s.node->kids.size(); i-- > 0;) {
      work.push_back({s.node->kids[i], nullptr});
      if (i > 0) work.push_back({nullptr, ", "});
    }
  }
  return out;
}

}  // namespace dz::sql::parser
