// Syntax-tree expressions to `Expr`: the dispatch over expression forms,
// operators, quantified comparisons, subqueries and the special call syntax.
#include <string>

#include "base/stack_room.hpp"
#include "sql/parser/convert/convert_internal.hpp"
#include "sql/parser/convert/integer_in_list.hpp"
#include "sql/parser/debug_render.hpp"
#include "sql/parser/parser.hpp"
#include "sql/types/conversion_hooks.hpp"

namespace dz::sql::conv {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
  return out;
}

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string sql_text(const Node* n) { return n ? parser::print_sql(n) : std::string(); }

std::string object_name(const Node* name) { return parser::object_name_text(name); }

namespace {

SqlError unsupported_expr(const Node* n) { return SqlError::unsupported("expression: " + sql_text(n)); }

std::string fold(const Conv& c, std::string_view s) { return c.fold ? lower_ascii(s) : std::string(s); }

R<BinaryOperator> convert_binary_operator(const Node* n) {
  static constexpr std::pair<std::string_view, BinaryOperator> kOps[] = {
      {"+", BinaryOperator::Add}, {"-", BinaryOperator::Sub}, {"*", BinaryOperator::Mul},
      {"/", BinaryOperator::Div}, {"%", BinaryOperator::Mod}, {"||", BinaryOperator::Concat},
      {"=", BinaryOperator::Eq}, {"<>", BinaryOperator::NotEq}, {"!=", BinaryOperator::NotEq},
      {"<", BinaryOperator::Lt}, {">", BinaryOperator::Gt}, {"<=", BinaryOperator::LtEq},
      {">=", BinaryOperator::GtEq}, {"AND", BinaryOperator::And}, {"OR", BinaryOperator::Or},
      {"->", BinaryOperator::JsonGet}, {"->>", BinaryOperator::JsonGetText}, {"#>", BinaryOperator::JsonPath},
      {"#>>", BinaryOperator::JsonPathText}, {"@>", BinaryOperator::JsonContains},
      {"<@", BinaryOperator::JsonContainedBy}, {"?", BinaryOperator::JsonHasKey},
      {"?|", BinaryOperator::JsonHasAnyKey}, {"?&", BinaryOperator::JsonHasAllKeys},
      {"#-", BinaryOperator::JsonDeletePath}, {"@?", BinaryOperator::JsonPathExists},
      {"@@", BinaryOperator::JsonPathMatch}, {"<->", BinaryOperator::VectorL2},
      {"<=>", BinaryOperator::VectorCosine}, {"<#>", BinaryOperator::VectorInner},
      {"@?_tz", BinaryOperator::JsonPathExistsTz}, {"@@_tz", BinaryOperator::JsonPathMatchTz},
  };
  std::string_view op = n->text;
  std::string upper;
  if (op == "and" || op == "or" || op == "And" || op == "Or") {
    upper = upper_ascii(op);
    op = upper;
  }
  for (const auto& [text, code] : kOps)
    if (op == text) return code;
  return fail(SqlError::unsupported("binary op: " + std::string(n->text)));
}

bool is_comparison(BinaryOperator op) {
  switch (op) {
    case BinaryOperator::Eq: case BinaryOperator::NotEq: case BinaryOperator::Lt: case BinaryOperator::Gt:
    case BinaryOperator::LtEq: case BinaryOperator::GtEq:
      return true;
    default:
      return false;
  }
}

[[gnu::noinline]] R<Expr> convert_quantified(Conv& c, const Node* n) {
  Expr left = DZ_TRY(convert_expr(c, n->kid(0)));
  BinaryOperator op = DZ_TRY(convert_binary_operator(n));
  if (!is_comparison(op))
    return fail(SqlError::unsupported("ANY/ALL only supports comparison operators, got " +
                                      std::string(binary_operator_name(op))));
  expr::Quantified q;
  q.left = Box<Expr>(std::move(left));
  q.op = op;
  q.quantifier = n->has(flag::kAll) ? Quantifier::All : Quantifier::Any;
  const Node* right = n->kid(1);
  if (right && right->kind == NodeKind::Query) {
    q.right.kind = QuantifiedOperand::Kind::Subquery;
    q.right.subquery = Box<SelectStmt>(DZ_TRY(convert_subquery(c, right)));
  } else {
    q.right.kind = QuantifiedOperand::Kind::Array;
    q.right.array = Box<Expr>(DZ_TRY(convert_expr(c, right)));
  }
  return Expr(std::move(q));
}

[[gnu::noinline]] R<Expr> convert_unary(Conv& c, const Node* n) {
  const std::string& op = n->text;
  const Node* operand = n->kid(0);
  if (op == "-") {
    if (operand && operand->kind == NodeKind::Number) {
      // The 64-bit minimum is written as the negation of a number one past
      // the maximum; fold it so that it stays an INTEGER.
      std::string_view t = operand->text;
      if (!t.empty() && t.front() == '+') t.remove_prefix(1);
      while (t.size() > 1 && t.front() == '0') t.remove_prefix(1);
      if (t == "9223372036854775808") return Expr(expr::Literal{Value::integer(INT64_MIN)});
    }
    Expr e = DZ_TRY(convert_expr(c, operand));
    return Expr(expr::UnaryOp{UnaryOperator::Neg, Box<Expr>(std::move(e))});
  }
  if (iequals_ascii(op, "NOT")) {
    Expr e = DZ_TRY(convert_expr(c, operand));
    return Expr(expr::UnaryOp{UnaryOperator::Not, Box<Expr>(std::move(e))});
  }
  return fail(SqlError::unsupported("unary op: " + op));
}

[[gnu::noinline]] R<Expr> convert_like(Conv& c, const Node* n) {
  if (n->text != "LIKE" && n->text != "ILIKE") return fail(unsupported_expr(n));
  // LIKE ANY / ILIKE ANY would test the array as one pattern: refused rather
  // than answered wrongly.
  if (n->has(flag::kAny)) return fail(unsupported_expr(n));
  expr::Like like;
  if (const Node* esc = n->kid(2)) {
    if (esc->kind != NodeKind::String || esc->str_kind() != parser::StrKind::Plain)
      return fail(SqlError::unsupported("ESCAPE value: " + sql_text(esc)));
    like.escape = Box<Expr>(Expr(expr::Literal{Value::text(esc->text)}));
  }
  like.expr = Box<Expr>(DZ_TRY(convert_expr(c, n->kid(0))));
  like.pattern = Box<Expr>(DZ_TRY(convert_expr(c, n->kid(1))));
  like.negated = n->has(flag::kNegated);
  return Expr(std::move(like));
}

bool is_builtin_type_name(std::string_view upper) {
  static constexpr std::string_view kNames[] = {
      "CHAR", "CHARACTER", "VARCHAR", "TEXT", "STRING", "BLOB", "BYTEA", "TINYINT", "SMALLINT", "INT2", "INT",
      "INT4", "INTEGER", "BIGINT", "INT8", "FLOAT", "FLOAT4", "FLOAT64", "REAL", "DOUBLE", "BOOL", "BOOLEAN",
      "DATE", "TIME", "TIMETZ", "TIMESTAMP", "TIMESTAMPTZ", "INTERVAL", "JSON", "JSONB", "TSVECTOR", "TSQUERY",
      "VECTOR", "NVARCHAR", "UUID", "CLOB", "BINARY", "VARBINARY", "NUMERIC", "DECIMAL", "DEC", "FLOAT8",
      "FLOAT32", "MEDIUMINT", "DATETIME", "TIMESTAMP_NTZ", "REGCLASS", "TINYTEXT", "MEDIUMTEXT", "LONGTEXT",
      "BIT", "ENUM", "SET", "STRUCT", "MAP", "MONEY", "XML", "OID", "NAME", "SERIAL", "BIGSERIAL"};
  for (auto n : kNames)
    if (upper == n) return true;
  return false;
}

[[gnu::noinline]] R<Expr> convert_cast(Conv& c, const Node* n) {
  // TRY_CAST and SAFE_CAST answer NULL where CAST fails, and a FORMAT clause
  // changes the conversion: neither can be carried by `Cast`.
  if ((n->text != "CAST" && n->text != "::") || n->kid(2)) return fail(unsupported_expr(n));
  const Node* operand = n->kid(0);
  const Node* type = n->kid(1);
  if (operand->kind == NodeKind::Null && type->kid(0)->kids.size() == 1 && type->kids.size() == 1 &&
      !type->has(flag::kParens) && type->text.empty() && (type->flags >> flag::kArrayShift) == 0) {
    const std::string& name = type->kid(0)->kid(0)->text;
    if (!is_builtin_type_name(upper_ascii(name))) return Expr(expr::TypedNullRecord{name});
  }
  DataType dt = DZ_TRY(convert_data_type(type));
  Expr e = DZ_TRY(convert_expr(c, operand));
  if (dt.is(ValueKind::Json) || dt.is(ValueKind::Jsonb)) {
    if (auto* lit = e.as<expr::Literal>(); lit && lit->value.is(ValueKind::Text)) {
      const auto& hooks = value_conversion_hooks();
      std::string text(lit->value.as_text());
      if (dt.is(ValueKind::Json)) {
        if (!hooks.parse_json_literal) return fail(SqlError::unsupported("JSON literals (no JSON reader installed)"));
        DZ_TRY(hooks.parse_json_literal(text));
        return Expr(expr::Literal{Value::json(text)});
      }
      if (!hooks.parse_jsonb_literal) return fail(SqlError::unsupported("JSONB literals (no JSONB codec installed)"));
      return Expr(expr::Literal{DZ_TRY(hooks.parse_jsonb_literal(text))});
    }
  }
  return Expr(expr::Cast{Box<Expr>(std::move(e)), dt});
}

[[gnu::noinline]] R<Expr> convert_extract(Conv& c, const Node* n) {
  const Node* field = n->kid(0);
  static constexpr std::pair<std::string_view, std::string_view> kFields[] = {
      {"YEAR", "year"}, {"MONTH", "month"}, {"WEEK", "week"}, {"DAY", "day"}, {"HOUR", "hour"},
      {"MINUTE", "minute"}, {"SECOND", "second"}, {"CENTURY", "century"}, {"MILLENNIUM", "millennium"},
      {"QUARTER", "quarter"}, {"DECADE", "decade"}, {"DOW", "dow"}, {"DOY", "doy"}, {"EPOCH", "epoch"},
      {"ISODOW", "isodow"}, {"ISOYEAR", "isoyear"}, {"JULIAN", "julian"}, {"MICROSECOND", "microseconds"},
      {"MICROSECONDS", "microseconds"}, {"MILLISECOND", "milliseconds"}, {"MILLISECONDS", "milliseconds"},
      {"DATE", "day"},
  };
  if (field->kind == NodeKind::Ident && !field->has(flag::kQuoted)) {
    std::string upper = upper_ascii(field->text);
    for (const auto& [name, unit] : kFields) {
      if (upper == name) {
        Expr e = DZ_TRY(convert_expr(c, n->kid(1)));
        std::vector<Expr> args;
        args.emplace_back(expr::Literal{Value::text(unit)});
        args.push_back(std::move(e));
        return Expr(expr::Function{"EXTRACT", std::move(args), false, std::nullopt});
      }
    }
  }
  return fail(SqlError::invalid_extract_field(field->kind == NodeKind::Ident ? field->text : sql_text(field)));
}

Expr make_call(std::string name, std::vector<Expr> args) {
  return Expr(expr::Function{std::move(name), std::move(args), false, std::nullopt});
}

[[gnu::noinline]] R<Expr> convert_substring(Conv& c, const Node* n) {
  std::vector<Expr> args;
  args.push_back(DZ_TRY(convert_expr(c, n->kid(0))));
  const Node* from = n->kid(1);
  const Node* len = n->kid(2);
  if (from) {
    args.push_back(DZ_TRY(convert_expr(c, from)));
  } else if (len) {
    // SUBSTRING(e FOR n) starts at the first character.
    args.emplace_back(expr::Literal{Value::integer(1)});
  }
  if (len) args.push_back(DZ_TRY(convert_expr(c, len)));
  return make_call("SUBSTR", std::move(args));
}

[[gnu::noinline]] R<Expr> convert_trim(Conv& c, const Node* n) {
  std::string name = "TRIM";
  if (n->text == "LEADING") name = "LTRIM";
  if (n->text == "TRAILING") name = "RTRIM";
  std::vector<Expr> args;
  args.push_back(DZ_TRY(convert_expr(c, n->kid(0))));
  const Node* what = n->kid(1) ? n->kid(1) : n->kid(2);
  if (what) args.push_back(DZ_TRY(convert_expr(c, what)));
  return make_call(std::move(name), std::move(args));
}

[[gnu::noinline]] R<Expr> convert_case(Conv& c, const Node* n) {
  expr::Case out;
  if (const Node* operand = n->kid(0)) out.operand = Box<Expr>(DZ_TRY(convert_expr(c, operand)));
  for (size_t i = 2; i + 1 < n->kids.size(); i += 2) {
    Expr when = DZ_TRY(convert_expr(c, n->kids[i]));
    Expr then = DZ_TRY(convert_expr(c, n->kids[i + 1]));
    out.conditions.emplace_back(std::move(when), std::move(then));
  }
  if (const Node* otherwise = n->kid(1)) out.else_result = Box<Expr>(DZ_TRY(convert_expr(c, otherwise)));
  return Expr(std::move(out));
}

}  // namespace

