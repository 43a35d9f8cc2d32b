#include "mem/maint/eviction.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "mem/maint/cancellation.hpp"

#include "mem/atoms/atom_input.hpp"
#include "mem/atoms/atom_records.hpp"
#include "mem/atoms/clock.hpp"
#include "mem/atoms/id_lists.hpp"
#include "mem/atoms/live_keys.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/maint/access_figures.hpp"
#include "mem/sealed/ann_invalidation.hpp"
#include "mem/sealed/atom_deletion.hpp"
#include "mem/sealed/sealed_erasure.hpp"
#include "mem/sealed/payload_containment.hpp"
#include "mem/sealed/sealed_atom.hpp"

namespace dz::mem {
namespace {

using sql::Value;
using Kind = EvictionPolicy::Kind;

constexpr size_t kSealedScanRows = 4096;

std::atomic<void (*)(size_t)> sealed_scan_page_observer{nullptr};

Result<void, MemoryError> validate(const EvictionPolicy& p) {
  switch (p.kind) {
    case Kind::Stale:
      if (p.older_than_micros <= 0)
        return fail(MemoryError::invalid_data("stale eviction age must be greater than zero"));
      break;
    case Kind::Lru:
      // `!(x > 0)` also refuses NaN; subnormals pass.
      if (!(p.keep_fraction > 0.0f) || !std::isfinite(p.keep_fraction) || p.keep_fraction > 1.0f)
        return fail(MemoryError::invalid_data("LRU keep fraction must be finite and in (0, 1]"));
      break;
    case Kind::LowImportance:
      if (!std::isfinite(p.importance_threshold) || !std::isfinite(p.confidence_threshold) ||
          p.confidence_threshold < 0.0f || p.confidence_threshold > 1.0f)
        return fail(MemoryError::invalid_data(
            "low-importance eviction thresholds must be finite and confidence must be between 0 and 1"));
      break;
    default: break;
  }
  return {};
}

// How the region's rows lie in its atom table: whether one walk of the
// table that passes over the other regions' rows costs less than the
// region's index entries (the region holds at least half of the table), and
// whether the table holds no row of another region.
struct TableShare {
  bool walk_table = false;
  bool only_own = false;
};

struct Selection {
  MemoryEngine& engine;
  sql::Connection& conn;
  const RegionHandle& region;
  const CancelFlag& cancel;
  const AccessFigures& accesses;
  int64_t now;
  // How the region's rows lie in the atom table, found once per eviction
  // (see table_share).
  mutable std::optional<TableShare> counted_share = std::nullopt;
};

// `conditions` with every "$n" placeholder one lower.
std::string placeholders_down(std::string_view conditions) {
  std::string out;
  for (size_t i = 0; i < conditions.size(); ++i) {
    out += conditions[i];
    if (conditions[i] != '$') continue;
    size_t end = i + 1;
    while (end < conditions.size() && conditions[end] >= '0' && conditions[end] <= '9') ++end;
    if (end == i + 1) continue;
    out += std::to_string(std::stoul(std::string(conditions.substr(i + 1, end - i - 1))) - 1);
    i = end - 1;
  }
  return out;
}

// The first column of the one row a count statement returns.
Result<int64_t, MemoryError> count_of(sql::Connection& conn, const std::string& sql, std::span<const Value> params) {
  sql::ExecutionResult result = DZ_TRY(execute_params(conn, sql, params));
  if (!result.is_query()) return int64_t{0};
  const sql::QueryResult rows = std::move(result).take_query();
  if (rows.rows.empty() || rows.rows[0].empty()) return int64_t{0};
  return value_as_i64(rows.rows[0][0]);
}

// Whether every row of the table is the region's: the least and the
// greatest region id (read from the ends of the table's (region_id, kind)
// index) are both the region's. False for an empty table. Like the counts
// it spares, it charges no read budget.
Result<bool, MemoryError> table_is_region_only(const Selection& s) {
  const std::string sql = fmt::format("SELECT MIN(region_id), MAX(region_id) FROM {}", s.region.atom_table);
  sql::ExecutionResult result = DZ_TRY(execute_params(s.conn, sql, {}));
  if (!result.is_query()) return false;
  const sql::QueryResult ends = std::move(result).take_query();
  if (ends.rows.empty() || ends.rows[0].size() < 2) return false;
  for (const Value& end : ends.rows[0]) {
    if (!end.is(sql::ValueKind::Integer) || end.as_integer() != s.region.region_id) return false;
  }
  return true;
}

Result<TableShare, MemoryError> table_share(const Selection& s) {
  if (!s.counted_share) {
    if (DZ_TRY(table_is_region_only(s))) {
      s.counted_share = TableShare{true, true};
      return *s.counted_share;
    }
    const std::string& table = s.region.atom_table;
    const Value params[] = {Value::integer(s.region.region_id)};
    const int64_t table_rows = DZ_TRY(count_of(s.conn, fmt::format("SELECT COUNT(*) FROM {}", table), {}));
    const int64_t own_rows =
        DZ_TRY(count_of(s.conn, fmt::format("SELECT COUNT(*) FROM {} WHERE region_id = $1", table), params));
    s.counted_share = TableShare{own_rows * 2 >= table_rows, own_rows == table_rows};
  }
  return *s.counted_share;
}

// The region's rows (`columns`) that meet `conditions`, SQL whose
// placeholders start at $2 for `extra` ($1 is the region id), in the order
// they are read. Through the table's (region_id, kind) index each row costs
// a lookup by key; when the region holds at least half of its table, one
// walk of the table that passes over the other regions' rows costs less, so
// the rows are read that way. Both roads see the same rows.
Result<std::vector<sql::Row>, MemoryError> region_rows(const Selection& s, const TableShare& share,
                                                        std::string_view columns, std::string_view conditions,
                                                        std::span<const Value> extra) {
  const std::string& table = s.region.atom_table;
  std::vector<Value> params{Value::integer(s.region.region_id)};
  params.insert(params.end(), extra.begin(), extra.end());
  if (!share.walk_table) {
    sql::QueryResult rows = DZ_TRY(
        query(s.conn, fmt::format("SELECT {} FROM {} WHERE region_id = $1 AND {}", columns, table, conditions), params));
    return std::move(rows.rows);
  }
  sql::QueryResult rows = DZ_TRY(query(
      s.conn, fmt::format("SELECT region_id, {} FROM {} WHERE {}", columns, table, placeholders_down(conditions)), extra));
  std::vector<sql::Row> own;
  own.reserve(rows.rows.size());
  for (sql::Row& row : rows.rows) {
    if (!row[0].is(sql::ValueKind::Integer) || row[0].as_integer() != s.region.region_id) continue;
    row.erase(row.begin());
    own.push_back(std::move(row));
  }
  return own;
}

Result<std::vector<int64_t>, MemoryError> candidate_query(const Selection& s, std::string_view conditions,
                                                          std::span<const Value> extra) {
  const TableShare share = DZ_TRY(table_share(s));
  const std::vector<sql::Row> rows = DZ_TRY(region_rows(s, share, "id", conditions, extra));
  std::vector<int64_t> ids;
  ids.reserve(rows.size());
  for (const sql::Row& row : rows) {
    if (s.cancel.is_cancelled()) return fail(MemoryError::interrupted());
    ids.push_back(DZ_TRY(value_as_i64(row[0])));
  }
  return ids;
}

Result<std::vector<int64_t>, MemoryError> select_stale(const Selection& s, int64_t older_than) {
  int64_t cutoff = 0;
  if (__builtin_sub_overflow(s.now, older_than, &cutoff))
    return fail(MemoryError::invalid_data("stale eviction cutoff is out of range"));
  const Value params[] = {Value::timestamp(cutoff)};
  std::vector<int64_t> ids = DZ_TRY(
      candidate_query(s, "immutable = 0 AND access_count = 0 AND created_at < $2", params));
  if (s.cancel.is_cancelled()) return fail(MemoryError::interrupted());
  // An atom recall has handed out is not stale, whatever its row says.
  if (!s.accesses.empty()) std::erase_if(ids, [&](int64_t id) { return s.accesses.contains(id); });
  return ids;
}

struct LruRecord {
  int64_t last_access;
  uint32_t count;
  int64_t id;
  auto key() const { return std::tuple(last_access, count, id); }
};

// How many of `mutable_atoms` least-recently-used eviction removes.
int64_t lru_eviction_count(size_t mutable_atoms, float keep_fraction) {
  const float c = static_cast<float>(mutable_atoms);
  const float evicted = std::floor(c * (1.0f - keep_fraction));
  if (std::isnan(evicted)) return 0;
  if (evicted >= 9223372036854775808.0f) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(evicted);
}

// A row of (id, accessed_at, access_count) as its stored figures order it:
// a negative count counts as none, one above 2^32 wraps, a NULL fails.
Result<LruRecord, MemoryError> stored_lru_record(const sql::Row& row) {
  const int64_t id = DZ_TRY(value_as_i64(row[0]));
  const int64_t last = DZ_TRY(stored_timestamp_from_value(row[1]));
  const int64_t stored_count = DZ_TRY(value_as_i64(row[2]));
  const uint32_t hits = stored_count < 0 ? 0 : static_cast<uint32_t>(static_cast<uint64_t>(stored_count));
  return LruRecord{last, hits, id};
}

// The ids of the first `n` records in least-recently-used order. Ids are
// unique, so the order is total and a partial sort is exact.
std::vector<int64_t> first_in_lru_order(std::vector<LruRecord>& records, uint64_t n) {
  const size_t keep = static_cast<size_t>(std::min<uint64_t>(n, records.size()));
  std::partial_sort(records.begin(), records.begin() + static_cast<ptrdiff_t>(keep), records.end(),
                    [](const LruRecord& a, const LruRecord& b) { return a.key() < b.key(); });
  std::vector<int64_t> ids;
  ids.reserve(keep);
  for (size_t i = 0; i < keep; ++i) ids.push_back(records[i].id);
  return ids;
}

// The mutable atoms are read once: their number decides how many go, and
// their rows are decoded only when some do (a malformed row of a region
// that keeps everything fails nothing).
Result<std::vector<int64_t>, MemoryError> select_lru(const Selection& s, float keep_fraction) {
  const TableShare share = DZ_TRY(table_share(s));
  const std::vector<sql::Row> rows =
      DZ_TRY(region_rows(s, share, "id, accessed_at, access_count", "immutable = 0", {}));
  if (s.cancel.is_cancelled()) return fail(MemoryError::interrupted());
  const int64_t n = lru_eviction_count(rows.size(), keep_fraction);
  if (n < 1) return std::vector<int64_t>{};

  std::vector<LruRecord> records;
  records.reserve(rows.size());
  for (const sql::Row& row : rows) {
    if (s.cancel.is_cancelled()) return fail(MemoryError::interrupted());
    LruRecord record = DZ_TRY(stored_lru_record(row));
    if (auto it = s.accesses.find(record.id); it != s.accesses.end()) {
      record.last_access = std::max(record.last_access, it->second.last_recalled_micros);
      record.count += it->second.recall_count;  // modulo 2^32
    }
    records.push_back(record);
  }
  if (s.cancel.is_cancelled()) return fail(MemoryError::interrupted());
  std::vector<int64_t> ids = first_in_lru_order(records, static_cast<uint64_t>(n));
  if (s.cancel.is_cancelled()) return fail(MemoryError::interrupted());
  return ids;
}

// Sealed payloads are opened one row at a time, page by page.
Result<std::vector<int64_t>, MemoryError> select_sealed_predicate(const Selection& s, const json::JsonValue& predicate) {
  if (s.cancel.is_cancelled()) return fail(MemoryError::interrupted());
  const std::string statement =
      fmt::format("SELECT id, sealed, key_slot, key_gen FROM {} WHERE region_id = $1 AND immutable = 0 AND id > $2 "
                  "ORDER BY id LIMIT {}",
                  s.region.atom_table, kSealedScanRows);
  int64_t cursor = std::numeric_limits<int64_t>::min();
  std::vector<int64_t> ids;
  for (;;) {
    if (s.cancel.is_cancelled()) return fail(MemoryError::interrupted());
    const Value params[] = {Value::integer(s.region.region_id), Value::integer(cursor)};
    sql::QueryResult page = DZ_TRY(query(s.conn, statement, params));
    if (page.rows.empty()) break;
    if (auto* observe = sealed_scan_page_observer.load()) observe(page.rows.size());
    std::vector<KeyRead> keys = DZ_TRY(filter_live_key_bindings(*s.engine.database(), page.rows, 2, 3));
    for (size_t i = 0; i < page.rows.size(); ++i) {
      if (s.cancel.is_cancelled()) return fail(MemoryError::interrupted());
      const sql::Row& row = page.rows[i];
      cursor = DZ_TRY(value_as_i64(row[0]));
      if (!keys[i].live) continue;
      if (!row[1].is(sql::ValueKind::Blob))
        return fail(MemoryError::invalid_data(fmt::format("expected blob, got {}", value_debug(row[1]))));
      SealedContent opened =
          DZ_TRY(open_sealed_atom(*s.region.atom_wrap_key, keys[i].wrapped_key, cursor, row[1].as_bytes()));
      if (json_contains(opened.payload, predicate)) ids.push_back(cursor);
    }
    if (page.rows.size() < kSealedScanRows) break;
  }
  if (s.cancel.is_cancelled()) return fail(MemoryError::interrupted());
  return ids;
}

// A rule that a test of each row alone decides: `conditions` with
// placeholders from $2 for `extra`, as region_rows takes them.
struct RowRule {
  std::string conditions;
  std::vector<Value> extra;
};

std::optional<RowRule> row_rule(const Selection& s, const EvictionPolicy& p) {
  switch (p.kind) {
    case Kind::Expired:
      return RowRule{"immutable = 0 AND expires_at IS NOT NULL AND expires_at <= $2", {Value::timestamp(s.now)}};
    case Kind::LowImportance:
      return RowRule{"immutable = 0 AND score < $2 AND confidence < $3",
                     {Value::real(static_cast<double>(p.importance_threshold)),
                      Value::real(static_cast<double>(p.confidence_threshold))}};
    default: return std::nullopt;
  }
}

Result<std::vector<int64_t>, MemoryError> select_candidates(const Selection& s, const EvictionPolicy& p) {
  switch (p.kind) {
    case Kind::Expired:
    case Kind::LowImportance: {
      const RowRule rule = *row_rule(s, p);
      return candidate_query(s, rule.conditions, rule.extra);
    }
    case Kind::Stale: return select_stale(s, p.older_than_micros);
    case Kind::Lru: return select_lru(s, p.keep_fraction);
    case Kind::PredicateMatch: {
      if (s.region.encrypted()) return select_sealed_predicate(s, p.predicate);
      auto text = compact_json(p.predicate);
      if (!text) return fail(MemoryError::invalid_data(fmt::format("predicate not serializable: {}", text.error().display())));
      const Value params[] = {Value::text(*text)};
      return candidate_query(s, "immutable = 0 AND payload @> CAST($2 AS JSONB)", params);
    }
    case Kind::PurgeRegion: {
      // The region's index entries alone name its atoms.
      const Value params[] = {Value::integer(s.region.region_id)};
      sql::QueryResult rows =
          DZ_TRY(query(s.conn, fmt::format("SELECT id FROM {} WHERE region_id = $1", s.region.atom_table), params));
      std::vector<int64_t> ids;
      ids.reserve(rows.rows.size());
      for (const sql::Row& row : rows.rows) {
        if (s.cancel.is_cancelled()) return fail(MemoryError::interrupted());
        ids.push_back(DZ_TRY(value_as_i64(row[0])));
      }
      return ids;
    }
  }
  return std::vector<int64_t>{};
}

Result<void, MemoryError> delete_sealed(const Selection& s, std::span<const int64_t> ids, EngineLockGuard& guard) {
  core::DatabaseHandle& db = *s.engine.database();
  const std::string id_list = join_ids_spaced(ids);
  sql::QueryResult rows = DZ_TRY(
      query(s.conn, fmt::format("SELECT id, key_slot, key_gen FROM {} WHERE id IN ({})", s.region.atom_table, id_list)));
  std::vector<KeyBinding> bindings;
  bindings.reserve(rows.rows.size());
  for (const sql::Row& row : rows.rows) {
    const int64_t id = DZ_TRY(value_as_i64(row[0]));
    bindings.push_back(DZ_TRY(KeyBinding::from_values(id, row[1], row[2])));
  }
  DZ_CHECK(refuse_atoms_in_use(db, bindings));
  if (s.cancel.is_cancelled()) return fail(MemoryError::interrupted());
  // Forget's erasure: segment, keys, then the rows in a batch no
  // cancellation stops; a failure after the keys went is finished by
  // evicting again. Eviction keeps no receipt.
  DZ_TRY(erase_sealed_atoms(db, s.conn, s.region.region_id, s.region.atom_table, bindings, true, true, guard));
  return {};
}

// The candidates are atoms of the region, read under the locks held.
Result<void, MemoryError> delete_plain(const Selection& s, std::span<const int64_t> ids) {
  if (s.cancel.is_cancelled()) return fail(MemoryError::interrupted());
  return in_transaction(s.conn, [&](sql::Connection& c) -> Result<void, MemoryError> {
    DZ_TRY(delete_atoms_and_dependents(c, s.region.region_id, s.region.atom_table, ids, true, true));
    return {};
  });
}

// A plain region that holds every row of its table, evicted by a row rule
// in one pass: one DELETE walks the table testing the rule on the stored
// bytes and hands back the ids, so each row is read once, and the rows
// pointing at those atoms go after, in the same transaction. A row of
// another region that a writer outside the memory locks put in the table
// since the count rolls the transaction back: nothing, then, is returned,
// and the caller takes the road by id.
Result<std::optional<uint64_t>, MemoryError> evict_whole_table_by_rule(const Selection& s, const RowRule& rule) {
  if (s.cancel.is_cancelled()) return fail(MemoryError::interrupted());
  bool foreign = false;
  auto evicted = in_transaction(s.conn, [&](sql::Connection& c) -> Result<uint64_t, MemoryError> {
    sql::ExecutionResult gone = DZ_TRY(execute_params(
        c,
        fmt::format("DELETE FROM {} WHERE {} RETURNING id, region_id", s.region.atom_table,
                    placeholders_down(rule.conditions)),
        rule.extra));
    std::vector<int64_t> ids;
    if (gone.is_query()) {
      const sql::QueryResult rows = std::move(gone).take_query();
      ids.reserve(rows.rows.size());
      for (const sql::Row& row : rows.rows) {
        if (DZ_TRY(value_as_i64(row[1])) != s.region.region_id) {
          foreign = true;
          return fail(MemoryError::interrupted());
        }
        ids.push_back(DZ_TRY(value_as_i64(row[0])));
      }
    }
    std::sort(ids.begin(), ids.end());
    if (s.cancel.is_cancelled()) return fail(MemoryError::interrupted());
    DZ_CHECK(delete_atom_dependents(c, ids, true, true));
    return static_cast<uint64_t>(ids.size());
  });
  if (foreign) return std::optional<uint64_t>();
  if (!evicted) return fail(std::move(evicted).error());
  return std::optional<uint64_t>(*evicted);
}

// A plain region that holds every row of its table, with no recall since
// the access table was last flushed, evicted by least recent use: the
// stored figures alone then order its atoms (last access, count, id), and
// the atoms that go are the first n of that order. One pass on the stored
// bytes counts the mutable atoms and finds the range of their last-access
// times; a cutoff placed in that range to pass somewhat more than n of them
// if the times were spread evenly is read, and only the rows at or below it
// are decoded and sorted, where select_lru decodes every mutable row. The
// rows at or below a cutoff are a prefix of the order, so when they number
// at least n their first n are the answer; when fewer, a later cutoff is
// read, and at the end every mutable row. Rows without a time (read as
// zero) or without a count (which fails the eviction, as in select_lru) are
// read whatever the cutoff. When the table holds a row of another region,
// nothing is returned and the caller takes the road by id. The check, the
// choice and the deletion share one transaction, so no writer slips a row
// in between.
Result<std::optional<uint64_t>, MemoryError> evict_whole_table_lru(const Selection& s, float keep_fraction) {
  if (s.cancel.is_cancelled()) return fail(MemoryError::interrupted());
  const std::string& table = s.region.atom_table;
  return in_transaction(s.conn, [&](sql::Connection& c) -> Result<std::optional<uint64_t>, MemoryError> {
    const Selection within{s.engine, c, s.region, s.cancel, s.accesses, s.now};
    if (!DZ_TRY(table_is_region_only(within))) return std::optional<uint64_t>();
    const sql::QueryResult spread = DZ_TRY(query(
        c, fmt::format("SELECT COUNT(*), MIN(accessed_at), MAX(accessed_at) FROM {} WHERE immutable = 0", table)));
    if (spread.rows.size() != 1 || spread.rows[0].size() != 3) return std::optional<uint64_t>();
    const sql::Row& f = spread.rows[0];
    const int64_t mutable_atoms = DZ_TRY(value_as_i64(f[0]));
    const int64_t n = lru_eviction_count(static_cast<size_t>(std::max<int64_t>(mutable_atoms, 0)), keep_fraction);
    if (n < 1) return std::optional<uint64_t>(0);
    const int64_t earliest = DZ_TRY(stored_timestamp_from_value(f[1]));
    const int64_t latest = DZ_TRY(stored_timestamp_from_value(f[2]));
    // A quarter more than an even spread of times would pass.
    long double share = 1.25L * static_cast<long double>(n) / static_cast<long double>(mutable_atoms);
    const std::string below = fmt::format(
        "SELECT id, accessed_at, access_count FROM {} WHERE immutable = 0 AND (accessed_at <= $1 OR accessed_at IS "
        "NULL OR access_count IS NULL)",
        table);
    std::vector<LruRecord> records;
    for (;;) {
      if (s.cancel.is_cancelled()) return fail(MemoryError::interrupted());
      const bool whole = share >= 1.0L;
      const long double low = static_cast<long double>(earliest), high = static_cast<long double>(latest);
      const int64_t cutoff = whole ? latest : static_cast<int64_t>(std::clamp(low + share * (high - low), low, high));
      sql::QueryResult rows;
      if (whole) {
        rows = DZ_TRY(
            query(c, fmt::format("SELECT id, accessed_at, access_count FROM {} WHERE immutable = 0", table)));
      } else {
        const Value params[] = {Value::timestamp(cutoff)};
        rows = DZ_TRY(query(c, below, params));
      }
      records.clear();
      records.reserve(rows.rows.size());
      size_t passed = 0;
      for (const sql::Row& row : rows.rows) {
        records.push_back(DZ_TRY(stored_lru_record(row)));
        if (whole || records.back().last_access <= cutoff) ++passed;
      }
      if (whole || passed >= static_cast<size_t>(n)) break;
      share *= 4;
    }
    std::vector<int64_t> ids = first_in_lru_order(records, static_cast<uint64_t>(n));
    std::sort(ids.begin(), ids.end());
    if (s.cancel.is_cancelled()) return fail(MemoryError::interrupted());
    DZ_TRY(delete_atoms_and_dependents(c, s.region.region_id, table, ids, true, true));
    return std::optional<uint64_t>(ids.size());
  });
}

// The region's candidates and their deletion by id.
Result<uint64_t, MemoryError> evict_by_ids(const Selection& s, const EvictionPolicy& policy, EngineLockGuard& guard) {
  std::vector<int64_t> ids = DZ_TRY(select_candidates(s, policy));
  if (ids.empty()) return uint64_t{0};
  // The deletion names the candidates in ascending order, whatever order
  // the policy chose them in.
  const std::vector<int64_t> ordered = sorted_ids(ids);
  if (s.region.encrypted()) {
    DZ_CHECK(delete_sealed(s, ordered, guard));
  } else {
    DZ_CHECK(delete_plain(s, ordered));
  }
  return static_cast<uint64_t>(ids.size());
}

}  // namespace

static Result<uint64_t, MemoryError> evict_unsettled(MemoryEngine& engine, std::string_view region_in, const EvictionPolicy& policy) {
  const CancelFlag cancel = engine.database()->cancel_token();
  if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
  DZ_CHECK(validate(policy));
  const std::string name = ascii_lowercase(region_in);
  RegionHandle region = DZ_TRY(engine.resolve_region(name));

  EngineLockGuard guard = engine.lock_engine();
  std::unique_lock write_lock = guard.lock_memory_write();
  auto conn = engine.connect();
  if (!conn) return fail(std::move(conn).error());
  if (auto valid = engine.revalidate_region(**conn, region, name, false); !valid) {
    engine.defer_detach_on_not_found(name, region.region_id, valid.error(), guard);
    return fail(std::move(valid).error());
  }
  // Every eviction writes the access table behind first; only `stale` and
  // `lru` read it back.
  AccessFigures accesses;
  if (policy.kind == Kind::Stale || policy.kind == Kind::Lru) {
    accesses = DZ_TRY(flush_and_read_access(engine, **conn, region.region_id, std::nullopt));
  } else {
    DZ_CHECK(flush_atom_access(engine.memory_shared()->atom_access, **conn));
  }
  const Selection s{engine, **conn, region, cancel, accesses, unix_now_micros()};
  std::optional<uint64_t> evicted;
  if (const std::optional<RowRule> rule = region.encrypted() ? std::nullopt : row_rule(s, policy)) {
    const TableShare share = DZ_TRY(table_share(s));
    if (share.only_own) evicted = DZ_TRY(evict_whole_table_by_rule(s, *rule));
  } else if (policy.kind == Kind::Lru && !region.encrypted() && accesses.empty()) {
    evicted = DZ_TRY(evict_whole_table_lru(s, policy.keep_fraction));
  }
  if (!evicted) evicted = DZ_TRY(evict_by_ids(s, policy, guard));
  if (*evicted == 0) {
    if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
    return 0;
  }
  if (region.cache_slot) guard.defer(region.cache_slot->take());
  conn->reset();
  write_lock.unlock();
  return *evicted;
}


Result<uint64_t, MemoryError> evict(MemoryEngine& engine, std::string_view region, const EvictionPolicy& policy) {
  return settled(evict_unsettled(engine, region, policy));
}

void set_sealed_scan_page_observer_for_testing(void (*observer)(size_t rows)) {
  sealed_scan_page_observer.store(observer);
}

}  // namespace dz::mem
