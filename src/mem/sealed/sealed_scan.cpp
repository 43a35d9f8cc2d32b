#include "mem/sealed/sealed_scan.hpp"

#include <array>
#include <atomic>

#include <fmt/format.h>

#include "base/secure.hpp"
#include "mem/atoms/atom_records.hpp"
#include "mem/atoms/live_keys.hpp"
#include "mem/atoms/scrub.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/sealed/sealed_atom.hpp"

namespace dz::mem {

namespace {
std::atomic<uint64_t> rows_unsealed{0};
}  // namespace

uint64_t sealed_rows_unsealed() { return rows_unsealed.load(std::memory_order_relaxed); }

Result<std::string, MemoryError> sealed_kind_from_value(const sql::Value& value) {
  if (!value.is(sql::ValueKind::Text))
    return fail(MemoryError::invalid_data(fmt::format("expected text, got {}", value_debug(value))));
  return std::string(value.as_text());
}

SealedRow::~SealedRow() {
  secure_zero(embedding.data(), embedding.capacity() * sizeof(float));
  scrub_text(kind);
  scrub_text(text);
  scrub_payload(payload);
}

Result<std::vector<SealedRow>, MemoryError> scan_sealed_rows(sql::Connection& conn, core::DatabaseHandle& db,
                                                             const storage::Key32& atom_wrap_key,
                                                             std::string_view atom_table, int64_t region_id,
                                                             std::optional<int64_t> after_id,
                                                             const CancelFlag* cancel) {
  auto cancelled = [&] { return cancel != nullptr && cancel->is_cancelled(); };
  std::vector<SealedRow> out;
  if (conn.schema().table(atom_table) == nullptr) return out;
  sql::QueryResult result;
  if (after_id) {
    std::array<sql::Value, 2> params{sql::Value::integer(region_id), sql::Value::integer(*after_id)};
    result = DZ_TRY(query(conn,
                          fmt::format("SELECT {} FROM {} WHERE region_id = $1 AND id > $2 ORDER BY id",
                                      kSealedRowColumns, atom_table),
                          params));
  } else {
    std::array<sql::Value, 1> params{sql::Value::integer(region_id)};
    result = DZ_TRY(query(
        conn, fmt::format("SELECT {} FROM {} WHERE region_id = $1 ORDER BY id", kSealedRowColumns, atom_table),
        params));
  }
  std::vector<KeyRead> keys = DZ_TRY(filter_live_key_bindings(db, result.rows, 8, 9));
  out.reserve(result.rows.size());
  for (size_t i = 0; i < result.rows.size(); ++i) {
    if (cancelled()) return fail(MemoryError::interrupted());
    const sql::Row& row = result.rows[i];
    const int64_t id = DZ_TRY(value_as_i64(row[0]));
    if (!keys[i].live) continue;
    SealedRow sealed_row;
    sealed_row.id = id;
    sealed_row.score = DZ_TRY(stored_f32_from_value(row[3]));
    sealed_row.confidence = DZ_TRY(stored_f32_from_value(row[4]));
    sealed_row.created_at = DZ_TRY(stored_timestamp_from_value(row[5]));
    sealed_row.immutable = DZ_TRY(stored_bool_from_value(row[6]));
    sealed_row.expires_at = DZ_TRY(stored_opt_timestamp_from_value(row[7]));
    sealed_row.kind = DZ_TRY(sealed_kind_from_value(row[1]));
    std::span<const uint8_t> blob = DZ_TRY(value_as_blob(row[2]));
    SealedContent content = DZ_TRY(open_sealed_atom_with_embedding(atom_wrap_key, keys[i].wrapped_key, id, blob));
    sealed_row.embedding = std::move(content.embedding);
    sealed_row.text = std::move(content.text);
    sealed_row.payload = std::move(content.payload);
    out.push_back(std::move(sealed_row));
    rows_unsealed.fetch_add(1, std::memory_order_relaxed);
  }
  for (KeyRead& key : keys) secure_zero(key.wrapped_key.data(), key.wrapped_key.size());
  if (cancelled()) return fail(MemoryError::interrupted());
  return out;
}

}  // namespace dz::mem
