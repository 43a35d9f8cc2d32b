// Idempotency records: `memory_idempotency` binds (region, kind, key MAC) to
// one atom and the request MAC that stored it. A record whose atom is no
// longer live (expired, key erased) is stale and counts as absent.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "core/database.hpp"
#include "mem/atoms/atom_operations.hpp"
#include "mem/engine/engine_shared.hpp"
#include "mem/error/memory_error.hpp"
#include "sql/connection/connection.hpp"

namespace dz::mem {

struct IdempotencyRecord {
  std::string request_mac;
  int64_t atom_id = 0;
};

// What one key's look-up found: a live record, a stale one, or nothing.
struct IdempotencyLookup {
  std::optional<IdempotencyRecord> live;
  bool stale = false;
};

Result<IdempotencyLookup, MemoryError> idempotency_lookup(core::DatabaseHandle& db, sql::Connection& conn,
                                                          const RegionHandle& region, std::string_view kind,
                                                          std::string_view key_mac);
Result<void, MemoryError> delete_idempotency_record(sql::Connection& conn, const RegionHandle& region,
                                                    std::string_view kind, std::string_view key_mac);

// The live record of (kind, key MAC), or none; with `delete_stale` (inside
// write transactions) a stale record is also deleted.
Result<std::optional<IdempotencyRecord>, MemoryError> idempotency_record_ops(core::DatabaseHandle& db,
                                                                              sql::Connection& conn,
                                                                              const RegionHandle& region,
                                                                              std::string_view kind,
                                                                              std::string_view key_mac,
                                                                              bool delete_stale);

// Replay of a live record when the request MACs are equal, else the
// idempotency conflict naming its atom.
Result<int64_t, MemoryError> replay_or_conflict(const IdempotencyRecord& record, std::string_view request_mac);

inline constexpr std::string_view kInsertIdempotencyRecord =
    "INSERT INTO memory_idempotency (region_id, kind, key_mac, request_mac, atom_id) VALUES ($1, $2, $3, $4, $5)";
// The same insert for many records through insert_rows.
inline constexpr std::string_view kIdempotencyRecordsHead =
    "INSERT INTO memory_idempotency (region_id, kind, key_mac, request_mac, atom_id) VALUES ";
inline constexpr std::string_view kIdempotencyRecordShape = "(?, ?, ?, ?, ?)";
inline constexpr size_t kIdempotencyRecordParams = 5;

// The kinds and (key MAC, request MAC) pairs of a batch, in entry order.
struct PreparedMacs {
  std::vector<std::string> kinds;
  std::vector<std::pair<std::string, std::string>> macs;
};

// Looks up every key of a batch, one statement per kind and one for the
// atoms the records name, then hands each entry's look-up to `visit` in
// entry order; the first error `visit` (or an entry's key binding) returns
// ends it.
using LookupVisitor = std::function<Result<void, MemoryError>(size_t, IdempotencyLookup)>;
Result<void, MemoryError> idempotency_lookups(core::DatabaseHandle& db, sql::Connection& conn,
                                              const RegionHandle& region, const PreparedMacs& prepared,
                                              const LookupVisitor& visit);

// "empty idempotency key"; "idempotency key \"{}\" appears twice in one batch".
Result<void, MemoryError> check_batch_keys(std::span<const std::string> keys);
Result<PreparedMacs, MemoryError> prepare_keyed_macs(const storage::Key32* identity_key,
                                                     std::span<const AtomInput> atoms,
                                                     std::span<const std::string> keys);

}  // namespace dz::mem
