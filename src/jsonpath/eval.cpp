// Expressions, accessor steps and the entry of an evaluation.
#include "jsonpath/eval.hpp"

#include <chrono>

#include "json/json_reader.hpp"
#include "jsonpath/numeric.hpp"

namespace dz::jsonpath {

namespace {

using K = JsonPathError::Kind;

EvalFailure err(JsonPathError e) { return EvalFailure::of(std::move(e)); }
EvalFailure err(K k) { return EvalFailure::of(JsonPathError::of(k)); }

bool tick(const PathEvalContext& ctx) { return ctx.poll != nullptr && ctx.poll->tick(); }

// A result selected from the current item shares the current item's owner.
PathItem select(const PathItem& from, const JsonValue* v) { return PathItem::ref(v, from.owner); }

}  // namespace

PathItems single_item_sequence(PathItem item) {
  PathItems out;
  out.push_back(std::move(item));
  return out;
}

JsonPathError invalid_numeric_argument(std::string_view text, std::string_view method) {
  return JsonPathError::text(K::InvalidMethodArgument, std::string(text), std::string(method), "numeric");
}

Result<JsonValue, JsonPathError> json_number_from_text(std::string_view text, std::string_view method) {
  auto n = json::json_number_from_text(text);
  if (!n) return fail(invalid_numeric_argument(text, method));
  return std::move(*n);
}

Result<PathItem, JsonPathError> resolve_path_value(const JsonValue* vars, const PathValue& v) {
  // Literals are shared with the tree: no copy per evaluation.
  if (v.literal) return PathItem::ref(v.literal.get(), v.literal);
  switch (v.kind) {
    case PathValue::Kind::Null: return PathItem::owned(JsonValue::null());
    case PathValue::Kind::Bool: return PathItem::owned(JsonValue::boolean(v.boolean));
    case PathValue::Kind::Number: return PathItem::owned(JsonValue::number_from_valid_text(v.text));
    case PathValue::Kind::String: return PathItem::owned(JsonValue::string(v.text));
    case PathValue::Kind::Variable:
      if (vars != nullptr && vars->is_object()) {
        if (const JsonValue* found = vars->as_object().find(v.text)) return PathItem::ref(found);
      }
      return fail(JsonPathError::text(K::UnknownVariable, v.text));
  }
  return fail(JsonPathError::of(K::NumericOverflow));
}

// ---- arithmetic -----------------------------------------------------------------

namespace {
Result<JsonValue, JsonPathError> number_result(const Result<std::string, NumericFailure>& r) {
  if (!r) {
    return fail(JsonPathError::of(r.error() == NumericFailure::DivisionByZero ? K::DivisionByZero : K::NumericOverflow));
  }
  auto n = json::json_number_from_text(*r);
  if (!n) return fail(JsonPathError::of(K::NumericOverflow));
  return std::move(*n);
}
}  // namespace

Result<JsonValue, JsonPathError> jsonpath_eval_unary(PathUnaryOp op, const JsonValue& v) {
  if (!v.is_number()) return fail(JsonPathError::unary(op));
  if (op == PathUnaryOp::Plus) return v;
  return number_result(Numeric::neg(v.number_text()));
}

Result<JsonValue, JsonPathError> jsonpath_eval_arithmetic(PathArithOp op, const JsonValue& l, const JsonValue& r) {
  if (!l.is_number()) return fail(JsonPathError::operand(K::LeftOperandNotNumeric, op));
  if (!r.is_number()) return fail(JsonPathError::operand(K::RightOperandNotNumeric, op));
  const std::string& a = l.number_text();
  const std::string& b = r.number_text();
  switch (op) {
    case PathArithOp::Add: return number_result(Numeric::add(a, b));
    case PathArithOp::Sub: return number_result(Numeric::sub(a, b));
    case PathArithOp::Mul: return number_result(Numeric::mul(a, b));
    case PathArithOp::Div: return number_result(Numeric::div(a, b));
    case PathArithOp::Mod: return number_result(Numeric::rem(a, b));
  }
  return fail(JsonPathError::of(K::NumericOverflow));
}

// ---- expressions ----------------------------------------------------------------

namespace {

EvalResult<PathItems> eval_binary(const PathEvalContext& ctx, const PathExpr& e) {
  const PathItems left = DZ_TRY(jsonpath_eval_expr(ctx, *e.left));
  const PathItems right = DZ_TRY(jsonpath_eval_expr(ctx, *e.right));
  const PathArithOp op = e.arith_op;
  if (left.size() != 1) return fail(err(JsonPathError::operand(K::LeftOperandNotNumeric, op)));
  if (right.size() != 1) return fail(err(JsonPathError::operand(K::RightOperandNotNumeric, op)));
  // Lax mode takes the one element of a one-element array.
  const auto operand = [&](const PathItem& item, K kind) -> EvalResult<const JsonValue*> {
    if (item.is_datetime()) return fail(err(JsonPathError::operand(kind, op)));
    const JsonValue* v = item.json;
    if (v->is_array() && !ctx.strict) {
      if (v->as_array().size() != 1) return fail(err(JsonPathError::operand(kind, op)));
      v = &v->as_array()[0];
    }
    return v;
  };
  const JsonValue* l = DZ_TRY(operand(left[0], K::LeftOperandNotNumeric));
  const JsonValue* r = DZ_TRY(operand(right[0], K::RightOperandNotNumeric));
  auto result = jsonpath_eval_arithmetic(op, *l, *r);
  if (!result) return fail(err(std::move(result).error()));
  return single_item_sequence(PathItem::owned(std::move(*result)));
}

EvalResult<PathItems> eval_unary(const PathEvalContext& ctx, const PathExpr& e) {
  const PathItems operand = DZ_TRY(jsonpath_eval_expr(ctx, *e.left));
  PathItems out;
  const auto apply = [&](const JsonValue& v) -> EvalResult<void> {
    auto r = jsonpath_eval_unary(e.unary_op, v);
    if (!r) return fail(err(std::move(r).error()));
    out.push_back(PathItem::owned(std::move(*r)));
    return {};
  };
  for (const PathItem& item : operand) {
    if (tick(ctx)) return fail(EvalFailure::interruption());
    if (item.is_datetime()) return fail(err(JsonPathError::unary(e.unary_op)));
    if (item.json->is_array() && !ctx.strict) {
      for (const JsonValue& el : item.json->as_array()) DZ_CHECK(apply(el));
    } else {
      DZ_CHECK(apply(*item.json));
    }
  }
  return out;
}

EvalResult<PathItems> eval_accessor_chain(const PathEvalContext& ctx, const PathExpr& e) {
  PathEvalContext base_ctx = ctx;
  base_ctx.first_only = false;
  const PathItems base = DZ_TRY(jsonpath_eval_expr(base_ctx, *e.left));
  PathItems out;
  PathEvalContext step = ctx;
  for (const PathItem& item : base) {
    step.current = &item;
    PathItems got = DZ_TRY(jsonpath_eval_accessor(step, e.accessor));
    if (out.empty()) {
      out = std::move(got);
    } else {
      for (PathItem& g : got) out.push_back(std::move(g));
    }
    if (ctx.first_only && !ctx.strict && !out.empty()) break;
  }
  return out;
}

}  // namespace

EvalResult<PathItems> jsonpath_eval_expr(const PathEvalContext& ctx, const PathExpr& e) {
  if (tick(ctx)) return fail(EvalFailure::interruption());
  switch (e.kind) {
    case PathExpr::Kind::Primary:
      switch (e.primary.kind) {
        case PathPrimary::Kind::Root:
          return single_item_sequence(PathItem::ref(ctx.root));
        case PathPrimary::Kind::Current:
          return single_item_sequence(*ctx.current);
        case PathPrimary::Kind::Last: {
          const int64_t last = static_cast<int64_t>(ctx.last_length.value_or(0)) - 1;
          return single_item_sequence(PathItem::owned(JsonValue::from_i64(last)));
        }
        case PathPrimary::Kind::Value: {
          auto item = resolve_path_value(ctx.vars, e.primary.value);
          if (!item) return fail(err(std::move(item).error()));
          return single_item_sequence(std::move(*item));
        }
        case PathPrimary::Kind::Paren: {
          const PathNode& n = *e.primary.paren;
          if (n.expr) return jsonpath_eval_expr(ctx, *n.expr);
          const Truth t = DZ_TRY(jsonpath_eval_predicate(ctx, *n.pred));
          return single_item_sequence(
              PathItem::owned(t == Truth::Unknown ? JsonValue::null() : JsonValue::boolean(t == Truth::True)));
        }
      }
      break;
    case PathExpr::Kind::Accessor: return eval_accessor_chain(ctx, e);
    case PathExpr::Kind::Unary: return eval_unary(ctx, e);
    case PathExpr::Kind::Binary: return eval_binary(ctx, e);
  }
  return PathItems{};
}

// ---- accessor steps --------------------------------------------------------------

namespace {

// Lax mode looks into one level of an array for member, wildcard member,
// recursive wildcard and filter steps.
PathItems candidates_of(const PathEvalContext& ctx) {
  const PathItem& cur = *ctx.current;
  PathItems out;
  if (!cur.is_datetime() && cur.json->is_array() && !ctx.strict) {
    out.reserve(cur.json->as_array().size());
    for (const JsonValue& el : cur.json->as_array()) out.push_back(select(cur, &el));
  } else {
    out.push_back(cur);
  }
  return out;
}

// Calls `visit` for every candidate of the current item (see candidates_of)
// without building the list; stops at the first failure or when `visit`
// asks to stop by returning false.
template <class Visit>
EvalResult<void> for_each_candidate(const PathEvalContext& ctx, Visit visit) {
  const PathItem& cur = *ctx.current;
  if (!cur.is_datetime() && cur.json->is_array() && !ctx.strict) {
    for (const JsonValue& el : cur.json->as_array()) {
      if (tick(ctx)) return fail(EvalFailure::interruption());
      const bool go_on = DZ_TRY(visit(select(cur, &el)));
      if (!go_on) break;
    }
    return {};
  }
  if (tick(ctx)) return fail(EvalFailure::interruption());
  DZ_TRY(visit(cur));
  return {};
}

EvalResult<PathItems> eval_member(const PathEvalContext& ctx, const PathAccessor& a, bool wildcard) {
  const K not_object = wildcard ? K::WildcardMemberNotObject : K::MemberAccessorNotObject;
  if (ctx.current->is_datetime()) {
    if (ctx.strict) return fail(err(not_object));
    return PathItems{};
  }
  PathItems out;
  bool emptied = false;  // lax mode: one unfit candidate empties the whole step
  DZ_CHECK(for_each_candidate(ctx, [&](const PathItem& cand) -> EvalResult<bool> {
    if (cand.is_datetime() || !cand.json->is_object()) {
      if (ctx.strict) return fail(err(not_object));
      emptied = true;
      return false;
    }
    const json::JsonObject& obj = cand.json->as_object();
    if (wildcard) {
      for (const auto& [key, value] : obj) out.push_back(select(cand, &value));
      return true;
    }
    const JsonValue* found = obj.find(a.key);
    if (found == nullptr) {
      if (ctx.strict) return fail(err(JsonPathError::text(K::MissingKey, a.key)));
      emptied = true;
      return false;
    }
    out.push_back(select(cand, found));
    return true;
  }));
  if (emptied) return PathItems{};
  return out;
}

EvalResult<PathItems> eval_wildcard_element(const PathEvalContext& ctx) {
  const PathItem& cur = *ctx.current;
  if (cur.is_datetime() || !cur.json->is_array()) {
    if (ctx.strict) return fail(err(K::WildcardArrayNotArray));
    return single_item_sequence(cur);
  }
  PathItems out;
  for (const JsonValue& el : cur.json->as_array()) {
    if (tick(ctx)) return fail(EvalFailure::interruption());
    out.push_back(select(cur, &el));
    if (ctx.first_only && !ctx.strict) break;
  }
  return out;
}

EvalResult<PathItems> eval_recursive(const PathEvalContext& ctx, const LevelRange& range) {
  const PathItem& cur = *ctx.current;
  const auto includes_zero = [&] {
    switch (range.kind) {
      case LevelRange::Kind::All: return true;
      case LevelRange::Kind::Single: return range.first.last || range.first.level == 0;
      case LevelRange::Kind::Between: return range.first.last || range.first.level == 0;
    }
    return false;
  };
  if (cur.is_datetime()) return includes_zero() ? single_item_sequence(cur) : PathItems{};
  std::optional<uint64_t> max_level;
  if (range.kind == LevelRange::Kind::Single && !range.first.last) max_level = range.first.level;
  if (range.kind == LevelRange::Kind::Between && !range.second.last) max_level = range.second.level;

  std::vector<PathItems> levels;
  levels.push_back(candidates_of(ctx));
  while (!max_level || levels.size() <= *max_level) {
    PathItems next;
    for (const PathItem& item : levels.back()) {
      if (tick(ctx)) return fail(EvalFailure::interruption());
      if (item.is_datetime() || !item.json->is_object()) continue;
      for (const auto& [key, value] : item.json->as_object()) next.push_back(select(item, &value));
    }
    if (next.empty()) break;
    levels.push_back(std::move(next));
  }
  const uint64_t count = levels.size();
  uint64_t lo = 0, hi = count - 1;
  switch (range.kind) {
    case LevelRange::Kind::All: break;
    case LevelRange::Kind::Single:
      if (range.first.last) {
        lo = hi = count - 1;
      } else {
        lo = std::min<uint64_t>(range.first.level, count);
        hi = std::min<uint64_t>(range.first.level, count - 1);
      }
      break;
    case LevelRange::Kind::Between:
      lo = range.first.last ? count - 1 : std::min<uint64_t>(range.first.level, count);
      hi = range.second.last ? count - 1 : std::min<uint64_t>(range.second.level, count - 1);
      break;
  }
  PathItems out;
  for (uint64_t l = lo; l <= hi && l < count; ++l) {
    for (PathItem& item : levels[l]) out.push_back(std::move(item));
  }
  return out;
}

EvalResult<int32_t> subscript_index(const PathEvalContext& ctx, uint64_t length, const PathExpr& e) {
  PathEvalContext sub = ctx;
  sub.last_length = length;
  const PathItems items = DZ_TRY(jsonpath_eval_expr(sub, e));
  if (items.size() != 1 || items[0].is_datetime() || !items[0].json->is_number()) {
    return fail(err(K::SubscriptNotSingleNumber));
  }
  auto n = Numeric::parse(items[0].json->number_text());
  if (!n) return fail(err(K::SubscriptOutOfIntegerRange));
  auto truncated = Numeric::from_digits(n->negative, n->integer_digits(), 0);
  if (!truncated) return fail(err(K::SubscriptOutOfIntegerRange));
  auto v = parse_int_within(truncated->fmt_display(0), 2147483647, 2147483648);
  if (!v) return fail(err(K::SubscriptOutOfIntegerRange));
  return static_cast<int32_t>(*v);
}

EvalResult<PathItems> eval_subscripts(const PathEvalContext& ctx, const PathAccessor& a) {
  const PathItem& cur = *ctx.current;
  const bool is_array = !cur.is_datetime() && cur.json->is_array();
  if (!is_array && ctx.strict) return fail(err(K::ArrayAccessorNotArray));
  const uint64_t length = is_array ? cur.json->as_array().size() : 1;
  const auto element = [&](int64_t i) { return is_array ? select(cur, &cur.json->as_array()[static_cast<size_t>(i)]) : cur; };
  PathItems out;
  for (const PathSubscript& s : a.subscripts) {
    if (!s.is_range()) {
      const int64_t i = DZ_TRY(subscript_index(ctx, length, *s.from));
      if (i < 0 || static_cast<uint64_t>(i) >= length) {
        if (ctx.strict) return fail(err(K::SubscriptOutOfBounds));
        continue;
      }
      out.push_back(element(i));
      continue;
    }
    int64_t from = DZ_TRY(subscript_index(ctx, length, *s.from));
    const int64_t to = DZ_TRY(subscript_index(ctx, length, *s.to));
    if (from < 0) {
      if (ctx.strict) return fail(err(K::SubscriptOutOfBounds));
      from = 0;
    }
    if (to < 0 || to < from) {
      if (ctx.strict) return fail(err(K::SubscriptOutOfBounds));
      continue;
    }
    for (int64_t i = from; i <= to; ++i) {
      if (tick(ctx)) return fail(EvalFailure::interruption());
      if (static_cast<uint64_t>(i) >= length) {
        if (ctx.strict) return fail(err(K::SubscriptOutOfBounds));
        break;
      }
      out.push_back(element(i));
    }
  }
  return out;
}

EvalResult<PathItems> eval_filter(const PathEvalContext& ctx, const PathPredicate& p) {
  PathItems out;
  PathEvalContext sub = ctx;
  DZ_CHECK(for_each_candidate(ctx, [&](const PathItem& cand) -> EvalResult<bool> {
    sub.current = &cand;
    const Truth t = DZ_TRY(jsonpath_eval_predicate(sub, p));
    if (t != Truth::True) return true;
    out.push_back(cand);
    return !(ctx.first_only && !ctx.strict);
  }));
  return out;
}

}  // namespace

EvalResult<PathItems> jsonpath_eval_accessor(const PathEvalContext& ctx, const PathAccessor& a) {
  switch (a.kind) {
    case PathAccessor::Kind::WildcardMember: return eval_member(ctx, a, true);
    case PathAccessor::Kind::Member: return eval_member(ctx, a, false);
    case PathAccessor::Kind::WildcardElement: return eval_wildcard_element(ctx);
    case PathAccessor::Kind::RecursiveWildcard: return eval_recursive(ctx, a.levels);
    case PathAccessor::Kind::Subscripts: return eval_subscripts(ctx, a);
    case PathAccessor::Kind::Filter: return eval_filter(ctx, *a.filter);
    case PathAccessor::Kind::Method: return jsonpath_eval_item_method(ctx, a.method);
  }
  return PathItems{};
}

// ---- entry ---------------------------------------------------------------------

EvalResult<PathItems> eval_json_path(const JsonPath& path, const JsonValue& context, const JsonValue& vars,
                                     const EvalOptions& options) {
  const bool from_call = options.session_time_zone != nullptr;
  const std::optional<datetime::CivilDate>& session_date = from_call ? options.session_date : path.session_date;
  const datetime::TzHandle zone = from_call ? *options.session_time_zone
                                            : path.session_time_zone.value_or(datetime::TzHandle::utc());
  datetime::CivilDate today;
  if (session_date) {
    today = *session_date;
  } else {
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    today = datetime::civil_from_days(datetime::floor_div(now + zone.offset_at(now), 86400));
  }
  ObjectIds ids;
  ConstantOperands constants;
  CancelPoll poll(options.cancel);
  const PathItem root_item = PathItem::ref(&context);
  PathEvalContext ctx;
  ctx.current = &root_item;
  ctx.root = &context;
  ctx.vars = &vars;
  ctx.time_zone = &zone;
  ctx.object_ids = &ids;
  ctx.constants = &constants;
  ctx.today = today;
  ctx.strict = path.mode == PathMode::Strict;
  ctx.first_only = options.first_only;
  ctx.tz_allowed = options.tz_allowed;
  ctx.poll = options.cancel != nullptr ? &poll : nullptr;

  PathItems items;
  if (path.root.pred) {
    const Truth t = DZ_TRY(jsonpath_eval_predicate(ctx, *path.root.pred));
    items.push_back(PathItem::owned(t == Truth::Unknown ? JsonValue::null() : JsonValue::boolean(t == Truth::True)));
  } else {
    items = DZ_TRY(jsonpath_eval_expr(ctx, *path.root.expr));
  }
  for (PathItem& item : items) {
    if (item.is_datetime()) item = PathItem::owned(JsonValue::string(item.datetime->text));
  }
  return items;
}

}  // namespace dz::jsonpath
