// The two sides of a replication session. The initiator pushes its tables
// to the responder: it lists the peer's tables, walks each differing table
// against the peer's page digests and pushes the local entries under every
// page that differs as one patch per table. The responder answers from one
// read snapshot and applies every patch of the session in ONE write
// transaction, committed only when the initiator says `Done`: a session
// that ends early leaves the responder's tables and catalogs as they were.
// The responder holds the database's writer, and its dirty pages in
// memory, from the first patch to the end of the session.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core/database.hpp"
#include "storage/error.hpp"
#include "sync/apply/patch_check.hpp"
#include "sync/protocol/sync_error.hpp"
#include "sync/sync_key.hpp"
#include "sync/transport/noise_transport.hpp"
#include "sync/transport/socket_io.hpp"

namespace dz::sync {

// One table to which a patch was pushed, with the peer's acknowledged counts.
struct SyncedTable {
  std::string name;
  uint64_t applied = 0;
  uint64_t kept_local = 0;
  uint64_t unchanged = 0;
  bool operator==(const SyncedTable&) const = default;
};

// Points at which the responder calls its hook (tests stop the process
// there to check what a crash leaves behind).
enum class ResponderPoint : uint8_t { MessageReceived, PatchApplied, BeforeCommit, AfterCommit };

// The work one side of a session did, for tests and benchmarks that bound
// it. The page counts are the initiator's (its diff walks over all tables),
// except `pages_read`, which the responder gives too: the pages it read to
// answer digest requests, read ahead or not.
struct SessionCounts {
  TransportCounts transport;
  uint64_t pages_compared = 0;
  uint64_t pages_read = 0;  // local pages read for digests and entries
  uint64_t round_trips = 0;  // of the diff walks (`TableDiff::round_trips`), summed
};

struct SessionOptions {
  std::chrono::milliseconds timeout = kSocketTimeout;
  NoiseOptions noise;
  std::function<void(ResponderPoint)> hook;
  // The responder's judge of the patches it receives; none: every patch
  // that decodes is written.
  const PatchCheck* patch_check = nullptr;
  // Filled in when the session ends, successful or not (once the
  // handshake succeeded).
  SessionCounts* counts = nullptr;
};

// Responder: the socket belongs to the session and is closed on every way
// out. Answers the patched tables in the order their patches were applied.
Result<std::vector<SyncedTable>, StorageError> serve_sync_session(core::DatabaseHandle& db, UniqueFd socket,
                                                                  const SyncKey& key,
                                                                  const SessionOptions& options = {});

// Initiator over an open transport, `node_id` being the local database's;
// adds its walks' work to `counts`.
Result<std::vector<SyncedTable>, SyncError> push_tables_to_peer(core::DatabaseHandle& db, SyncTransport& transport,
                                                                uint64_t node_id, SessionCounts& counts);

// Initiator from start to end: reads the node id, connects to the numeric
// address, runs the handshake and the session, closes the transport.
Result<std::vector<SyncedTable>, StorageError> sync_to_peer(core::DatabaseHandle& db, std::string_view address,
                                                            const SyncKey& key, const SessionOptions& options = {});

}  // namespace dz::sync
