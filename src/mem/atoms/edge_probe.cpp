#include "mem/atoms/edge_probe.hpp"

#include <cstddef>
#include <string>
#include <vector>

#include "mem/atoms/atom_operations.hpp"
#include "mem/atoms/clock.hpp"
#include "mem/atoms/live_keys.hpp"
#include "mem/atoms/read_frame.hpp"
#include "mem/atoms/write_frame.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/limits/read_limits.hpp"

namespace dz::mem {
namespace {

// The cells of an end's row: its owner and expiry, and for a plaintext
// destination the cells of an atom hit (ids and owner first).
constexpr std::string_view kEndColumns = "SELECT id, region_id, expires_at FROM ";
constexpr std::string_view kSealedEndColumns = "SELECT id, region_id, expires_at, key_slot, key_gen FROM ";
constexpr std::string_view kPlainHitColumns =
    "SELECT id, kind, payload, text_content, score, confidence, immutable, created_at, expires_at, region_id FROM ";
constexpr std::string_view kImmutableEndColumns = "SELECT id, region_id, expires_at, immutable FROM ";

// What the read of the ends keeps of the destination's row.
enum class DestinationRead : uint8_t {
  None,       // nothing: the ends' liveness alone
  Immutable,  // its immutable flag (plaintext regions)
  Hit,        // the cells of an atom hit (plaintext regions)
};

struct EndCells {
  size_t owner, expires_at;
};
constexpr EndCells kEndCells{1, 2};
constexpr EndCells kPlainHitCells{9, kPlainFieldCells.expires_at};
constexpr size_t kImmutableCell = 3;

// A live edge and, when asked for, its destination's row (the cells its
// DestinationRead names).
struct EdgeRead {
  MemoryEdge edge;
  sql::Row destination;
};

// The live rows among the two ends: read by id alone, the owner and the
// expiry tested on the rows' own cells (a WHERE clause would be an
// expression evaluated per run, which costs more than the two point reads),
// and for an encrypted region the keys of the rows that pass read in one
// batch. Empty unless both ends are live.
// Requires: for an encrypted region, engine lock held.
Result<std::vector<sql::Row>, MemoryError> live_ends(core::DatabaseHandle& db, sql::Connection& conn,
                                                     const RegionHandle& region, int64_t src, int64_t dst,
                                                     DestinationRead destination, int64_t now) {
  const bool sealed = region.encrypted();
  const EndCells at = destination == DestinationRead::Hit ? kPlainHitCells : kEndCells;
  const std::string_view columns = sealed                                        ? kSealedEndColumns
                                   : destination == DestinationRead::Hit       ? kPlainHitColumns
                                   : destination == DestinationRead::Immutable ? kImmutableEndColumns
                                                                               : kEndColumns;
  const sql::Value ids[] = {sql::Value::integer(src), sql::Value::integer(dst)};
  std::string statement;
  statement.reserve(columns.size() + region.atom_table.size() + 24);
  statement.append(columns).append(region.atom_table).append(" WHERE id IN ($1, $2)");
  sql::QueryResult rows = DZ_TRY(query(conn, statement, ids));
  std::vector<sql::Row> live;
  for (auto& row : rows.rows) {
    if (stored_owner_live(row[at.owner], row[at.expires_at], region.region_id, now)) live.push_back(std::move(row));
  }
  if (sealed && !live.empty()) {
    std::vector<uint8_t> flags = DZ_TRY(row_key_liveness(db, live, 3, 4));
    for (size_t i = flags.size(); i-- > 0;) {
      if (!flags[i]) live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  if (live.size() != (src == dst ? 1u : 2u)) live.clear();
  return live;
}

// The edge row by its key, charged as a row read when both ends are live.
// Requires: for an encrypted region, engine lock held.
Result<std::optional<EdgeRead>, MemoryError> read_edge(core::DatabaseHandle& db, sql::Connection& conn,
                                                       const RegionHandle& region, int64_t src, int64_t dst,
                                                       EdgeKind kind, DestinationRead destination,
                                                       const CancelFlag& cancel) {
  DZ_CHECK(check_cancel(cancel));
  const int64_t now = unix_now_micros();
  const sql::Value key[] = {sql::Value::integer(src), sql::Value::integer(dst), sql::Value::text(edge_kind_name(kind))};
  sql::QueryResult rows = DZ_TRY(query(
      conn, "SELECT weight, evidence_ref FROM memory_edges WHERE src_id = $1 AND dst_id = $2 AND kind = $3", key));
  if (rows.rows.empty()) return std::nullopt;
  std::vector<sql::Row> ends = DZ_TRY(live_ends(db, conn, region, src, dst, destination, now));
  if (ends.empty()) return std::nullopt;
  DZ_CHECK(check_cancel(cancel));
  const sql::Row& row = rows.rows.front();
  std::optional<json::JsonValue> evidence;
  if (!row[1].is(sql::ValueKind::Null)) evidence = DZ_TRY(stored_payload_from_value(row[1]));
  DZ_CHECK(read_limit_charge_edges(ReadLimitKind::RowsRead, evidence ? &*evidence : nullptr));
  EdgeRead out;
  out.edge.src = src;
  out.edge.dst = dst;
  out.edge.kind = kind;
  out.edge.weight = DZ_TRY(stored_f32_from_value(row[0]));
  out.edge.evidence = std::move(evidence);
  for (auto& end : ends) {
    if (destination != DestinationRead::None && end[0].kind() == sql::ValueKind::Integer && end[0].as_integer() == dst) {
      out.destination = std::move(end);
    }
  }
  return out;
}

// The edge read in the read frame, then charged as a returned item.
// An encrypted region's rows carry no plaintext cells: its destination is
// read apart (DestinationRead::None).
Result<std::optional<EdgeRead>, MemoryError> edge_read(MemoryEngine& engine, std::string_view region_name,
                                                       int64_t src, int64_t dst, EdgeKind kind,
                                                       DestinationRead destination) {
  core::DatabaseHandle& db = *engine.database();
  const CancelFlag cancel = db.cancel_token();
  DZ_CHECK(check_cancel(cancel));
  const std::string name = ascii_lowercase(region_name);
  const std::shared_ptr<const RegionHandle> attached = DZ_TRY(engine.resolve_region_shared(name));
  const RegionHandle& region = *attached;
  if (region.encrypted()) destination = DestinationRead::None;
  std::optional<EdgeRead> read = DZ_TRY(locked_read(engine, name, region, [&](sql::Connection& conn) {
    return read_edge(db, conn, region, src, dst, kind, destination, cancel);
  }));
  DZ_CHECK(check_cancel(cancel));
  if (!read) return read;
  const MemoryEdge& edge = read->edge;
  DZ_CHECK(read_limit_charge_edges(ReadLimitKind::ReturnedItems, edge.evidence ? &*edge.evidence : nullptr));
  return read;
}

// The destination as fetch_one hands it back: decoded and charged as a row
// read, then, unless cancelled, charged as a returned item.
Result<AtomHit, MemoryError> destination_hit(MemoryEngine& engine, const sql::Row& row) {
  DZ_CHECK(check_cancel(engine.database()->cancel_token()));
  AtomHit hit = DZ_TRY(AtomHit::from_plain_row(row));
  if (engine.database()->cancel_token().is_cancelled()) {
    scrub_hit(hit);
    return fail(MemoryError::interrupted());
  }
  auto charged = read_limit_charge_payload(ReadLimitKind::ReturnedItems, hit.kind.size(), hit.text.size(), hit.payload);
  if (!charged) {
    scrub_hit(hit);
    return fail(std::move(charged).error());
  }
  return hit;
}

}  // namespace

Result<std::optional<MemoryEdge>, MemoryError> fetch_edge(MemoryEngine& engine, std::string_view region, int64_t src,
                                                          int64_t dst, EdgeKind kind) {
  std::optional<EdgeRead> read = DZ_TRY(edge_read(engine, region, src, dst, kind, DestinationRead::None));
  if (!read) return std::nullopt;
  return std::move(read->edge);
}

Result<std::optional<EdgeDestination>, MemoryError> fetch_edge_destination(MemoryEngine& engine,
                                                                           std::string_view region, int64_t src,
                                                                           int64_t dst, EdgeKind kind) {
  std::optional<EdgeRead> read = DZ_TRY(edge_read(engine, region, src, dst, kind, DestinationRead::Hit));
  if (!read) return std::nullopt;
  EdgeDestination out{std::move(read->edge), std::nullopt};
  if (!read->destination.empty()) {
    out.atom = DZ_TRY(destination_hit(engine, read->destination));
  } else {
    out.atom = DZ_TRY(fetch_one(engine, region, dst));
  }
  return out;
}

Result<std::optional<bool>, MemoryError> edge_destination_immutable(MemoryEngine& engine, std::string_view region,
                                                                    int64_t src, int64_t dst, EdgeKind kind) {
  // A read limit charges the destination's kind, text and payload: they are
  // read and decoded as fetch_edge_destination reads them.
  if (read_limit_current(ReadLimitKind::RowsRead) || read_limit_current(ReadLimitKind::ReturnedItems)) {
    std::optional<EdgeDestination> read = DZ_TRY(fetch_edge_destination(engine, region, src, dst, kind));
    if (!read || !read->atom) return std::nullopt;
    return read->atom->immutable;
  }
  std::optional<EdgeRead> read = DZ_TRY(edge_read(engine, region, src, dst, kind, DestinationRead::Immutable));
  if (!read) return std::nullopt;
  if (read->destination.empty()) {
    std::optional<AtomHit> atom = DZ_TRY(fetch_one(engine, region, dst));
    if (!atom) return std::nullopt;
    return atom->immutable;
  }
  DZ_CHECK(check_cancel(engine.database()->cancel_token()));
  return DZ_TRY(stored_bool_from_value(read->destination[kImmutableCell]));
}

}  // namespace dz::mem
