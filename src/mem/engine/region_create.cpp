// Region creation: a new region's row and atom table (and, for an encrypted
// region, a fresh key in the region key store), or the binding of an
// existing region that matches the embedder.
#include <fmt/format.h>

#include <mutex>

#include "base/secure.hpp"
#include "mem/engine/atom_tables.hpp"
#include "mem/engine/memory_engine.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/engine/region_binding.hpp"
#include "mem/engine/region_checks.hpp"
#include "mem/engine/region_keys.hpp"
#include "sql/access/ann/ann_resident_rows.hpp"

namespace dz::mem {

namespace {

using sql::Value;

// A region key slot written live for a region whose row is not committed
// yet. While armed, every way out but success tombstones the slot; when
// that tombstone fails too, its release tries once more.
class PendingRegionSlot {
 public:
  PendingRegionSlot(int64_t region_id, uint32_t slot, uint64_t generation, EngineLockGuard& guard)
      : region_id_(region_id), slot_(slot), generation_(generation), guard_(guard) {}
  ~PendingRegionSlot() {
    if (armed_) (void)tombstone();
  }
  PendingRegionSlot(const PendingRegionSlot&) = delete;
  PendingRegionSlot& operator=(const PendingRegionSlot&) = delete;

  void disarm() { armed_ = false; }
  Result<void, storage::StorageError> tombstone() {
    core::CallerContext ctx = guard_.context();
    return guard_.database().forget_region_key(ctx, slot_, static_cast<uint64_t>(region_id_), generation_);
  }

