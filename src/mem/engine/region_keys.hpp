// An encrypted region's keys as the catalog loads them: its wrapped region
// key from its live slot, and the two keys derived from it that an
// attachment carries (the atom-wrap key and the identity MAC key).
#pragma once

#include <memory>
#include <string_view>

#include "base/result.hpp"
#include "core/database.hpp"
#include "mem/engine/region_row.hpp"
#include "mem/error/memory_error.hpp"
#include "storage/crypto/keys.hpp"

namespace dz::mem {

struct RegionKeyState {
  std::shared_ptr<const storage::Key32> atom_wrap_key;
  std::shared_ptr<const storage::Key32> identity_mac_key;
};

// The wrapped key when the region's slot is live for it at its generation;
// else the region-forgotten error (or the storage error of a failed read).
Result<storage::WrappedKey, MemoryError> region_key_is_live(core::DatabaseHandle& db, std::string_view name,
                                                            const RegionRow& row);
// Both derived keys; the region key is wiped as soon as they are derived.
Result<RegionKeyState, MemoryError> region_key_state(core::DatabaseHandle& db, std::string_view name,
                                                     const RegionRow& row);
RegionKeyState derive_region_key_state(const storage::Key32& region_key);

}  // namespace dz::mem
