#include "mem/engine/memory_engine.hpp"

#include <filesystem>

#include "mem/annseg/annseg_record.hpp"
#include "mem/api/memory_api.hpp"
#include "mem/engine/atom_tables.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/engine/startup_repairs.hpp"

namespace dz::mem {

namespace {

Result<std::unique_ptr<sql::Connection>, MemoryError> open_connection(const std::shared_ptr<core::DatabaseHandle>& db) {
  auto conn = sql::Connection::open(db);
  if (!conn) return fail(MemoryError(std::move(conn).error()));
  return std::move(*conn);
}

bool has_column(const sql::TableSchema& table, std::string_view name) {
  for (const auto& c : table.columns)
    if (c.name == name) return true;
  return false;
}

// Schema script, compatibility check and cursor-index repair, on a
// connection of their own.
Result<void, MemoryError> prepare_schema(const std::shared_ptr<core::DatabaseHandle>& db) {
  auto conn = DZ_TRY(open_connection(db));
  sql::ScriptResult script = conn->execute_script(kMemorySchemaScript);
  if (script.error) return fail(MemoryError(std::move(*script.error)));
  const sql::TableSchema* regions = conn->schema().table("memory_regions");
  if (!regions || !has_column(*regions, "encrypted"))
    return fail(MemoryError::invalid_data(
        "incompatible memory schema (pre-region-erasure): recreate the database or export and reimport its "
        "memories"));
  for (const std::string& table : conn->tables())
    if (parse_enc_atom_table_name(table)) DZ_CHECK(ensure_cursor_index(*conn, table));
  return {};
}

// Absence only skips the reconciliation (it never deletes on its own); an
// unreadable path counts as absent.
bool atom_store_present(core::DatabaseHandle& db) {
  std::error_code ec;
  return std::filesystem::exists(db.key_stores().atom_store_path(), ec) && !ec;
}

}  // namespace

MemoryEngine::MemoryEngine(std::shared_ptr<core::DatabaseHandle> db) : db_(std::move(db)) {}

MemoryEngine::~MemoryEngine() {
  // What this engine wrote is indexed once here, not by the first recall of
  // the next open.
  if (db_ && shared_) api::persist_grown_regions(*this);
  // The last engine writes the accesses behind, so that eviction and evolve
  // after a restart still see them. Best effort: a failed flush loses only
  // what a crash would have lost.
  if (memory_shared_ && memory_shared_->open_engines.fetch_sub(1) == 1 &&
      memory_shared_->atom_access.unflushed_count() > 0)
    (void)flush_atom_access(db_);
  pool_.reset();
  db_.reset();
  shared_.reset();
  region_observer_.reset();
  atom_observer_.reset();
}

Result<EngineConnection, MemoryError> MemoryEngine::connect() const {
  if (std::unique_ptr<sql::Connection> idle = pool_->take()) return EngineConnection(std::move(idle), pool_);
  return EngineConnection(DZ_TRY(open_connection(db_)), pool_);
}

Result<std::shared_ptr<MemoryEngine>, MemoryError> MemoryEngine::open(std::shared_ptr<core::DatabaseHandle> db) {
  DZ_CHECK(prepare_schema(db));

  std::shared_ptr<MemoryEngine> engine(new MemoryEngine(db));
  engine->shared_ = std::make_shared<EngineShared>();
  // The engine keeps the only strong reference to each closure, so the
  // database never keeps an engine alive.
  engine->region_observer_ = make_region_observer(engine->shared_);
  engine->atom_observer_ = make_atom_observer(engine->shared_);
  db->pins().add_region_observer(engine->region_observer_);
  db->pins().add_atom_observer(engine->atom_observer_);
  engine->memory_shared_ = MemoryShared::of(*db);
  engine->memory_shared_->open_engines.fetch_add(1);

  if (db->region_keys()) {
    DZ_CHECK(verify_region_key_bindings(db));
    if (atom_store_present(*db)) DZ_CHECK(open_atom_key_store(*engine));
  }
  DZ_CHECK(run_idempotency_pass(*engine));
  DZ_CHECK(check_similarity_at_open(*engine));

  return engine;
}

}  // namespace dz::mem
