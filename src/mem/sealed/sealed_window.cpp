#include "mem/sealed/sealed_window.hpp"

#include <cstdio>
#include <cstdlib>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/secure.hpp"
#include "mem/atoms/atom_records.hpp"
#include "mem/atoms/clock.hpp"
#include "mem/atoms/id_lists.hpp"
#include "mem/atoms/live_keys.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/limits/read_limits.hpp"
#include "mem/sealed/key_bindings.hpp"
#include "mem/sealed/payload_containment.hpp"
#include "mem/sealed/sealed_atom.hpp"
#include "mem/sealed/sealed_cache_acquire.hpp"
#include "mem/sealed/sealed_scan.hpp"
#include "mem/sealed/sealed_search.hpp"

namespace dz::mem {

namespace {

using sql::Value;

std::string placeholders(size_t first, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i != 0) out += ", ";
    out += fmt::format("${}", first + i);
  }
  return out;
}

// Removes hits superseded by a live atom: both ends of the edge unexpired
// and both keys live.
// The ids among `hits` superseded by a live atom: both ends of the edge
// unexpired and both keys live.
Result<void, MemoryError> collect_superseded(std::span<const SealedHit> hits, sql::Connection& conn,
                                             core::DatabaseHandle& db, const RegionHandle& region,
                                             std::unordered_set<int64_t>& superseded) {
  const size_t n = hits.size();
  const std::string sql = fmt::format(
      "SELECT e.src_id, e.dst_id{} FROM memory_edges e JOIN {} src ON src.id = e.src_id JOIN {} dst ON dst.id = "
      "e.dst_id WHERE e.kind = 'supersedes' AND e.dst_id IN ({}) AND src.region_id = ${} AND dst.region_id = ${} "
      "AND (src.expires_at IS NULL OR src.expires_at > ${}) AND (dst.expires_at IS NULL OR dst.expires_at > ${})",
      ", src.key_slot, src.key_gen, dst.key_slot, dst.key_gen", region.atom_table, region.atom_table,
      placeholders(1, n), n + 1, n + 1, n + 2, n + 2);
  std::vector<Value> params;
  params.reserve(n + 2);
  for (const SealedHit& hit : hits) params.push_back(Value::integer(hit.id));
  params.push_back(Value::integer(region.region_id));
  params.push_back(Value::timestamp(std::max<int64_t>(unix_now_micros(), 0)));
  sql::QueryResult edges = DZ_TRY(query(conn, sql, params));
  if (edges.rows.empty()) return {};

  std::vector<KeyBinding> distinct;
  std::unordered_map<int64_t, size_t> binding_index;  // by atom id (one binding per row id)
  std::vector<std::pair<size_t, size_t>> pairs;
  std::vector<int64_t> destinations;
  auto index_of = [&](const KeyBinding& b) {
    auto [at, inserted] = binding_index.try_emplace(b.atom_id, distinct.size());
    if (inserted) distinct.push_back(b);
    return at->second;
  };
  for (const sql::Row& row : edges.rows) {
    const int64_t src = DZ_TRY(value_as_i64(row[0]));
    const KeyBinding src_binding = DZ_TRY(KeyBinding::from_values(src, row[2], row[3]));
    const int64_t dst = DZ_TRY(value_as_i64(row[1]));
    const KeyBinding dst_binding = DZ_TRY(KeyBinding::from_values(dst, row[4], row[5]));
    pairs.emplace_back(index_of(src_binding), index_of(dst_binding));
    destinations.push_back(dst);
  }
  std::vector<uint8_t> live = DZ_TRY(read_atom_keys_batch(db, distinct));
  for (size_t i = 0; i < pairs.size(); ++i)
    if (live[pairs[i].first] != 0 && live[pairs[i].second] != 0) superseded.insert(destinations[i]);
  return {};
}

// Statements carry at most kMaxIdsPerStatement ids each.
Result<void, MemoryError> drop_superseded(std::vector<SealedHit>& hits, sql::Connection& conn,
                                          core::DatabaseHandle& db, const RegionHandle& region) {
  std::unordered_set<int64_t> superseded;
  const std::span<const SealedHit> all(hits);
  for (size_t at = 0; at < all.size(); at += kMaxIdsPerStatement)
    DZ_CHECK(collect_superseded(all.subspan(at, std::min(kMaxIdsPerStatement, all.size() - at)), conn, db, region,
                                superseded));
  std::erase_if(hits, [&](const SealedHit& h) { return superseded.contains(h.id); });
  return {};
}

