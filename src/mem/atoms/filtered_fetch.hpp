// The filtered fetch queries: plaintext regions filter entirely in SQL;
// encrypted regions page through their rows by id, open each row whose key
// is live and test the payload filter on the opened payload.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "core/database.hpp"
#include "mem/atoms/atom_operations.hpp"
#include "mem/atoms/atom_records.hpp"
#include "mem/error/memory_error.hpp"
#include "sql/connection/connection.hpp"
#include "storage/crypto/keys.hpp"

namespace dz::mem {

// The live rows of one statement with every filter, the order and the
// limit, as stored: id, kind, payload, text_content, score, confidence,
// immutable, created_at, expires_at (newest first for `newest`).
Result<sql::QueryResult, MemoryError> fetch_plain_atom_rows(sql::Connection& conn, int64_t region_id,
                                                            std::string_view atom_table, const FetchOptions& options);

// Those rows decoded into hits, ascending, each charged as a row read.
Result<std::vector<AtomHit>, MemoryError> fetch_plain_atoms(sql::Connection& conn, int64_t region_id,
                                                            std::string_view atom_table, const FetchOptions& options,
                                                            const CancelFlag& cancel);

// The engine's sealed fetch: pages of at most 4,096 rows, one key batch per
// page. Requires: engine lock held.
Result<std::vector<AtomHit>, MemoryError> fetch_sealed_atoms(core::DatabaseHandle& db, sql::Connection& conn,
                                                             int64_t region_id, std::string_view atom_table,
                                                             const storage::Key32& atom_wrap_key,
                                                             const FetchOptions& options, const CancelFlag& cancel);

// Charges every hit as a returned item; on a refusal scrubs the texts and
// payloads of all hits and returns the read-limit error.
Result<void, MemoryError> charge_returned_hits(std::vector<AtomHit>& hits);

}  // namespace dz::mem
