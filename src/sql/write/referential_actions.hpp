// What a parent row's change does to the rows that reference it, one
// foreign key at a time: NO ACTION leaves a check for the end of the
// statement, RESTRICT refuses, CASCADE, SET NULL and SET DEFAULT become a
// change request for the child table that the per-row mutation runs before
// it goes on. A cascading delete into a child table with nothing else to
// maintain deletes the entries directly.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "sql/schema/schema.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/write/mutation_types.hpp"
#include "sql/write/write_context.hpp"

namespace dz::sql {

// Whether the two direct deletes (a DELETE without WHERE emptying the
// trees, a cascade deleting index entries and rows without the per-row
// path) may be taken. On by default; tests turn them off to compare the
// direct paths with the general one.
void set_direct_delete_paths(bool enabled);
bool direct_delete_paths();

// An enabled BEFORE or AFTER trigger of either granularity on DELETE.
bool has_delete_trigger(const Schema& schema, std::string_view table);

// The SET list of an action, one item per child column of the key: the new
// parent value (CASCADE), NULL (SET NULL) or the column's DEFAULT (SET
// DEFAULT, NULL without one).
Result<std::vector<Assignment>, SqlError> fk_action_assignments(const ForeignKeyConstraint& fk, ForeignKeyAction action,
                                                                const TableSchema& child, const TableSchema& parent,
                                                                const std::optional<Row>& new_parent_row);

// The action of foreign key `child` for the change of the parent row under
// `key`: nothing to do, a request for the child table (null when the action
// is done or deferred), or the action's error.
Result<std::unique_ptr<ChangeRequest>, SqlError> dispatch_child_key(const WriteContext& ctx, const TableSchema& parent,
                                                                    const FkChild& child,
                                                                    std::span<const Value> old_row,
                                                                    const std::optional<Row>& new_row,
                                                                    std::vector<PendingNoActionCheck>& pending);

// The NO ACTION cases of the statement, in the order they were left: every
// child row still referencing a parent key must find a parent again.
Result<void, SqlError> run_pending_no_action_checks(const WriteContext& ctx,
                                                    std::vector<PendingNoActionCheck>& pending);

}  // namespace dz::sql
