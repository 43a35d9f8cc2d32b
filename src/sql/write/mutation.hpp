// Applying a change request row by row: re-read (a row a cascade or trigger
// deleted earlier in the statement is skipped, one it changed is changed
// from its current values), BEFORE row triggers, the NEW row's checks, the
// RESTRICT check, the write with its index entries, then the referencing
// tables depth first, the AFTER row triggers and the RETURNING pair, before
// the next row starts. Cascades are further requests on one last-in,
// first-out work list, never recursion, so a chain of any depth needs no
// native stack.
#pragma once

#include <memory>
#include <vector>

#include "base/result.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/write/mutation_types.hpp"
#include "sql/write/write_context.hpp"

namespace dz::sql {

// Runs `request` (the statement's own) and everything it causes; appends
// the NO ACTION cases to `pending`. What was written before an error stays
// in the transaction.
Result<MutationOutcome, SqlError> mutate_row(const WriteContext& ctx, std::unique_ptr<ChangeRequest> request,
                                             std::vector<PendingNoActionCheck>& pending);

}  // namespace dz::sql