R<SelectStmt> convert_subquery(Conv& c, const Node* query) {
  if (query->kid(0)) return fail(SqlError::unsupported("CTEs in subqueries"));
  SelectBody body = DZ_TRY(convert_query(c, query));
  switch (body.kind()) {
    case SelectBody::Kind::Select: return std::move(*std::get<Box<SelectStmt>>(body.v));
    case SelectBody::Kind::Compound: return fail(SqlError::unsupported("UNION/INTERSECT/EXCEPT in subqueries"));
    default: return fail(SqlError::unsupported("WITH-DML inside subqueries (PG forbids)"));
  }
}

R<std::vector<Expr>> convert_expr_list(Conv& c, const std::vector<Node*>& nodes, size_t from) {
  std::vector<Expr> out;
  out.reserve(nodes.size() > from ? nodes.size() - from : 0);
  for (size_t i = from; i < nodes.size(); ++i) out.push_back(DZ_TRY(convert_expr(c, nodes[i])));
  return out;
}

namespace {

// These forms, like the ones above, hold their operands in locals; each has
// its own frame so that the dispatch in `convert_expr`, which every nesting
// level passes through, keeps a small one (sanitizer builds give every local
// of a function its own stack slot).

[[gnu::noinline]] R<Expr> convert_compound_ident(Conv& c, const Node* n) {
  std::string table;
  for (size_t i = 0; i + 1 < n->kids.size(); ++i) {
    if (i) table += '.';
    table += fold(c, n->kids[i]->text);
  }
  return Expr(expr::QualifiedColumn{std::move(table), fold(c, n->kids.back()->text)});
}

[[gnu::noinline]] R<Expr> convert_is_test(Conv& c, const Node* n) {
  const std::string& t = n->text;
  if (t == "NULL") return Expr(expr::IsNull{Box<Expr>(DZ_TRY(convert_expr(c, n->kid(0))))});
  if (t == "NOT NULL") return Expr(expr::IsNotNull{Box<Expr>(DZ_TRY(convert_expr(c, n->kid(0))))});
  if (t == "DISTINCT FROM" || t == "NOT DISTINCT FROM") {
    Expr a = DZ_TRY(convert_expr(c, n->kid(0)));
    Expr b = DZ_TRY(convert_expr(c, n->kid(1)));
    return Expr(expr::IsDistinctFrom{Box<Expr>(std::move(a)), Box<Expr>(std::move(b)), t != "DISTINCT FROM"});
  }
  return fail(unsupported_expr(n));
}

[[gnu::noinline]] R<Expr> convert_in_list(Conv& c, const Node* n) {
  Expr e = DZ_TRY(convert_expr(c, n->kid(0)));
  auto list = DZ_TRY(convert_expr_list(c, n->kids, 1));
  auto sorted = sorted_integer_items(list);
  return Expr(expr::InList{Box<Expr>(std::move(e)), std::move(list), n->has(flag::kNegated), std::move(sorted)});
}

[[gnu::noinline]] R<Expr> convert_in_subquery(Conv& c, const Node* n) {
  Expr e = DZ_TRY(convert_expr(c, n->kid(0)));
  SelectStmt q = DZ_TRY(convert_subquery(c, n->kid(1)));
  return Expr(expr::InSubquery{Box<Expr>(std::move(e)), Box<SelectStmt>(std::move(q)), n->has(flag::kNegated)});
}

[[gnu::noinline]] R<Expr> convert_between(Conv& c, const Node* n) {
  // BETWEEN SYMMETRIC orders its bounds first; `Between` cannot say so.
  if (n->has(flag::kSymmetric)) return fail(unsupported_expr(n));
  Expr e = DZ_TRY(convert_expr(c, n->kid(0)));
  Expr lo = DZ_TRY(convert_expr(c, n->kid(1)));
  Expr hi = DZ_TRY(convert_expr(c, n->kid(2)));
  return Expr(expr::Between{Box<Expr>(std::move(e)), Box<Expr>(std::move(lo)), Box<Expr>(std::move(hi)),
                            n->has(flag::kNegated)});
}

[[gnu::noinline]] R<Expr> convert_binary_chain(Conv& c, const Node* n) {
  // Operator chains nest to the left as deep as the text is long: the
  // spine is taken iteratively, operators first from the top as the
  // recursive order would check them.
  std::vector<std::pair<const Node*, BinaryOperator>> spine;
  const Node* cur = n;
  while (cur->kind == NodeKind::Binary) {
    spine.emplace_back(cur, DZ_TRY(convert_binary_operator(cur)));
    cur = cur->kid(0);
  }
  Expr acc = DZ_TRY(convert_expr(c, cur));
  for (size_t i = spine.size(); i-- > 0;) {
    Expr right = DZ_TRY(convert_expr(c, spine[i].first->kid(1)));
    acc = Expr(expr::BinaryOp{Box<Expr>(std::move(acc)), spine[i].second, Box<Expr>(std::move(right))});
  }
  return acc;
}

[[gnu::noinline]] R<Expr> convert_at_time_zone(Conv& c, const Node* n) {
  std::vector<Expr> args;
  args.push_back(DZ_TRY(convert_expr(c, n->kid(0))));
  args.push_back(DZ_TRY(convert_expr(c, n->kid(1))));
  return make_call("AT_TIMEZONE", std::move(args));
}

[[gnu::noinline]] R<Expr> convert_ceil_floor(Conv& c, const Node* n) {
  // A TO field or a scale changes the result; keeping only the operand
  // would answer something else.
  if (n->kid(1) || n->kid(2)) return fail(unsupported_expr(n));
  std::vector<Expr> args;
  args.push_back(DZ_TRY(convert_expr(c, n->kid(0))));
  return make_call(n->text == "CEIL" ? "CEIL" : "FLOOR", std::move(args));
}

[[gnu::noinline]] R<Expr> convert_position(Conv& c, const Node* n) {
  Expr hay = DZ_TRY(convert_expr(c, n->kid(1)));
  Expr needle = DZ_TRY(convert_expr(c, n->kid(0)));
  std::vector<Expr> args;
  args.push_back(std::move(hay));
  args.push_back(std::move(needle));
  return make_call("INSTR", std::move(args));
}

[[gnu::noinline]] R<Expr> convert_collate(Conv& c, const Node* n) {
  Collation coll = DZ_TRY(convert_collation_name(n->kid(1)));
  Expr e = DZ_TRY(convert_expr(c, n->kid(0)));
  return Expr(expr::Collate{Box<Expr>(std::move(e)), coll});
}

[[gnu::noinline]] R<Expr> convert_exists(Conv& c, const Node* n) {
  SelectStmt q = DZ_TRY(convert_subquery(c, n->kid(0)));
  return Expr(expr::Exists{Box<SelectStmt>(std::move(q)), n->has(flag::kNegated)});
}

[[gnu::noinline]] R<Expr> convert_scalar_subquery(Conv& c, const Node* n) {
  SelectStmt q = DZ_TRY(convert_subquery(c, n->kid(0)));
  return Expr(expr::ScalarSubquery{Box<SelectStmt>(std::move(q))});
}

[[gnu::noinline]] R<Expr> convert_array(Conv& c, const Node* n) {
  return Expr(expr::ArrayLiteral{DZ_TRY(convert_expr_list(c, n->kids))});
}

}  // namespace

