#include "sql/access/scan_predicate.hpp"

#include "sql/access/execute_access_path.hpp"
#include "sql/access/expr_walk.hpp"
#include "sql/eval/binary_op.hpp"
#include "sql/eval/collate.hpp"

namespace dz::sql {

bool scan_truth(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Null: return false;
    case ValueKind::Boolean: return v.as_bool();
    case ValueKind::Integer: return v.as_integer() != 0;
    default: return true;
  }
}

namespace {

std::unique_ptr<ScanPredicate> compile_node(const Expr& e, const ColumnMap& columns) {
  auto node = std::make_unique<ScanPredicate>();
  if (const auto* lit = e.as<expr::Literal>()) {
    node->kind = ScanPredicate::Kind::Literal;
    node->literal = lit->value;
  } else if (const auto* bound = e.as<expr::BoundColumn>()) {
    node->kind = ScanPredicate::Kind::Literal;
    node->literal = bound->value;
  } else if (const auto* col = e.as<expr::Column>()) {
    if (auto pos = columns.resolve(col->name)) {
      node->kind = ScanPredicate::Kind::Column;
      node->index = *pos;
    } else {
      node->fallback = &e;
    }
  } else if (const auto* bin = e.as<expr::BinaryOp>()) {
    node->kind = ScanPredicate::Kind::Binary;
    node->op = bin->op;
    node->collation = comparison_collation(*bin->left, *bin->right, &columns);
    node->left = compile_node(*bin->left, columns);
    node->right = compile_node(*bin->right, columns);
  } else if (const auto* un = e.as<expr::UnaryOp>()) {
    node->kind = ScanPredicate::Kind::Unary;
    node->unary = un->op;
    node->left = compile_node(*un->expr, columns);
  } else if (const auto* isn = e.as<expr::IsNull>()) {
    node->kind = ScanPredicate::Kind::IsNull;
    node->left = compile_node(*isn->expr, columns);
  } else if (const auto* notn = e.as<expr::IsNotNull>()) {
    node->kind = ScanPredicate::Kind::IsNotNull;
    node->left = compile_node(*notn->expr, columns);
  } else if (const auto* param = e.as<expr::Parameter>()) {
    node->kind = ScanPredicate::Kind::Parameter;
    node->index = param->index;
  } else {
    node->fallback = &e;
  }
  return node;
}

// FALSE or INTEGER 0 on the left of AND decides it without the right side.
bool ends_and(const Value& v) {
  return (v.is(ValueKind::Boolean) && !v.as_bool()) || (v.is(ValueKind::Integer) && v.as_integer() == 0);
}

}  // namespace

ScanPredicate compile_scan_predicate(const Expr& e, const ColumnMap& columns) {
  return std::move(*compile_node(e, columns));
}

Result<Value, SqlError> eval_scan_predicate(const ScanPredicate& node, const ScanPredicateContext& ctx) {
  switch (node.kind) {
    case ScanPredicate::Kind::Literal: return node.literal;
    case ScanPredicate::Kind::Column: return ctx.row[node.index];
    case ScanPredicate::Kind::Parameter: {
      std::span<const Value> params = ctx.params.empty() ? std::span<const Value>(thread_parameters()) : ctx.params;
      if (node.index == 0 || node.index > params.size()) {
        return fail(SqlError::parameter_count_mismatch(node.index, params.size()));
      }
      return params[node.index - 1];
    }
    case ScanPredicate::Kind::Binary: {
      Value left = DZ_TRY(eval_scan_predicate(*node.left, ctx));
      if (node.op == BinaryOperator::And && ends_and(left)) return Value::boolean(false);
      Value right = DZ_TRY(eval_scan_predicate(*node.right, ctx));
      return compare_with_collation(left, node.op, right, node.collation, ctx.cancel);
    }
    case ScanPredicate::Kind::Unary: {
      Value v = DZ_TRY(eval_scan_predicate(*node.left, ctx));
      return eval_negate(node.unary, v);
    }
    case ScanPredicate::Kind::IsNull: {
      Value v = DZ_TRY(eval_scan_predicate(*node.left, ctx));
      return Value::boolean(v.is_null());
    }
    case ScanPredicate::Kind::IsNotNull: {
      Value v = DZ_TRY(eval_scan_predicate(*node.left, ctx));
      return Value::boolean(!v.is_null());
    }
    case ScanPredicate::Kind::FallBack: {
      EvalSession session;
      session.columns = ctx.columns;
      session.row = ctx.row;
      session.params = ctx.params;
      session.cancel = ctx.cancel;
      return eval_expr_with_session(*node.fallback, EvalContext{session});
    }
  }
  return Value::null();
}

