#include "mem/maint/evolve_source.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "mem/atoms/atom_records.hpp"
#include "mem/atoms/clock.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/sealed/key_bindings.hpp"
#include "mem/sealed/sealed_atom.hpp"

namespace dz::mem {

EvolveSource::~EvolveSource() { std::fill(embedding.begin(), embedding.end(), 0.0f); }

Result<EvolveSource, MemoryError> read_evolve_source(core::DatabaseHandle& db, sql::Connection& conn,
                                                     std::string_view name, const RegionHandle& region,
                                                     int64_t atom_id) {
  const bool sealed = region.encrypted();
  const sql::Value params[] = {sql::Value::integer(atom_id), sql::Value::integer(region.region_id),
                               sql::Value::timestamp(unix_now_micros())};
  sql::QueryResult rows = DZ_TRY(query(
      conn,
      fmt::format("SELECT {} FROM {} WHERE id = $1 AND region_id = $2 AND (expires_at IS NULL OR expires_at > $3)",
                  sealed ? "sealed, access_count, created_at, key_slot, key_gen" : "embedding, access_count, created_at",
                  region.atom_table),
      params));
  if (rows.rows.empty()) return fail(MemoryError::atom_not_live(atom_id, std::string(name)));
  const sql::Row& row = rows.rows.front();
  EvolveSource source;
  if (sealed) {
    KeyRead key = DZ_TRY(check_one_key_binding(db, atom_id, row[3], row[4]));
    if (!key.live) return fail(MemoryError::atom_not_live(atom_id, std::string(name)));
    if (!row[0].is(sql::ValueKind::Blob))
      return fail(MemoryError::invalid_data(fmt::format("expected blob, got {}", value_debug(row[0]))));
    source.embedding = DZ_TRY(sealed_embedding_from_blob(*region.atom_wrap_key, key.wrapped_key, atom_id, row[0].as_bytes()));
    source.access_count = std::max<int64_t>(0, DZ_TRY(value_as_i64(row[1])));
  } else {
    if (!row[0].is(sql::ValueKind::Vector))
      return fail(MemoryError::invalid_data(fmt::format("atom embedding not a vector: {}", value_debug(row[0]))));
    auto v = row[0].as_vector();
    source.embedding.assign(v.begin(), v.end());
    if (!row[1].is(sql::ValueKind::Integer))
      return fail(MemoryError::invalid_data(fmt::format("expected integer, got {}", value_debug(row[1]))));
    source.access_count = std::max<int64_t>(0, row[1].as_integer());
  }
  source.created_at = DZ_TRY(stored_timestamp_from_value(row[2]));
  return source;
}

}  // namespace dz::mem
