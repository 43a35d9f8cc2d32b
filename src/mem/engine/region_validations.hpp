// The region checks that passed, per region. A check reads the region row
// and, for an encrypted region, its slot in the region key store. The same
// handle passes it again while `memory_regions` is the version the check
// read (its root page and the commit that wrote that root: any change to
// the table writes a new root) and no key erasure has run since (the key
// stores' erasure epoch). So an operation on a region that nothing changed
// skips reading it again, however many commits touched other tables.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/database.hpp"
#include "mem/engine/engine_shared.hpp"

namespace dz::mem {

// A version of the `memory_regions` table.
struct RegionTableState {
  uint32_t root_page = 0;
  uint64_t root_generation = 0;
  bool operator==(const RegionTableState&) const = default;
};

// The version of `memory_regions` in the commit `generation` when that is
// still the newest one; none otherwise or when it cannot be read (callers
// then check by reading the row).
std::optional<RegionTableState> region_table_state_at(core::DatabaseHandle& db, uint64_t generation);

class RegionValidations {
 public:
  // Whether `handle` under `name` passed a check of table version `state`
  // made at `erasure_epoch`.
  bool passed(const RegionHandle& handle, std::string_view name, const RegionTableState& state,
              uint64_t erasure_epoch) const;
  // Records a passed check; passes on other versions go (the table never
  // returns to an older version).
  void record(const RegionHandle& handle, std::string_view name, const RegionTableState& state,
              uint64_t erasure_epoch);

 private:
  struct Passed {
    RegionTableState state;
    uint64_t erasure_epoch = 0;
    std::string name;
    std::string model_id;
    uint16_t dim = 0;
    EmbeddingMetric metric = EmbeddingMetric::Cosine;
    bool encrypted = false;
  };
  static bool same_handle(const Passed& p, const RegionHandle& handle, std::string_view name);

  mutable std::mutex mu_;
  std::map<int64_t, Passed> by_region_;  // guarded by mu_
};

}  // namespace dz::mem
