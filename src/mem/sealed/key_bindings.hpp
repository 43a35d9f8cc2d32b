// Whether sealed atoms still exist, decided by their slots in the atom key
// store (not by their rows): a binding is live when its slot is live and
// records the same atom id and generation. Batches read the store once,
// under its lock, so one batch sees one state of the store.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core/database.hpp"
#include "mem/atoms/atom_records.hpp"
#include "mem/error/memory_error.hpp"
#include "sql/connection/connection.hpp"
#include "storage/crypto/keys.hpp"

namespace dz::mem {

// One binding's key read: the wrapped key is meaningful only when live.
struct KeyRead {
  bool live = false;
  storage::WrappedKey wrapped_key{};
};

// The bindings of the table's rows of that region whose id is in the list
// (SQL text of decimal ids); expired rows included.
Result<std::vector<KeyBinding>, MemoryError> read_key_bindings_for_ids(sql::Connection& conn, int64_t region_id,
                                                                       std::string_view atom_table,
                                                                       std::string_view id_list);

// One live flag (1 or 0) per binding, in order. An empty list reads nothing.
Result<std::vector<uint8_t>, MemoryError> read_atom_keys_batch(core::DatabaseHandle& db,
                                                               std::span<const KeyBinding> bindings);

// One live flag and wrapped key per binding, in order.
Result<std::vector<KeyRead>, MemoryError> read_key_presence_batch(core::DatabaseHandle& db,
                                                                  std::span<const KeyBinding> bindings);

// The key read of one atom's binding, built from its stored cells.
Result<KeyRead, MemoryError> check_one_key_binding(core::DatabaseHandle& db, int64_t atom_id,
                                                   const sql::Value& key_slot, const sql::Value& key_gen);

// Whether the slot record holds this binding's live key.
bool binding_is_live(const KeyBinding& binding, const core::SlotRecord& slot);

// The key store's refusal of a read, as the memory engine reports it: a
// missing store file is "atom key store is missing for a non-empty
// encrypted region"; anything else is carried whole.
MemoryError key_store_read_error(storage::StorageError error);

}  // namespace dz::mem
