// Removing atoms of one region with every row that points at them:
// idempotency records, similarity policies and similarity edges (when asked),
// typed edges at either end, then the atom rows. The callers name the atoms
// as they stand (resolved under the memory write lock, in the transaction
// that deletes them where there is one), so each table is cleared in one
// keyed pass over that list, and no statement looks the atoms up again.
// Per-atom keys are the callers' business.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "mem/error/memory_error.hpp"
#include "sql/connection/connection.hpp"

namespace dz::mem {

// The ids among `ids` that are atoms of the region in `atom_table`,
// ascending and distinct. Runs inside the caller's open transaction, if
// any. Like the deletion's own reads it charges no read budget.
Result<std::vector<int64_t>, MemoryError> region_atoms_among(sql::Connection& conn, int64_t region_id,
                                                             std::string_view atom_table,
                                                             std::span<const int64_t> ids);

// Three to five statements over $1, the array of the atom ids (one
// parameter, so that the texts stay the same and long lists cost no
// parsing); the last, on the atom table, also takes $2 = the region id.
std::vector<std::string> build_atom_delete_statements(std::string_view atom_table, bool with_similarity_policies,
                                                      bool with_similarity_edges);

// Runs the statements one by one inside the caller's open transaction; the
// first failure stops (earlier deletions stay until the caller rolls back).
// `atoms` are atoms of the region (see region_atoms_among), ascending and
// distinct; none deletes nothing. Returns the number of atom rows deleted.
Result<uint64_t, MemoryError> delete_atoms_and_dependents(sql::Connection& conn, int64_t region_id,
                                                          std::string_view atom_table, std::span<const int64_t> atoms,
                                                          bool with_similarity_policies, bool with_similarity_edges);

// The same statements but the last: the rows pointing at atoms whose own
// rows the caller deleted earlier in its open transaction.
Result<void, MemoryError> delete_atom_dependents(sql::Connection& conn, std::span<const int64_t> atoms,
                                                 bool with_similarity_policies, bool with_similarity_edges);

// Runs `first` (statements without parameters) and then the statements as
// one batch in a write transaction of its own that no cancellation
// interrupts: all of them or none. Used once the atoms' keys are destroyed,
// when stopping half-way would strand unreadable rows.
// Requires: `conn` has no explicit transaction open. Returns the number of
// atom rows deleted.
Result<uint64_t, MemoryError> delete_atoms_recovery_batch(sql::Connection& conn, int64_t region_id,
                                                          std::string_view atom_table, std::span<const int64_t> atoms,
                                                          bool with_similarity_policies, bool with_similarity_edges,
                                                          std::vector<std::string> first = {});

}  // namespace dz::mem
