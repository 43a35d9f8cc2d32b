#include "sql/write/conflict_plan.hpp"

#include <algorithm>

#include "sql/eval/column_map.hpp"
#include "sql/schema/foreign_keys.hpp"
#include "sql/write/row_write.hpp"

namespace dz::sql {

namespace {

std::vector<uint16_t> sorted(std::vector<uint16_t> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// A unique B-tree index over plain columns without predicate: the only kind
// a conflict target can name.
std::optional<std::vector<uint16_t>> plain_unique_columns(const IndexDef& index) {
  if (!index.unique || index.is_inverted() || index.has_predicate()) return std::nullopt;
  std::vector<uint16_t> cols;
  for (const IndexKeyItem& item : index.keys) {
    const auto* ck = std::get_if<ColumnKey>(&item);
    if (ck == nullptr) return std::nullopt;
    cols.push_back(ck->position);
  }
  return cols;
}

// c = c + k or c = c - k over an INTEGER column c with an integer literal k.
std::optional<EncodedIncrement> increment_of(const TableSchema& table, size_t column, const Expr& e) {
  const auto* op = e.as<expr::BinaryOp>();
  if (op == nullptr || (op->op != BinaryOperator::Add && op->op != BinaryOperator::Sub)) return std::nullopt;
  const auto* left = op->left->as<expr::Column>();
  const auto* right = op->right->as<expr::Literal>();
  if (left == nullptr || right == nullptr || !right->value.is(ValueKind::Integer)) return std::nullopt;
  if (table.find_column(left->name) != std::optional<uint16_t>(static_cast<uint16_t>(column))) return std::nullopt;
  if (!table.columns[column].data_type.is(ValueKind::Integer)) return std::nullopt;
  for (size_t v = 0; v < table.value_columns.size(); ++v) {
    if (table.value_columns[v] == column) {
      return EncodedIncrement{op->op, right->value.as_integer(), column, table.value_physical_positions[v]};
    }
  }
  return std::nullopt;
}

// The increments of a DO UPDATE that changes nothing but counters, on a
// table whose rows nothing else looks into.
std::optional<std::vector<EncodedIncrement>> plan_increments(const TableSchema& table, const ConflictPlan& plan) {
  if (plan.where != nullptr || plan.assignments.empty() || !table.indexes.empty() || !table.foreign_keys.empty() ||
      !table.check_constraints.empty()) {
    return std::nullopt;
  }
  for (const ColumnDef& c : table.columns) {
    if (c.generated_kind || c.check_expr) return std::nullopt;
  }
  std::vector<EncodedIncrement> out;
  std::vector<bool> assigned(table.columns.size(), false);
  for (const auto& [column, e] : plan.assignments) {
    if (u16_slice_contains(table.primary_key, column) || assigned[column]) return std::nullopt;
    assigned[column] = true;
    auto inc = increment_of(table, column, *e);
    if (!inc) return std::nullopt;
    out.push_back(*inc);
  }
  return out;
}

SqlError no_index() { return SqlError::plan("no unique index matches the ON CONFLICT target"); }

Result<void, SqlError> resolve_target(const TableSchema& table, const ConflictTarget& target, ConflictPlan& plan) {
  if (target.kind == ConflictTarget::Kind::Constraint) {
    const std::string name = str_to_ascii_lowercase(target.constraint);
    if (!table.primary_key.empty() && name == str_to_ascii_lowercase(table.name) + "_pkey") {
      plan.target = ConflictPlan::Target::PrimaryKey;
      return {};
    }
    const std::string uq = "__uq_" + table.name + "_" + name;
    for (size_t i = 0; i < table.indexes.size(); ++i) {
      const IndexDef& index = table.indexes[i];
      if ((index.name == name || index.name == uq) && plain_unique_columns(index)) {
        plan.target = ConflictPlan::Target::Index;
        plan.index = i;
        return {};
      }
    }
    return fail(no_index());
  }
  const std::vector<uint16_t> wanted = sorted(DZ_TRY(table.column_index(target.columns)));
  if (!table.primary_key.empty() && wanted == sorted(table.primary_key)) {
    plan.target = ConflictPlan::Target::PrimaryKey;
    return {};
  }
  for (size_t i = 0; i < table.indexes.size(); ++i) {
    auto cols = plain_unique_columns(table.indexes[i]);
    if (cols && sorted(*cols) == wanted) {
      plan.target = ConflictPlan::Target::Index;
      plan.index = i;
      return {};
    }
  }
  return fail(no_index());
}

}  // namespace

bool ConflictPlan::covers(const TableSchema& table, std::optional<size_t> collided) const {
  switch (target) {
    case Target::None: return true;
    case Target::PrimaryKey:
      // The equality index of a collated key guards the same key.
      return !collided || table.indexes[*collided].matches_columns(table);
    case Target::Index: return collided && *collided == index;
  }
  return false;
}

ConflictUpdateState make_conflict_update_state(const Schema& schema, const TableSchema& table,
                                               const ConflictPlan& plan) {
  ConflictUpdateState state;
  state.schema = &schema;
  state.table = &table;
  for (const auto& [column, e] : plan.assignments) state.set_columns.push_back(table.columns[column].name);
  for (const auto& [name, other] : schema.tables) {
    for (const ForeignKeyConstraint& fk : other.foreign_keys) {
      state.has_referencing_keys = state.has_referencing_keys || fk.foreign_table == table.name;
    }
  }
  for (const TriggerDef& t : schema.triggers_of_table(table.name)) {
    if (!t.enabled) continue;
    bool on_update = false;
    for (const TriggerEvent& e : t.events) on_update = on_update || e.kind == TriggerEvent::Kind::Update;
    if (!on_update) continue;
    if (t.timing != TriggerTiming::InsteadOf) state.row_triggers = true;
    if (t.granularity == TriggerGranularity::ForEachStatement) state.statement_triggers = true;
  }
  return state;
}

const PreparedIndex& ConflictUpdateState::full_plan() {
  if (!full_plan_) full_plan_ = full_row_plan(*table);
  return *full_plan_;
}

Result<ConflictPlan, SqlError> resolve_conflict_plan(const TableSchema& table, const OnConflictClause& clause) {
  ConflictPlan plan;
  const bool update = clause.action.kind == OnConflictAction::Kind::DoUpdate;
  plan.action = update ? ConflictPlan::Action::DoUpdate : ConflictPlan::Action::DoNothing;
  if (!clause.target) {
    if (update) return fail(SqlError::unsupported("ON CONFLICT without target requires DO NOTHING"));
    return plan;
  }
  DZ_CHECK(resolve_target(table, *clause.target, plan));
  if (!update) return plan;
  for (const auto& [name, value] : clause.action.assignments) {
    const std::optional<uint16_t> p = table.find_column(name);
    if (!p) return fail(SqlError::column_not_found(name));
    if (table.columns[*p].generated_kind) return fail(SqlError::cannot_update_generated_column(table.columns[*p].name));
    plan.assignments.emplace_back(*p, &value);
  }
  if (clause.action.where_clause) plan.where = &**clause.action.where_clause;
  plan.increments = plan_increments(table, plan);
  return plan;
}

}  // namespace dz::sql
