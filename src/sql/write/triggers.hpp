// Firing triggers from the writing statements. Row-level triggers run per
// changed row with the row's OLD and NEW images visible to their WHEN
// condition and body; statement-level triggers run once per statement,
// reading the changed rows through transition tables under their
// REFERENCING aliases. Bodies are statements run inside the same write
// transaction, on the same thread, so they nest: one per-thread depth
// counts every running body, and the 33rd level fails.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "sql/eval/session.hpp"
#include "sql/schema/schema.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/write/write_context.hpp"

namespace dz::sql {

inline constexpr int kTriggerDepthLimit = 32;

// Whether one of the trigger's events matches the statement's event: an
// UPDATE with assigned columns matches a trigger without a column list or
// one naming an assigned column (ASCII case-insensitive); an UPDATE without
// assigned columns only a trigger without a column list.
bool trigger_event_matches(const TriggerDef& trigger, const TriggerEvent& event);

// An enabled row-level trigger of that timing and event exists.
bool has_trigger_for(const Schema& schema, std::string_view table, TriggerTiming timing, const TriggerEvent& event);

// The column definitions of a view's OLD and NEW rows for its INSTEAD OF
// triggers, one per name.
std::vector<ColumnDef> view_row_columns(std::span<const std::string> names);

// Whether a WHEN condition holds for one change: TRUE, a non-zero INTEGER
// or any other non-NULL value.
Result<bool, SqlError> eval_trigger_when(std::string_view when_sql, const TriggerRowImages& images,
                                         const CancelFlag* cancel);

// Runs the statements of a trigger body in order (INSERT, SELECT, UPDATE,
// DELETE; anything else is refused); the first error ends it.
Result<void, SqlError> run_trigger_body(const WriteContext& ctx, std::string_view body_sql);

// Fires every enabled row-level trigger of that timing and event, in
// definition order: its WHEN condition, then its body, with the images
// visible as "old" and "new".
Result<void, SqlError> fire_row_triggers(const WriteContext& ctx, std::string_view table, TriggerTiming timing,
                                         const TriggerEvent& event, const std::optional<Row>& old_row,
                                         const std::optional<Row>& new_row, std::span<const ColumnDef> columns);

// Fires every enabled statement-level trigger of that timing and event:
// creates the transition tables it references from the statement's OLD and
// NEW rows, runs its body under its REFERENCING aliases, then drops them.
Result<void, SqlError> build_transition_tables(const WriteContext& ctx, std::string_view table,
                                               TriggerTiming timing, const TriggerEvent& event,
                                               std::span<const ColumnDef> columns, std::span<const Row> old_rows,
                                               std::span<const Row> new_rows);

// Whether an enabled statement-level trigger of that timing and event exists.
bool has_statement_trigger_for(const Schema& schema, std::string_view table, TriggerTiming timing,
                               const TriggerEvent& event);

}  // namespace dz::sql
