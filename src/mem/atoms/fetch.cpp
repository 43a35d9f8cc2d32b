// The fetch family: filtered fetches, one atom by id, the newest atom of a
// kind. Plaintext regions read through SQL alone; encrypted regions open
// each row with its per-atom key.
#include <limits>
#include <string>
#include <vector>

#include "mem/atoms/atom_operations.hpp"
#include "mem/atoms/clock.hpp"
#include "mem/atoms/filtered_fetch.hpp"
#include "mem/atoms/live_keys.hpp"
#include "mem/atoms/read_frame.hpp"
#include "mem/atoms/scrub.hpp"
#include "mem/atoms/write_frame.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/limits/read_limits.hpp"
#include "mem/sealed/sealed_atom.hpp"

namespace dz::mem {
namespace {

constexpr std::string_view kSealedColumns =
    "SELECT id, kind, sealed, score, confidence, immutable, created_at, expires_at, key_slot, key_gen";
constexpr std::string_view kPlainColumns =
    "SELECT id, kind, payload, text_content, score, confidence, immutable, created_at, expires_at";

// "<columns>, region_id FROM <table> WHERE id = $1", made in one buffer:
// it is built on every call.
std::string by_id_statement(std::string_view columns, std::string_view table) {
  std::string out;
  out.reserve(columns.size() + table.size() + 40);
  out.append(columns).append(", region_id FROM ").append(table).append(" WHERE id = $1");
  return out;
}

// Whether a row read by its id alone belongs to the region and has not
// expired by `now`: the tests a WHERE clause would make, on cells the row
// carries anyway. Left to SQL they are an expression evaluated per call
// (no stored-bytes filter on a key lookup), which costs more than the read.
bool owned_and_live(const sql::Row& row, size_t region_cell, size_t expires_cell, const RegionHandle& region,
                    int64_t now) {
  const sql::Value& owner = row[region_cell];
  if (owner.kind() != sql::ValueKind::Integer || owner.as_integer() != region.region_id) return false;
  return stored_expiry_live(row[expires_cell], now);
}

// Steps 3-6 of opening one sealed row whose key is known live.
Result<AtomHit, MemoryError> open_sealed_row(const RegionHandle& region, const sql::Row& row, int64_t id,
                                             const storage::WrappedKey& wrapped) {
  auto blob = DZ_TRY(value_as_blob(row[2]));
  SealedContent opened = DZ_TRY(open_sealed_atom(*region.atom_wrap_key, wrapped, id, blob));
  std::string kind = DZ_TRY(value_as_text(row[1]));
  DZ_CHECK(read_limit_charge_atom(kind.size(), opened.text, opened.payload));
  StoredAtomFields fields = DZ_TRY(decode_stored_fields(row, kSealedFieldCells));
  return make_hit(id, std::move(kind), std::move(opened.text), std::move(opened.payload), fields);
}

// The closing of fetch_one and fetch_last: cancellation, then the
// returned-item charge of a present hit.
Result<std::optional<AtomHit>, MemoryError> close_single(Result<std::optional<AtomHit>, MemoryError> out,
                                                         const CancelFlag& cancel) {
  if (!out) return out;
  if (cancel.is_cancelled()) {
    if (*out) scrub_hit(**out);
    return fail(MemoryError::interrupted());
  }
  if (*out) {
    AtomHit& hit = **out;
    auto charged = read_limit_charge_payload(ReadLimitKind::ReturnedItems, hit.kind.size(), hit.text.size(), hit.payload);
    if (!charged) {
      scrub_hit(hit);
      return fail(std::move(charged).error());
    }
  }
  return out;
}

}  // namespace

Result<std::vector<AtomHit>, MemoryError> fetch_rows(MemoryEngine& engine, std::string_view region_name,
                                                     const FetchOptions& options) {
  core::DatabaseHandle& db = *engine.database();
  const CancelFlag cancel = db.cancel_token();
  DZ_CHECK(check_cancel(cancel));
  const std::string name = ascii_lowercase(region_name);
  const std::shared_ptr<const RegionHandle> attached = DZ_TRY(engine.resolve_region_shared(name));
  const RegionHandle& region = *attached;
  if (options.limit == 0) return std::vector<AtomHit>{};
  auto hits = DZ_TRY(locked_read(engine, name, region, [&](sql::Connection& conn) {
    if (!region.encrypted()) return fetch_plain_atoms(conn, region.region_id, region.atom_table, options, cancel);
    return fetch_sealed_atoms(db, conn, region.region_id, region.atom_table, *region.atom_wrap_key, options, cancel);
  }));
  if (cancel.is_cancelled()) {
    for (auto& h : hits) scrub_hit(h);
    return fail(MemoryError::interrupted());
  }
  return hits;
}

Result<std::vector<AtomHit>, MemoryError> fetch(MemoryEngine& engine, std::string_view region,
                                                const FetchOptions& options) {
  std::vector<AtomHit> hits = DZ_TRY(fetch_rows(engine, region, options));
  DZ_CHECK(charge_returned_hits(hits));
  return hits;
}

Result<std::vector<AtomHit>, MemoryError> fetch_kind(MemoryEngine& engine, std::string_view region,
                                                     std::string_view kind, const json::JsonValue* payload_filter,
                                                     uint64_t limit) {
  FetchOptions options;
  options.kind = std::string(kind);
  if (payload_filter) options.payload_filter = *payload_filter;
  options.limit = limit;
  return fetch(engine, region, options);
}

Result<std::optional<AtomHit>, MemoryError> fetch_one(MemoryEngine& engine, std::string_view region_name,
                                                      int64_t atom_id) {
  core::DatabaseHandle& db = *engine.database();
  const CancelFlag cancel = db.cancel_token();
  DZ_CHECK(check_cancel(cancel));
  const std::string name = ascii_lowercase(region_name);
  const std::shared_ptr<const RegionHandle> attached = DZ_TRY(engine.resolve_region_shared(name));
  const RegionHandle& region = *attached;
  const sql::Value params[] = {sql::Value::integer(atom_id)};
  const int64_t now = unix_now_micros();
  auto out = locked_read(engine, name, region, [&](sql::Connection& conn) -> Result<std::optional<AtomHit>, MemoryError> {
    if (!region.encrypted()) {
      sql::QueryResult rows = DZ_TRY(query(conn, by_id_statement(kPlainColumns, region.atom_table), params));
      if (rows.rows.empty() || !owned_and_live(rows.rows.front(), 9, kPlainFieldCells.expires_at, region, now)) {
        return std::nullopt;
      }
      return DZ_TRY(AtomHit::from_plain_row(rows.rows.front()));
    }
    sql::QueryResult rows = DZ_TRY(query(conn, by_id_statement(kSealedColumns, region.atom_table), params));
    if (rows.rows.empty() || !owned_and_live(rows.rows.front(), 10, kSealedFieldCells.expires_at, region, now)) {
      return std::nullopt;
    }
    const sql::Row& row = rows.rows.front();
    const int64_t id = DZ_TRY(value_as_i64(row[0]));
    KeyRead key = DZ_TRY(check_one_key_binding(db, id, row[8], row[9]));
    if (!key.live) return std::nullopt;
    return DZ_TRY(open_sealed_row(region, row, id, key.wrapped_key));
  });
  return close_single(std::move(out), cancel);
}

Result<std::optional<AtomHit>, MemoryError> fetch_last(MemoryEngine& engine, std::string_view region_name,
                                                       std::string_view kind) {
  core::DatabaseHandle& db = *engine.database();
  const CancelFlag cancel = db.cancel_token();
  DZ_CHECK(check_cancel(cancel));
  const std::string name = ascii_lowercase(region_name);
  const std::shared_ptr<const RegionHandle> attached = DZ_TRY(engine.resolve_region_shared(name));
  const RegionHandle& region = *attached;
  const int64_t now = unix_now_micros();
  auto out = locked_read(engine, name, region, [&](sql::Connection& conn) -> Result<std::optional<AtomHit>, MemoryError> {
    if (!region.encrypted()) {
      FetchOptions newest;
      newest.kind = std::string(kind);
      newest.limit = 1;
      newest.newest = true;
      std::vector<AtomHit> hits = DZ_TRY(fetch_plain_atoms(conn, region.region_id, region.atom_table, newest, cancel));
      if (hits.empty()) return std::nullopt;
      return std::optional<AtomHit>(std::move(hits.front()));
    }
    // Newest first, a page at a time: the first row whose key is live is
    // the answer, so the rows behind it are never read.
    constexpr int64_t kPage = 16;
    std::vector<sql::Value> paged{sql::Value::integer(region.region_id), sql::Value::text(kind),
                                  sql::Value::timestamp(now), sql::Value::integer(std::numeric_limits<int64_t>::max())};
    const std::string statement = std::string(kSealedColumns) + " FROM " + region.atom_table +
                                  " WHERE region_id = $1 AND kind = $2 AND (expires_at IS NULL OR expires_at > $3) "
                                  "AND id < $4 ORDER BY id DESC LIMIT " + std::to_string(kPage);
    for (;;) {
      sql::QueryResult rows = DZ_TRY(query(conn, statement, paged));
      std::vector<KeyRead> keys = DZ_TRY(filter_live_key_bindings(db, rows.rows, 8, 9));
      for (size_t i = 0; i < rows.rows.size(); ++i) {
        if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
        const int64_t id = DZ_TRY(value_as_i64(rows.rows[i][0]));
        if (keys[i].live) return DZ_TRY(open_sealed_row(region, rows.rows[i], id, keys[i].wrapped_key));
      }
      if (rows.rows.size() < static_cast<size_t>(kPage)) return std::nullopt;
      paged.back() = sql::Value::integer(DZ_TRY(value_as_i64(rows.rows.back()[0])));
    }
  });
  return close_single(std::move(out), cancel);
}

}  // namespace dz::mem
