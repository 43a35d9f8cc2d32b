// The record that ties an encrypted region to its persisted sealed ANN
// segment: three `memory_meta` rows ("annseg_{region}:slot|gen|id") naming
// the atom key store slot of the segment key, its generation and the
// segment id (the slot's owner), and the named table "__annseg_r{}__{}"
// holding the sealed segment. A writer of an encrypted region invalidates
// the segment before it changes the region's rows, so no persisted segment
// outlives the rows it was built from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "core/database.hpp"
#include "mem/embed/embedding_metric.hpp"
#include "mem/engine/engine_lock_guard.hpp"
#include "mem/error/memory_error.hpp"
#include "sql/connection/connection.hpp"

namespace dz::mem {

struct AnnSegmentRecord {
  uint32_t slot = 0;
  int64_t gen = 0;  // never negative
  int64_t id = 0;   // never negative
  bool operator==(const AnnSegmentRecord&) const = default;
};

// "__annseg_r{region_id}__{atom_table}".
std::string annseg_table_name(int64_t region_id, std::string_view atom_table);
// "annseg_{region_id}:{suffix}".
std::string annseg_key(int64_t region_id, std::string_view suffix);

// The INTEGER stored under the record key; none when missing or not INTEGER.
Result<std::optional<int64_t>, MemoryError> read_annseg_value(sql::Connection& conn, int64_t region_id,
                                                              std::string_view suffix);
// None unless all three keys hold INTEGERs; values out of range fail with
// `InvalidData` (and only that variant).
Result<std::optional<AnnSegmentRecord>, MemoryError> read_annseg_record(sql::Connection& conn, int64_t region_id);
// Replaces the three keys in one SQL transaction (rolled back whole on
// failure). Values above 2^63 - 1 are refused before anything is written.
// Requires: `conn` has no explicit transaction open.
Result<void, MemoryError> write_annseg_record(sql::Connection& conn, int64_t region_id, uint32_t slot, uint64_t gen,
                                              uint64_t id);
// Deletes the three keys in one uncancellable batch.
Result<void, MemoryError> delete_annseg_record(sql::Connection& conn, int64_t region_id);
// Drops the named table in a write transaction of its own; a missing table
// is no error.
Result<void, MemoryError> drop_annseg_table(core::DatabaseHandle& db, std::string_view table);

// Removes what a failed persist may have left: the table, then the record
// (not attempted after a failed drop).
Result<void, MemoryError> discard_annseg(core::DatabaseHandle& db, sql::Connection& conn, int64_t region_id,
                                         std::string_view table);

// The metric of exactly the names "memory_atoms_d{dim}_{metric}_enc" that
// the format produces (dim 0 to 65535, no sign or leading zeros); none for
// any other name.
std::optional<EmbeddingMetric> parse_enc_atom_table_name(std::string_view name);
// (region id, atom table) of a segment table name that formats back to
// itself exactly; none for any other name.
std::optional<std::pair<int64_t, std::string>> parse_sealed_segment_table_name(std::string_view name);

// Whether any encrypted atom table holds a row with that id.
Result<bool, MemoryError> atom_id_in_enc_tables(sql::Connection& conn, int64_t id);

// Erases the segment key when its slot still belongs to the segment, drops
// the segment table and deletes the record; idempotent, and a partly
// finished run is finished by the next. Requires: the engine lock held
// through `guard`; `conn` has no explicit transaction open.
Result<void, MemoryError> invalidate_sealed_ann_segment(core::DatabaseHandle& db, sql::Connection& conn,
                                                        int64_t region_id, std::string_view atom_table,
                                                        EngineLockGuard& guard);

}  // namespace dz::mem
