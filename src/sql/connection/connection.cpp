#include "sql/connection/connection.hpp"

#include <cstdlib>
#include <atomic>

#include "sql/connection/catalog_access.hpp"
#include "sql/connection/commit.hpp"
#include "sql/connection/temp_drops.hpp"
#include "sql/datetime/zones.hpp"
#include "sql/eval/hooks.hpp"
#include "sql/system/system_table.hpp"
#include "sql/write/dml_services.hpp"

namespace dz::sql {

namespace {
std::atomic<uint64_t> g_open_counter{0};
std::atomic<uint64_t> g_refresh_snapshots{0};
}  // namespace

uint64_t catalog_refresh_snapshots() { return g_refresh_snapshots.load(std::memory_order_relaxed); }

TxnSlot::Content TxnSlot::take() {
  Content out = std::move(v_);
  v_.emplace<std::monostate>();
  return out;
}

Connection::Connection(std::shared_ptr<core::DatabaseHandle> db) : db_(std::move(db)) {}

Result<std::unique_ptr<Connection>, SqlError> Connection::open(std::shared_ptr<core::DatabaseHandle> db) {
  install_sql_eval_hooks();
  install_system_tables();
  install_dml_services();
  drain_deferred_temp_drops(*db);
  Schema schema;
  {
    txn::ReadTxn snapshot = db->begin_read();
    const CancelFlag token = db->cancel_token();
    DZ_TRY(load_schema_cached(schema, *db, snapshot, token));
  }
  if (schema.missing_pk_index_table || schema.missing_fk_index_table) {
    auto began = db->begin_write();
    if (!began) return fail(SqlError(std::move(began).error()));
    txn::WriteTxn txn = std::move(*began);
    auto outcome = DZ_TRY(load_schema_for_write(schema, *db, txn));
    if (auto* resolved = std::get_if<ConstraintIndexesResolved>(&outcome)) {
      if (auto committed = commit_write_txn(std::move(txn), schema); !committed) {
        schema.restore(std::move(resolved->before));
        return fail(std::move(committed).error());
      }
    }
  }
  const uint64_t counter = g_open_counter.fetch_add(1);
  const uint64_t micros = static_cast<uint64_t>(wall_clock_micros());
  const uint64_t id = ((micros & 0xFFFFFFFFu) << 32) | (counter & 0xFFFFFFFFu);

  std::unique_ptr<Connection> c(new Connection(db));
  c->schema_ = std::move(schema);
  c->connection_id_ = id;
  if (const char* off = std::getenv("DADIDAZOD_DEBUG_NO_COMPILE")) c->compile_switches_ = parse_compile_switches(off);
  register_live_connection(*db, id);
  // TEMP tables whose connection is gone (a process that was killed, or a
  // close that could not queue them) go to the drop queue now.
  std::vector<std::string> orphans;
  for (const auto& [name, table] : c->schema_.tables) {
    if (auto owner = temp_name_owner(table.name); owner && !connection_is_live(*db, *owner)) {
      orphans.push_back(table.name);
    }
  }
  if (!orphans.empty()) queue_temp_drops(*db, std::move(orphans));
  return c;
}

Connection::~Connection() {
  BorrowFlag::Exclusive borrow(borrow_);
  std::vector<std::string> names = std::move(temp_tables_);
  temp_tables_.clear();
  txn_.clear();
  in_statement_txn_ = false;
  unregister_live_connection(*db_, connection_id_);
  queue_temp_drops(*db_, std::move(names));
}

std::vector<std::string> Connection::tables() const {
  BorrowFlag::Shared borrow(borrow_);
  std::vector<std::string> out;
  out.reserve(schema_.tables.size());
  for (const auto& [name, table] : schema_.tables) out.push_back(name);
  return out;
}

std::optional<TableSchema> Connection::table_schema(std::string_view name) const {
  BorrowFlag::Shared borrow(borrow_);
  const TableSchema* t = schema_.table(name);
  if (t == nullptr) return std::nullopt;
  return t->clone();
}

std::optional<uint64_t> Connection::committed_view_generation() const {
  BorrowFlag::Shared borrow(borrow_);
  if (const txn::ReadTxn* snapshot = txn_.read()) {
    if (snapshot->has_overlay()) return std::nullopt;
    return snapshot->generation();
  }
  if (const txn::WriteTxn* write = txn_.write(); write != nullptr && write->operation_count() != 0) return std::nullopt;
  // No other commit lands while this connection holds the writer.
  return db_->manager().generation();
}

Result<void, SqlError> Connection::refresh_schema() {
  BorrowFlag::Exclusive borrow(borrow_);
  if (!txn_.empty()) return {};
  // After an explicit COMMIT the catalog is recorded, not marked: the
  // record alone confirms it, where a snapshot would only be opened and
  // closed to read the same generation.
  if (vouch_at_newest_commit(schema_, *db_)) return {};
  g_refresh_snapshots.fetch_add(1, std::memory_order_relaxed);
  txn::ReadTxn snapshot = db_->begin_read();
  return load_schema_cached(schema_, *db_, snapshot, db_->cancel_token());
}

}  // namespace dz::sql
