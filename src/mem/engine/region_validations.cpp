#include "mem/engine/region_validations.hpp"

#include <atomic>

#include "mem/engine/region_table_versions.hpp"
#include "storage/page/page.hpp"
#include "txn/table_changes.hpp"

namespace dz::mem {

namespace {

std::atomic<uint64_t> versions_read{0};

constexpr std::string_view kRegionTable = "memory_regions";

// The version last read on this thread, by database (its transaction
// manager, whose id no other manager of the process shares) and commit. A
// manager's generation only grows and names one commit for good, so the
// pair names one version of the table: no change can make it stale.
struct SeenVersion {
  uint64_t manager_id = 0;
  uint64_t generation = 0;
  RegionTableState state;
  txn::TableChangeWatch changes;
};
thread_local SeenVersion last_seen;

}  // namespace

uint64_t region_table_versions_read() { return versions_read.load(std::memory_order_relaxed); }

std::optional<RegionTableState> region_table_state_at(core::DatabaseHandle& db, uint64_t generation) {
  txn::TxnManager& manager = db.manager();
  if (manager.generation() != generation) return std::nullopt;
  if (last_seen.manager_id == manager.id() && last_seen.generation == generation) return last_seen.state;
  // A later commit that left the table as it was (a write to atoms, edges
  // or anything else) leaves the version read before: the usual case of
  // the reads that follow a write.
  if (last_seen.manager_id == manager.id() && last_seen.generation < generation) {
    const std::optional<uint64_t> since = txn::unchanged_since(manager, last_seen.changes, kRegionTable, generation);
    if (since && *since <= last_seen.generation) {
      last_seen.generation = generation;
      return last_seen.state;
    }
  }
  versions_read.fetch_add(1, std::memory_order_relaxed);
  txn::ReadTxn read = db.begin_read();
  if (read.generation() != generation || read.has_overlay()) return std::nullopt;
  auto table = read.resolve_table(kRegionTable);
  if (!table) return std::nullopt;
  auto root = read.load_page(table->root_page);
  if (!root) return std::nullopt;
  RegionTableState state{static_cast<uint32_t>(table->root_page), storage::page::owner_stamp((*root)->bytes())};
  last_seen.manager_id = manager.id();
  last_seen.generation = generation;
  last_seen.state = state;
  return state;
}

bool RegionValidations::same_handle(const Passed& p, const RegionHandle& handle, std::string_view name) {
  return p.name == name && p.encrypted == handle.encrypted() && p.dim == handle.dim && p.metric == handle.metric &&
         handle.model_id != nullptr && p.model_id == *handle.model_id;
}

bool RegionValidations::passed(const RegionHandle& handle, std::string_view name, const RegionTableState& state,
                               uint64_t erasure_epoch) const {
  std::lock_guard lock(mu_);
  auto it = by_region_.find(handle.region_id);
  return it != by_region_.end() && it->second.state == state && it->second.erasure_epoch == erasure_epoch &&
         same_handle(it->second, handle, name);
}

void RegionValidations::record(const RegionHandle& handle, std::string_view name, const RegionTableState& state,
                               uint64_t erasure_epoch) {
  if (handle.model_id == nullptr) return;
  std::lock_guard lock(mu_);
  std::erase_if(by_region_, [&](const auto& entry) { return entry.second.state != state; });
  by_region_.insert_or_assign(handle.region_id, Passed{state, erasure_epoch, std::string(name), *handle.model_id,
                                                       handle.dim, handle.metric, handle.encrypted()});
}

}  // namespace dz::mem
