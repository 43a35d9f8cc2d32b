#include "mem/engine/region_keys.hpp"

#include "base/secure.hpp"

namespace dz::mem {

Result<storage::WrappedKey, MemoryError> region_key_is_live(core::DatabaseHandle& db, std::string_view name,
                                                            const RegionRow& row) {
  return read_region_key_slot(db, name, row);
}

RegionKeyState derive_region_key_state(const storage::Key32& region_key) {
  return RegionKeyState{std::make_shared<const storage::Key32>(storage::derive_atom_wrap_key(region_key)),
                        std::make_shared<const storage::Key32>(storage::derive_identity_mac(region_key))};
}

Result<RegionKeyState, MemoryError> region_key_state(core::DatabaseHandle& db, std::string_view name,
                                                     const RegionRow& row) {
  storage::WrappedKey wrapped = DZ_TRY(region_key_is_live(db, name, row));
  auto region_key = db.unwrap_region_key(wrapped);
  secure_zero(wrapped.data(), wrapped.size());
  if (!region_key) return fail(MemoryError::storage(std::move(region_key).error()));
  return derive_region_key_state(*region_key);
}

}  // namespace dz::mem
