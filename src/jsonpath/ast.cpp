#include "jsonpath/ast.hpp"

namespace dz::jsonpath {

const char* method_name(ItemMethod::Kind kind) {
  using K = ItemMethod::Kind;
  switch (kind) {
    case K::Type: return "type";
    case K::Size: return "size";
    case K::Double: return "double";
    case K::Ceiling: return "ceiling";
    case K::Floor: return "floor";
    case K::Abs: return "abs";
    case K::KeyValue: return "keyvalue";
    case K::Datetime: return "datetime";
    case K::BigInt: return "bigint";
    case K::Integer: return "integer";
    case K::Number: return "number";
    case K::Decimal: return "decimal";
    case K::String: return "string";
    case K::Boolean: return "boolean";
    case K::Date: return "date";
    case K::Time: return "time";
    case K::TimeTz: return "time_tz";
    case K::Timestamp: return "timestamp";
    case K::TimestampTz: return "timestamp_tz";
  }
  return "?";
}

PathNode clone(const PathNode& n) {
  PathNode out;
  if (n.expr) out.expr = clone(*n.expr);
  if (n.pred) out.pred = clone(*n.pred);
  return out;
}

ExprPtr clone(const PathExpr& e) {
  auto out = std::make_unique<PathExpr>();
  out->kind = e.kind;
  out->primary.kind = e.primary.kind;
  out->primary.value = e.primary.value;
  if (e.primary.paren) out->primary.paren = std::make_unique<PathNode>(clone(*e.primary.paren));
  if (e.left) out->left = clone(*e.left);
  if (e.right) out->right = clone(*e.right);
  const PathAccessor& a = e.accessor;
  out->accessor.kind = a.kind;
  out->accessor.levels = a.levels;
  out->accessor.key = a.key;
  for (const PathSubscript& s : a.subscripts) {
    PathSubscript c;
    c.from = clone(*s.from);
    if (s.to) c.to = clone(*s.to);
    out->accessor.subscripts.push_back(std::move(c));
  }
  if (a.filter) out->accessor.filter = clone(*a.filter);
  out->accessor.method = a.method;
  out->unary_op = e.unary_op;
  out->arith_op = e.arith_op;
  return out;
}

PredPtr clone(const PathPredicate& p) {
  auto out = std::make_unique<PathPredicate>();
  out->kind = p.kind;
  if (p.left) out->left = clone(*p.left);
  if (p.right) out->right = clone(*p.right);
  out->op = p.op;
  if (p.first) out->first = clone(*p.first);
  if (p.second) out->second = clone(*p.second);
  out->prefix = p.prefix;
  out->like = p.like;
  return out;
}

JsonPath::JsonPath(const JsonPath& other)
    : root(clone(other.root)),
      mode(other.mode),
      session_time_zone(other.session_time_zone),
      session_date(other.session_date) {}

JsonPath& JsonPath::operator=(const JsonPath& other) {
  if (this != &other) *this = JsonPath(other);
  return *this;
}

// ---- Printing ------------------------------------------------------------

namespace {

void print_string(std::string& out, const std::string& s) {
  out.push_back('"');
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out.push_back(c);
    }
  }
  out.push_back('"');
}

void print_value(std::string& out, const PathValue& v) {
  switch (v.kind) {
    case PathValue::Kind::Null: out += "null"; break;
    case PathValue::Kind::Bool: out += v.boolean ? "true" : "false"; break;
    case PathValue::Kind::Number: out += v.text; break;
    case PathValue::Kind::String: print_string(out, v.text); break;
    case PathValue::Kind::Variable: out += "$" + v.text; break;
  }
}

void print_expr(std::string& out, const PathExpr& e);
void print_pred(std::string& out, const PathPredicate& p, int parent_prec);

void print_node(std::string& out, const PathNode& n) {
  if (n.pred) {
    print_pred(out, *n.pred, 0);
  } else {
    print_expr(out, *n.expr);
  }
}

void print_bound(std::string& out, const LevelBound& b) {
  out += b.last ? "last" : std::to_string(b.level);
}

void print_accessor(std::string& out, const PathAccessor& a) {
  using K = PathAccessor::Kind;
  switch (a.kind) {
    case K::WildcardMember: out += ".*"; break;
    case K::RecursiveWildcard:
      out += ".**";
      if (a.levels.kind == LevelRange::Kind::Single) {
        out += "{";
        print_bound(out, a.levels.first);
        out += "}";
      } else if (a.levels.kind == LevelRange::Kind::Between) {
        out += "{";
        print_bound(out, a.levels.first);
        out += " to ";
        print_bound(out, a.levels.second);
        out += "}";
      }
      break;
    case K::WildcardElement: out += "[*]"; break;
    case K::Member:
      out += ".";
      print_string(out, a.key);
      break;
    case K::Subscripts:
      out += "[";
      for (size_t i = 0; i < a.subscripts.size(); ++i) {
        if (i) out += ", ";
        print_expr(out, *a.subscripts[i].from);
        if (a.subscripts[i].to) {
          out += " to ";
          print_expr(out, *a.subscripts[i].to);
        }
      }
      out += "]";
      break;
    case K::Filter:
      out += " ? (";
      print_pred(out, *a.filter, 0);
      out += ")";
      break;
    case K::Method: {
      const ItemMethod& m = a.method;
      out += ".";
      out += method_name(m.kind);
      out += "(";
      if (m.template_text) print_string(out, *m.template_text);
      if (m.precision) out += std::to_string(*m.precision);
      if (m.scale) out += ", " + std::to_string(*m.scale);
      out += ")";
      break;
    }
  }
}