// Keeps the hits whose key is still live.
Result<void, MemoryError> drop_erased(std::vector<SealedHit>& hits, sql::Connection& conn, core::DatabaseHandle& db,
                                      const RegionHandle& region) {
  std::vector<int64_t> ids;
  ids.reserve(hits.size());
  for (const SealedHit& hit : hits) ids.push_back(hit.id);
  std::array<Value, 1> params{Value::integer(region.region_id)};
  std::unordered_set<int64_t> live;
  for (size_t at = 0; at < ids.size(); at += kMaxIdsPerStatement) {
    const std::span<const int64_t> chunk = std::span(ids).subspan(at, std::min(kMaxIdsPerStatement, ids.size() - at));
    sql::QueryResult rows = DZ_TRY(
        query(conn,
              fmt::format("SELECT id, key_slot, key_gen FROM {} WHERE region_id = $1 AND id IN ({})",
                          region.atom_table, join_ids(chunk)),
              params));
    std::vector<KeyRead> keys = DZ_TRY(filter_live_key_bindings(db, rows.rows, 1, 2));
    for (size_t i = 0; i < rows.rows.size(); ++i) {
      secure_zero(keys[i].wrapped_key.data(), keys[i].wrapped_key.size());
      const int64_t id = DZ_TRY(value_as_i64(rows.rows[i][0]));
      if (keys[i].live) live.insert(id);
    }
  }
  std::erase_if(hits, [&](const SealedHit& h) { return !live.contains(h.id); });
  return {};
}

SealedCandidate candidate_from_cache(const CachedAtom& atom, int64_t id, std::optional<float> distance) {
  SealedCandidate c;
  c.expires_at = atom.expires_at;
  c.kind = atom.kind;
  c.text = atom.text;
  c.distance = distance;
  c.payload = atom.payload;
  c.id = id;
  c.created_at = atom.created_at;
  c.score = atom.score;
  c.confidence = atom.confidence;
  c.immutable = atom.immutable;
  return c;
}

// Opens the hits the cache does not hold from their rows.
Result<void, MemoryError> fetch_uncached(std::span<const SealedHit> fetch, const SealedWindowRequest& request,
                                         sql::Connection& conn, core::DatabaseHandle& db, const RegionHandle& region,
                                         int64_t now, const CancelFlag& cancel, std::vector<SealedCandidate>& out) {
  const size_t m = fetch.size();
  std::unordered_map<int64_t, std::optional<float>> distances;
  std::vector<Value> params;
  params.reserve(m + 1);
  for (const SealedHit& hit : fetch) {
    distances.emplace(hit.id, hit.distance);
    params.push_back(Value::integer(hit.id));
  }
  params.push_back(Value::timestamp(now));
  sql::QueryResult rows = DZ_TRY(query(
      conn,
      fmt::format("SELECT id, kind, sealed, score, confidence, created_at, immutable, expires_at, key_slot, key_gen "
                  "FROM {} WHERE id IN ({}) AND (expires_at IS NULL OR expires_at > ${})",
                  region.atom_table, placeholders(1, m), m + 1),
      params));
  std::vector<KeyRead> keys = DZ_TRY(filter_live_key_bindings(db, rows.rows, 8, 9));
  struct WipeKeys {
    std::vector<KeyRead>& keys;
    ~WipeKeys() {
      for (KeyRead& k : keys) secure_zero(k.wrapped_key.data(), k.wrapped_key.size());
    }
  } wipe_keys{keys};
  for (size_t i = 0; i < rows.rows.size(); ++i) {
    if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
    const sql::Row& row = rows.rows[i];
    const int64_t id = DZ_TRY(value_as_i64(row[0]));
    if (!keys[i].live) continue;
    SealedCandidate c;
    c.id = id;
    c.kind = DZ_TRY(sealed_kind_from_value(row[1]));
    if (auto d = distances.find(id); d != distances.end()) c.distance = d->second;
    c.score = DZ_TRY(stored_f32_from_value(row[3]));
    c.confidence = DZ_TRY(stored_f32_from_value(row[4]));
    c.created_at = DZ_TRY(stored_timestamp_from_value(row[5]));
    c.expires_at = DZ_TRY(stored_opt_timestamp_from_value(row[7]));
    c.immutable = DZ_TRY(stored_bool_from_value(row[6]));
    std::span<const uint8_t> blob = DZ_TRY(value_as_blob(row[2]));
    SealedContent content = DZ_TRY(open_sealed_atom(*region.atom_wrap_key, keys[i].wrapped_key, id, blob));
    if (request.payload_filter != nullptr && !json_contains(content.payload, *request.payload_filter)) continue;
    c.text = std::move(content.text);
    c.payload = std::move(content.payload);
    DZ_CHECK(read_limit_charge_payload(ReadLimitKind::RowsRead, c.kind.size(), c.text.size(), c.payload));
    out.push_back(std::move(c));
  }
  return {};
}

}  // namespace

