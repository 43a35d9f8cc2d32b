// The memory engine of one open database: agent memory (regions, atoms,
// edges, similarity policies, idempotency records) kept in ordinary SQL
// tables of that database and reached only through SQL connections.
//
// `open` is the only constructor. Every open builds its own attached-region
// table and registers its own observers; engines of one database share only
// the database handle, and through it the engine lock, the memory write lock
// and the "mem:shared" state. Nothing records an open engine in the file.
//
// Threads: an engine may be used from any thread. Every operation takes the
// database's engine lock at entry (writes also the memory write lock inside
// it); the embedder is never called with either lock held.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "core/database.hpp"
#include "mem/embed/embedder.hpp"
#include "mem/embed/reranker.hpp"
#include "mem/engine/engine_lock_guard.hpp"
#include "mem/engine/engine_shared.hpp"
#include "mem/engine/memory_shared.hpp"
#include "mem/engine/region_row.hpp"
#include "mem/engine/region_validations.hpp"
#include "mem/error/memory_error.hpp"
#include "mem/engine/engine_connection.hpp"
#include "sql/connection/connection.hpp"

namespace dz::mem {

// What `MemoryEngine::region` reports.
// The engine's reranker and how recall uses its scores.
struct RerankerSetting {
  std::shared_ptr<Reranker> reranker;
  RerankStrategy strategy;
};

struct RegionIdentity {
  std::string name;
  std::string model_id;
  uint16_t dim = 0;
  EmbeddingMetric metric = EmbeddingMetric::Cosine;
  bool encrypted = false;
  bool operator==(const RegionIdentity&) const = default;
};

// The memory schema: six fixed tables, three indexes and the two counters.
// Idempotent: on a database that has them it changes nothing.
extern const std::string_view kMemorySchemaScript;

class MemoryEngine {
 public:
  // Creates and checks the memory schema, repairs the cursor indexes of the
  // encrypted atom tables, registers the observers, reconciles the key
  // stores with the catalog and runs the start-up clean-up passes. Not
  // atomic: repairs already committed stay when a later step fails, and
  // every open runs the passes again.
  // Requires: neither the engine lock nor the memory write lock held.
  static Result<std::shared_ptr<MemoryEngine>, MemoryError> open(std::shared_ptr<core::DatabaseHandle> db);
  ~MemoryEngine();
  MemoryEngine(const MemoryEngine&) = delete;
  MemoryEngine& operator=(const MemoryEngine&) = delete;

  const std::shared_ptr<core::DatabaseHandle>& database() const { return db_; }
  const std::shared_ptr<EngineShared>& shared() const { return shared_; }
  const std::shared_ptr<MemoryShared>& memory_shared() const { return memory_shared_; }
  // Waits for the database's engine lock.
  EngineLockGuard lock_engine() const { return EngineLockGuard(db_); }
  // An idle connection of this engine, else a new one.
  Result<EngineConnection, MemoryError> connect() const;

  // ---- regions ----
  // The region id, creating the region (row, atom table, for an encrypted
  // region a fresh key) or binding an existing matching one.
  // Requires: engine lock not held.
  Result<int64_t, MemoryError> create_region(std::string_view name, std::shared_ptr<Embedder> embedder);
  Result<int64_t, MemoryError> create_encrypted_region(std::string_view name, std::shared_ptr<Embedder> embedder);
  // Binds an existing region to `embedder` in this engine. With `resume`, a
  // repair-phase re-embed mark that agrees with the row is let through.
  // Requires: engine lock not held.
  Result<int64_t, MemoryError> attach_existing_region(std::string_view name, std::shared_ptr<Embedder> embedder,
                                                      const CancelFlag& cancel, bool resume);
  // Deletes the region's rows in every atom table it uses, their edges,
  // similarity edges, policies and idempotency records, then its row; an
  // encrypted region's keys are destroyed first. A missing region is no
  // error. Requires: engine lock not held.
  Result<void, MemoryError> drop_region(std::string_view name);
  // Relabels the stored model id (vectors untouched); true when it changed.
  // Requires: engine lock not held.
  Result<bool, MemoryError> reclassify_region(std::string_view name, std::string_view model_id);
  // None when no region has the name. Requires: engine lock not held.
  Result<std::optional<RegionIdentity>, MemoryError> region(std::string_view name);

