#include "sql/connection/temp_drops.hpp"

#include <charconv>
#include <set>

#include "fmt/format.h"
#include "sql/connection/catalog_access.hpp"
#include "sql/ddl/table_ddl.hpp"
#include "sql/schema/names.hpp"
#include "sql/schema/write_txn_catalog.hpp"

namespace dz::sql {

namespace {

std::atomic<int64_t> g_pending_queues{0};

constexpr std::string_view kLiveConnectionsKey = "vantrel-sql:internal:live-connections:v1";

struct LiveConnections {
  std::mutex mu;
  std::set<uint64_t> ids;
};

std::shared_ptr<LiveConnections> live_connections(core::DatabaseHandle& db) {
  auto map = db.extensions();
  return map->get_or_insert<LiveConnections>(kLiveConnectionsKey, [] { return std::make_shared<LiveConnections>(); });
}

bool is_table_not_found(const SqlError& e) {
  if (e.is(SqlError::Kind::TableNotFound)) return true;
  const storage::StorageError* s = e.storage_error();
  return s != nullptr && s->is(storage::StorageErrorKind::TableNotFound);
}

// The whole DROP TABLE of a table whose connection is gone (definition
// record, index trees, triggers, table tree); one already gone counts as
// dropped.
Result<void, SqlError> drop_orphan_table(txn::WriteTxn& txn, core::DatabaseHandle& db, Schema& schema,
                                         std::string_view name) {
  WriteTxnCatalog catalog(txn, db.manager().id());
  ddl::DdlScope scope{catalog, schema};
  auto dropped = ddl::drop_table_by_name(scope, name);
  if (!dropped && !is_table_not_found(dropped.error())) return fail(std::move(dropped).error());
  return {};
}

}  // namespace

TempCleanupQueue::~TempCleanupQueue() {
  if (pending.load()) g_pending_queues.fetch_sub(1);
}

int64_t pending_temp_queue_count() { return g_pending_queues.load(); }

std::shared_ptr<TempCleanupQueue> temp_cleanup_queue_get_or_create(core::DatabaseHandle& db, bool create) {
  auto map = db.extensions();
  auto locked = map->lock();
  if (auto q = locked.get<TempCleanupQueue>(kTempDropQueueKey)) return q;
  if (!create) return nullptr;
  auto q = std::make_shared<TempCleanupQueue>();
  locked.put(kTempDropQueueKey, q);
  return q;
}

void temp_cleanup_queue_release(core::DatabaseHandle& db, const std::shared_ptr<TempCleanupQueue>& queue) {
  if (queue->pending.load()) return;
  auto map = db.extensions();
  auto locked = map->try_lock();
  if (!locked) return;
  auto found = locked->get<TempCleanupQueue>(kTempDropQueueKey);
  // The map's reference, the caller's and this lookup's: nobody else.
  if (found == queue && found.use_count() == 3) locked->erase(kTempDropQueueKey);
}

void queue_temp_drops(core::DatabaseHandle& db, std::vector<std::string> names) {
  std::shared_ptr<TempCleanupQueue> queue;
  if (!names.empty()) {
    queue = temp_cleanup_queue_get_or_create(db, true);
    std::lock_guard lock(queue->mu);
    const bool was_empty = queue->names.empty();
    for (auto& n : names) queue->names.push_back(std::move(n));
    if (was_empty && !queue->pending.exchange(true)) g_pending_queues.fetch_add(1);
  }
  drain_deferred_temp_drops(db);
  if (queue) {
    temp_cleanup_queue_release(db, queue);
  }
}

void drain_deferred_temp_drops(core::DatabaseHandle& db) {
  if (g_pending_queues.load() == 0) return;
  auto queue = temp_cleanup_queue_get_or_create(db, false);
  if (!queue) return;
  std::lock_guard lock(queue->mu);
  if (queue->names.empty()) {
    temp_cleanup_queue_release(db, queue);
    return;
  }
  auto began = db.begin_write();
  if (!began) return;
  txn::WriteTxn txn = std::move(*began);
  txn.set_cancel_token(CancelFlag());
  Schema schema;
  {
    auto loaded = load_schema_for_write(schema, db, txn);
    if (!loaded) return;
  }
  for (const std::string& name : queue->names) {
    if (!drop_orphan_table(txn, db, schema, name)) return;  // abandoned: every name stays queued
  }
  if (!std::move(txn).commit()) return;
  queue->names.clear();
  if (queue->pending.exchange(false)) g_pending_queues.fetch_sub(1);
  temp_cleanup_queue_release(db, queue);
}

std::string temp_physical_name(uint64_t connection_id, std::string_view name) {
  return fmt::format("__temp_{}_{}", connection_id, fold_name(name));
}

std::optional<uint64_t> temp_name_owner(std::string_view physical) {
  constexpr std::string_view kPrefix = "__temp_";
  if (!physical.starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = physical.substr(kPrefix.size());
  uint64_t id = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
  if (ec != std::errc() || end == rest.data() || end == rest.data() + rest.size() || *end != '_') return std::nullopt;
  return id;
}

void register_live_connection(core::DatabaseHandle& db, uint64_t id) {
  auto live = live_connections(db);
  if (!live) return;
  std::lock_guard lock(live->mu);
  live->ids.insert(id);
}

void unregister_live_connection(core::DatabaseHandle& db, uint64_t id) {
  auto live = live_connections(db);
  if (!live) return;
  std::lock_guard lock(live->mu);
  live->ids.erase(id);
}

bool connection_is_live(core::DatabaseHandle& db, uint64_t id) {
  auto live = live_connections(db);
  if (!live) return false;
  std::lock_guard lock(live->mu);
  return live->ids.contains(id);
}

}  // namespace dz::sql