 private:
  int64_t region_id_;
  uint32_t slot_;
  uint64_t generation_;
  EngineLockGuard& guard_;
  bool armed_ = true;
};

// The row's outcome, or a failure with the slot tombstoned (or, when that
// fails too, both failures and the slot left armed).
template <class T>
Result<T, MemoryError> finish_pending_region_slot(PendingRegionSlot& pending, Result<T, MemoryError> outcome) {
  if (outcome) {
    pending.disarm();
    return outcome;
  }
  auto tombstoned = pending.tombstone();
  if (tombstoned) {
    pending.disarm();
    return outcome;
  }
  return fail(MemoryError::invalid_data(fmt::format("{}; additionally failed to tombstone pending region key: {}",
                                                    outcome.error().display(), tombstoned.error().display())));
}

Result<int64_t, MemoryError> insert_plain_region(sql::Connection& conn, std::string_view name, uint16_t dim,
                                                 EmbeddingMetric metric, std::string_view model_id) {
  return in_transaction(conn, [&](sql::Connection& c) -> Result<int64_t, MemoryError> {
    int64_t id = DZ_TRY(next_meta_id(c, kNextRegionIdKey, 1));
    std::array<Value, 5> params{Value::integer(id), Value::text(name), Value::integer(dim),
                                Value::text(metric_name(metric)), Value::text(model_id)};
    DZ_TRY(execute_params(c,
                          "INSERT INTO memory_regions (id, name, embedding_dim, embedding_metric, model_id, encrypted, "
                          "created_at, metadata) VALUES ($1, $2, $3, $4, $5, 0, CURRENT_TIMESTAMP, NULL)",
                          params));
    DZ_CHECK(ensure_atom_table(c, dim, metric, false));
    return id;
  });
}

Result<void, MemoryError> insert_encrypted_region_row(sql::Connection& conn, int64_t id, std::string_view name,
                                                      uint16_t dim, EmbeddingMetric metric, std::string_view model_id,
                                                      uint32_t slot, int64_t generation) {
  return in_transaction(conn, [&](sql::Connection& c) -> Result<void, MemoryError> {
    std::array<Value, 7> params{Value::integer(id),        Value::text(name),
                                Value::integer(dim),       Value::text(metric_name(metric)),
                                Value::text(model_id),     Value::integer(slot),
                                Value::integer(generation)};
    DZ_TRY(execute_params(c,
                          "INSERT INTO memory_regions (id, name, embedding_dim, embedding_metric, model_id, encrypted, "
                          "rsk_slot, rsk_gen, created_at, metadata) VALUES ($1, $2, $3, $4, $5, 1, $6, $7, "
                          "CURRENT_TIMESTAMP, NULL)",
                          params));
    return ensure_atom_table(c, dim, metric, true);
  });
}

struct NewEncryptedRegion {
  int64_t id = 0;
  RegionKeyState keys;
};

Result<NewEncryptedRegion, MemoryError> insert_encrypted_region(sql::Connection& conn, std::string_view name,
                                                                uint16_t dim, EmbeddingMetric metric,
                                                                std::string_view model_id, EngineLockGuard& guard) {
  // The id is consumed from here on, whatever happens next.
  int64_t id = DZ_TRY(in_transaction(
      conn, [](sql::Connection& c) { return next_meta_id(c, kNextRegionIdKey, 1); }));
  storage::Key32 region_key = storage::random_key32();
  core::DatabaseHandle& db = guard.database();
  if (!db.region_keys()) return fail(MemoryError::storage(storage::StorageErrorKind::RegionKeysDisabled));
  auto wrapped = db.wrap_region_key(region_key);
  if (!wrapped) return fail(MemoryError::storage(std::move(wrapped).error()));
  auto stored = db.store_region_key(static_cast<uint64_t>(id), *wrapped);
  secure_zero(wrapped->data(), wrapped->size());
  if (!stored) return fail(MemoryError::storage(std::move(stored).error()));
  auto [slot, generation] = *stored;

  PendingRegionSlot pending(id, slot, generation, guard);
  Result<void, MemoryError> row =
      generation > static_cast<uint64_t>(INT64_MAX)
          ? Result<void, MemoryError>(fail(MemoryError::invalid_data(
                fmt::format("{} key generation {} cannot be represented in SQL metadata", "region", generation))))
          : insert_encrypted_region_row(conn, id, name, dim, metric, model_id, slot, static_cast<int64_t>(generation));
  DZ_CHECK(finish_pending_region_slot(pending, std::move(row)));
  return NewEncryptedRegion{id, derive_region_key_state(region_key)};
}

}  // namespace

Result<int64_t, MemoryError> MemoryEngine::create_region(std::string_view name, std::shared_ptr<Embedder> embedder) {
  CancelFlag cancel = db_->cancel_token();
  if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
  return create_region_checked(name, std::move(embedder), false, cancel);
}

Result<int64_t, MemoryError> MemoryEngine::create_encrypted_region(std::string_view name,
                                                                   std::shared_ptr<Embedder> embedder) {
  CancelFlag cancel = db_->cancel_token();
  if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
  // Refused before the embedder is asked anything.
  if (!db_->region_keys()) return fail(MemoryError::storage(storage::StorageErrorKind::RegionKeysDisabled));
  return create_region_checked(name, std::move(embedder), true, cancel);
}

Result<int64_t, MemoryError> MemoryEngine::create_region_checked(std::string_view name_in,
                                                                 std::shared_ptr<Embedder> embedder, bool encrypted,
                                                                 const CancelFlag& cancel) {
  const std::string name = ascii_lowercase(name_in);
  const uint16_t dim = DZ_TRY(check_embedder_dim(embedder->dim()));
  const EmbeddingMetric metric = embedder->metric();
  std::string model = DZ_TRY(validate_model_id(embedder->model_id()));
  if (cancel.is_cancelled()) return fail(MemoryError::interrupted());

  EngineLockGuard guard(db_);
  if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
  // Declared after the guard: given back to the engine's idle connections
  // before the engine lock is released. Closing it instead would make the
  // next operation open a connection and compile its statements afresh.
  EngineConnection conn = DZ_TRY(connect());
  std::optional<RegionRow> row = DZ_TRY(fetch_region_row(*conn, name));

  if (!row) {
    if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
    // The storage refuses a second writer at once: the rows go in under the
    // memory write lock, as every memory write's do.
    std::unique_lock<std::mutex> write = guard.lock_memory_write();
    int64_t id = 0;
    RegionKeyState keys;
    if (encrypted) {
      NewEncryptedRegion made = DZ_TRY(insert_encrypted_region(*conn, name, dim, metric, model, guard));
      id = made.id;
      keys = std::move(made.keys);
    } else {
      id = DZ_TRY(insert_plain_region(*conn, name, dim, metric, model));
      // As for an attached region: the first recall's index build leaves a
      // small plaintext table's rows resident for the candidate pools after.
      sql::mark_ann_build_keeps_rows(*db_->extensions(), atom_table_name(dim, metric, false));
    }
    guard.defer(shared_->bind(name, make_attachment(std::move(embedder), std::move(model), id, dim, metric, 0,
                                                    std::move(keys))));
    return id;
  }

  if (std::optional<ReembedMark> mark = DZ_TRY(read_reembed_state(*conn, row->id)))
    return fail(stopped_during_reembed(name, mark->to_model));
  BindingCheck binding = DZ_TRY(check_attached_binding(*shared_, name, *row, dim, metric, model, encrypted));
  if (binding.state == BindingState::Stale) guard.defer(shared_->detach_attached_region(name, std::nullopt));
  if (binding.state == BindingState::Attached) {
    if (encrypted) {
      if (auto live = region_key_is_live(*db_, name, *row); !live) {
        guard.defer(shared_->detach_attached_region(name, row->id));
        return fail(std::move(live).error());
      }
    }
    if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
    return binding.region_id;
  }

  DZ_CHECK(check_stored_region(*row, name, dim, metric, model, encrypted));
  RegionKeyState keys;
  if (encrypted) keys = DZ_TRY(region_key_state(*db_, name, *row));
  const std::string table = atom_table_name(row->embedding_dim, row->embedding_metric, keys.atom_wrap_key != nullptr);
  if (!row->encrypted) sql::mark_ann_build_keeps_rows(*db_->extensions(), table);
  const int64_t max_atom_id = DZ_TRY(region_max_atom_id(*conn, table, row->id, cancel));
  if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
  guard.defer(shared_->bind(name, make_attachment(std::move(embedder), std::move(model), row->id, dim, metric,
                                                  max_atom_id, std::move(keys))));
  return row->id;
}

}  // namespace dz::mem