Result<SealedWindowResult, MemoryError> sealed_window_candidates(MemoryEngine& engine, const RegionHandle& region,
                                                                 const SealedWindowRequest& request,
                                                                 sql::Connection& conn, EngineLockGuard& guard,
                                                                 uint64_t window, const CancelFlag& cancel) {
  if (!region.encrypted() || !region.cache_slot) {
    std::fputs("sealed_window_candidates on plaintext region\n", stderr);
    std::abort();
  }
  core::DatabaseHandle& db = *engine.database();
  SealedCacheSlot& slot = *region.cache_slot;
  const int64_t high_water = region.max_atom_id ? region.max_atom_id->load() : 0;
  const SealedWriteCounter counter = read_sealed_write_counter(db);

  std::vector<SealedHit> hits;
  std::optional<AtomTableState> searched;
  {
    AcquiredSealedCache acquired =
        DZ_TRY(acquire_sealed_cache(engine, region, conn, guard, counter, high_water, cancel));
    if (acquired.cache != nullptr) {
      searched = acquired.cache->table_state;
      hits = DZ_TRY(
          search_sealed_cache(*acquired.cache, request, window, conn, db, region, high_water, cancel));
    }
  }
  const uint64_t c0 = hits.size();
  const bool exhausted = c0 < window;
  // Hits that cannot be measured are no candidates; they counted above.
  std::erase_if(hits, [](const SealedHit& h) { return !h.distance.has_value(); });

  if (!request.include_superseded && !hits.empty()) DZ_CHECK(drop_superseded(hits, conn, db, region));
  if (!hits.empty()) DZ_CHECK(drop_erased(hits, conn, db, region));
  SealedWindowResult result;
  result.exhausted = exhausted;
  if (hits.empty()) return result;

  const int64_t now = std::max<int64_t>(unix_now_micros(), 0);
  std::vector<SealedHit> fetch;
  {
    std::shared_lock lock(slot.mu);
    const SealedRegionCache* cache = region_cache(slot);
    if (searched && (cache == nullptr || cache->table_state != *searched))
      return fail(MemoryError::invalid_data(fmt::format(
          "atom table '{}' changed between sealed ranking and materialization; retry", region.atom_table)));
    for (const SealedHit& hit : hits) {
      if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
      auto entry = cache != nullptr ? cache->atoms.find(hit.id) : decltype(cache->atoms.find(hit.id)){};
      if (cache == nullptr || entry == cache->atoms.end()) {
        fetch.push_back(hit);
        continue;
      }
      const CachedAtom& atom = entry->second;
      if (atom.expires_at && *atom.expires_at <= now) continue;
      if (request.payload_filter != nullptr && !json_contains(atom.payload, *request.payload_filter)) continue;
      DZ_CHECK(read_limit_charge_bytes(ReadLimitKind::RowsRead, atom.charged_size));
      result.candidates.push_back(candidate_from_cache(atom, hit.id, hit.distance));
    }
  }
  const std::span<const SealedHit> to_fetch(fetch);
  for (size_t at = 0; at < to_fetch.size(); at += kMaxIdsPerStatement)
    DZ_CHECK(fetch_uncached(to_fetch.subspan(at, std::min(kMaxIdsPerStatement, to_fetch.size() - at)), request, conn,
                            db, region, now, cancel, result.candidates));

  if (searched) {
    const AtomTableState state = DZ_TRY(atom_table_snapshot_state(db, region.atom_table));
    if (state != *searched) {
      std::unique_ptr<SealedAnnCache> stale;
      {
        std::unique_lock lock(slot.mu);
        if (const SealedRegionCache* cache = region_cache(slot); cache != nullptr && cache->table_state == *searched)
          stale = std::move(slot.cache);
      }
      guard.defer(std::move(stale));
      return fail(MemoryError::invalid_data(
          fmt::format("atom table '{}' changed during sealed recall; retry", region.atom_table)));
    }
  }
  if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
  return result;
}

}  // namespace dz::mem
