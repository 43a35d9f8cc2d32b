// ON CONFLICT DO UPDATE on the primary key of a plain table in one pass over
// the table's tree: one descent finds the new key's slot; a free slot takes
// the new row, a taken one gets the updated row computed from the stored
// bytes (counter increments patch the stored cells directly). Only for
// tables with nothing else to maintain: no secondary index, no foreign key
// either way, no generated column and no trigger on INSERT or UPDATE.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "sql/eval/session.hpp"
#include "sql/schema/prepared_index.hpp"
#include "sql/schema/schema.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/write/conflict_plan.hpp"
#include "sql/write/conflict_update.hpp"
#include "sql/write/upsert_scratch.hpp"
#include "sql/write/write_context.hpp"

namespace dz::sql {

// Whether the single pass may be taken. On by default; tests turn it off to
// compare it with the general conflict update.
void set_single_pass_upsert(bool enabled);
bool single_pass_upsert();

// Whether the statement's DO UPDATE qualifies for the single pass.
bool single_pass_upsert_applies(const Schema& schema, const TableSchema& table, const ConflictPlan& plan,
                                const ConflictUpdateState& state);

// Stores `new_row` (encoded) under `key`, or applies the DO UPDATE to the
// row stored there. `excluded` is the proposed row, one value per column;
// with `capture` an update carries its (OLD, NEW) pair.
Result<UpsertOutcome, SqlError> conflict_row_write(const WriteContext& ctx, ConflictUpdateState& state,
                                                   const ConflictPlan& plan, std::span<const uint8_t> key,
                                                   std::span<const uint8_t> new_row, std::span<const Value> excluded,
                                                   bool capture);

// Brings a row written under a narrower layout to the table's physical
// width (missing columns as a read fills them); none when it is as wide
// already. `scratch` is left empty.
Result<std::optional<std::vector<uint8_t>>, SqlError> decode_row_for_update(std::vector<Value>& scratch,
                                                                           const TableSchema& table,
                                                                           const PreparedIndex& full_plan,
                                                                           std::span<const uint8_t> key,
                                                                           std::span<const uint8_t> row,
                                                                           const EvalSession& session);

// Applies counter increments to the stored row's cells, in place where the
// cell keeps its size. With `capture`, the (OLD, NEW) pair goes there.
Result<std::vector<uint8_t>, SqlError> apply_encoded_increments(const TableSchema& table,
                                                                const PreparedIndex& full_plan,
                                                                std::span<const uint8_t> key,
                                                                std::vector<uint8_t> stored,
                                                                std::span<const EncodedIncrement> increments,
                                                                const EvalSession& session,
                                                                std::optional<ReturningPair>* capture);

}  // namespace dz::sql
