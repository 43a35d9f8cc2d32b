#include "mem/sealed/key_bindings.hpp"

#include <string>

#include "base/secure.hpp"
#include "mem/engine/memory_sql.hpp"

namespace dz::mem {

bool binding_is_live(const KeyBinding& binding, const core::SlotRecord& slot) {
  return slot.state == core::SlotState::Live && slot.owner == static_cast<uint64_t>(binding.atom_id) &&
         slot.generation == binding.key_gen;
}

MemoryError key_store_read_error(storage::StorageError error) {
  const storage::IoError* io = error.io_error();
  if (error.is(storage::StorageErrorKind::Io) && io && io->kind == storage::IoErrorKind::NotFound) {
    return MemoryError::invalid_data("atom key store is missing for a non-empty encrypted region");
  }
  return MemoryError::storage(std::move(error));
}

namespace {

Result<std::vector<core::SlotRecord>, MemoryError> read_slots(core::DatabaseHandle& db,
                                                              std::span<const KeyBinding> bindings) {
  std::vector<uint32_t> slots;
  slots.reserve(bindings.size());
  for (const auto& b : bindings) slots.push_back(b.key_slot);
  auto records = db.read_atom_key_slot_map(slots);
  if (!records) return fail(key_store_read_error(std::move(records).error()));
  return std::move(*records);
}

}  // namespace

Result<std::vector<KeyBinding>, MemoryError> read_key_bindings_for_ids(sql::Connection& conn, int64_t region_id,
                                                                       std::string_view atom_table,
                                                                       std::string_view id_list) {
  std::string sql = "SELECT id, key_slot, key_gen FROM " + std::string(atom_table) +
                    " WHERE region_id = $1 AND id IN (" + std::string(id_list) + ")";
  sql::Value params[] = {sql::Value::integer(region_id)};
  sql::QueryResult rows = DZ_TRY(query(conn, sql, params));
  std::vector<KeyBinding> out;
  out.reserve(rows.rows.size());
  for (const auto& row : rows.rows) {
    int64_t id = DZ_TRY(value_as_i64(row[0]));
    out.push_back(DZ_TRY(KeyBinding::from_values(id, row[1], row[2])));
  }
  return out;
}

Result<std::vector<uint8_t>, MemoryError> read_atom_keys_batch(core::DatabaseHandle& db,
                                                               std::span<const KeyBinding> bindings) {
  if (bindings.empty()) return std::vector<uint8_t>{};
  std::vector<core::SlotRecord> slots = DZ_TRY(read_slots(db, bindings));
  std::vector<uint8_t> live(bindings.size());
  for (size_t i = 0; i < bindings.size(); ++i) live[i] = binding_is_live(bindings[i], slots[i]) ? 1 : 0;
  for (auto& s : slots) secure_zero(s.wrapped_key.data(), s.wrapped_key.size());
  return live;
}

Result<std::vector<KeyRead>, MemoryError> read_key_presence_batch(core::DatabaseHandle& db,
                                                                  std::span<const KeyBinding> bindings) {
  if (bindings.empty()) return std::vector<KeyRead>{};
  std::vector<core::SlotRecord> slots = DZ_TRY(read_slots(db, bindings));
  std::vector<KeyRead> out(bindings.size());
  for (size_t i = 0; i < bindings.size(); ++i) {
    if (binding_is_live(bindings[i], slots[i])) out[i] = KeyRead{true, slots[i].wrapped_key};
    secure_zero(slots[i].wrapped_key.data(), slots[i].wrapped_key.size());
  }
  return out;
}

Result<KeyRead, MemoryError> check_one_key_binding(core::DatabaseHandle& db, int64_t atom_id,
                                                   const sql::Value& key_slot, const sql::Value& key_gen) {
  KeyBinding binding = DZ_TRY(KeyBinding::from_values(atom_id, key_slot, key_gen));
  std::vector<KeyRead> reads = DZ_TRY(read_key_presence_batch(db, std::span(&binding, 1)));
  return reads.front();
}

}  // namespace dz::mem
