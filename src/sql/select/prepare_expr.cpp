#include "sql/select/prepare_expr.hpp"

#include "sql/parser/convert/integer_in_list.hpp"
#include "sql/parser/convert/expr_checks.hpp"
#include "sql/parser/output_name.hpp"

namespace dz::sql {

namespace {

using namespace expr;

Collation first_collation(const SubqueryResult& r) {
  return r.collations.empty() ? Collation::Binary : r.collations.front();
}

Result<void, SqlError> require_one_column(const SubqueryResult& r) {
  if (r.result.columns.size() != 1) return fail(SqlError::subquery_multiple_columns());
  return {};
}

uint8_t kind_mask(const std::unordered_set<Value, ValueHash, ValueEqual>& values) {
  uint8_t mask = 0;
  for (const Value& v : values) {
    switch (v.kind()) {
      case ValueKind::Date: mask |= 0x01; break;
      case ValueKind::Time: mask |= 0x02; break;
      case ValueKind::Timestamp: mask |= 0x04; break;
      case ValueKind::Interval: mask |= 0x08; break;
      case ValueKind::Text: mask |= 0x10; break;
      case ValueKind::Integer: mask |= 0x20; break;
      default: break;
    }
  }
  return mask;
}

class Preparer {
 public:
  explicit Preparer(const SubqueryCallback& callback, const ScalarStandIn* stand_in = nullptr)
      : callback_(callback), stand_in_(stand_in) {}

  Result<Expr, SqlError> prepare(const Expr& e) {
    // Subquery-free subtrees are copied whole: the copy walks long operator
    // chains without recursion, which the rebuild below would not.
    if (!expr_contains_subquery(e)) return e;
    return std::visit([&](const auto& n) { return rebuild(n, e); }, e.v);
  }

 private:
  Result<Box<Expr>, SqlError> boxed(const Expr& e) { return Box<Expr>(DZ_TRY(prepare(e))); }
  Result<std::optional<Box<Expr>>, SqlError> maybe(const std::optional<Box<Expr>>& e) {
    if (!e) return std::optional<Box<Expr>>();
    return std::optional<Box<Expr>>(DZ_TRY(boxed(**e)));
  }
  Result<std::vector<Expr>, SqlError> list(const std::vector<Expr>& items) {
    std::vector<Expr> out;
    out.reserve(items.size());
    for (const Expr& x : items) out.push_back(DZ_TRY(prepare(x)));
    return out;
  }

