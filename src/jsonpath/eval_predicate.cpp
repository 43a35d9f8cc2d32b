// Predicates: comparisons, exists, the connectives, is unknown, starts with
// and like_regex, with the rule that turns operand errors into unknown.
#include <re2/re2.h>

#include <span>

#include "jsonpath/datetime/methods.hpp"
#include "jsonpath/eval.hpp"
#include "jsonpath/numeric.hpp"

namespace dz::jsonpath {

namespace {

using K = JsonPathError::Kind;

bool holds(PathCompareOp op, std::strong_ordering o) {
  switch (op) {
    case PathCompareOp::Eq: return o == 0;
    case PathCompareOp::Ne: return o != 0;
    case PathCompareOp::Lt: return o < 0;
    case PathCompareOp::Le: return o <= 0;
    case PathCompareOp::Gt: return o > 0;
    case PathCompareOp::Ge: return o >= 0;
  }
  return false;
}

// An operand's items, or the truth value its failure stands for. Only an
// unknown variable (and an interruption) escape the predicate.
struct Operand {
  std::optional<PathItems> items;
  Truth on_error = Truth::Unknown;
};

// A literal followed only by item methods: its items depend on nothing that
// changes during an evaluation.
bool is_constant_operand(const PathExpr& e) {
  const PathExpr* at = &e;
  if (at->kind != PathExpr::Kind::Accessor || at->accessor.kind != PathAccessor::Kind::Method) return false;
  while (at->kind == PathExpr::Kind::Accessor && at->accessor.kind == PathAccessor::Kind::Method) at = at->left.get();
  return at->kind == PathExpr::Kind::Primary && at->primary.kind == PathPrimary::Kind::Value &&
         at->primary.value.literal != nullptr;
}

EvalResult<Operand> eval_operand(const PathEvalContext& ctx, const PathExpr& e, bool first_only) {
  const bool constant = ctx.constants != nullptr && !first_only && is_constant_operand(e);
  if (constant) {
    for (const auto& [expr, items] : ctx.constants->items) {
      if (expr == &e) return Operand{items, Truth::Unknown};
    }
  }
  PathEvalContext sub = ctx;
  sub.first_only = first_only;
  auto r = jsonpath_eval_expr(sub, e);
  if (r) {
    if (constant) ctx.constants->items.emplace_back(&e, *r);  // failures are not kept: they recur
    return Operand{std::move(*r), Truth::Unknown};
  }
  if (r.error().interrupted || r.error().error.kind == K::UnknownVariable) return fail(std::move(r).error());
  return Operand{std::nullopt, Truth::Unknown};
}

// Accumulates test outcomes: lax mode stops at the first true, strict mode
// at the first unknown.
class Accumulator {
 public:
  explicit Accumulator(bool strict) : strict_(strict) {}
  // False when the outcome is decided.
  bool add(Truth t) {
    if (t == Truth::True) {
      seen_true_ = true;
      return strict_;
    }
    if (t == Truth::Unknown) {
      seen_unknown_ = true;
      return !strict_;
    }
    return true;
  }
  Truth result() const {
    if (strict_) return seen_unknown_ ? Truth::Unknown : seen_true_ ? Truth::True : Truth::False;
    return seen_true_ ? Truth::True : seen_unknown_ ? Truth::Unknown : Truth::False;
  }