R<Expr> convert_expr(Conv& c, const Node* n) {
  // Parentheses add no level of their own.
  while (n->kind == NodeKind::Nested) n = n->kid(0);
  if (!stack_has_room()) return fail(SqlError::nested_too_deeply());
  switch (n->kind) {
    case NodeKind::Ident: return Expr(expr::Column{fold(c, n->text)});
    case NodeKind::CompoundIdent: return convert_compound_ident(c, n);
    case NodeKind::Number: case NodeKind::String: case NodeKind::Bool: case NodeKind::Null:
    case NodeKind::Placeholder:
      return convert_literal(c, n);
    case NodeKind::TypedString: return convert_typed_string(n);
    case NodeKind::Interval: return convert_interval(n);
    case NodeKind::IsTest: return convert_is_test(c, n);
    case NodeKind::InList: return convert_in_list(c, n);
    case NodeKind::InSubquery: return convert_in_subquery(c, n);
    case NodeKind::Between: return convert_between(c, n);
    case NodeKind::Binary: return convert_binary_chain(c, n);
    case NodeKind::Like: return convert_like(c, n);
    case NodeKind::Quantified: return convert_quantified(c, n);
    case NodeKind::Unary: return convert_unary(c, n);
    case NodeKind::Cast: return convert_cast(c, n);
    case NodeKind::AtTimeZone: return convert_at_time_zone(c, n);
    case NodeKind::Extract: return convert_extract(c, n);
    case NodeKind::CeilFloor: return convert_ceil_floor(c, n);
    case NodeKind::Position: return convert_position(c, n);
    case NodeKind::Substring: return convert_substring(c, n);
    case NodeKind::Trim: return convert_trim(c, n);
    case NodeKind::Collate: return convert_collate(c, n);
    case NodeKind::Function: return convert_function_call(c, n);
    case NodeKind::Case: return convert_case(c, n);
    case NodeKind::Exists: return convert_exists(c, n);
    case NodeKind::Subquery: return convert_scalar_subquery(c, n);
    case NodeKind::Array: return convert_array(c, n);
    default: return fail(unsupported_expr(n));
  }
}

}  // namespace dz::sql::conv
