#include "mem/maint/summary_page.hpp"

#include <limits>
#include <map>

#include <fmt/format.h>

#include "mem/maint/cancellation.hpp"

#include "mem/atoms/atom_records.hpp"
#include "mem/atoms/clock.hpp"
#include "mem/atoms/live_keys.hpp"
#include "mem/atoms/scrub.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/limits/read_limits.hpp"

namespace dz::mem {
namespace {

using sql::Value;
using sql::ValueKind;

constexpr size_t kSummaryPageRows = 4096;

struct Accumulator {
  uint64_t count = 0;
  int64_t earliest = 0;
  int64_t latest = 0;
  double importance_sum = 0;
  double confidence_sum = 0;
};

// Ordered by kind bytes; std::string's order is exactly that.
using Accumulators = std::map<std::string, Accumulator, std::less<>>;

// Folds one live row into the map; false when the row is skipped.
Result<void, MemoryError> fold_row(const sql::Row& row, const SummaryRequest& request, Accumulators& map) {
  if (!row[1].is(ValueKind::Text))
    return fail(MemoryError::invalid_data(fmt::format("expected text, got {}", value_debug(row[1]))));
  std::string_view kind = row[1].as_text();
  if (request.after_kind && !(kind > *request.after_kind)) return {};
  auto it = map.find(kind);
  if (it == map.end() && map.size() >= request.limit + 1) {
    // Full: a kind past the largest kept one cannot be on this page; a
    // smaller one pushes the largest out.
    auto largest = std::prev(map.end());
    if (kind > largest->first) return {};
    map.erase(largest);
  }
  const int64_t created = DZ_TRY(stored_timestamp_from_value(row[2]));
  const float score = DZ_TRY(stored_f32_from_value(row[3]));
  const float confidence = DZ_TRY(stored_f32_from_value(row[4]));
  if (it == map.end()) it = map.emplace(std::string(kind), Accumulator{0, created, created, 0, 0}).first;
  Accumulator& acc = it->second;
  acc.count += 1;
  acc.earliest = std::min(acc.earliest, created);
  acc.latest = std::max(acc.latest, created);
  acc.importance_sum += static_cast<double>(score);
  acc.confidence_sum += static_cast<double>(confidence);
  return {};
}

void scrub_page(SummaryPage& page) {
  for (SummaryEntry& e : page.kinds) scrub_text(e.kind);
  if (page.next_after_kind) scrub_text(*page.next_after_kind);
}

Result<void, MemoryError> charge_page(SummaryPage& page) {
  for (const SummaryEntry& e : page.kinds) DZ_CHECK(read_limit_charge_bytes(ReadLimitKind::RowsRead, e.kind.size()));
  if (page.next_after_kind) DZ_CHECK(read_limit_charge_bytes(ReadLimitKind::RowsRead, page.next_after_kind->size()));
  return {};
}

}  // namespace

Result<SummaryPage, MemoryError> summarize_page(core::DatabaseHandle& db, const SummaryRequest& request,
                                                const RegionHandle& region, sql::Connection& conn, int64_t now,
                                                const CancelFlag& cancel) {
  const bool encrypted = region.encrypted();
  const std::string statement =
      fmt::format("SELECT {} FROM {} WHERE region_id = $1 AND created_at > $2 AND (expires_at IS NULL OR expires_at "
                  "> $3) AND id > $4 ORDER BY id LIMIT {}",
                  encrypted ? "id, kind, created_at, score, confidence, key_slot, key_gen"
                            : "id, kind, created_at, score, confidence",
                  region.atom_table, kSummaryPageRows);
  int64_t cursor = std::numeric_limits<int64_t>::min();
  uint64_t total = 0;
  Accumulators map;
  for (;;) {
    const Value params[] = {Value::integer(region.region_id), Value::timestamp(request.since_micros),
                            Value::timestamp(now), Value::integer(cursor)};
    sql::QueryResult page = DZ_TRY(query(conn, statement, params));
    if (page.rows.empty()) break;
    cursor = DZ_TRY(value_as_i64(page.rows.back()[0]));
    std::vector<uint8_t> live;
    if (encrypted) live = DZ_TRY(row_key_liveness(db, page.rows, 5, 6));
    for (size_t i = 0; i < page.rows.size(); ++i) {
      if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
      if (encrypted && !live[i]) continue;
      if (total == std::numeric_limits<uint64_t>::max()) return fail(MemoryError::invalid_data("summary count overflow"));
      ++total;
      DZ_CHECK(fold_row(page.rows[i], request, map));
    }
    if (page.rows.size() < kSummaryPageRows) break;
  }
  SummaryPage out;
  out.total = total;
  if (map.size() > request.limit) {
    map.erase(std::prev(map.end()));
    out.next_after_kind = std::prev(map.end())->first;
  }
  out.kinds.reserve(map.size());
  for (auto& [kind, acc] : map) {
    out.kinds.push_back(SummaryEntry{kind, acc.count, acc.earliest, acc.latest,
                                     static_cast<float>(acc.importance_sum / static_cast<double>(acc.count)),
                                     static_cast<float>(acc.confidence_sum / static_cast<double>(acc.count))});
  }
  return out;
}

static Result<SummaryPage, MemoryError> summarize_unsettled(MemoryEngine& engine, std::string_view region_in,
                                           const SummaryRequest& request) {
  if (request.limit < 1 || request.limit > kMaxSummaryLimit)
    return fail(MemoryError::invalid_data(
        fmt::format("summary limit must be in 1..={}, got {}", kMaxSummaryLimit, request.limit)));
  core::DatabaseHandle& db = *engine.database();
  const CancelFlag cancel = db.cancel_token();
  if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
  const std::string name = ascii_lowercase(region_in);
  RegionHandle region = DZ_TRY(engine.resolve_region(name));
  const int64_t now = unix_now_micros();

  Result<SummaryPage, MemoryError> page = fail(MemoryError::interrupted());
  if (region.encrypted()) {
    // Sealed rows need the key store under the engine lock for the whole scan.
    EngineLockGuard guard = engine.lock_engine();
    auto conn = engine.connect();
    if (!conn) return fail(std::move(conn).error());
    auto valid = engine.revalidate_region(**conn, region, name, false);
    page = valid ? summarize_page(db, request, region, **conn, now, cancel) : fail(std::move(valid).error());
    if (!page) engine.defer_detach_on_not_found(name, region.region_id, page.error(), guard);
  } else {
    std::unique_ptr<sql::Connection> conn;
    std::optional<core::RegionPin> pin;
    {
      EngineLockGuard guard = engine.lock_engine();
      conn = DZ_TRY(engine.connect());
      if (auto valid = engine.revalidate_region(*conn, region, name, false); !valid) {
        engine.defer_detach_on_not_found(name, region.region_id, valid.error(), guard);
        return fail(std::move(valid).error());
      }
      pin.emplace(db.pin_region(static_cast<uint64_t>(region.region_id)));
    }
    page = summarize_page(db, request, region, *conn, now, cancel);
    if (!page && page.error().is(MemoryErrorKind::RegionNotFound))
      engine.shared()->detach_attached_region(name, region.region_id);
  }
  if (!page) return page;
  if (cancel.is_cancelled()) {
    scrub_page(*page);
    return fail(MemoryError::interrupted());
  }
  if (auto charged = charge_page(*page); !charged) {
    scrub_page(*page);
    return fail(std::move(charged).error());
  }
  return page;
}


Result<SummaryPage, MemoryError> summarize(MemoryEngine& engine, std::string_view region,
                                           const SummaryRequest& request) {
  return settled(summarize_unsettled(engine, region, request));
}

}  // namespace dz::mem
