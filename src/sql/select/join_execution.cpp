#include "sql/select/join_execution.hpp"

#include "sql/access/access_path.hpp"
#include "sql/eval/collate.hpp"
#include "sql/eval/session.hpp"
#include "sql/exec/memory_budget.hpp"
#include "sql/parser/convert/expr_checks.hpp"
#include "sql/parser/expr_walk.hpp"
#include "sql/select/integer_key_join.hpp"
#include "sql/select/join_hash_table.hpp"
#include "sql/select/join_where_split.hpp"
#include "sql/select/output_columns.hpp"
#include "sql/select/road_switches.hpp"

namespace dz::sql {

namespace {

// The position of a column reference in the combined list, when exactly one
// column answers to it.
std::optional<size_t> resolve_join_column(const Expr& e, std::span<const ColumnDef> combined) {
  if (const auto* q = e.as<expr::QualifiedColumn>()) {
    const std::string want = str_to_ascii_lowercase(q->table) + "." + q->column;
    for (size_t i = 0; i < combined.size(); ++i) {
      if (str_to_ascii_lowercase(combined[i].name) == str_to_ascii_lowercase(want)) return i;
    }
    return std::nullopt;
  }
  const auto* c = e.as<expr::Column>();
  if (c == nullptr) return std::nullopt;
  const std::string want = str_to_ascii_lowercase(c->name);
  std::optional<size_t> found;
  for (size_t i = 0; i < combined.size(); ++i) {
    const std::string name = str_to_ascii_lowercase(combined[i].name);
    const bool hit = name == want || (name.size() > want.size() && name.ends_with(want) &&
                                      name[name.size() - want.size() - 1] == '.');
    if (!hit) continue;
    if (found) return std::nullopt;
    found = i;
  }
  return found;
}

bool arithmetic(BinaryOperator op) {
  return op == BinaryOperator::Add || op == BinaryOperator::Sub || op == BinaryOperator::Mul ||
         op == BinaryOperator::Div || op == BinaryOperator::Mod;
}

// Whether an expression is one a computed key takes: arithmetic, negation,
// CAST and COALESCE over literals, parameters and columns of the left row
// (`reads` is set when it reads one). Nothing else, so that its value is
// that of the left row alone and the same each time it is computed.
bool left_row_expression(const Expr& e, const ColumnMap& map, size_t left_width, bool& reads) {
  auto of = [&](const Expr& x) { return left_row_expression(x, map, left_width, reads); };
  if (e.as<expr::Literal>() != nullptr || e.as<expr::Parameter>() != nullptr) return true;
  if (e.as<expr::Column>() != nullptr || e.as<expr::QualifiedColumn>() != nullptr) {
    const std::optional<size_t> at = resolved_position(map, e);
    reads = true;
    return at && *at < left_width;
  }
  if (const auto* b = e.as<expr::BinaryOp>()) return arithmetic(b->op) && of(*b->left) && of(*b->right);
  if (const auto* u = e.as<expr::UnaryOp>()) return u->op == UnaryOperator::Neg && of(*u->expr);
  if (const auto* c = e.as<expr::Cast>()) return of(*c->expr);
  if (const auto* c = e.as<expr::Coalesce>()) return std::all_of(c->args.begin(), c->args.end(), of);
  return false;
}

// The key of `right column = expression of the left row`, either way round.
std::optional<ComputedJoinKey> computed_key(const Expr& c, std::span<const ColumnDef> combined, const ColumnMap& map,
                                            size_t left_width) {
  const auto* eq = c.as<expr::BinaryOp>();
  if (eq == nullptr || eq->op != BinaryOperator::Eq) return std::nullopt;
  for (const auto& [column, value] : {std::pair{&*eq->left, &*eq->right}, std::pair{&*eq->right, &*eq->left}}) {
    const std::optional<size_t> at = resolve_join_column(*column, combined);
    if (!at || *at < left_width || resolved_position(map, *value)) continue;
    bool reads = false;
    if (!left_row_expression(*value, map, left_width, reads) || !reads) continue;
    // Its columns read by position, as the join's rows hold them.
    Expr bound = *value;
    walk_operands(bound, [&](Expr& node) {
      const std::optional<size_t> position = resolved_position(map, node);
      if (!position) return WalkStep::Descend;
      node = Expr(expr::InputRef{*position, std::nullopt});
      return WalkStep::Skip;
    });
    return ComputedJoinKey{std::make_shared<const Expr>(std::move(bound)), *at - left_width, column == &*eq->left,
                           comparison_collation(*eq->left, *eq->right, &map)};
  }
  return std::nullopt;
}

Row padded_left(Row left, size_t right_width) {
  left.resize(left.size() + right_width);
  return left;
}

Row padded_right(const Row& right, size_t left_width) {
  Row out(left_width);
  out.insert(out.end(), right.begin(), right.end());
  return out;
}

// Whether every left key is INTEGER or NULL, and whether they are also
// strictly ascending without NULLs (what a merge needs of them).
struct LeftIntegerKeys {
  bool all_integer = true;
  bool strictly_ascending = true;
};

Result<LeftIntegerKeys, SqlError> scan_left_integer_keys(std::span<const Row> left, size_t key,
                                                         CancelCountdown& countdown) {
  LeftIntegerKeys out;
  std::optional<int64_t> previous;
  for (const Row& l : left) {
    DZ_CHECK(countdown.step());
    const Value& v = l[key];
    if (v.is_null()) {
      out.strictly_ascending = false;
      continue;
    }
    if (!v.is(ValueKind::Integer)) {
      out.all_integer = false;
      return out;
    }
    if (previous && v.as_integer() <= *previous) out.strictly_ascending = false;
    previous = v.as_integer();
  }
  return out;
}

Row concat(const Row& left, const Row& right) {
  Row out;
  out.reserve(left.size() + right.size());
  out.insert(out.end(), left.begin(), left.end());
  out.insert(out.end(), right.begin(), right.end());
  return out;
}

}  // namespace

bool join_condition_holds(const Value& v) {
  if (v.is_null()) return false;
  if (v.is(ValueKind::Boolean)) return v.as_bool();
  if (v.is(ValueKind::Integer)) return v.as_integer() != 0;
  return true;
}

JoinKeyPlan plan_join_keys(const Expr* on, std::span<const ColumnDef> combined, size_t left_width) {
  JoinKeyPlan plan;
  if (on == nullptr) return plan;
  const ColumnMap map = column_map_of(combined);
  const std::vector<const Expr*> conjuncts = split_conjuncts(*on);
  for (const Expr* c : conjuncts) {
    const auto* eq = c->as<expr::BinaryOp>();
    if (eq == nullptr || eq->op != BinaryOperator::Eq) continue;
    const std::optional<size_t> a = resolve_join_column(*eq->left, combined);
    const std::optional<size_t> b = resolve_join_column(*eq->right, combined);
    if (!a || !b) continue;
    JoinKey key;
    if (*a < left_width && *b >= left_width) {
      key = JoinKey{*a, *b - left_width, true, kNoCollationCode};
    } else if (*b < left_width && *a >= left_width) {
      key = JoinKey{*b, *a - left_width, false, kNoCollationCode};
    } else {
      continue;
    }
    key.collation = comparison_collation(*eq->left, *eq->right, &map);
    plan.keys.push_back(key);
  }
  plan.no_residual = plan.keys.size() == conjuncts.size();
  if (!plan.keys.empty()) return plan;
  std::vector<ComputedJoinKey> computed;
  for (const Expr* c : conjuncts) {
    if (std::optional<ComputedJoinKey> key = computed_key(*c, combined, map, left_width)) {
      computed.push_back(*key);
    } else if (!condition_cannot_fail(*c, map)) {
      return plan;
    }
  }
  plan.computed_key_alone = computed.size() == 1 && conjuncts.size() == 1;
  plan.computed = std::move(computed);
  return plan;
}

std::optional<std::vector<Value>> computed_left_key_values(const JoinKeyPlan& plan, std::span<const Row> left,
                                                           const CancelFlag* cancel) {
  EvalSession session;
  session.cancel = cancel;
  EvalSessionScope scope(session);
  if (scope.error()) return std::nullopt;
  std::vector<Value> out;
  out.reserve(left.size() * plan.computed.size());
  CancelPoll poll(cancel);
  for (const Row& l : left) {
    if (poll.tick()) return std::nullopt;
    session.row = l;
    for (const ComputedJoinKey& k : plan.computed) {
      Result<Value, SqlError> v = eval_expr_with_session(*k.left, EvalContext{session, nullptr});
      if (!v) return std::nullopt;
      out.push_back(std::move(*v));
    }
  }
  return out;
}

Result<bool, SqlError> join_keys_hold(const JoinKeyPlan& plan, const Row& left, const Row& right) {
  for (const JoinKey& k : plan.keys) {
    const Value& a = k.written_left_first ? left[k.left] : right[k.right];
    const Value& b = k.written_left_first ? right[k.right] : left[k.left];
    if (!DZ_TRY(eval_binary_op_collated(a, b, k.collation))) return false;
  }
  return true;
}

Result<JoinHashTable, SqlError> build_join_key_table(std::span<const Row> right, const JoinKeyPlan& plan,
                                                    CancelCountdown& countdown) {
  std::vector<size_t> right_positions;
  for (const JoinKey& k : plan.keys) right_positions.push_back(k.right);
  return JoinHashTable::build(right, right_positions, countdown);
}

namespace {

// The right rows that pass the ON conjuncts naming the right item alone,
// each tested once per row instead of once per pair; none when the ON has
// no such conjunct. Only where no ON conjunct can fail, so that no error
// moves, and where the join keeps no unmatched right row (INNER, CROSS,
// LEFT); and not beside a key table built over the rows as read.
Result<std::optional<std::vector<Row>>, SqlError> right_rows_passing_own(std::span<const Row> right,
                                                                         const JoinInput& in, const ColumnMap& map) {
  using Kept = std::optional<std::vector<Row>>;
  if (in.on == nullptr || in.right_keys != nullptr || in.type == JoinType::Right || in.type == JoinType::FullOuter ||
      !condition_cannot_fail(*in.on, map)) {
    return Kept();
  }
  std::vector<const Expr*> own;
  for (const Expr* c : split_conjuncts(*in.on)) {
    if (expr_contains_subquery(*c)) continue;
    bool any = false;
    bool right_only = true;
    walk_operands(*c, [&](const Expr& node) {
      if (node.as<expr::Column>() == nullptr && node.as<expr::QualifiedColumn>() == nullptr) return WalkStep::Descend;
      const std::optional<size_t> at = resolved_position(map, node);
      any = true;
      right_only = right_only && at && *at >= in.left_width;
      return WalkStep::Skip;
    });
    if (any && right_only) own.push_back(c);
  }
  if (own.empty()) return Kept();
  const ColumnMap right_map = column_map_of(in.combined.subspan(in.left_width, in.right_width));
  EvalSession session;
  session.columns = &right_map;
  session.cancel = in.cancel;
  EvalSessionScope scope(session);
  if (scope.error()) return fail(*scope.error());
  CancelCountdown countdown(in.cancel);
  std::vector<Row> kept;
  for (const Row& r : right) {
    DZ_CHECK(countdown.step());
    session.row = r;
    bool passes = true;
    for (const Expr* c : own) {
      if (!join_condition_holds(DZ_TRY(eval_expr_with_session(*c, EvalContext{session, nullptr})))) {
        passes = false;
        break;
      }
    }
    if (passes) kept.push_back(r);
  }
  return Kept(std::move(kept));
}

}  // namespace

Result<std::vector<Row>, SqlError> execute_join(std::vector<Row> left, std::span<const Row> right,
                                                const JoinInput& in) {
  CancelCountdown countdown(in.cancel);
  DZ_CHECK(countdown.check());
  const JoinKeyPlan& plan = in.plan;
  const JoinProjectionSplit* projection = plan.no_residual ? in.projection : nullptr;
  // Built where a condition is evaluated: the integer road evaluates none.
  std::optional<ColumnMap> map;
  // The right item's own ON conditions drop its rows before any pair forms.
  std::optional<std::vector<Row>> own_passing;
  if (!plan.no_residual && !left.empty()) {
    map = column_map_of(in.combined);
    own_passing = DZ_TRY(right_rows_passing_own(right, in, *map));
    if (own_passing) right = *own_passing;
  }
  // The integer road builds whole rows; a projected join, or one whose key
  // table is already built, takes the keyed one.
  if (plan.no_residual && plan.keys.size() == 1 && projection == nullptr && in.right_keys == nullptr &&
      select_road_switches().integer_join.load(std::memory_order_relaxed)) {
    const JoinKey& key = plan.keys[0];
    const LeftIntegerKeys keys = DZ_TRY(scan_left_integer_keys(left, key.left, countdown));
    if (keys.all_integer) {
      // The order flag is only trusted when the keys bear it out.
      const bool in_key_order = in.left_key_order == key.left && keys.strictly_ascending;
      const IntegerKeyJoinInput integer{in.type, key.left, key.right, in.left_width, in.right_width, in_key_order};
      if (auto joined = DZ_TRY(integer_key_join(left, right, integer, countdown, in.cancel))) return std::move(*joined);
    }
  }
  // Computed keys find the pairs when every left row's values compute;
  // else every pair is a candidate, as without keys.
  std::optional<std::vector<Value>> computing;
  const std::vector<Value>* computed = in.computed_keys;
  if (computed == nullptr && !plan.computed.empty() && !right.empty() && in.right_keys == nullptr) {
    computing = computed_left_key_values(plan, left, in.cancel);
    if (computing) computed = &*computing;
  }
  std::optional<JoinHashTable> built;
  if (computed != nullptr) {
    std::vector<size_t> right_positions;
    for (const ComputedJoinKey& k : plan.computed) right_positions.push_back(k.right);
    built = DZ_TRY(JoinHashTable::build(right, right_positions, countdown));
  } else if (in.right_keys == nullptr) {
    built = DZ_TRY(build_join_key_table(right, plan, countdown));
  }
  const JoinHashTable& table = built ? *built : *in.right_keys;
  const size_t key_count = computed != nullptr ? plan.computed.size() : plan.keys.size();

  const bool keep_left = in.type == JoinType::Left || in.type == JoinType::FullOuter;
  const bool keep_right = in.type == JoinType::Right || in.type == JoinType::FullOuter;
  std::vector<uint8_t> matched(keep_right ? right.size() : 0, 0);
  EvalSession session;
  if (!map) map = column_map_of(in.combined);
  session.columns = &*map;
  session.cancel = in.cancel;
  EvalSessionScope scope(session);
  if (scope.error()) return fail(*scope.error());

  std::vector<Row> out;
  out.reserve(left.size());
  HeldRows held;
  std::vector<Value> probe(key_count);
  std::vector<uint32_t> candidates;
  std::vector<uint32_t> hits;
  for (size_t i = 0; i < left.size(); ++i) {
    Row& l = left[i];
    DZ_CHECK(countdown.step());
    for (size_t k = 0; k < key_count; ++k) {
      probe[k] = computed != nullptr ? (*computed)[i * key_count + k] : l[plan.keys[k].left];
    }
    table.candidates(probe, candidates);
    hits.clear();
    for (uint32_t r : candidates) {
      DZ_CHECK(countdown.step());
      const Row& rrow = right[r];
      if (plan.no_residual) {
        if (DZ_TRY(join_keys_hold(plan, l, rrow))) hits.push_back(r);
        continue;
      }
      if (computed != nullptr && plan.computed_key_alone) {
        // What the ON's evaluation does with these operands, without
        // forming the pair first.
        const ComputedJoinKey& k = plan.computed[0];
        const Value& value = (*computed)[i];
        const Value& a = k.column_written_first ? rrow[k.right] : value;
        const Value& b = k.column_written_first ? value : rrow[k.right];
        const uint8_t collation = a.is(ValueKind::Text) && b.is(ValueKind::Text) ? k.collation : kNoCollationCode;
        if (!join_condition_holds(DZ_TRY(compare_with_collation(a, BinaryOperator::Eq, b, collation, in.cancel)))) {
          continue;
        }
        out.push_back(concat(l, rrow));
        if (keep_right) matched[r] = 1;
        hits.push_back(r);
        continue;
      }
      Row joined = concat(l, rrow);
      session.row = joined;
      if (join_condition_holds(DZ_TRY(eval_expr_with_session(*in.on, EvalContext{session, nullptr})))) {
        out.push_back(std::move(joined));
        if (keep_right) matched[r] = 1;
        hits.push_back(r);
      }
    }
    if (plan.no_residual) {
      for (size_t i = 0; i < hits.size(); ++i) {
        if (keep_right) matched[hits[i]] = 1;
        const Row& rrow = right[hits[i]];
        if (i + 1 < hits.size()) {
          out.push_back(projection != nullptr ? project_matched_pair(l, rrow, projection->picks) : concat(l, rrow));
        } else if (projection != nullptr) {
          out.push_back(assemble_join_row(*projection, std::move(l), &rrow));
        } else {
          l.insert(l.end(), rrow.begin(), rrow.end());
          out.push_back(std::move(l));
        }
      }
    }
    if (hits.empty() && keep_left) {
      out.push_back(projection != nullptr ? assemble_join_row(*projection, std::move(l), nullptr)
                                          : padded_left(std::move(l), in.right_width));
    }
    DZ_CHECK(held.charge(out));
  }
  if (keep_right) {
    for (size_t r = 0; r < right.size(); ++r) {
      DZ_CHECK(countdown.step());
      if (matched[r]) continue;
      out.push_back(projection != nullptr ? project_row_values(projection->picks, right[r])
                                          : padded_right(right[r], in.left_width));
      DZ_CHECK(held.charge(out));
    }
  }
  DZ_CHECK(countdown.check());
  return out;
}

}  // namespace dz::sql
