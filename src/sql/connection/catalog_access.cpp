#include "sql/connection/catalog_access.hpp"

#include <string_view>

#include "sql/schema/read_txn_catalog.hpp"
#include "sql/schema/write_txn_catalog.hpp"
#include "txn/manager.hpp"

namespace dz::sql {

namespace {

constexpr std::string_view kCommittedCatalogKey = "sql:committed-catalog";

// The schema holds the manager's catalog as validated at a commit, with no
// change of its own since.
bool unchanged_since_validation(const Schema& schema, uint64_t manager) {
  return schema.manager_id == manager && schema.validation.kind != Validation::Kind::Absent &&
         schema.validated_schema_generation == schema.generation;
}

bool validated_at(const Schema& schema, uint64_t manager, uint64_t generation) {
  return unchanged_since_validation(schema, manager) &&
         schema.validation == Validation{Validation::Kind::Validated, generation};
}

}  // namespace

void CommittedCatalog::record(const Schema& schema) {
  if (!schema.manager_id || schema.validation.kind != Validation::Kind::Validated ||
      schema.validated_schema_generation != schema.generation) {
    return;
  }
  record(*schema.manager_id, schema.validation.commit_generation, schema.catalog_state);
}

void CommittedCatalog::record(uint64_t manager, uint64_t generation, const CatalogStates& states) {
  std::lock_guard lock(mu_);
  // An older commit's catalog never replaces a newer one's.
  if (set_ && manager_ == manager && generation_ >= generation) return;
  manager_ = manager;
  generation_ = generation;
  states_ = states;
  set_ = true;
}

bool CommittedCatalog::vouch(Schema& schema, uint64_t manager, uint64_t generation) {
  if (!unchanged_since_validation(schema, manager)) return false;
  {
    std::lock_guard lock(mu_);
    if (!set_ || manager_ != manager || generation_ != generation || states_ != schema.catalog_state) return false;
  }
  schema.validation = Validation{Validation::Kind::Validated, generation};
  return true;
}

std::shared_ptr<CommittedCatalog> committed_catalog(core::DatabaseHandle& db) {
  return db.extensions()->get_or_insert<CommittedCatalog>(kCommittedCatalogKey,
                                                          [] { return std::make_shared<CommittedCatalog>(); });
}

Result<void, SqlError> load_schema_cached(Schema& schema, core::DatabaseHandle& db, txn::ReadTxn& snapshot,
                                          const CancelFlag& cancel) {
  const uint64_t manager = snapshot.manager().id();
  const uint64_t generation = snapshot.generation();
  if (validated_at(schema, manager, generation)) return {};
  std::shared_ptr<CommittedCatalog> shared = committed_catalog(db);
  if (shared != nullptr && shared->vouch(schema, manager, generation)) return {};
  ReadTxnCatalog catalog(snapshot, cancel);
  DZ_CHECK(schema.load_cached(db, catalog));
  if (shared != nullptr) shared->record(schema);
  return {};
}

bool vouch_at_newest_commit(Schema& schema, core::DatabaseHandle& db) {
  txn::TxnManager& manager = db.manager();
  const uint64_t generation = manager.generation();
  if (validated_at(schema, manager.id(), generation)) return true;
  std::shared_ptr<CommittedCatalog> shared = committed_catalog(db);
  return shared != nullptr && shared->vouch(schema, manager.id(), generation);
}

void note_committed_catalog(Schema& schema, core::DatabaseHandle& db, uint64_t generation) {
  if (!unchanged_since_validation(schema, db.manager().id())) return;
  schema.validation = Validation{Validation::Kind::Validated, generation};
  if (std::shared_ptr<CommittedCatalog> shared = committed_catalog(db)) shared->record(schema);
}

void record_committed_catalog(const Schema& schema, core::DatabaseHandle& db, uint64_t generation) {
  const uint64_t manager = db.manager().id();
  if (!unchanged_since_validation(schema, manager)) return;
  if (std::shared_ptr<CommittedCatalog> shared = committed_catalog(db)) shared->record(manager, generation, schema.catalog_state);
}

Result<ConstraintIndexOutcome, SqlError> load_schema_for_write(Schema& schema, core::DatabaseHandle& db,
                                                               txn::WriteTxn& txn) {
  // The shared record is not consulted here: what a write transaction
  // touches while it checks the catalog trees decides pages it stores.
  WriteTxnCatalog catalog(txn, db.manager().id());
  return schema.load(db, catalog);
}

Result<Schema, SqlError> reload_schema_fresh(core::DatabaseHandle& db) {
  txn::ReadTxn snapshot = db.manager().begin_read();
  ReadTxnCatalog catalog(snapshot);
  return Schema::load_from_snapshot(db.extensions(), catalog, snapshot.generation());
}

}  // namespace dz::sql
