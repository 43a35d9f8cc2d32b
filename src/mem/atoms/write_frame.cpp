#include "mem/atoms/write_frame.hpp"

#include "mem/atoms/pending_atom_keys.hpp"

namespace dz::mem {

WriteLocks::WriteLocks(MemoryEngine& engine, bool encrypted, bool take_write_lock) {
  if (encrypted) {
    guard_.emplace(engine.database());
    owed_atom_keys(*engine.database()).drain(*guard_);
  }
  if (take_write_lock) write_ = std::unique_lock(engine.database()->memory_write_lock());
}

WriteLocks::~WriteLocks() { release(); }

void WriteLocks::release() {
  if (write_.owns_lock()) write_.unlock();
  guard_.reset();
}

Result<void, MemoryError> refuse_unsealed_evidence(const RegionHandle& region, std::string_view name,
                                                   bool writes_edges_with_evidence) {
  if (region.encrypted() && writes_edges_with_evidence) {
    return fail(MemoryError::invalid_data("edge evidence is not accepted in encrypted region '" + std::string(name) +
                                          "' (edges are stored unsealed)"));
  }
  return {};
}

}  // namespace dz::mem
