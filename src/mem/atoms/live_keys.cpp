#include "mem/atoms/live_keys.hpp"

namespace dz::mem {
namespace {

Result<std::vector<KeyBinding>, MemoryError> bindings_of(std::span<const sql::Row> rows, size_t slot_cell,
                                                         size_t gen_cell) {
  std::vector<KeyBinding> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    int64_t id = DZ_TRY(value_as_i64(row[0]));
    out.push_back(DZ_TRY(KeyBinding::from_values(id, row[slot_cell], row[gen_cell])));
  }
  return out;
}

}  // namespace

Result<std::vector<KeyRead>, MemoryError> filter_live_key_bindings(core::DatabaseHandle& db,
                                                                   std::span<const sql::Row> rows, size_t slot_cell,
                                                                   size_t gen_cell) {
  std::vector<KeyBinding> bindings = DZ_TRY(bindings_of(rows, slot_cell, gen_cell));
  return read_key_presence_batch(db, bindings);
}

Result<std::vector<uint8_t>, MemoryError> row_key_liveness(core::DatabaseHandle& db, std::span<const sql::Row> rows,
                                                           size_t slot_cell, size_t gen_cell) {
  std::vector<KeyBinding> bindings = DZ_TRY(bindings_of(rows, slot_cell, gen_cell));
  return read_atom_keys_batch(db, bindings);
}

}  // namespace dz::mem
