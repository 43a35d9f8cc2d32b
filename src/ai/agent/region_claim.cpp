#include "ai/agent/region_claim.hpp"

#include <fmt/format.h>

#include <mutex>
#include <set>
#include <utility>

#include "mem/engine/memory_sql.hpp"

namespace dz::ai {
namespace {

using ClaimKey = std::pair<const void*, std::string>;  // database handle, lower-cased region

struct Claims {
  std::mutex mu;
  std::set<ClaimKey> held;  // guarded by mu
};

Claims& claims() {
  static Claims* all = new Claims();  // never destroyed: runs may end during exit
  return *all;
}

}  // namespace

Result<RegionClaim, AiError> RegionClaim::take(const BeliefGraph& graph) {
  const void* database = graph.engine()->database().get();
  std::string region = mem::ascii_lowercase(graph.region());
  Claims& all = claims();
  std::lock_guard lock(all.mu);
  if (!all.held.emplace(database, region).second) {
    return fail(AiError::agent(fmt::format(
        "region '{}' is in use by another agent run; wait for it to end or use another region", graph.region())));
  }
  return RegionClaim(database, std::move(region));
}

RegionClaim::RegionClaim(RegionClaim&& other) noexcept
    : database_(std::exchange(other.database_, nullptr)), region_(std::move(other.region_)) {}

RegionClaim::~RegionClaim() {
  if (database_ == nullptr) return;
  Claims& all = claims();
  std::lock_guard lock(all.mu);
  all.held.erase({database_, region_});
}

}  // namespace dz::ai
