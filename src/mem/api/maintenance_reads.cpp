// Region resolution of the maintenance handle, and the reads, erasure and
// verification over it.
#include <string>

#include "mem/api/maintenance_api.hpp"
#include "mem/atoms/filtered_fetch.hpp"
#include "mem/atoms/id_lists.hpp"
#include "mem/atoms/maintenance_reads.hpp"
#include "mem/engine/engine_lock_guard.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/engine/region_row.hpp"
#include "mem/sealed/maintenance_forget.hpp"

namespace dz::mem::api {

namespace {

Result<void, MemoryError> check_not_cancelled(const CancelFlag& cancel) {
  if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
  return {};
}

// How far an encrypted region's key is taken: counting only needs the slot
// to be live; reading atoms needs the key that unwraps their keys.
enum class KeyUse : uint8_t { SlotOnly, AtomWrap };

// A region as one maintenance call holds it, with the lock and connection
// that call runs under (released in the reverse order of their fields).
struct ResolvedRegion {
  EngineLockGuard guard;
  std::unique_ptr<sql::Connection> conn;
  RegionRow row;
  std::string table;
  std::optional<storage::Key32> atom_wrap_key;

  explicit ResolvedRegion(const DatabaseRef& db) : guard(db) {}
};

Result<std::unique_ptr<ResolvedRegion>, MemoryError> resolve(const DatabaseRef& db, std::string_view region_name,
                                                             KeyUse key_use, const CancelFlag& cancel) {
  DZ_CHECK(check_not_cancelled(cancel));
  const std::string name = ascii_lowercase(region_name);
  auto out = std::make_unique<ResolvedRegion>(db);
  auto conn = sql::Connection::open(db);
  if (!conn) return fail(MemoryError(std::move(conn).error()));
  out->conn = std::move(*conn);
  std::optional<RegionRow> row = DZ_TRY(fetch_region_row(*out->conn, name));
  if (!row) return fail(MemoryError::region_not_found(name));
  out->row = std::move(*row);
  auto metadata = DZ_TRY(read_region_metadata(*out->conn, out->row.id));
  if (auto mark = DZ_TRY(parse_reembed_mark(metadata, out->row.id)))
    return fail(MemoryError::invalid_data("region '" + name + "' stopped during re-embedding to '" + mark->to_model +
                                          "'; resume reembed_region before using it"));
  if (out->row.encrypted) {
    if (!db->region_keys())
      return fail(MemoryError::storage(storage::StorageError(storage::StorageErrorKind::RegionKeysDisabled)));
    if (key_use == KeyUse::SlotOnly) {
      DZ_TRY(read_region_key_slot(*db, name, out->row));
    } else {
      out->atom_wrap_key.emplace(DZ_TRY(region_atom_wrap_key(*db, name, out->row)));
    }
  }
  DZ_CHECK(check_not_cancelled(cancel));
  out->table = atom_table_name(out->row.embedding_dim, out->row.embedding_metric, out->row.encrypted);
  return out;
}

const storage::Key32* wrap_key(const ResolvedRegion& r) { return r.atom_wrap_key ? &*r.atom_wrap_key : nullptr; }

}  // namespace

Result<uint64_t, MemoryError> maintenance_count_atoms(const DatabaseRef& db, std::string_view region) {
  const CancelFlag cancel = db->cancel_token();
  auto r = DZ_TRY(resolve(db, region, KeyUse::SlotOnly, cancel));
  const uint64_t n =
      DZ_TRY(mem::maintenance_count(*db, *r->conn, r->row.id, r->row.encrypted, r->table, cancel));
  DZ_CHECK(check_not_cancelled(cancel));
  return n;
}

Result<std::vector<AtomHit>, MemoryError> maintenance_fetch_atoms(const DatabaseRef& db, std::string_view region,
                                                                  const FetchOptions& options) {
  const CancelFlag cancel = db->cancel_token();
  std::vector<AtomHit> hits;
  {
    auto r = DZ_TRY(resolve(db, region, options.limit == 0 ? KeyUse::SlotOnly : KeyUse::AtomWrap, cancel));
    if (options.limit == 0) return hits;
    hits = DZ_TRY(mem::maintenance_fetch(*db, *r->conn, r->row.id, r->table, options, wrap_key(*r), cancel));
    if (cancel.is_cancelled()) {
      for (AtomHit& h : hits) scrub_hit(h);
      return fail(MemoryError::interrupted());
    }
  }
  DZ_CHECK(charge_returned_hits(hits));
  return hits;
}

Result<std::vector<std::optional<AtomHit>>, MemoryError> maintenance_fetch_atoms_by_ids(
    const DatabaseRef& db, std::string_view region, std::span<const int64_t> ids) {
  DZ_CHECK(check_unique_ids(ids));
  if (ids.empty()) return std::vector<std::optional<AtomHit>>{};
  const CancelFlag cancel = db->cancel_token();
  FetchedHits fetched;
  {
    auto r = DZ_TRY(resolve(db, region, KeyUse::AtomWrap, cancel));
    fetched = DZ_TRY(fetch_rows_by_ids(*db, *r->conn, r->row.id, r->table, wrap_key(*r), ids, cancel));
    if (cancel.is_cancelled()) {
      for (auto& [id, h] : fetched) scrub_hit(h);
      return fail(MemoryError::interrupted());
    }
  }
  std::vector<std::optional<AtomHit>> out = order_hits_by_ids(fetched, ids);
  DZ_CHECK(charge_fetched_hits(out));
  return out;
}

Result<ErasureReceipt, MemoryError> maintenance_forget_atoms(const DatabaseRef& db, std::string_view region,
                                                             std::span<const int64_t> ids, bool force) {
  const CancelFlag cancel = db->cancel_token();
  auto r = DZ_TRY(resolve(db, region, KeyUse::SlotOnly, cancel));
  return maintenance_forget(*db, *r->conn, MaintenanceRegion{r->row.id, r->row.encrypted}, r->table, ids, force,
                            cancel, r->guard);
}

Result<std::vector<AtomAttestation>, MemoryError> maintenance_verify_atoms(const DatabaseRef& db,
                                                                           std::string_view region,
                                                                           std::span<const int64_t> ids) {
  const CancelFlag cancel = db->cancel_token();
  auto r = DZ_TRY(resolve(db, region, ids.empty() ? KeyUse::SlotOnly : KeyUse::AtomWrap, cancel));
  if (ids.empty()) return std::vector<AtomAttestation>{};
  return maintenance_verify(*db, *r->conn, r->row.id, r->table, wrap_key(*r), ids, cancel);
}

}  // namespace dz::mem::api
