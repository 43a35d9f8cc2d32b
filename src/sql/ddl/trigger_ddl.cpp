// CREATE TRIGGER checks what the body may hold and where the trigger may
// sit; the definition is stored with its texts, parsed again where it fires.
#include "sql/ddl/trigger_ddl.hpp"

#include <algorithm>
#include <chrono>

#include "sql/ddl/catalog_edits.hpp"
#include "sql/ddl/table_names.hpp"
#include "sql/parser/convert/expr_checks.hpp"
#include "sql/parser/debug_render.hpp"
#include "sql/schema/names.hpp"

namespace dz::sql::ddl {

namespace {

uint64_t now_micros() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

const TriggerDef* find_trigger(const Schema& schema, std::string_view folded) {
  for (const auto& [target, list] : schema.triggers) {
    for (const TriggerDef& t : list) {
      if (t.name == folded) return &t;
    }
  }
  return nullptr;
}

Result<void, SqlError> store_trigger(DdlScope& scope, const TriggerDef& def) {
  const std::vector<uint8_t> record = DZ_TRY(encode_trigger_def(def));
  return put_catalog_record(scope, kTriggersTree, fold_name(def.name), record);
}

void sort_by_name(std::vector<TriggerDef>& list) {
  std::stable_sort(list.begin(), list.end(), [](const TriggerDef& a, const TriggerDef& b) { return a.name < b.name; });
}

Result<void, SqlError> check_body(const CreateTriggerStmt& stmt) {
  for (const Statement& s : stmt.body) {
    switch (s.kind()) {
      case Statement::Kind::Insert:
      case Statement::Kind::Update:
      case Statement::Kind::Delete:
      case Statement::Kind::Select: break;
      default:
        return fail(SqlError::unsupported("trigger body may only contain INSERT/UPDATE/DELETE/SELECT, got: " +
                                          debug_string(s)));
    }
  }
  return {};
}

}  // namespace

Result<ExecutionResult, SqlError> create_trigger(DdlScope& scope, const CreateTriggerStmt& stmt) {
  const std::string name = fold_name(stmt.name);
  if (find_trigger(scope.schema, name) != nullptr) {
    if (stmt.if_not_exists) return ExecutionResult::empty();
    return fail(SqlError::invalid_value("trigger '" + name + "' already exists"));
  }
  DZ_CHECK(check_body(stmt));
  const bool on_view = scope.schema.views.contains(fold_name(stmt.target));
  const TableSchema* table = nullptr;
  if (!on_view) table = DZ_TRY(user_table(scope.schema, stmt.target)).table;
  if (stmt.timing == TriggerTiming::InsteadOf && !on_view) {
    return fail(SqlError::unsupported("INSTEAD OF triggers are only allowed on views"));
  }
  if (on_view && stmt.timing != TriggerTiming::InsteadOf) {
    return fail(SqlError::unsupported("triggers on views must be INSTEAD OF"));
  }
  if (stmt.when_expr && expr_contains_subquery(**stmt.when_expr)) {
    return fail(SqlError::unsupported("subquery in trigger WHEN condition"));
  }
  if (stmt.referencing &&
      (stmt.timing != TriggerTiming::After || stmt.granularity != TriggerGranularity::ForEachStatement)) {
    return fail(SqlError::unsupported("REFERENCING is only supported on AFTER ... FOR EACH STATEMENT triggers"));
  }
  if (table != nullptr) {
    for (const TriggerEvent& event : stmt.events) {
      for (const std::string& column : event.columns) {
        if (!table->find_column(column)) return fail(SqlError::column_not_found(column));
      }
    }
  }
  TriggerDef def;
  def.name = name;
  def.timing = stmt.timing;
  def.events = stmt.events;
  def.target = table != nullptr ? table->name : stmt.target;
  def.granularity = stmt.granularity;
  def.referencing = stmt.referencing;
  def.when_sql = stmt.when_sql;
  def.body_sql = stmt.body_sql;
  def.enabled = true;
  def.created = now_micros();
  DZ_CHECK(store_trigger(scope, def));
  std::vector<TriggerDef>& list = scope.schema.triggers[fold_name(def.target)];
  list.push_back(std::move(def));
  sort_by_name(list);
  scope.schema.mark_changed();
  return ExecutionResult::empty();
}

Result<ExecutionResult, SqlError> drop_trigger(DdlScope& scope, const DropTriggerStmt& stmt) {
  const std::string name = fold_name(stmt.name);
  const TriggerDef* found = find_trigger(scope.schema, name);
  if (found != nullptr && stmt.table && !str_eq_ignore_ascii_case(found->target, *stmt.table)) found = nullptr;
  if (found == nullptr) {
    if (stmt.if_exists) return ExecutionResult::empty();
    return fail(SqlError::invalid_value("trigger '" + name + "' not found"));
  }
  const std::string target = fold_name(found->target);
  DZ_CHECK(delete_catalog_record(scope, kTriggersTree, name));
  auto& list = scope.schema.triggers[target];
  std::erase_if(list, [&](const TriggerDef& t) { return t.name == name; });
  if (list.empty()) scope.schema.triggers.erase(target);
  scope.schema.mark_changed();
  return ExecutionResult::empty();
}

Result<ExecutionResult, SqlError> set_triggers_enabled(DdlScope& scope, const TableSchema& table,
                                                       std::optional<std::string> name, bool enabled) {
  auto it = scope.schema.triggers.find(fold_name(table.name));
  bool matched = false;
  if (it != scope.schema.triggers.end()) {
    for (TriggerDef& t : it->second) {
      if (name && t.name != fold_name(*name)) continue;
      matched = true;
      t.enabled = enabled;
      DZ_CHECK(store_trigger(scope, t));
    }
  }
  if (name && !matched) return fail(SqlError::invalid_value("trigger '" + fold_name(*name) + "' not found"));
  scope.schema.mark_changed();
  return ExecutionResult::empty();
}

Result<void, SqlError> retarget_triggers(DdlScope& scope, std::string_view old_table, std::string_view new_table) {
  auto node = scope.schema.triggers.extract(fold_name(old_table));
  if (node.empty()) return {};
  std::vector<TriggerDef> list = std::move(node.mapped());
  for (TriggerDef& t : list) {
    t.target = std::string(new_table);
    DZ_CHECK(store_trigger(scope, t));
  }
  scope.schema.triggers[fold_name(new_table)] = std::move(list);
  scope.schema.mark_changed();
  return {};
}

Result<void, SqlError> rename_trigger_columns(DdlScope& scope, std::string_view table, std::string_view old_column,
                                              std::string_view new_column) {
  auto it = scope.schema.triggers.find(fold_name(table));
  if (it == scope.schema.triggers.end()) return {};
  for (TriggerDef& t : it->second) {
    bool touched = false;
    for (TriggerEvent& event : t.events) {
      for (std::string& column : event.columns) {
        if (!str_eq_ignore_ascii_case(column, old_column)) continue;
        column = fold_name(new_column);
        touched = true;
      }
    }
    if (touched) DZ_CHECK(store_trigger(scope, t));
  }
  scope.schema.mark_changed();
  return {};
}

}  // namespace dz::sql::ddl
