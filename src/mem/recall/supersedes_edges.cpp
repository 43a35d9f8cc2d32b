#include "mem/recall/supersedes_edges.hpp"

#include "mem/atoms/atom_records.hpp"
#include "mem/engine/memory_sql.hpp"

namespace dz::mem {
namespace {

constexpr std::string_view kEdgesKey = "mem:supersedes-edges";
constexpr std::string_view kEdgeTable = "memory_edges";

// The key holds only this type; it is replaced whole, never changed.
std::shared_ptr<const SupersedesEdges> held_edges(core::DatabaseHandle& db) {
  return db.extensions()->get<SupersedesEdges>(kEdgesKey);
}

}  // namespace

std::span<const int64_t> SupersedesEdges::sources_of(int64_t atom_id) const {
  auto at = sources_.find(atom_id);
  if (at == sources_.end()) return {};
  return at->second;
}

Result<std::shared_ptr<const SupersedesEdges>, MemoryError> supersedes_edges(core::DatabaseHandle& db,
                                                                             sql::Connection& conn) {
  const AtomTableState before = DZ_TRY(atom_table_snapshot_state(db, kEdgeTable));
  if (auto held = held_edges(db); held && held->table_state == before) return held;
  auto edges = std::make_shared<SupersedesEdges>();
  sql::QueryResult rows =
      DZ_TRY(query(conn, "SELECT src_id, dst_id FROM memory_edges WHERE kind = 'supersedes'", {}));
  for (const sql::Row& row : rows.rows) {
    const int64_t src = DZ_TRY(value_as_i64(row[0]));
    const int64_t dst = DZ_TRY(value_as_i64(row[1]));
    edges->sources_[dst].push_back(src);
  }
  // What the statement read is this recall's view either way; it is kept
  // for later recalls only when no commit touched the table meanwhile.
  const AtomTableState after = DZ_TRY(atom_table_snapshot_state(db, kEdgeTable));
  if (after == before) {
    edges->table_state = before;
    db.extensions()->lock().put<SupersedesEdges>(kEdgesKey, edges);
  }
  return std::shared_ptr<const SupersedesEdges>(std::move(edges));
}

}  // namespace dz::mem
