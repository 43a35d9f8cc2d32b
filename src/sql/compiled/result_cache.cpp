#include "sql/compiled/result_cache.hpp"

#include <mutex>

#include "sql/compiled/compiled_key.hpp"
#include "sql/write/values_identical.hpp"

namespace dz::sql {

bool result_fits_cache(std::span<const Value> params, const QueryResult& result) {
  if (result.rows.size() > kResultCacheMaxRows) return false;
  uint64_t left = kResultCacheBudget;
  auto take = [&left](uint64_t cost) {
    if (cost > left) return false;
    left -= cost;
    return true;
  };
  for (const std::string& name : result.columns) {
    if (!take(name.size() + 24)) return false;
  }
  for (const Value& v : params) {
    if (!take(32) || !charge_value_heap_bytes(v, left)) return false;
  }
  for (const Row& row : result.rows) {
    if (!take(24 + 32 * static_cast<uint64_t>(row.size()))) return false;
    for (const Value& v : row) {
      if (!charge_value_heap_bytes(v, left)) return false;
    }
  }
  return true;
}

std::optional<QueryResult> SelectResultCache::lookup(uint64_t generation, std::span<const Value> params) const {
  std::shared_lock guard(lock_);
  if (!entry_ || !entry_->complete || entry_->generation != generation || !rows_identical(entry_->params, params)) {
    return std::nullopt;
  }
  return entry_->result;
}

void SelectResultCache::store(uint64_t generation, std::span<const Value> params, const QueryResult& result) {
  if (refused_generation_.load(std::memory_order_relaxed) == generation) return;
  if (!result_fits_cache(params, result)) {
    refused_generation_.store(generation, std::memory_order_relaxed);
    return;
  }
  std::unique_lock guard(lock_);
  if (!entry_) entry_ = std::make_unique<Entry>();
  Entry& e = *entry_;
  e.complete = false;  // an allocation failure below leaves no entry to answer
  e.params.assign(params.begin(), params.end());
  e.result.columns = result.columns;
  e.result.rows = result.rows;
  e.generation = generation;
  e.complete = true;
}

}  // namespace dz::sql