  // ---- resolution (every operation on a named region) ----
  // `name` is lowercase. Needs no engine lock.
  Result<RegionHandle, MemoryError> resolve_region(std::string_view name);
  // The same, the handle shared with the attachment instead of copied (for
  // the reads, whose frame otherwise costs the copy on every call).
  Result<std::shared_ptr<const RegionHandle>, MemoryError> resolve_region_shared(std::string_view name);
  // Confirms that the stored row still matches `handle` (and an encrypted
  // region's key slot its binding). A pass is remembered: while `conn` sees
  // the newest commit, `memory_regions` is still the version the pass read
  // and no key was erased since, the same handle passes without reading.
  // Requires: engine lock held; `conn` is the operation's connection.
  Result<void, MemoryError> revalidate_region(sql::Connection& conn, const RegionHandle& handle,
                                              std::string_view name, bool allow_repair_phase);
  // After a region-not-found `error`: removes the attachment of that name
  // when it still belongs to `region_id`, deferred on `guard`.
  // Requires: engine lock held (through `guard`).
  void defer_detach_on_not_found(std::string_view name, int64_t region_id, const MemoryError& error,
                                 EngineLockGuard& guard);

  // ---- reranker ----
  // Installs (replacing) or clears the reranker; the previous one is
  // released after the setting's lock. Recalls already running keep the one
  // they copied.
  void set_reranker(std::shared_ptr<Reranker> reranker, RerankStrategy strategy);
  void clear_reranker();
  std::optional<RerankerSetting> reranker_setting() const;

  // The highest atom id of the region in `table` (0 when none or no table),
  // cached per table and region until the database's next commit.
  Result<int64_t, MemoryError> region_max_atom_id(sql::Connection& conn, std::string_view table, int64_t region_id,
                                                  const CancelFlag& cancel);

 private:
  explicit MemoryEngine(std::shared_ptr<core::DatabaseHandle> db);

  struct MaxAtomIdEntry {
    uint64_t generation = 0;
    std::map<int64_t, int64_t> max_by_region;
  };

  // resolve_region's answer for a name found unattached at first: the
  // region's row read to tell a missing region from one not attached, or
  // the handle when another operation attached it meanwhile.
  Result<std::shared_ptr<const RegionHandle>, MemoryError> resolve_unattached(std::string_view name);
  // The reads of `revalidate_region`; true when the row holds a re-embed
  // mark (let through in its repair phase).
  Result<bool, MemoryError> check_region_row(sql::Connection& conn, const RegionHandle& handle, std::string_view name,
                                             bool allow_repair_phase);
  Result<int64_t, MemoryError> create_region_checked(std::string_view name, std::shared_ptr<Embedder> embedder,
                                                     bool encrypted, const CancelFlag& cancel);

  std::shared_ptr<core::DatabaseHandle> db_;
  std::shared_ptr<EngineShared> shared_;
  std::shared_ptr<core::RegionObserver> region_observer_;
  std::shared_ptr<core::AtomObserver> atom_observer_;
  std::shared_ptr<MemoryShared> memory_shared_;
  std::shared_ptr<ConnectionPool> pool_ = std::make_shared<ConnectionPool>();
  std::unique_ptr<RegionValidations> validations_ = std::make_unique<RegionValidations>();
  mutable std::shared_mutex reranker_mu_;
  std::optional<RerankerSetting> reranker_;  // guarded by reranker_mu_
  std::mutex max_atom_id_mu_;
  std::map<std::string, MaxAtomIdEntry, std::less<>> max_atom_id_cache_;  // guarded by max_atom_id_mu_
};

}  // namespace dz::mem
