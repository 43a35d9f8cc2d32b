#include "sql/parser/output_name.hpp"

#include <charconv>

#include "sql/types/conversion_hooks.hpp"

namespace dz::sql {
namespace {

// The display text of a literal. The kinds whose text is fixed here are
// written directly; the others take the evaluator's text form once it is
// installed.
std::string literal_text(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Null: return "NULL";
    case ValueKind::Integer: return std::to_string(v.as_integer());
    case ValueKind::Boolean: return v.as_bool() ? "TRUE" : "FALSE";
    case ValueKind::Text: case ValueKind::Json: return std::string(v.as_text());
    case ValueKind::Blob: {
      static const char hex[] = "0123456789ABCDEF";
      std::string out = "X'";
      for (uint8_t b : v.as_bytes()) {
        out += hex[b >> 4];
        out += hex[b & 15];
      }
      return out + "'";
    }
    default:
      break;
  }
  if (auto format = value_conversion_hooks().format_text) {
    if (auto text = format(v)) return *text;
  }
  if (v.is(ValueKind::Real)) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v.as_real());
    return std::string(buf, r.ptr);
  }
  return "?";
}

void function_name(const expr::Function& f, std::string& out) {
  std::string args;
  for (size_t i = 0; i < f.args.size(); ++i) {
    if (i) args += ", ";
    args += expr_output_name(f.args[i]);
  }
  std::string call;
  if (f.distinct) {
    call = f.name + "(DISTINCT " + args + ")";
  } else if (f.args.empty() && f.name == "COUNT") {
    call = "COUNT(*)";
  } else {
    call = f.name + "(" + args + ")";
  }
  if (f.filter) call += " FILTER (WHERE " + expr_output_name(**f.filter) + ")";
  out += call;
}

void node_name(const Expr& e, std::string& out) {
  if (const auto* n = e.as<expr::Literal>()) {
    out += literal_text(n->value);
  } else if (const auto* c = e.as<expr::Column>()) {
    out += c->name;
  } else if (const auto* q = e.as<expr::QualifiedColumn>()) {
    out += q->table + "." + q->column;
  } else if (const auto* f = e.as<expr::Function>()) {
    function_name(*f, out);
  } else if (e.as<expr::CountStar>()) {
    out += "COUNT(*)";
  } else if (const auto* w = e.as<expr::WindowFunction>()) {
    out += w->name + "(";
    for (size_t i = 0; i < w->args.size(); ++i) {
      if (i) out += ", ";
      out += expr_output_name(w->args[i]);
    }
    out += ")";
  } else {
    out += "?";
  }
}

}  // namespace

std::string_view binary_operator_symbol(BinaryOperator op) {
  static const char* const symbols[] = {"+",  "-",   "*",  "/",   "%",  "=",  "<>", "<",     ">",     "<=", ">=",
                                        "AND", "OR", "||", "->",  "->>", "#>", "#>>", "@>", "<@",    "?",     "?|",
                                        "?&", "#-",  "@?", "@@", "@?_tz", "@@_tz", "<->", "<#>", "<=>"};
  auto i = static_cast<size_t>(op);
  return i < std::size(symbols) ? symbols[i] : "?";
}

std::string expr_output_name(const Expr& e) {
  // A left-leaning chain is named without recursing down its left side.
  std::vector<const expr::BinaryOp*> spine;
  const Expr* cur = &e;
  while (const auto* b = cur->as<expr::BinaryOp>()) {
    spine.push_back(b);
    cur = &*b->left;
  }
  std::string out;
  node_name(*cur, out);
  for (size_t i = spine.size(); i-- > 0;) {
    out += ' ';
    out += binary_operator_symbol(spine[i]->op);
    out += ' ';
    out += expr_output_name(*spine[i]->right);
  }
  return out;
}

}  // namespace dz::sql
