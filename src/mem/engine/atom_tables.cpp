#include "mem/engine/atom_tables.hpp"

#include <array>

#include <fmt/format.h>

#include "mem/engine/memory_sql.hpp"
#include "mem/engine/region_row.hpp"

namespace dz::mem {

using sql::Value;
using sql::ValueKind;

std::string plain_atom_table_sql(std::string_view table, uint16_t dim) {
  return fmt::format(
      "CREATE TABLE IF NOT EXISTS {} (id INTEGER PRIMARY KEY,region_id INTEGER NOT NULL,kind TEXT NOT NULL,"
      "embedding VECTOR({}) NOT NULL,payload JSONB NOT NULL,text_content TEXT,score REAL DEFAULT 0,"
      "confidence REAL DEFAULT 1,access_count INTEGER DEFAULT 0,immutable INTEGER DEFAULT 0,"
      "created_at TIMESTAMP NOT NULL,accessed_at TIMESTAMP NOT NULL,expires_at TIMESTAMP)",
      table, dim);
}

std::string encrypted_atom_table_sql(std::string_view table) {
  return fmt::format(
      "CREATE TABLE IF NOT EXISTS {} (id INTEGER PRIMARY KEY,region_id INTEGER NOT NULL,kind TEXT NOT NULL,"
      "sealed BLOB NOT NULL,key_slot INTEGER NOT NULL,key_gen INTEGER NOT NULL,score REAL DEFAULT 0,"
      "confidence REAL DEFAULT 1,access_count INTEGER DEFAULT 0,immutable INTEGER DEFAULT 0,"
      "created_at TIMESTAMP NOT NULL,accessed_at TIMESTAMP NOT NULL,expires_at TIMESTAMP)",
      table);
}

namespace {

bool has_column(const sql::TableSchema& table, std::string_view name) {
  for (const auto& c : table.columns)
    if (c.name == name) return true;
  return false;
}

bool names_equal_ascii_ci(std::string_view a, std::string_view b) { return ascii_lowercase(a) == ascii_lowercase(b); }

// A bare column key without options over the named column.
bool is_bare_column(const sql::TableSchema& table, const sql::IndexKeyItem& item, std::string_view column) {
  const auto* key = std::get_if<sql::ColumnKey>(&item);
  if (!key || key->position >= table.columns.size()) return false;
  if (key->collation != sql::Collation::Binary) return false;
  return names_equal_ascii_ci(table.columns[key->position].name, column);
}

}  // namespace

Result<void, MemoryError> ensure_cursor_index(sql::Connection& conn, std::string_view table) {
  std::string index = fmt::format("{}_ri", table);
  const sql::TableSchema* schema = conn.schema().table(table);
  if (!schema) return fail(MemoryError::invalid_data(fmt::format("atom table '{}' is missing", table)));
  const sql::IndexDef* def = schema->find_index(ascii_lowercase(index));
  if (!def) {
    DZ_TRY(execute(conn, fmt::format("CREATE INDEX IF NOT EXISTS {} ON {} (region_id, id)", index, table)));
    return {};
  }
  bool ok = def->keys.size() == 2 && !def->has_predicate() && is_bare_column(*schema, def->keys[0], "region_id") &&
            is_bare_column(*schema, def->keys[1], "id");
  if (!ok)
    return fail(
        MemoryError::invalid_data(fmt::format("atom cursor index '{}' must cover (region_id, id) without a predicate", index)));
  return {};
}

Result<void, MemoryError> ensure_atom_table(sql::Connection& conn, uint16_t dim, EmbeddingMetric metric,
                                            bool encrypted) {
  std::string table = atom_table_name(dim, metric, encrypted);
  if (const sql::TableSchema* schema = conn.schema().table(table)) {
    if (!encrypted) return {};
    if (!has_column(*schema, "key_slot") || !has_column(*schema, "key_gen"))
      return fail(MemoryError::invalid_data(fmt::format(
          "encrypted atoms table '{}' is missing key_slot/key_gen columns (pre-per-atom-erasure schema); recreate "
          "the database",
          table)));
    return ensure_cursor_index(conn, table);
  }
  if (!encrypted) {
    DZ_TRY(execute(conn, plain_atom_table_sql(table, dim)));
    DZ_TRY(execute(conn, fmt::format("CREATE INDEX IF NOT EXISTS {0}_ann ON {0} USING ann (embedding) WITH (metric = "
                                     "'{1}', filters = 'region_id,kind')",
                                     table, metric_name(metric))));
    DZ_TRY(execute(conn, fmt::format("CREATE INDEX IF NOT EXISTS {0}_rk ON {0} (region_id, kind)", table)));
    DZ_TRY(execute(conn, fmt::format("CREATE INDEX IF NOT EXISTS {0}_jsonb ON {0} USING gin (payload) WITH (ops = "
                                     "'jsonb_path_ops')",
                                     table)));
    return {};
  }
  DZ_TRY(execute(conn, encrypted_atom_table_sql(table)));
  DZ_TRY(execute(conn, fmt::format("CREATE INDEX IF NOT EXISTS {0}_rk ON {0} (region_id, kind)", table)));
  return ensure_cursor_index(conn, table);
}

Result<int64_t, MemoryError> next_meta_id(sql::Connection& conn, std::string_view key, int64_t count) {
  std::array<Value, 1> params{Value::text(key)};
  const sql::QueryResult result = DZ_TRY(query(conn, "SELECT value FROM memory_meta WHERE key = $1", params));
  if (result.rows.empty() || result.rows.front().empty())
    return fail(MemoryError::invalid_data(fmt::format("memory_meta missing key '{}'", key)));
  const Value& v = result.rows.front()[0];
  if (!v.is(ValueKind::Integer))
    return fail(MemoryError::invalid_data(fmt::format("expected integer, got {}", value_debug(v))));
  int64_t next = v.as_integer();
  if (next < 0)
    return fail(MemoryError::invalid_data(fmt::format("memory_meta key '{}' contains negative next id {}", key, next)));
  DZ_TRY(advance_meta_id(conn, key, next, count));
  return next;
}

Result<int64_t, MemoryError> advance_meta_id(sql::Connection& conn, std::string_view key, int64_t next,
                                             int64_t count) {
  int64_t advanced = 0;
  if (count < 0 || __builtin_add_overflow(next, count, &advanced))
    return fail(MemoryError::invalid_data(fmt::format("memory_meta key '{}' id sequence overflowed", key)));
  std::array<Value, 2> update{Value::integer(advanced), Value::text(key)};
  DZ_TRY(execute_params(conn, "UPDATE memory_meta SET value = $1 WHERE key = $2", update));
  return advanced;
}

}  // namespace dz::mem
