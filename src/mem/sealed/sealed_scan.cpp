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
#include "mem/sealed/sealed_open_batch.hpp"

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

void SealedRow::wipe_embedding() {
  secure_zero(embedding.data(), embedding.capacity() * sizeof(float));
  std::vector<float>().swap(embedding);
}

SealedRow::~SealedRow() {
  wipe_embedding();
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
  struct WipeKeys {
    std::vector<KeyRead>& keys;
    ~WipeKeys() {
      for (KeyRead& k : keys) secure_zero(k.wrapped_key.data(), k.wrapped_key.size());
    }
  } wipe_keys{keys};
  // The cells outside the blob first, row by row up to the first that fails;
  // then the live rows before it are opened together. Its error comes after
  // theirs, as in a row-by-row pass that opens each row once its cells are read.
  out.reserve(result.rows.size());
  std::vector<SealedOpenInput> to_open;
  to_open.reserve(result.rows.size());
  std::optional<MemoryError> cell_error;
  auto read_cells = [&](size_t i) -> Result<void, MemoryError> {
    const sql::Row& row = result.rows[i];
    const int64_t id = DZ_TRY(value_as_i64(row[0]));
    if (!keys[i].live) return {};
    SealedRow sealed_row;
    sealed_row.id = id;
    sealed_row.score = DZ_TRY(stored_f32_from_value(row[3]));
    sealed_row.confidence = DZ_TRY(stored_f32_from_value(row[4]));
    sealed_row.created_at = DZ_TRY(stored_timestamp_from_value(row[5]));
    sealed_row.immutable = DZ_TRY(stored_bool_from_value(row[6]));
    sealed_row.expires_at = DZ_TRY(stored_opt_timestamp_from_value(row[7]));
    sealed_row.kind = DZ_TRY(sealed_kind_from_value(row[1]));
    std::span<const uint8_t> blob = DZ_TRY(value_as_blob(row[2]));
    out.push_back(std::move(sealed_row));
    to_open.push_back(SealedOpenInput{id, &keys[i].wrapped_key, blob});
    return {};
  };
  for (size_t i = 0; i < result.rows.size(); ++i) {
    if (cancelled()) return fail(MemoryError::interrupted());
    if (auto read = read_cells(i); !read) {
      cell_error = std::move(read).error();
      break;
    }
  }
  std::vector<SealedContent> contents = DZ_TRY(open_sealed_atoms(atom_wrap_key, to_open, cancel));
  for (size_t i = 0; i < out.size(); ++i) {
    out[i].embedding = std::move(contents[i].embedding);
    out[i].text = std::move(contents[i].text);
    out[i].payload = std::move(contents[i].payload);
  }
  rows_unsealed.fetch_add(out.size(), std::memory_order_relaxed);
  if (cell_error) return fail(std::move(*cell_error));
  if (cancelled()) return fail(MemoryError::interrupted());
  return out;
}

}  // namespace dz::mem
