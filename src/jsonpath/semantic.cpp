// The checks run on every parsed tree, and the walk that tells whether a path
// can depend on the session time zone.
#include "jsonpath/parser.hpp"

namespace dz::jsonpath {

namespace {
std::string check_node(const PathNode& n, bool cur, bool last) {
  return n.pred ? jsonpath_check_predicate_semantics(*n.pred, cur, last) : jsonpath_check_semantics(*n.expr, cur, last);
}
}  // namespace

std::string jsonpath_check_semantics(const PathExpr& e, bool cur, bool last) {
  switch (e.kind) {
    case PathExpr::Kind::Primary:
      switch (e.primary.kind) {
        case PathPrimary::Kind::Current:
          return cur ? std::string() : "@ is not allowed in root expressions";
        case PathPrimary::Kind::Last:
          return last ? std::string() : "LAST is allowed only in array subscripts";
        case PathPrimary::Kind::Paren:
          return check_node(*e.primary.paren, cur, last);
        default:
          return {};
      }
    case PathExpr::Kind::Accessor: {
      std::string v = jsonpath_check_semantics(*e.left, cur, last);
      if (!v.empty()) return v;
      if (e.accessor.kind == PathAccessor::Kind::Subscripts) {
        for (const PathSubscript& s : e.accessor.subscripts) {
          if (v = jsonpath_check_semantics(*s.from, true, true); !v.empty()) return v;
          if (s.to) {
            if (v = jsonpath_check_semantics(*s.to, true, true); !v.empty()) return v;
          }
        }
      } else if (e.accessor.kind == PathAccessor::Kind::Filter) {
        return jsonpath_check_predicate_semantics(*e.accessor.filter, true, last);
      }
      return {};
    }
    case PathExpr::Kind::Unary:
      return jsonpath_check_semantics(*e.left, cur, last);
    case PathExpr::Kind::Binary: {
      std::string v = jsonpath_check_semantics(*e.left, cur, last);
      return v.empty() ? jsonpath_check_semantics(*e.right, cur, last) : v;
    }
  }
  return {};
}

std::string jsonpath_check_predicate_semantics(const PathPredicate& p, bool cur, bool last) {
  using K = PathPredicate::Kind;
  switch (p.kind) {
    case K::Compare: {
      std::string v = jsonpath_check_semantics(*p.left, cur, last);
      return v.empty() ? jsonpath_check_semantics(*p.right, cur, last) : v;
    }
    case K::And:
    case K::Or: {
      std::string v = jsonpath_check_predicate_semantics(*p.first, cur, last);
      return v.empty() ? jsonpath_check_predicate_semantics(*p.second, cur, last) : v;
    }
    case K::Not:
    case K::IsUnknown:
      return jsonpath_check_predicate_semantics(*p.first, cur, last);
    case K::Exists:
    case K::StartsWith:
    case K::LikeRegex:
      return jsonpath_check_semantics(*p.left, cur, last);
  }
  return {};
}

bool jsonpath_expr_needs_timezone(const PathExpr& e) {
  switch (e.kind) {
    case PathExpr::Kind::Primary:
      if (e.primary.kind != PathPrimary::Kind::Paren) return false;
      return e.primary.paren->pred ? jsonpath_pred_needs_timezone(*e.primary.paren->pred)
                                   : jsonpath_expr_needs_timezone(*e.primary.paren->expr);
    case PathExpr::Kind::Accessor:
      if (jsonpath_expr_needs_timezone(*e.left)) return true;
      switch (e.accessor.kind) {
        case PathAccessor::Kind::Subscripts:
          for (const PathSubscript& s : e.accessor.subscripts) {
            if (jsonpath_expr_needs_timezone(*s.from) || (s.to && jsonpath_expr_needs_timezone(*s.to))) return true;
          }
          return false;
        case PathAccessor::Kind::Filter:
          return jsonpath_pred_needs_timezone(*e.accessor.filter);
        case PathAccessor::Kind::Method:
          return e.accessor.method.kind == ItemMethod::Kind::TimeTz;
        default:
          return false;
      }
    case PathExpr::Kind::Unary:
      return jsonpath_expr_needs_timezone(*e.left);
    case PathExpr::Kind::Binary:
      return jsonpath_expr_needs_timezone(*e.left) || jsonpath_expr_needs_timezone(*e.right);
  }
  return false;
}

bool jsonpath_pred_needs_timezone(const PathPredicate& p) {
  using K = PathPredicate::Kind;
  switch (p.kind) {
    case K::Compare:
      return jsonpath_expr_needs_timezone(*p.left) || jsonpath_expr_needs_timezone(*p.right);
    case K::And:
    case K::Or:
      return jsonpath_pred_needs_timezone(*p.first) || jsonpath_pred_needs_timezone(*p.second);
    case K::Not:
    case K::IsUnknown:
      return jsonpath_pred_needs_timezone(*p.first);
    case K::Exists:
    case K::StartsWith:
    case K::LikeRegex:
      return jsonpath_expr_needs_timezone(*p.left);
  }
  return false;
}

}  // namespace dz::jsonpath
