#include "grouping.hpp"

#include <climits>

namespace dz::sql::parser::testing {

std::string grouped(const Node* n) {
  if (!n) return "-";
  switch (n->kind) {
    case NodeKind::Nested:
      return grouped(n->kids[0]);
    case NodeKind::Binary:
      return "(" + grouped(n->kids[0]) + " " + (n->has(flag::kSpaced) ? "<#>" : n->text) + " " +
             grouped(n->kids[1]) + ")";
    case NodeKind::Unary:
      return "(" + n->text + " " + grouped(n->kids[0]) + ")";
    case NodeKind::Between:
      return "(" + grouped(n->kids[0]) + (n->has(flag::kNegated) ? " NOT" : "") + " BETWEEN " +
             grouped(n->kids[1]) + " AND " + grouped(n->kids[2]) + ")";
    case NodeKind::IsTest:
      return "(" + grouped(n->kids[0]) + " IS " + n->text + (n->kids[1] ? " " + grouped(n->kids[1]) : "") + ")";
    case NodeKind::Like:
      return "(" + grouped(n->kids[0]) + (n->has(flag::kNegated) ? " NOT " : " ") + n->text + " " +
             grouped(n->kids[1]) + (n->kids[2] ? " ESCAPE " + grouped(n->kids[2]) : "") + ")";
    case NodeKind::InList: {
      std::string s = "(" + grouped(n->kids[0]) + (n->has(flag::kNegated) ? " NOT IN (" : " IN (");
      for (size_t i = 1; i < n->kids.size(); ++i) s += (i > 1 ? ", " : "") + grouped(n->kids[i]);
      return s + "))";
    }
    case NodeKind::Cast:
      return "(" + grouped(n->kids[0]) + " :: " + print_sql(n->kids[1]) + ")";
    case NodeKind::Collate:
      return "(" + grouped(n->kids[0]) + " COLLATE " + print_sql(n->kids[1]) + ")";
    case NodeKind::AtTimeZone:
      return "(" + grouped(n->kids[0]) + " AT TIME ZONE " + grouped(n->kids[1]) + ")";
    case NodeKind::Subscript:
      return "(" + grouped(n->kids[0]) + "[" + grouped(n->kids[1]) + "])";
    case NodeKind::Quantified:
      return "(" + grouped(n->kids[0]) + " " + n->text + " ANY " + grouped(n->kids[1]) + ")";
    default:
      return print_sql(n);
  }
}

std::string grouped_sql(std::string_view sql, Dialect dialect) {
  auto e = parse_expression(sql, dialect);
  if (!e) return "error: " + e.error().display();
  return grouped(e->expr);
}

namespace {

constexpr int kClosed = INT_MAX;

// The binding table of the dialect, written out again independently of the
// parser: it is the oracle the parser is checked against.
int binary_precedence(const Node* n) {
  if (n->has(flag::kSpaced)) return 50;  // "< #>" enters through "<"
  const std::string& op = n->text;
  if (op == "OR") return 10;
  if (op == "AND") return 20;
  if (op == "XOR") return 75;
  for (const char* c : {"=", "<>", "!=", "<", ">", "<=", ">=", "<=>", "~", "~*", "!~", "!~*"})
    if (op == c) return 50;
  if (op == "+" || op == "-") return 80;
  if (op == "*" || op == "/" || op == "%" || op == "DIV") return 90;
  if (op == "^") return 100;
  return 70;  // every other operator, the dialect's own included
}

// The strength with which a node's top construct holds its left operand;
// kClosed for operands that end where they start (names, calls, prefix
// operators, parentheses).
int infix_precedence(const Node* n) {
  switch (n->kind) {
    case NodeKind::Binary: case NodeKind::Quantified: return binary_precedence(n);
    case NodeKind::Between: case NodeKind::Like: case NodeKind::InList: case NodeKind::InSubquery: return 60;
    case NodeKind::IsTest: return 40;
    case NodeKind::Cast: return n->text == "::" ? 140 : kClosed;
    case NodeKind::Collate: return 120;
    case NodeKind::AtTimeZone: return 110;
    case NodeKind::Subscript: return 130;
    default: return kClosed;
  }
}

int prefix_operand_precedence(const Node* n) {
  if (n->text == "NOT") return 30;
  if (n->text == "-" || n->text == "+") return 90;
  return 80;
}

// Operators binding tighter than this, written after the node, would be
// taken into its last operand.
int open_end(const Node* n) {
  switch (n->kind) {
    case NodeKind::Binary: return std::min(binary_precedence(n), open_end(n->kids[1]));
    case NodeKind::Unary: return std::min(prefix_operand_precedence(n), open_end(n->kids[0]));
    case NodeKind::Between: return std::min(60, open_end(n->kids[2]));
    case NodeKind::Like: return std::min(60, open_end(n->kids[2] ? n->kids[2] : n->kids[1]));
    case NodeKind::IsTest: return n->kids[1] ? std::min(40, open_end(n->kids[1])) : kClosed;
    case NodeKind::AtTimeZone: return std::min(110, open_end(n->kids[1]));
    default: return kClosed;
  }
}

// Whether the text of `n` ends in a LIKE without ESCAPE, which would take an
// ESCAPE written after it.
bool ends_in_open_like(const Node* n) {
  switch (n->kind) {
    case NodeKind::Binary: return ends_in_open_like(n->kids[1]);
    case NodeKind::Unary: return ends_in_open_like(n->kids[0]);
    case NodeKind::Between: return ends_in_open_like(n->kids[2]);
    case NodeKind::IsTest: return n->kids[1] && ends_in_open_like(n->kids[1]);
    case NodeKind::AtTimeZone: return ends_in_open_like(n->kids[1]);
    case NodeKind::Like: return !n->kids[2] || ends_in_open_like(n->kids[2]);
    default: return false;
  }
}

Node* wrap(Node* c, Arena& arena) {
  Node* n = arena.make(NodeKind::Nested);
  n->kids = {c};
  return n;
}

// A left operand of an operator binding at p.
void as_left(Node*& c, int p, Arena& arena) {
  if (c && (infix_precedence(c) < p || open_end(c) < p)) c = wrap(c, arena);
}

// An operand parsed up to operators binding at most m.
void as_operand(Node*& c, int m, Arena& arena) {
  if (c && infix_precedence(c) <= m) c = wrap(c, arena);
}

}  // namespace

void add_needed_parentheses(Node* n, Arena& arena) {
  if (!n) return;
  for (Node* k : n->kids) add_needed_parentheses(k, arena);
  auto& k = n->kids;
  switch (n->kind) {
    case NodeKind::Binary:
      as_left(k[0], binary_precedence(n), arena);
      as_operand(k[1], binary_precedence(n), arena);
      break;
    case NodeKind::Quantified:
      as_left(k[0], binary_precedence(n), arena);
      break;
    case NodeKind::Unary:
      as_operand(k[0], prefix_operand_precedence(n), arena);
      // NOT written right before EXISTS reads as NOT EXISTS: the operand's
      // first EXISTS needs parentheses.
      if (n->text == "NOT") {
        Node** first = &k[0];
        while (infix_precedence(*first) != kClosed) first = &(*first)->kids[0];
        if ((*first)->kind == NodeKind::Exists) *first = wrap(*first, arena);
      }
      break;
    case NodeKind::Between: case NodeKind::Like:
      as_left(k[0], 60, arena);
      as_operand(k[1], 60, arena);
      as_operand(k[2], 60, arena);
      if (n->kind == NodeKind::Like && k[2] && ends_in_open_like(k[1])) k[1] = wrap(k[1], arena);
      // The low bound is followed by AND.
      if (n->kind == NodeKind::Between && open_end(k[1]) < 20) k[1] = wrap(k[1], arena);
      break;
    case NodeKind::InList: case NodeKind::InSubquery:
      as_left(k[0], 60, arena);
      break;
    case NodeKind::IsTest:
      as_left(k[0], 40, arena);
      as_operand(k[1], 40, arena);
      break;
    case NodeKind::Cast:
      if (n->text == "::") as_left(k[0], 140, arena);
      break;
    case NodeKind::Collate:
      as_left(k[0], 120, arena);
      break;
    case NodeKind::AtTimeZone:
      as_left(k[0], 110, arena);
      as_operand(k[1], 110, arena);
      break;
    case NodeKind::Subscript:
      as_left(k[0], 130, arena);
      break;
    case NodeKind::Position:
      // The needle is followed by IN, which binds at 60.
      as_operand(k[0], 60, arena);
      if (open_end(k[0]) < 60) k[0] = wrap(k[0], arena);
      break;
    default:
      break;
  }
}

void strip_parentheses(Node* n) {
  if (!n) return;
  for (Node*& k : n->kids) {
    while (k && k->kind == NodeKind::Nested) k = k->kids[0];
    strip_parentheses(k);
  }
}

}  // namespace dz::sql::parser::testing
