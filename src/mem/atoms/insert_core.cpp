#include "mem/atoms/insert_core.hpp"

#include <algorithm>
#include <future>
#include <limits>
#include <string>

#include "base/thread_pool.hpp"
#include "mem/atoms/clock.hpp"
#include "mem/atoms/edge_kind.hpp"
#include "mem/atoms/multi_row_insert.hpp"
#include "mem/atoms/scrub.hpp"
#include "mem/atoms/staged_atom_keys.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/recall/attachment_checks.hpp"
#include "mem/sealed/sealed_ann_cache.hpp"
#include "mem/sealed/sealed_atom.hpp"

namespace dz::mem {
namespace {

// An atom row's values after the column list of either head below: one
// row's statement, or a chunk of rows through insert_rows.
constexpr std::string_view kAtomRowShape = "(?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?, CURRENT_TIMESTAMP, ?)";
constexpr size_t kAtomRowParams = 11;

// Atoms sealed together: the widest batch of hash lanes.
constexpr size_t kSealRun = 16;

std::string plain_insert_head(std::string_view table) {
  return "INSERT INTO " + std::string(table) +
         " (id, region_id, kind, embedding, payload, text_content, score, confidence, access_count, immutable, "
         "created_at, accessed_at, expires_at) VALUES ";
}

std::string sealed_insert_head(std::string_view table) {
  return "INSERT INTO " + std::string(table) +
         " (id, region_id, kind, sealed, key_slot, key_gen, score, confidence, access_count, immutable, created_at, "
         "accessed_at, expires_at) VALUES ";
}

std::string plain_insert_sql(std::string_view table) {
  return multi_row_insert_sql(plain_insert_head(table), kAtomRowShape, 1);
}

Result<void, MemoryError> check_key_gen(uint64_t key_gen) {
  if (key_gen > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return fail(MemoryError::invalid_data("atom key generation " + std::to_string(key_gen) +
                                          " cannot be represented in SQL metadata"));
  }
  return {};
}

Result<void, MemoryError> insert_plain_row(sql::Connection& conn, const std::string& statement, int64_t id,
                                           int64_t region_id, const AtomInput& atom, std::span<const float> embedding,
                                           std::string_view payload_json, const sql::Value& created_at,
                                           const sql::Value& expires_at) {
  const sql::Value params[] = {sql::Value::integer(id),
                               sql::Value::integer(region_id),
                               sql::Value::text(atom.kind),
                               sql::Value::vector(embedding),
                               sql::Value::text(payload_json),
                               sql::Value::text(atom.text),
                               sql::Value::real(atom.importance),
                               sql::Value::real(atom.confidence),
                               sql::Value::integer(atom.immutable ? 1 : 0),
                               created_at,
                               expires_at};
  DZ_TRY(execute_params(conn, statement, params));
  return {};
}

sql::Value expiry_value(const AtomInput& atom) {
  return atom.expires_at ? sql::Value::timestamp(*atom.expires_at) : sql::Value::null();
}

MemoryError interrupted() { return MemoryError::interrupted(); }

// Grows the atom key store for `count` more keys as their reservation
// would; a failure is left for the reservation to meet again.
void grow_atom_store_for(core::DatabaseHandle& db, size_t count) {
  auto lock = db.key_stores().lock_atom_store();
  auto store = lock.open(true);
  if (store) (void)(*store)->grow_for(count);
}

}  // namespace

sql::Value creation_time(const AtomInput& atom) {
  return sql::Value::timestamp(atom.created_at ? *atom.created_at : unix_now_micros());
}

Result<PreparedAtom, MemoryError> prepare_atom_insert(const RegionHandle& region, std::string_view name,
                                                      const AtomInput& atom, const CancelFlag& cancel) {
  DZ_CHECK(atom.validate());
  PreparedAtom prepared;
  if (atom.embedding) {
    prepared.embedding = *atom.embedding;
  } else {
    if (cancel.is_cancelled()) return fail(interrupted());
    std::string_view texts[] = {atom.text};
    auto vectors = region.embedder->embed_with_cancel(texts, cancel);
    if (cancel.is_cancelled()) return fail(interrupted());
    if (!vectors) return fail(memory_error_from_embed(std::move(vectors).error()));
    if (vectors->empty()) return fail(MemoryError::invalid_data("embedder returned no vector"));
    prepared.embedding = std::move(vectors->front());
  }
  DZ_CHECK(check_embedding_finite(name, region.dim, prepared.embedding, "passage"));
  if (!region.encrypted()) DZ_CHECK(check_jsonb_storable(atom.payload));
  prepared.payload_json = DZ_TRY(payload_to_text(atom.payload));
  prepared.created_at = creation_time(atom);
  prepared.expires_at = expiry_value(atom);
  prepared.immutable = atom.immutable ? 1 : 0;
  return prepared;
}

Result<void, MemoryError> insert_sealed_atom_row(sql::Connection& conn, std::string_view atom_table, int64_t id,
                                                 int64_t region_id, float importance, float confidence,
                                                 std::string_view kind, std::span<const uint8_t> sealed,
                                                 uint32_t key_slot, uint64_t key_gen, int64_t immutable,
                                                 const sql::Value& created_at, const sql::Value& expires_at) {
  DZ_CHECK(check_key_gen(key_gen));
  const std::string statement = multi_row_insert_sql(sealed_insert_head(atom_table), kAtomRowShape, 1);
  const sql::Value params[] = {sql::Value::integer(id),
                               sql::Value::integer(region_id),
                               sql::Value::text(kind),
                               sql::Value::blob(sealed),
                               sql::Value::integer(key_slot),
                               sql::Value::integer(static_cast<int64_t>(key_gen)),
                               sql::Value::real(importance),
                               sql::Value::real(confidence),
                               sql::Value::integer(immutable),
                               created_at,
                               expires_at};
  DZ_TRY(execute_params(conn, statement, params));
  return {};
}

Result<void, MemoryError> insert_atom(core::DatabaseHandle& db, sql::Connection& conn, const RegionHandle& region,
                                      int64_t id, const AtomInput& atom, PreparedAtom prepared,
                                      PendingAtomKeys& pending) {
  if (!region.encrypted()) {
    auto inserted = insert_plain_row(conn, plain_insert_sql(region.atom_table), id, region.region_id, atom,
                                     prepared.embedding, prepared.payload_json, prepared.created_at,
                                     prepared.expires_at);
    scrub_text(prepared.payload_json);
    return inserted;
  }
  retire_sealed_cache_behind_table(db, region);
  SealedPayload sealed = seal_atom(*region.atom_wrap_key, id, prepared.embedding, atom.text, prepared.payload_json);
  scrub_text(prepared.payload_json);
  auto stored = db.store_atom_key(static_cast<uint64_t>(id), sealed.wrapped_key);
  if (!stored) return fail(MemoryError::storage(std::move(stored).error()));
  pending.push(id, stored->first, stored->second);
  return insert_sealed_atom_row(conn, region.atom_table, id, region.region_id, atom.importance, atom.confidence,
                                atom.kind, sealed.sealed, stored->first, stored->second, prepared.immutable,
                                prepared.created_at, prepared.expires_at);
}

Result<void, MemoryError> add_derived_from_edges(sql::Connection& conn, int64_t id, std::span<const int64_t> sources,
                                                 const json::JsonValue* evidence) {
  for (int64_t source : sources) {
    if (source == id) return fail(MemoryError::link_cycle(id, id));
    DZ_CHECK(upsert_edge(conn, id, source, EdgeKind::DerivedFrom, evidence, 1.0f));
  }
  return {};
}

Result<std::vector<std::vector<float>>, MemoryError> embed_atoms_batch(std::string_view name,
                                                                      const RegionHandle& region,
                                                                      std::span<const AtomInput> atoms,
                                                                      const CancelFlag& cancel) {
  for (const auto& atom : atoms) {
    if (cancel.is_cancelled()) return fail(interrupted());
    DZ_CHECK(atom.validate());
  }
  std::vector<std::string_view> texts;
  for (const auto& atom : atoms) {
    if (!atom.embedding) texts.push_back(atom.text);
  }
  std::vector<std::vector<float>> embedded;
  if (!texts.empty()) {
    if (cancel.is_cancelled()) return fail(interrupted());
    auto vectors = region.embedder->embed_with_cancel(texts, cancel);
    if (cancel.is_cancelled()) return fail(interrupted());
    if (!vectors) return fail(memory_error_from_embed(std::move(vectors).error()));
    if (vectors->size() != texts.size()) {
      return fail(MemoryError::invalid_data("embedder returned " + std::to_string(vectors->size()) +
                                            " vectors for " + std::to_string(texts.size()) + " texts"));
    }
    embedded = std::move(*vectors);
  }
  std::vector<std::vector<float>> out;
  out.reserve(atoms.size());
  size_t next = 0;
  for (const auto& atom : atoms) {
    if (cancel.is_cancelled()) return fail(interrupted());
    std::vector<float> v = atom.embedding ? *atom.embedding : std::move(embedded[next++]);
    DZ_CHECK(check_embedding_finite(name, region.dim, v, "passage"));
    out.push_back(std::move(v));
  }
  return out;
}

Result<std::vector<int64_t>, MemoryError> insert_atoms_batch(core::DatabaseHandle& db, sql::Connection& conn,
                                                             const RegionHandle& region,
                                                             std::span<const AtomInput> atoms,
                                                             std::span<const std::vector<float>> vectors,
                                                             PendingAtomKeys& pending, const CancelFlag& cancel) {
  AtomIdReservation ids(db);
  return insert_atoms_batch(db, conn, region, atoms, vectors, pending, ids, cancel);
}

Result<std::vector<int64_t>, MemoryError> insert_atoms_batch(core::DatabaseHandle& db, sql::Connection& conn,
                                                             const RegionHandle& region,
                                                             std::span<const AtomInput> atoms,
                                                             std::span<const std::vector<float>> vectors,
                                                             PendingAtomKeys& pending, AtomIdReservation& reservation,
                                                             const CancelFlag& cancel) {
  return insert_atoms_batch(db, conn, region, atoms, vectors, pending, reservation, cancel, AfterAtomRows());
}

Result<std::vector<int64_t>, MemoryError> insert_atoms_batch(core::DatabaseHandle& db, sql::Connection& conn,
                                                             const RegionHandle& region,
                                                             std::span<const AtomInput> atoms,
                                                             std::span<const std::vector<float>> vectors,
                                                             PendingAtomKeys& pending, AtomIdReservation& reservation,
                                                             const CancelFlag& cancel, const AfterAtomRows& after_rows) {
  const size_t n = atoms.size();
  if (n == 0) {
    if (after_rows) DZ_CHECK(after_rows({}));
    return std::vector<int64_t>{};
  }
  const int64_t first = DZ_TRY(reservation.reserve(conn, static_cast<int64_t>(n)));
  std::vector<int64_t> ids(n);
  for (size_t i = 0; i < n; ++i) ids[i] = first + static_cast<int64_t>(i);

  if (!region.encrypted()) {
    std::vector<sql::Value> params;
    params.reserve(n * kAtomRowParams);
    std::vector<std::string> payloads;
    payloads.reserve(n);
    auto scrub_payloads = [&] {
      for (std::string& payload : payloads) scrub_text(payload);
    };
    for (size_t i = 0; i < n; ++i) {
      if (cancel.is_cancelled()) return fail(interrupted());
      if (auto checked = check_jsonb_storable(atoms[i].payload); !checked) {
        scrub_payloads();
        return fail(std::move(checked).error());
      }
      auto payload = payload_to_text(atoms[i].payload);
      if (!payload) {
        scrub_payloads();
        return fail(std::move(payload).error());
      }
      payloads.push_back(std::move(*payload));
      params.insert(params.end(), {sql::Value::integer(ids[i]), sql::Value::integer(region.region_id),
                                   sql::Value::text(atoms[i].kind), sql::Value::vector(vectors[i]),
                                   sql::Value::text(payloads.back()), sql::Value::text(atoms[i].text),
                                   sql::Value::real(atoms[i].importance), sql::Value::real(atoms[i].confidence),
                                   sql::Value::integer(atoms[i].immutable ? 1 : 0), creation_time(atoms[i]),
                                   expiry_value(atoms[i])});
    }
    auto inserted = insert_rows(conn, plain_insert_head(region.atom_table), kAtomRowShape, kAtomRowParams, params,
                                cancel);
    scrub_payloads();
    DZ_CHECK(inserted);
  } else {
    retire_sealed_cache_behind_table(db, region);
    std::vector<std::string> payloads;
    payloads.reserve(n);
    auto scrub_payloads = [&] {
      for (std::string& payload : payloads) scrub_text(payload);
    };
    for (size_t i = 0; i < n; ++i) {
      if (cancel.is_cancelled()) {
        scrub_payloads();
        return fail(interrupted());
      }
      auto payload = payload_to_text(atoms[i].payload);
      if (!payload) {
        scrub_payloads();
        return fail(std::move(payload).error());
      }
      payloads.push_back(std::move(*payload));
    }
    // The key store's growth for the batch needs only its size: its writes
    // and flushes run beside the sealing, and the reservation below then
    // takes the slots it made. Only a cancel comes between the two.
    std::future<void> grown = std::async(std::launch::async, [&db, n] { grow_atom_store_for(db, n); });
    // Sealing (a fresh key, its wrapping, the encryption) is most of an
    // encrypted batch's work and each atom's is its own: spread over the
    // pool when it is free, never waiting behind another caller's job, in
    // runs of atoms whose tags fill the hash lanes together.
    std::vector<SealedPayload> sealed(n);
    const size_t runs = (n + kSealRun - 1) / kSealRun;
    ThreadPool::global().run_if_free(runs, [&](size_t r) {
      const size_t first = r * kSealRun, count = std::min(kSealRun, n - first);
      std::vector<AtomToSeal> run(count);
      for (size_t i = 0; i < count; ++i)
        run[i] = AtomToSeal{ids[first + i], vectors[first + i], atoms[first + i].text, payloads[first + i]};
      seal_atoms(*region.atom_wrap_key, run, std::span<SealedPayload>(sealed).subspan(first, count));
    });
    scrub_payloads();
    grown.wait();
    if (cancel.is_cancelled()) return fail(interrupted());
    std::vector<std::pair<int64_t, storage::WrappedKey>> keys;
    keys.reserve(n);
    for (size_t i = 0; i < n; ++i) keys.emplace_back(ids[i], sealed[i].wrapped_key);
    auto staged = StagedAtomKeys::stage(db, keys);
    for (auto& [id, wrapped] : keys) secure_zero(wrapped.data(), wrapped.size());
    if (!staged) return fail(MemoryError::storage(std::move(staged).error()));
    // The rows, the atoms' and then the caller's, go in while the store
    // flushes the keys they bind; the keys are confirmed (or their slots
    // released) before the rows' outcome counts, so the caller sees the
    // error and the pending keys that the flush first, then the rows, would
    // give. Nothing commits before the keys are durable.
    const auto& stored = staged->bindings();
    auto rows = [&]() -> Result<void, MemoryError> {
      std::vector<sql::Value> params;
      params.reserve(n * kAtomRowParams);
      for (size_t i = 0; i < n; ++i) {
        if (cancel.is_cancelled()) return fail(interrupted());
        DZ_CHECK(check_key_gen(stored[i].second));
        params.insert(params.end(), {sql::Value::integer(ids[i]), sql::Value::integer(region.region_id),
                                     sql::Value::text(atoms[i].kind), sql::Value::blob(sealed[i].sealed),
                                     sql::Value::integer(stored[i].first),
                                     sql::Value::integer(static_cast<int64_t>(stored[i].second)),
                                     sql::Value::real(atoms[i].importance), sql::Value::real(atoms[i].confidence),
                                     sql::Value::integer(atoms[i].immutable ? 1 : 0), creation_time(atoms[i]),
                                     expiry_value(atoms[i])});
      }
      return insert_rows(conn, sealed_insert_head(region.atom_table), kAtomRowShape, kAtomRowParams, params,
                         cancel);
    }();
    Result<void, MemoryError> after = {};
    if (rows && after_rows && !cancel.is_cancelled()) after = after_rows(ids);
    if (auto confirmed = staged->finish(); !confirmed) return fail(MemoryError::storage(std::move(confirmed).error()));
    for (size_t i = 0; i < n; ++i) pending.push(ids[i], stored[i].first, stored[i].second);
    DZ_CHECK(rows);
    if (cancel.is_cancelled()) return fail(interrupted());
    DZ_CHECK(after);
    return ids;
  }
  if (cancel.is_cancelled()) return fail(interrupted());
  if (after_rows) DZ_CHECK(after_rows(ids));
  return ids;
}

void raise_max_atom_id(const RegionHandle& region, int64_t id) {
  if (!region.max_atom_id) return;
  int64_t seen = region.max_atom_id->load();
  while (seen < id && !region.max_atom_id->compare_exchange_weak(seen, id)) {
  }
}

void note_sealed_write(MemoryEngine& engine, const RegionHandle& region, EngineLockGuard& guard) {
  if (!region.encrypted()) return;
  restamp_sealed_cache_after_add(*engine.database(), region, guard);
}

void drop_stale_attachment(MemoryEngine& engine, std::string_view name, int64_t region_id, const MemoryError& error) {
  if (!error.is(MemoryErrorKind::RegionNotFound)) return;
  std::unique_ptr<DeferredDetach> detached = engine.shared()->detach_attached_region(name, region_id);
  detached.reset();
}

}  // namespace dz::mem
