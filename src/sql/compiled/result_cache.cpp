#include "sql/compiled/result_cache.hpp"

#include <mutex>

#include "sql/compiled/compiled_key.hpp"
#include "sql/types/value_hash.hpp"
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
  unhit_stores_.store(0, std::memory_order_relaxed);
  return entry_->result;
}

bool SelectResultCache::worth_keeping(uint64_t generation, std::span<const Value> params) {
  if (unhit_stores_.load(std::memory_order_relaxed) < kResultCacheUnhitStores) return true;
  // Identical parameters hash alike, so a repeat is never missed; a
  // collision only keeps a result that may not be asked for.
  ValueHasher h(generation);
  h.write_u64(params.size());
  for (const Value& v : params) h.write_u64(v.hash64());
  const uint64_t run = h.finish();
  return last_run_.exchange(run, std::memory_order_relaxed) == run;
}

bool SelectResultCache::store(uint64_t generation, std::span<const Value> params, const QueryResult& result) {
  if (refused_generation_.load(std::memory_order_relaxed) == generation) return false;
  if (!worth_keeping(generation, params)) return false;
  if (!result_fits_cache(params, result)) {
    refused_generation_.store(generation, std::memory_order_relaxed);
    return false;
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
  unhit_stores_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

}  // namespace dz::sql
