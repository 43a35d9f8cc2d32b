#include "mem/recall/atom_access_table.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "core/database.hpp"
#include "mem/atoms/id_lists.hpp"
#include "mem/engine/memory_shared.hpp"
#include "mem/engine/memory_sql.hpp"
#include "sql/connection/connection.hpp"

namespace dz::mem {
namespace {

constexpr std::string_view kCreateAccessTable =
    "CREATE TABLE IF NOT EXISTS memory_atom_access (atom_id INTEGER PRIMARY KEY, region_id INTEGER NOT NULL, "
    "accessed_at TIMESTAMP NOT NULL, access_count INTEGER NOT NULL)";

constexpr size_t kRowsPerUpsert = 256;

uint32_t saturating_add(uint32_t a, uint32_t b) {
  return a > std::numeric_limits<uint32_t>::max() - b ? std::numeric_limits<uint32_t>::max() : a + b;
}

// `unflushed` maps atom ids to their unflushed accesses.
Result<void, MemoryError> upsert_accesses(sql::Connection& conn, const std::vector<int64_t>& order,
                                          const auto& unflushed) {
  for (size_t start = 0; start < order.size(); start += kRowsPerUpsert) {
    const size_t end = std::min(order.size(), start + kRowsPerUpsert);
    std::string sql = "INSERT INTO memory_atom_access (atom_id, region_id, accessed_at, access_count) VALUES ";
    std::vector<sql::Value> params;
    params.reserve((end - start) * 4);
    for (size_t i = start; i < end; ++i) {
      const int64_t atom = order[i];
      const auto& u = unflushed.at(atom);
      const size_t p = params.size();
      if (i > start) sql += ", ";
      sql += "($" + std::to_string(p + 1) + ", $" + std::to_string(p + 2) + ", $" + std::to_string(p + 3) + ", $" +
             std::to_string(p + 4) + ")";
      params.push_back(sql::Value::integer(atom));
      params.push_back(sql::Value::integer(u.region_id));
      params.push_back(sql::Value::timestamp(u.last_recalled_micros));
      params.push_back(sql::Value::integer(static_cast<int64_t>(u.recall_count)));
    }
    sql +=
        " ON CONFLICT (atom_id) DO UPDATE SET region_id = excluded.region_id, accessed_at = CASE WHEN "
        "excluded.accessed_at > memory_atom_access.accessed_at THEN excluded.accessed_at ELSE "
        "memory_atom_access.accessed_at END, access_count = memory_atom_access.access_count + excluded.access_count";
    DZ_CHECK(execute_params(conn, sql, params));
  }
  return {};
}

// The first column of every row, as integers. Like the deletions it serves,
// it charges no read budget.
Result<std::vector<int64_t>, MemoryError> integer_column(sql::Connection& conn, const std::string& sql) {
  sql::ExecutionResult result = DZ_TRY(execute(conn, sql));
  std::vector<int64_t> out;
  if (!result.is_query()) return out;
  const sql::QueryResult rows = std::move(result).take_query();
  out.reserve(rows.rows.size());
  for (const sql::Row& row : rows.rows) {
    if (row[0].is(sql::ValueKind::Integer)) out.push_back(row[0].as_integer());
  }
  return out;
}

// Removes from `ids` (ascending) those that are rows of `table`, asking by
// key a bounded list at a time.
Result<void, MemoryError> drop_present(sql::Connection& conn, const std::string& table, std::vector<int64_t>& ids) {
  std::vector<int64_t> absent;
  for (size_t start = 0; start < ids.size(); start += kMaxIdsPerStatement) {
    const std::span<const int64_t> chunk =
        std::span(ids).subspan(start, std::min(kMaxIdsPerStatement, ids.size() - start));
    const std::vector<int64_t> present =
        DZ_TRY(integer_column(conn, "SELECT id FROM " + table + " WHERE id IN (" + join_ids(chunk) + ") ORDER BY id"));
    std::set_difference(chunk.begin(), chunk.end(), present.begin(), present.end(), std::back_inserter(absent));
  }
  ids = std::move(absent);
  return {};
}

// Atom ids are never reused, so an id found in no atom table is gone for
// good (forgotten, evicted, its region dropped). The access rows drive the
// check: each atom table is asked by key for the ids no earlier table held,
// so a flush reads what the access table holds, not every atom table whole.
Result<void, MemoryError> delete_vanished_atoms(sql::Connection& conn) {
  sql::QueryResult tables = DZ_TRY(query(
      conn, "SELECT table_name FROM information_schema.tables WHERE table_name LIKE 'memory\\_atoms\\_%' ESCAPE '\\' "
            "ORDER BY table_name"));
  std::vector<int64_t> vanished =
      DZ_TRY(integer_column(conn, "SELECT atom_id FROM memory_atom_access ORDER BY atom_id"));
  for (const auto& row : tables.rows) {
    if (vanished.empty()) return {};
    if (!row[0].is(sql::ValueKind::Text)) continue;
    DZ_CHECK(drop_present(conn, std::string(row[0].as_text()), vanished));
  }
  for (size_t start = 0; start < vanished.size(); start += kMaxIdsPerStatement) {
    const size_t n = std::min(kMaxIdsPerStatement, vanished.size() - start);
    DZ_CHECK(execute(conn, "DELETE FROM memory_atom_access WHERE atom_id IN (" +
                               join_ids(std::span(vanished).subspan(start, n)) + ")"));
  }
  return {};
}

}  // namespace

bool AtomAccessTable::record(int64_t region_id, std::span<const int64_t> atom_ids, int64_t now,
                             const CancelFlag& cancel) {
  std::lock_guard lock(mu_);
  auto& region = entries_[region_id];
  for (int64_t id : atom_ids) {
    if (cancel.is_cancelled()) return false;
    AtomAccessEntry& entry = region[id];
    entry.last_recalled_micros = now;
    entry.recall_count = saturating_add(entry.recall_count, 1);
    Unflushed& u = unflushed_[id];
    u.region_id = region_id;
    u.last_recalled_micros = std::max(u.last_recalled_micros, now);
    ++u.recall_count;
  }
  return true;
}

std::optional<AtomAccessEntry> AtomAccessTable::entry(int64_t region_id, int64_t atom_id) const {
  std::lock_guard lock(mu_);
  auto region = entries_.find(region_id);
  if (region == entries_.end()) return std::nullopt;
  auto it = region->second.find(atom_id);
  if (it == region->second.end()) return std::nullopt;
  return it->second;
}

size_t AtomAccessTable::unflushed_count() const {
  std::lock_guard lock(mu_);
  return unflushed_.size();
}

AtomAccessTable::UnflushedMap AtomAccessTable::take_unflushed() {
  std::lock_guard lock(mu_);
  return std::exchange(unflushed_, {});
}

void AtomAccessTable::restore_unflushed(UnflushedMap entries) {
  std::lock_guard lock(mu_);
  for (auto& [id, u] : entries) {
    auto [it, inserted] = unflushed_.try_emplace(id, u);
    if (inserted) continue;
    it->second.last_recalled_micros = std::max(it->second.last_recalled_micros, u.last_recalled_micros);
    it->second.recall_count += u.recall_count;
  }
}

Result<void, MemoryError> flush_atom_access(AtomAccessTable& table, sql::Connection& conn) {
  AtomAccessTable::UnflushedMap unflushed = table.take_unflushed();
  // Rows go in ascending atom id order, so a flush writes the same
  // statements whatever the hash map's order.
  std::vector<int64_t> order;
  order.reserve(unflushed.size());
  for (const auto& entry : unflushed) order.push_back(entry.first);
  std::sort(order.begin(), order.end());
  auto written = in_transaction(conn, [&](sql::Connection& c) -> Result<void, MemoryError> {
    DZ_CHECK(execute(c, kCreateAccessTable));
    DZ_CHECK(upsert_accesses(c, order, unflushed));
    return delete_vanished_atoms(c);
  });
  if (!written) table.restore_unflushed(std::move(unflushed));
  return written;
}

Result<void, MemoryError> flush_atom_access(const std::shared_ptr<core::DatabaseHandle>& db) {
  std::shared_ptr<MemoryShared> shared = MemoryShared::of(*db);
  auto conn = sql::Connection::open(db);
  if (!conn) return fail(MemoryError(std::move(conn).error()));
  std::lock_guard write_lock(db->memory_write_lock());
  return flush_atom_access(shared->atom_access, **conn);
}

}  // namespace dz::mem