 private:
  bool strict_;
  bool seen_true_ = false;
  bool seen_unknown_ = false;
};

Truth of_bool(bool b) { return b ? Truth::True : Truth::False; }

Result<Truth, JsonPathError> compare_items(PathCompareOp op, const PathItem& l, const PathItem& r,
                                           const PathEvalContext& ctx) {
  if (l.is_datetime() != r.is_datetime()) return Truth::Unknown;
  if (l.is_datetime()) {
    DatetimeEnv env{ctx.time_zone, ctx.today, ctx.tz_allowed};
    auto o = compare_datetime_values(*l.datetime, *r.datetime, env);
    if (!o) return fail(std::move(o).error());
    if (!*o) return Truth::Unknown;
    return of_bool(holds(op, **o));
  }
  const JsonValue& a = *l.json;
  const JsonValue& b = *r.json;
  if (a.is_array() || a.is_object() || b.is_array() || b.is_object()) return Truth::Unknown;
  if (a.is_null() || b.is_null()) {
    const bool both = a.is_null() && b.is_null();
    return of_bool(both ? holds(op, std::strong_ordering::equal) : op == PathCompareOp::Ne);
  }
  if (a.is_bool() && b.is_bool()) return of_bool(compare_bools(op, a.as_bool(), b.as_bool()));
  if (a.is_string() && b.is_string()) return of_bool(compare_strings(op, a.as_string(), b.as_string()));
  if (a.is_number() && b.is_number()) {
    auto o = Numeric::cmp(a.number_text(), b.number_text());
    if (!o) return fail(JsonPathError::of(K::NumericOverflow));
    return of_bool(holds(op, *o));
  }
  return Truth::Unknown;
}

// Operands written as a literal or as member steps from @ or $ ("@.price",
// "$.a.b"), possibly ending in [*] ("@.tags[*]"), lead to values inside the
// document or the path. Such operands are followed here without building
// item lists. Whatever this does not settle (arrays on the way, an array or
// object as the whole operand, datetime items, variables, strict-mode
// errors) goes to the general evaluation, which decides identically.
struct QuickOperand {
  bool general = true;
  std::span<const JsonValue> values;  // the operand's items when !general
};

// A primary followed by member steps: `general`, or the value reached (of any
// kind), or no value (lax mode found nothing).
struct QuickStep {
  bool general = true;
  const JsonValue* value = nullptr;
};

QuickStep quick_step(const PathEvalContext& ctx, const PathExpr& e) {
  if (e.kind == PathExpr::Kind::Primary) {
    switch (e.primary.kind) {
      case PathPrimary::Kind::Current:
        if (ctx.current == nullptr || ctx.current->is_datetime()) return {};
        return {false, ctx.current->json};
      case PathPrimary::Kind::Root: return {false, ctx.root};
      case PathPrimary::Kind::Value:
        if (!e.primary.value.literal) return {};
        return {false, e.primary.value.literal.get()};
      default: return {};
    }
  }
  if (e.kind != PathExpr::Kind::Accessor || e.accessor.kind != PathAccessor::Kind::Member) return {};
  const QuickStep base = quick_step(ctx, *e.left);
  if (base.general || base.value == nullptr) return base;
  if (!base.value->is_object()) {
    // A scalar has no members: lax mode yields nothing, strict mode fails;
    // lax mode looks into arrays, which is left to the general evaluation.
    if (base.value->is_array() || ctx.strict) return {};
    return {false, nullptr};
  }
  const JsonValue* found = base.value->as_object().find(e.accessor.key);
  if (found == nullptr && ctx.strict) return {};
  return {false, found};
}

QuickOperand quick_operand(const PathEvalContext& ctx, const PathExpr& e) {
  const bool wildcard = e.kind == PathExpr::Kind::Accessor && e.accessor.kind == PathAccessor::Kind::WildcardElement;
  const QuickStep step = quick_step(ctx, wildcard ? *e.left : e);
  if (step.general) return {};
  if (step.value == nullptr) return {false, {}};
  const JsonValue& v = *step.value;
  if (wildcard) {
    if (v.is_array()) return {false, std::span<const JsonValue>(v.as_array())};
    if (ctx.strict) return {};  // [*] of a non-array fails in strict mode
    return {false, std::span<const JsonValue>(&v, 1)};
  }
  if (v.is_array() || v.is_object()) return {};
  return {false, std::span<const JsonValue>(&v, 1)};
}

EvalResult<Truth> eval_compare(const PathEvalContext& ctx, const PathPredicate& p) {
  if (const QuickOperand ql = quick_operand(ctx, *p.left); !ql.general) {
    if (const QuickOperand qr = quick_operand(ctx, *p.right); !qr.general) {
      Accumulator acc(ctx.strict);
      for (const JsonValue& r : qr.values) {
        for (const JsonValue& l : ql.values) {
          if (ctx.poll != nullptr && ctx.poll->tick()) return fail(EvalFailure::interruption());
          auto t = compare_items(p.op, PathItem::ref(&l), PathItem::ref(&r), ctx);
          if (!t) return fail(EvalFailure::of(std::move(t).error()));
          if (!acc.add(*t)) return acc.result();
        }
      }
      return acc.result();
    }
  }
  const Operand left = DZ_TRY(eval_operand(ctx, *p.left, false));
  if (!left.items) return left.on_error;
  const Operand right = DZ_TRY(eval_operand(ctx, *p.right, false));
  if (!right.items) return right.on_error;
  Accumulator acc(ctx.strict);
  for (const PathItem& r : *right.items) {
    for (const PathItem& l : *left.items) {
      if (ctx.poll != nullptr && ctx.poll->tick()) return fail(EvalFailure::interruption());
      auto t = compare_items(p.op, l, r, ctx);
      if (!t) return fail(EvalFailure::of(std::move(t).error()));
      if (!acc.add(*t)) return acc.result();
    }
  }
  return acc.result();
}

// One test per item for starts with and like_regex: strings only.
template <class Test>
EvalResult<Truth> eval_string_tests(const PathEvalContext& ctx, const PathExpr& e, Test test) {
  if (const QuickOperand quick = quick_operand(ctx, e); !quick.general) {
    Accumulator acc(ctx.strict);
    for (const JsonValue& v : quick.values) {
      if (ctx.poll != nullptr && ctx.poll->tick()) return fail(EvalFailure::interruption());
      if (!acc.add(v.is_string() ? of_bool(test(v.as_string())) : Truth::Unknown)) break;
    }
    return acc.result();
  }
  const Operand operand = DZ_TRY(eval_operand(ctx, e, false));
  if (!operand.items) return operand.on_error;
  Accumulator acc(ctx.strict);
  for (const PathItem& item : *operand.items) {
    const Truth t = (item.is_datetime() || !item.json->is_string()) ? Truth::Unknown : of_bool(test(item.json->as_string()));
    if (!acc.add(t)) break;
  }
  return acc.result();
}

}  // namespace

bool compare_bools(PathCompareOp op, bool a, bool b) { return holds(op, a <=> b); }

bool compare_strings(PathCompareOp op, std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  return holds(op, c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater
                                                             : std::strong_ordering::equal);
}

EvalResult<Truth> jsonpath_eval_predicate(const PathEvalContext& ctx, const PathPredicate& p) {
  using PK = PathPredicate::Kind;
  switch (p.kind) {
    case PK::Compare: return eval_compare(ctx, p);
    case PK::Exists: {
      const Operand o = DZ_TRY(eval_operand(ctx, *p.left, true));
      if (!o.items) return o.on_error;
      return of_bool(!o.items->empty());
    }
    case PK::And:
    case PK::Or: {
      // Both sides are always evaluated: an error on the right is reported
      // even when the left side decides.
      const Truth a = DZ_TRY(jsonpath_eval_predicate(ctx, *p.first));
      const Truth b = DZ_TRY(jsonpath_eval_predicate(ctx, *p.second));
      if (p.kind == PK::And) {
        if (a == Truth::False || b == Truth::False) return Truth::False;
        if (a == Truth::Unknown || b == Truth::Unknown) return Truth::Unknown;
        return Truth::True;
      }
      if (a == Truth::True || b == Truth::True) return Truth::True;
      if (a == Truth::Unknown || b == Truth::Unknown) return Truth::Unknown;
      return Truth::False;
    }
    case PK::Not: {
      const Truth a = DZ_TRY(jsonpath_eval_predicate(ctx, *p.first));
      return a == Truth::Unknown ? a : a == Truth::True ? Truth::False : Truth::True;
    }
    case PK::IsUnknown: {
      const Truth a = DZ_TRY(jsonpath_eval_predicate(ctx, *p.first));
      return of_bool(a == Truth::Unknown);
    }
    case PK::StartsWith: {
      const Operand operand = DZ_TRY(eval_operand(ctx, *p.left, false));
      if (!operand.items) return operand.on_error;
      auto prefix = resolve_path_value(ctx.vars, p.prefix);
      if (!prefix) return fail(EvalFailure::of(std::move(prefix).error()));
      // A variable whose value is no string matches nothing: every test is unknown.
      const bool usable = !prefix->is_datetime() && prefix->json->is_string();
      Accumulator acc(ctx.strict);
      for (const PathItem& item : *operand.items) {
        Truth t = Truth::Unknown;
        if (usable && !item.is_datetime() && item.json->is_string()) {
          t = of_bool(std::string_view(item.json->as_string()).starts_with(prefix->json->as_string()));
        }
        if (!acc.add(t)) break;
      }
      return acc.result();
    }
    case PK::LikeRegex: {
      const re2::RE2& re = *p.like->regex;
      return eval_string_tests(ctx, *p.left, [&](const std::string& s) { return re2::RE2::PartialMatch(s, re); });
    }
  }
  return Truth::Unknown;
}

}  // namespace dz::jsonpath