  template <class T>
  Result<Expr, SqlError> rebuild(const T&, const Expr& whole) {
    return whole;  // leaves: nothing below them is prepared
  }
  Result<Expr, SqlError> rebuild(const BinaryOp& n, const Expr&) {
    Box<Expr> l = DZ_TRY(boxed(*n.left));
    Box<Expr> r = DZ_TRY(boxed(*n.right));
    return Expr(BinaryOp{std::move(l), n.op, std::move(r)});
  }
  Result<Expr, SqlError> rebuild(const UnaryOp& n, const Expr&) { return Expr(UnaryOp{n.op, DZ_TRY(boxed(*n.expr))}); }
  Result<Expr, SqlError> rebuild(const IsNull& n, const Expr&) { return Expr(IsNull{DZ_TRY(boxed(*n.expr))}); }
  Result<Expr, SqlError> rebuild(const IsNotNull& n, const Expr&) { return Expr(IsNotNull{DZ_TRY(boxed(*n.expr))}); }
  Result<Expr, SqlError> rebuild(const Cast& n, const Expr&) { return Expr(Cast{DZ_TRY(boxed(*n.expr)), n.data_type}); }
  Result<Expr, SqlError> rebuild(const Collate& n, const Expr&) {
    return Expr(Collate{DZ_TRY(boxed(*n.expr)), n.collation});
  }
  Result<Expr, SqlError> rebuild(const Function& n, const Expr&) {
    std::vector<Expr> args = DZ_TRY(list(n.args));
    auto filter = DZ_TRY(maybe(n.filter));
    return Expr(Function{n.name, std::move(args), n.distinct, std::move(filter)});
  }
  Result<Expr, SqlError> rebuild(const InList& n, const Expr&) {
    Box<Expr> x = DZ_TRY(boxed(*n.expr));
    std::vector<Expr> items = DZ_TRY(list(n.list));
    // Literal items come through preparation unchanged: keep the parser's
    // sorted copy rather than sorting thousands of ids again.
    auto sorted = n.sorted_integers != nullptr ? n.sorted_integers : sorted_integer_items(items);
    return Expr(InList{std::move(x), std::move(items), n.negated, std::move(sorted)});
  }
  Result<Expr, SqlError> rebuild(const InSet& n, const Expr&) {
    InSet out{DZ_TRY(boxed(*n.expr)), n.values, n.families, n.has_null, n.negated, n.collation};
    return Expr(std::move(out));
  }
  Result<Expr, SqlError> rebuild(const Between& n, const Expr&) {
    Box<Expr> x = DZ_TRY(boxed(*n.expr));
    Box<Expr> lo = DZ_TRY(boxed(*n.low));
    Box<Expr> hi = DZ_TRY(boxed(*n.high));
    return Expr(Between{std::move(x), std::move(lo), std::move(hi), n.negated});
  }
  Result<Expr, SqlError> rebuild(const IsDistinctFrom& n, const Expr&) {
    Box<Expr> l = DZ_TRY(boxed(*n.left));
    Box<Expr> r = DZ_TRY(boxed(*n.right));
    return Expr(IsDistinctFrom{std::move(l), std::move(r), n.negated});
  }
  Result<Expr, SqlError> rebuild(const Like& n, const Expr&) {
    auto escape = DZ_TRY(maybe(n.escape));
    Box<Expr> x = DZ_TRY(boxed(*n.expr));
    Box<Expr> p = DZ_TRY(boxed(*n.pattern));
    return Expr(Like{std::move(x), std::move(p), std::move(escape), n.negated});
  }
  Result<Expr, SqlError> rebuild(const Case& n, const Expr&) {
    Case out;
    out.operand = DZ_TRY(maybe(n.operand));
    for (const auto& [when, then] : n.conditions) {
      Expr w = DZ_TRY(prepare(when));
      Expr t = DZ_TRY(prepare(then));
      out.conditions.emplace_back(std::move(w), std::move(t));
    }
    out.else_result = DZ_TRY(maybe(n.else_result));
    return Expr(std::move(out));
  }
  Result<Expr, SqlError> rebuild(const Coalesce& n, const Expr&) { return Expr(Coalesce{DZ_TRY(list(n.args))}); }

  Result<Expr, SqlError> rebuild(const Exists& n, const Expr& whole) {
    std::optional<SubqueryResult> r = DZ_TRY(callback_(*n.subquery, RowsWanted::First));
    if (!r) return whole;
    return Expr(Literal{Value::boolean(!r->result.rows.empty() != n.negated)});
  }
  Result<Expr, SqlError> rebuild(const ScalarSubquery& n, const Expr& whole) {
    if (stand_in_ != nullptr) {
      std::optional<Expr> in_place = (*stand_in_)(*n.subquery);
      return in_place ? std::move(*in_place) : whole;
    }
    std::optional<SubqueryResult> r = DZ_TRY(callback_(*n.subquery, RowsWanted::All));
    if (!r) return whole;
    DZ_CHECK(require_one_column(*r));
    if (r->result.rows.size() > 1) return fail(SqlError::subquery_multiple_rows());
    if (r->result.rows.empty()) return Expr(Literal{Value::null()});
    return Expr(Literal{std::move(r->result.rows.front().front())});
  }
  Result<Expr, SqlError> rebuild(const InSubquery& n, const Expr&) {
    Box<Expr> x = DZ_TRY(boxed(*n.expr));
    std::optional<SubqueryResult> r = DZ_TRY(callback_(*n.subquery, RowsWanted::All));
    if (!r) return Expr(InSubquery{std::move(x), n.subquery, n.negated});
    DZ_CHECK(require_one_column(*r));
    InSet set;
    set.expr = std::move(x);
    for (Row& row : r->result.rows) {
      if (row.front().is_null()) {
        set.has_null = true;
      } else {
        set.values.insert(std::move(row.front()));
      }
    }
    set.families.bits = kind_mask(set.values);
    set.collation = first_collation(*r);
    set.negated = n.negated;
    return Expr(std::move(set));
  }
  Result<Expr, SqlError> rebuild(const Quantified& n, const Expr&) {
    if (n.right.kind != QuantifiedOperand::Kind::Subquery || !n.right.subquery) {
      auto right = DZ_TRY(maybe(n.right.array));
      Box<Expr> left = DZ_TRY(boxed(*n.left));
      return Expr(Quantified{std::move(left), n.op, n.quantifier, QuantifiedOperand{n.right.kind, std::nullopt, std::move(right)}});
    }
    std::optional<SubqueryResult> r = DZ_TRY(callback_(**n.right.subquery, RowsWanted::All));
    Box<Expr> left = DZ_TRY(boxed(*n.left));
    if (!r) return Expr(Quantified{std::move(left), n.op, n.quantifier, n.right});
    DZ_CHECK(require_one_column(*r));
    std::vector<Value> elements;
    elements.reserve(r->result.rows.size());
    for (Row& row : r->result.rows) elements.push_back(std::move(row.front()));
    Expr array(BoundColumn{Value::array(std::move(elements)), first_collation(*r)});
    return Expr(Quantified{std::move(left), n.op, n.quantifier,
                           QuantifiedOperand{QuantifiedOperand::Kind::Array, std::nullopt, Box<Expr>(std::move(array))}});
  }