EntryQualifier::EntryQualifier(const TableSchema& table, const Expr* where, const PlannedDecode* planned,
                               const CancelFlag* cancel)
    : table_(table), where_(where), planned_(planned) {
  session_.cancel = cancel;
  if (planned_ == nullptr || planned_->plan == nullptr) {
    whole_ = planned_ != nullptr && planned_->whole != nullptr ? planned_->whole : &owned_whole_.emplace(table);
    planned_ = nullptr;
  }
}

Result<Row, SqlError> EntryQualifier::produce(std::span<const uint8_t> key, std::span<const uint8_t> value) const {
  if (planned_ != nullptr) return decode_row_with_plan(planned_->plan->output, key, value, &session_);
  return whole_->decode(key, value, &session_);
}

Result<std::optional<Row>, SqlError> EntryQualifier::operator()(std::span<const uint8_t> key,
                                                                std::span<const uint8_t> value) const {
  if (planned_ != nullptr) {
    const IndexDecodePlan& plan = *planned_->plan;
    if (where_ == nullptr || !plan.filter || !plan.completion) {
      Row row = DZ_TRY(decode_row_with_plan(plan.output, key, value, &session_));
      if (where_ == nullptr) return std::optional<Row>(std::move(row));
      // A plan without the filter pair still reads every output column;
      // the WHERE is tested on the full-width row it gives.
      EvalSession s = session_;
      s.columns = planned_->columns;
      s.row = row;
      if (!scan_truth(DZ_TRY(eval_expr_with_session(*where_, EvalContext{s})))) return std::optional<Row>();
      return std::optional<Row>(std::move(row));
    }
    Row row = DZ_TRY(decode_row_with_plan(*plan.filter, key, value, &session_));
    EvalSession s = session_;
    s.columns = planned_->columns;
    s.row = row;
    if (!scan_truth(DZ_TRY(eval_expr_with_session(*where_, EvalContext{s})))) return std::optional<Row>();
    DZ_CHECK(complete_row_from_plan(*plan.completion, row, key, value, &session_));
    return std::optional<Row>(std::move(row));
  }
  Row row = DZ_TRY(whole_->decode(key, value, &session_));
  if (where_ == nullptr) return std::optional<Row>(std::move(row));
  EvalSession s = session_;
  s.columns = &table_.ensure_column_map();
  s.row = row;
  if (!scan_truth(DZ_TRY(eval_expr_with_session(*where_, EvalContext{s})))) return std::optional<Row>();
  return std::optional<Row>(std::move(row));
}

Result<std::optional<Row>, SqlError> scan_entry_passes_filter(const TableSchema& table, std::span<const uint8_t> key,
                                                              std::span<const uint8_t> value, const Expr* where,
                                                              const PlannedDecode* planned, const CancelFlag* cancel) {
  return EntryQualifier(table, where, planned, cancel)(key, value);
}

Result<void, SqlError> check_where_columns(const Expr& where, const ColumnMap& columns) {
  std::optional<SqlError> error;
  walk_expr(where, [&](const Expr& e) {
    if (const auto* col = e.as<expr::Column>()) {
      auto pos = columns.resolve(col->name);
      if (!pos) {
        error = std::move(pos).error();
        return false;
      }
    }
    return true;
  });
  if (error) return fail(std::move(*error));
  return {};
}

}  // namespace dz::sql