void print_expr(std::string& out, const PathExpr& e) {
  switch (e.kind) {
    case PathExpr::Kind::Primary:
      switch (e.primary.kind) {
        case PathPrimary::Kind::Root: out += "$"; break;
        case PathPrimary::Kind::Current: out += "@"; break;
        case PathPrimary::Kind::Last: out += "last"; break;
        case PathPrimary::Kind::Value: print_value(out, e.primary.value); break;
        case PathPrimary::Kind::Paren:
          out += "(";
          print_node(out, *e.primary.paren);
          out += ")";
          break;
      }
      break;
    case PathExpr::Kind::Accessor:
      // A literal base is parenthesized: "5.a" would read "5." as a number.
      if (e.left->kind == PathExpr::Kind::Primary && e.left->primary.kind == PathPrimary::Kind::Value) {
        out += "(";
        print_expr(out, *e.left);
        out += ")";
      } else {
        print_expr(out, *e.left);
      }
      print_accessor(out, e.accessor);
      break;
    case PathExpr::Kind::Unary:
      out += symbol(e.unary_op);
      // "+1" would read back as the literal 1 itself.
      if (e.unary_op == PathUnaryOp::Plus && e.left->kind == PathExpr::Kind::Primary &&
          e.left->primary.kind == PathPrimary::Kind::Value) {
        out += "(";
        print_expr(out, *e.left);
        out += ")";
      } else {
        out += " ";
        print_expr(out, *e.left);
      }
      break;
    case PathExpr::Kind::Binary:
      print_expr(out, *e.left);
      out += " ";
      out += symbol(e.arith_op);
      out += " ";
      print_expr(out, *e.right);
      break;
  }
}

const char* compare_symbol(PathCompareOp op) {
  switch (op) {
    case PathCompareOp::Eq: return "==";
    case PathCompareOp::Ne: return "!=";
    case PathCompareOp::Lt: return "<";
    case PathCompareOp::Le: return "<=";
    case PathCompareOp::Gt: return ">";
    case PathCompareOp::Ge: return ">=";
  }
  return "?";
}

// Precedence: 1 for ||, 2 for &&, 3 for the rest. A parenthesized predicate
// has no node of its own, so parentheses are added where the tree needs them.
void print_pred(std::string& out, const PathPredicate& p, int parent_prec) {
  using K = PathPredicate::Kind;
  switch (p.kind) {
    case K::Compare:
      print_expr(out, *p.left);
      out += " ";
      out += compare_symbol(p.op);
      out += " ";
      print_expr(out, *p.right);
      break;
    case K::Exists:
      out += "exists (";
      print_expr(out, *p.left);
      out += ")";
      break;
    case K::And:
    case K::Or: {
      const int prec = p.kind == K::Or ? 1 : 2;
      const bool parens = parent_prec > prec;
      if (parens) out += "(";
      print_pred(out, *p.first, prec);
      out += p.kind == K::Or ? " || " : " && ";
      print_pred(out, *p.second, prec + 1);
      if (parens) out += ")";
      break;
    }
    case K::Not:
      out += "!(";
      print_pred(out, *p.first, 0);
      out += ")";
      break;
    case K::IsUnknown:
      out += "(";
      print_pred(out, *p.first, 0);
      out += ") is unknown";
      break;
    case K::StartsWith:
      print_expr(out, *p.left);
      out += " starts with ";
      print_value(out, p.prefix);
      break;
    case K::LikeRegex:
      print_expr(out, *p.left);
      out += " like_regex ";
      print_string(out, p.like->pattern);
      if (!p.like->flags.empty()) {
        out += " flag ";
        print_string(out, p.like->flags);
      }
      break;
  }
}

}  // namespace

std::string to_path_text(const PathExpr& e) {
  std::string out;
  print_expr(out, e);
  return out;
}

std::string to_path_text(const PathPredicate& p) {
  std::string out;
  print_pred(out, p, 0);
  return out;
}

std::string to_path_text(const JsonPath& path) {
  std::string out = path.mode == PathMode::Strict ? "strict " : "lax ";
  print_node(out, path.root);
  return out;
}

}  // namespace dz::jsonpath