  const SubqueryCallback& callback_;
  const ScalarStandIn* stand_in_;
};

}  // namespace

Result<Expr, SqlError> prepare_expr(const Expr& e, const SubqueryCallback& callback) {
  Preparer p(callback);
  return p.prepare(e);
}

Expr stand_in_scalar_subqueries(const Expr& e, const ScalarStandIn& stand_in) {
  const SubqueryCallback leave = [](const SelectStmt&, RowsWanted) -> Result<std::optional<SubqueryResult>, SqlError> {
    return std::optional<SubqueryResult>();
  };
  Preparer p(leave, &stand_in);
  // Nothing runs, so nothing fails.
  return *p.prepare(e);
}

Result<SelectStmt, SqlError> prepare_select(const SelectStmt& stmt, const SubqueryRunner& runner) {
  return prepare_select_answered(stmt, always_run(runner));
}

Result<SelectStmt, SqlError> prepare_select_answered(const SelectStmt& stmt, const SubqueryCallback& callback) {
  auto one = [&](const std::optional<Box<Expr>>& e) -> Result<std::optional<Box<Expr>>, SqlError> {
    if (!e) return std::optional<Box<Expr>>();
    return std::optional<Box<Expr>>(Box<Expr>(DZ_TRY(prepare_expr(**e, callback))));
  };
  SelectStmt out;
  out.where_clause = DZ_TRY(one(stmt.where_clause));
  out.having = DZ_TRY(one(stmt.having));
  out.columns.reserve(stmt.columns.size());
  for (const SelectColumn& item : stmt.columns) {
    SelectColumn c{item.kind, std::nullopt, item.alias};
    c.expr = DZ_TRY(one(item.expr));
    // Preparation never renames an output column.
    if (item.expr && !item.alias && expr_contains_subquery(**item.expr)) c.alias = expr_output_name(**item.expr);
    out.columns.push_back(std::move(c));
  }
  for (const OrderByItem& item : stmt.order_by) {
    OrderByItem o{Box<Expr>(DZ_TRY(prepare_expr(*item.expr, callback))), item.output_name, item.output_ordinal,
                  item.descending, item.nulls_first};
    out.order_by.push_back(std::move(o));
  }
  for (const JoinClause& j : stmt.joins) {
    JoinClause c{j.join_type, j.table, j.subquery, std::nullopt};
    c.on_clause = DZ_TRY(one(j.on_clause));
    out.joins.push_back(std::move(c));
  }
  for (const Expr& g : stmt.group_by) out.group_by.push_back(DZ_TRY(prepare_expr(g, callback)));
  out.from = stmt.from;
  out.from_alias = stmt.from_alias;
  out.from_subquery = stmt.from_subquery;
  out.from_args = stmt.from_args;
  out.from_json_table = stmt.from_json_table;
  out.distinct = stmt.distinct;
  out.limit = stmt.limit;
  out.offset = stmt.offset;
  return out;
}

bool limit_holds_subquery(const std::optional<Box<Expr>>& limit, const std::optional<Box<Expr>>& offset) {
  return (limit && expr_contains_subquery(**limit)) || (offset && expr_contains_subquery(**offset));
}

Result<void, SqlError> prepare_limit_offset(std::optional<Box<Expr>>& limit, std::optional<Box<Expr>>& offset,
                                            const SubqueryRunner& runner) {
  const SubqueryCallback callback = always_run(runner);
  for (std::optional<Box<Expr>>* bound : {&limit, &offset}) {
    if (*bound && expr_contains_subquery(***bound)) *bound = Box<Expr>(DZ_TRY(prepare_expr(***bound, callback)));
  }
  return {};
}

}  // namespace dz::sql
