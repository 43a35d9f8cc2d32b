// TEMP tables outlive the connection that made them only until a write
// transaction can be had: closing hands their names to a queue shared by
// all connections of the database, drained at the next open, statement end
// or close. A process-wide count of non-empty queues makes the drain cost
// one atomic load when nothing is pending anywhere.
//
// Lock order: a queue's mutex, then the ExtensionMap's (only tried while
// the queue's is held).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/database.hpp"

namespace dz::sql {

inline constexpr std::string_view kTempDropQueueKey = "vantrel-sql:internal:deferred-temp-drops:v1";

class TempCleanupQueue {
 public:
  ~TempCleanupQueue();

  std::mutex mu;
  std::vector<std::string> names;   // Requires: mu held
  std::atomic<bool> pending{false};
};

// The number of queues whose pending flag is set, process-wide.
int64_t pending_temp_queue_count();

std::shared_ptr<TempCleanupQueue> temp_cleanup_queue_get_or_create(core::DatabaseHandle& db, bool create);
// Removes the queue from the map when idle and nobody else holds it.
void temp_cleanup_queue_release(core::DatabaseHandle& db, const std::shared_ptr<TempCleanupQueue>& queue);
// Appends the names and drains; what cannot be dropped now stays queued.
void queue_temp_drops(core::DatabaseHandle& db, std::vector<std::string> names);
// Drops every queued table when a write transaction can begin now. Never
// fails: a busy writer or a failing drop leaves all names queued.
void drain_deferred_temp_drops(core::DatabaseHandle& db);

// "__temp_{id}_{name}": the physical name of a connection's TEMP table.
std::string temp_physical_name(uint64_t connection_id, std::string_view name);
// The connection id inside a physical TEMP name, if it is one.
std::optional<uint64_t> temp_name_owner(std::string_view physical);

// The connection ids alive on one database, so that an open can tell
// which TEMP tables lost their owner (a killed process leaves them).
void register_live_connection(core::DatabaseHandle& db, uint64_t id);
void unregister_live_connection(core::DatabaseHandle& db, uint64_t id);
bool connection_is_live(core::DatabaseHandle& db, uint64_t id);

}  // namespace dz::sql
