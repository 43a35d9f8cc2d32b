#include "sql/json/path_walk.hpp"

#include <cstdint>
#include <limits>
#include <vector>

#include "sql/json/access.hpp"

namespace dz::sql {

namespace {

using jsonpath::PathAccessor;
using jsonpath::PathExpr;
using jsonpath::PathNode;
using jsonpath::PathPredicate;
using jsonpath::PathPrimary;

bool reads_outer_state(const PathExpr* e);

bool reads_outer_state(const PathPredicate* p) {
  if (p == nullptr) return false;
  if (p->prefix.kind == jsonpath::PathValue::Kind::Variable) return true;
  return reads_outer_state(p->left.get()) || reads_outer_state(p->right.get()) || reads_outer_state(p->first.get()) ||
         reads_outer_state(p->second.get());
}

bool reads_outer_state(const PathNode* n) {
  return n != nullptr && (reads_outer_state(n->expr.get()) || reads_outer_state(n->pred.get()));
}

// Whether the expression reads the document root, a variable, or keyvalue()
// ids (which count positions in the whole document).
bool reads_outer_state(const PathExpr* e) {
  if (e == nullptr) return false;
  switch (e->kind) {
    case PathExpr::Kind::Primary:
      if (e->primary.kind == PathPrimary::Kind::Root) return true;
      if (e->primary.kind == PathPrimary::Kind::Value) {
        return e->primary.value.kind == jsonpath::PathValue::Kind::Variable;
      }
      return e->primary.kind == PathPrimary::Kind::Paren && reads_outer_state(e->primary.paren.get());
    case PathExpr::Kind::Accessor: {
      const PathAccessor& a = e->accessor;
      if (a.kind == PathAccessor::Kind::Method && a.method.kind == jsonpath::ItemMethod::Kind::KeyValue) return true;
      if (reads_outer_state(a.filter.get())) return true;
      for (const auto& s : a.subscripts) {
        if (reads_outer_state(s.from.get()) || reads_outer_state(s.to.get())) return true;
      }
      return reads_outer_state(e->left.get());
    }
    case PathExpr::Kind::Unary:
      return reads_outer_state(e->left.get());
    case PathExpr::Kind::Binary:
      return reads_outer_state(e->left.get()) || reads_outer_state(e->right.get());
  }
  return true;
}

// A subscript written as one non-negative integer literal within the 32-bit
// range of path subscripts; a larger one is the evaluator's to refuse.
std::optional<int64_t> constant_index(const PathAccessor& a) {
  if (a.kind != PathAccessor::Kind::Subscripts || a.subscripts.size() != 1 || a.subscripts[0].is_range()) {
    return std::nullopt;
  }
  const PathExpr* from = a.subscripts[0].from.get();
  if (from == nullptr || from->kind != PathExpr::Kind::Primary || from->primary.kind != PathPrimary::Kind::Value ||
      from->primary.value.kind != jsonpath::PathValue::Kind::Number) {
    return std::nullopt;
  }
  const std::string& text = from->primary.value.text;
  if (text.empty() || text.size() > 15) return std::nullopt;
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return n;
}

}  // namespace

Result<std::optional<WalkedPath>, SqlError> walk_jsonb_path(Bytes doc, const jsonpath::JsonPath& path,
                                                            CancelProbe& probe) {
  if (path.mode != jsonpath::PathMode::Lax || path.root.expr == nullptr) return std::optional<WalkedPath>();
  // The accessor chain from the top down to `$`.
  std::vector<const PathExpr*> chain;
  const PathExpr* e = path.root.expr.get();
  while (e->kind == PathExpr::Kind::Accessor) {
    chain.push_back(e);
    e = e->left.get();
  }
  if (e->kind != PathExpr::Kind::Primary || e->primary.kind != PathPrimary::Kind::Root || chain.empty()) {
    return std::optional<WalkedPath>();
  }
  WalkedPath out;
  out.reached = doc;
  size_t walked = 0;
  for (auto step = chain.rbegin(); step != chain.rend(); ++step) {
    const PathAccessor& a = (*step)->accessor;
    const JsonbHeader h = DZ_TRY(jsonb_read_header(out.reached));
    std::optional<Bytes> next;
    if (a.kind == PathAccessor::Kind::Member && h.type == kJsonbObject) {
      next = DZ_TRY(jsonb_object_field_cancellable(out.reached, a.key, probe));
    } else if (auto index = constant_index(a); index && h.type == kJsonbArray) {
      next = DZ_TRY(jsonb_array_element_cancellable(out.reached, *index, probe));
    } else {
      break;  // lax unwrapping, wildcards, filters, methods: the evaluator's
    }
    if (!next) {
      out.nothing = true;
      return std::optional<WalkedPath>(std::move(out));
    }
    out.reached = *next;
    ++walked;
  }
  if (walked == 0) return std::optional<WalkedPath>();
  if (walked == chain.size()) {
    out.complete = true;
    return std::optional<WalkedPath>(std::move(out));
  }
  // The steps above the walked ones, re-rooted at `$`.
  for (size_t i = 0; i + walked < chain.size(); ++i) {
    const PathAccessor& a = chain[i]->accessor;
    if (a.kind == PathAccessor::Kind::Method && a.method.kind == jsonpath::ItemMethod::Kind::KeyValue) {
      return std::optional<WalkedPath>();
    }
    if (reads_outer_state(a.filter.get())) return std::optional<WalkedPath>();
    for (const auto& s : a.subscripts) {
      if (reads_outer_state(s.from.get()) || reads_outer_state(s.to.get())) return std::optional<WalkedPath>();
    }
  }
  jsonpath::JsonPath rest;
  rest.mode = path.mode;
  rest.session_time_zone = path.session_time_zone;
  rest.session_date = path.session_date;
  rest.root.expr = jsonpath::clone(*path.root.expr);
  PathExpr* cut = rest.root.expr.get();
  for (size_t i = 0; i + 1 + walked < chain.size(); ++i) cut = cut->left.get();
  auto root = std::make_unique<PathExpr>();
  root->kind = PathExpr::Kind::Primary;
  root->primary.kind = PathPrimary::Kind::Root;
  cut->left = std::move(root);
  out.rest = std::move(rest);
  return std::optional<WalkedPath>(std::move(out));
}

}  // namespace dz::sql
