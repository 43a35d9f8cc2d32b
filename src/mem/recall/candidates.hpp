// The candidate pool of a plaintext region: one SQL statement ordered by
// distance to the query vector, with the region, kinds, payload, expiry and
// superseded conditions inside the search, at most the pool size of atoms.
// There is no separate keyword search: the pool is all that recall ranks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "mem/engine/memory_engine.hpp"
#include "mem/error/memory_error.hpp"
#include "mem/recall/opened_atom.hpp"
#include "mem/recall/recall_query.hpp"
#include "mem/sealed/sealed_ann_cache.hpp"
#include "sql/types/value.hpp"

namespace dz::mem {

// The larger of 4096 and 4 k (saturating): a small k still reads a broad
// neighbourhood for keyword scoring and fusion.
uint64_t recall_pool_size(uint64_t k);

struct CandidateStatement {
  std::string sql;
  // The statement without its superseded condition, when it has one: what
  // runs while the database holds no "supersedes" edge.
  std::string sql_without_superseded_check;
  // The same two reading only what ranking reads of every candidate (id,
  // importance, creation time, distance, and the text when
  // `narrow_has_text`): `narrow_recall_row_from_values`. Without texts in the
  // pool, keyword counts are kept by id and texts read only where none are.
  std::string narrow_sql;
  std::string narrow_sql_without_superseded_check;
  bool narrow_has_text = false;
  std::vector<sql::Value> params;
};

// The candidate statement of `region` for the request and query vector.
// Liveness is judged by `now` (the clock), never by the request's anchor.
Result<CandidateStatement, MemoryError> build_candidate_statement(const RegionHandle& region,
                                                                  const RecallQuery& query,
                                                                  std::span<const float> query_vector, int64_t now);

// One row of the candidate statement (at least 10 cells), charged as a row
// read. The candidate's text stays in `row` (`pool_text`): the row must
// outlive the candidate or its `take_content`.
Result<OpenedAtom, MemoryError> recall_row_from_values(std::span<const sql::Value> row);

// One row of the narrow candidate statement into a fresh candidate (the
// text left out unless `has_text`); nothing is charged.
Result<void, MemoryError> narrow_recall_row_from_values(std::span<const sql::Value> row, bool has_text,
                                                        NarrowCandidate& candidate);

// A narrow candidate opened for the steps after ranking: its ranking fields
// (and pool text) into a fresh `out`, whose kind, payload, confidence,
// expiry and immutability `read_candidate_details` reads.
void open_narrow_candidate(const NarrowCandidate& candidate, OpenedAtom& out);

// Runs the statement under a region pin with the engine lock released; the
// candidates come in the statement's row order, their texts held by the
// pool's `content` (the statement's rows).
Result<CandidatePool, MemoryError> fetch_recall_candidates(MemoryEngine& engine, const std::string& name,
                                                           const RegionHandle& region,
                                                           const CandidateStatement& statement,
                                                           const CancelFlag& cancel);

// A pool of the narrow statement and the atom table's state from before it
// ran: the rest of a candidate's fields read later are the pool's own while
// the table is still in that state.
struct NarrowPool {
  std::vector<NarrowCandidate> candidates;
  std::shared_ptr<const void> content;  // what the candidates' texts view
};
struct NarrowCandidatePool {
  NarrowPool pool;
  AtomTableState atom_table_state;
  // The position of the atoms' text in the table's rows, as the statement
  // read them.
  std::optional<uint16_t> text_column;
};

// As fetch_recall_candidates, with the narrow statement.
Result<NarrowCandidatePool, MemoryError> fetch_narrow_recall_candidates(MemoryEngine& engine, const std::string& name,
                                                                        const RegionHandle& region,
                                                                        const CandidateStatement& statement,
                                                                        const CancelFlag& cancel);

}  // namespace dz::mem
