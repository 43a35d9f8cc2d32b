// Loading the connection's catalog through the transaction layer's
// snapshots and write transaction.
//
// Every connection of an open database shares one record of the newest
// commit whose catalog some connection knows exactly: its generation and
// the catalog trees' states at it. A connection that committed rows only
// (its catalog validated before, unchanged since) records its commit; a
// load from a snapshot that read the states records what it read. A
// snapshot load of a connection whose catalog was validated with the same
// states then takes that commit's catalog as validated without reading the
// trees again, exactly as reading them would have. Any other commit
// (DDL, a writer that records nothing, a later commit) leaves the record
// naming an older generation, and the next load reads the states as before.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "base/result.hpp"
#include "core/database.hpp"
#include "sql/schema/schema.hpp"
#include "sql/types/sql_error.hpp"
#include "txn/read_txn.hpp"
#include "txn/write_txn.hpp"

namespace dz::sql {

class CommittedCatalog {
 public:
  // Records the schema's catalog when it is validated at a commit and
  // unchanged since.
  void record(const Schema& schema);
  // Records the catalog trees' states at commit `generation`.
  void record(uint64_t manager, uint64_t generation, const CatalogStates& states);
  // Marks the schema validated at commit `generation` when the record
  // vouches for it; false when it does not.
  bool vouch(Schema& schema, uint64_t manager, uint64_t generation);

 private:
  std::mutex mu_;
  uint64_t manager_ = 0;
  uint64_t generation_ = 0;
  CatalogStates states_{};
  bool set_ = false;
};

// The database's shared record (one per open database handle).
std::shared_ptr<CommittedCatalog> committed_catalog(core::DatabaseHandle& db);

// Brings `schema` up to date for the snapshot (kept when current).
Result<void, SqlError> load_schema_cached(Schema& schema, core::DatabaseHandle& db, txn::ReadTxn& snapshot,
                                          const CancelFlag& cancel);
// Marks the schema validated at the newest commit when it already is, or
// when the shared record vouches for it there: what a snapshot load would
// conclude without opening the snapshot. False when neither holds.
bool vouch_at_newest_commit(Schema& schema, core::DatabaseHandle& db);
// Connection refreshes that had to open a snapshot (process-wide, never
// reset), so that tests can bound the framing of an operation.
uint64_t catalog_refresh_snapshots();
// After this connection committed at `generation`: a catalog validated
// before the transaction and unchanged by it is the committed one, so the
// next statement need not reload it, nor need other connections.
void note_committed_catalog(Schema& schema, core::DatabaseHandle& db, uint64_t generation);
// The same after an explicit COMMIT, recorded for every connection's reads
// (this one's included) but not marked in the schema: the next write
// transaction checks the catalog trees as it always did after a COMMIT,
// and what it touches there decides pages it stores.
void record_committed_catalog(const Schema& schema, core::DatabaseHandle& db, uint64_t generation);
// The same for the write transaction; builds missing constraint indexes.
Result<ConstraintIndexOutcome, SqlError> load_schema_for_write(Schema& schema, core::DatabaseHandle& db,
                                                               txn::WriteTxn& txn);
// A Schema loaded from a new snapshot that carries no cancellation token.
Result<Schema, SqlError> reload_schema_fresh(core::DatabaseHandle& db);

}  // namespace dz::sql
