#include "sql/select/expr_properties.hpp"

#include "sql/eval/column_map.hpp"
#include "sql/eval/volatility.hpp"
#include "sql/parser/convert/expr_checks.hpp"
#include "sql/parser/expr_walk.hpp"

namespace dz::sql {

namespace {

bool is_comparison(BinaryOperator op) {
  return op == BinaryOperator::Eq || op == BinaryOperator::NotEq || op == BinaryOperator::Lt ||
         op == BinaryOperator::Gt || op == BinaryOperator::LtEq || op == BinaryOperator::GtEq;
}

bool json_or_unknown(const std::optional<DataType>& t) {
  return !t || t->is(ValueKind::Null) || t->is(ValueKind::Json) || t->is(ValueKind::Jsonb);
}
bool text_or_unknown(const std::optional<DataType>& t) {
  return !t || t->is(ValueKind::Null) || t->is(ValueKind::Text);
}

}  // namespace

bool function_is_deterministic(std::string_view upper_name, std::span<const Expr> args) {
  if (is_volatile_call(upper_name, args)) return false;
  const std::vector<Expr> list(args.begin(), args.end());
  if (jsonpath_call_needs_timezone(upper_name, list)) return false;
  if (upper_name == "DATE" || upper_name == "TIME" || upper_name == "DATETIME") {
    return !args.empty() && args[0].as<expr::Literal>() != nullptr;
  }
  return true;
}

bool expr_is_row_independent(const Expr& root) {
  using namespace expr;
  return walk_operands(root, [](const Expr& e) {
    if (e.as<InputRef>() || e.as<Column>() || e.as<QualifiedColumn>() || e.as<CountStar>() ||
        e.as<WindowFunction>() || e.as<InSubquery>() || e.as<Exists>() || e.as<ScalarSubquery>()) {
      return WalkStep::Stop;
    }
    if (const auto* f = e.as<Function>()) {
      if (!function_is_deterministic(str_to_ascii_uppercase(f->name), f->args)) return WalkStep::Stop;
      // The arguments decide; DISTINCT and FILTER play no part.
      for (const Expr& a : f->args) {
        if (!expr_is_row_independent(a)) return WalkStep::Stop;
      }
      return WalkStep::Skip;
    }
    if (const auto* q = e.as<Quantified>()) {
      if (q->right.kind == QuantifiedOperand::Kind::Subquery || !is_comparison(q->op) || !q->right.array) {
        return WalkStep::Stop;
      }
    }
    if (const auto* b = e.as<BinaryOp>()) {
      if (b->op == BinaryOperator::JsonPathExistsTz || b->op == BinaryOperator::JsonPathMatchTz) return WalkStep::Stop;
      const bool path_match = b->op == BinaryOperator::JsonPathMatch && json_or_unknown(infer_expr_type(*b->left)) &&
                              text_or_unknown(infer_expr_type(*b->right));
      if ((b->op == BinaryOperator::JsonPathExists || path_match) && jsonpath_arg_needs_timezone(&*b->right)) {
        return WalkStep::Stop;
      }
    }
    return WalkStep::Descend;
  });
}

std::vector<uint16_t> index_key_columns(std::span<const IndexKeyItem> keys) {
  std::vector<uint16_t> out;
  for (const IndexKeyItem& k : keys) {
    if (const auto* c = std::get_if<ColumnKey>(&k)) out.push_back(c->position);
  }
  return out;
}

std::optional<size_t> evaluated_column_position(const Expr& e, const ColumnMap& map) {
  if (const auto* c = e.as<expr::Column>()) {
    const Result<size_t, SqlError> at = map.resolve(str_to_ascii_lowercase(c->name));
    return at ? std::optional<size_t>(*at) : std::nullopt;
  }
  if (const auto* q = e.as<expr::QualifiedColumn>()) {
    const std::string table = str_to_ascii_lowercase(q->table);
    if (table == "new" || table == "old" || table == "excluded") return std::nullopt;
    const Result<size_t, SqlError> at = map.resolve_qualified(table, str_to_ascii_lowercase(q->column));
    return at ? std::optional<size_t>(*at) : std::nullopt;
  }
  return std::nullopt;
}

}  // namespace dz::sql
