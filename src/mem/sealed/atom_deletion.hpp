// Removing atoms of one region with every row that points at them:
// idempotency records, similarity policies and similarity edges (when asked),
// typed edges at either end, then the atom rows. The dependants go first:
// they find their atoms through a subselect on the atom table, which also
// confines every deletion to atoms of this region in this table.
// Per-atom keys are the callers' business.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "mem/error/memory_error.hpp"
#include "sql/connection/connection.hpp"

namespace dz::mem {

// Three to five statements, each with $1 = the region id. `id_list` is the
// SQL text of the (non-empty) comma-separated decimal ids.
std::vector<std::string> build_atom_delete_statements(std::string_view atom_table, std::string_view id_list,
                                                      bool with_similarity_policies, bool with_similarity_edges);

// Runs the statements one by one inside the caller's open transaction; the
// first failure stops (earlier deletions stay until the caller rolls back).
// Returns the number of atom rows deleted.
Result<uint64_t, MemoryError> delete_atoms_and_dependents(sql::Connection& conn, int64_t region_id,
                                                          std::string_view atom_table, std::string_view id_list,
                                                          bool with_similarity_policies, bool with_similarity_edges);

// Runs the statements as one batch in a write transaction of its own that
// no cancellation interrupts: all of them or none. Used once the atoms' keys
// are destroyed, when stopping half-way would strand unreadable rows.
// Requires: `conn` has no explicit transaction open. Returns the number of
// atom rows deleted.
Result<uint64_t, MemoryError> delete_atoms_recovery_batch(sql::Connection& conn, int64_t region_id,
                                                          std::string_view atom_table, std::string_view id_list,
                                                          bool with_similarity_policies, bool with_similarity_edges);

}  // namespace dz::mem
