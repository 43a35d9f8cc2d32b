#include "sql/connection/commit.hpp"

#include <string>
#include <utility>
#include <vector>

#include "sql/connection/ann_state.hpp"

namespace dz::sql {

namespace {

// Marks every recorded table failed unless disarmed: an internal fault
// between the pending marks and the publication must not leave a table
// marked pending for a transaction that is gone.
class AnnPublishGuard {
 public:
  AnnPublishGuard(core::ExtensionMap* map, const std::vector<std::string>& written,
                  const std::vector<std::pair<std::string, int64_t>>& appended, uint64_t txn_id)
      : map_(map), written_(written), appended_(appended), txn_id_(txn_id) {}
  ~AnnPublishGuard() {
    if (!armed_ || map_ == nullptr) return;
    auto locked = map_->lock();
    mark_all_failed(locked);
  }
  void mark_all_failed(core::ExtensionMap::Locked& locked) {
    for (const auto& t : written_) ann_state_mark_failed(locked, txn_id_, t);
    for (const auto& [t, m] : appended_) ann_state_mark_failed(locked, txn_id_, t);
  }
  void disarm() { armed_ = false; }

 private:
  core::ExtensionMap* map_;
  const std::vector<std::string>& written_;
  const std::vector<std::pair<std::string, int64_t>>& appended_;
  uint64_t txn_id_;
  bool armed_ = true;
};

}  // namespace

Result<uint64_t, SqlError> commit_write_txn(txn::WriteTxn&& txn, const Schema& schema) {
  if (schema.written_tables.empty() && schema.appended_tables.empty()) {
    auto g = std::move(txn).commit();
    if (!g) return fail(SqlError(std::move(g).error()));
    return *g;
  }
  std::vector<std::string> written(schema.written_tables.begin(), schema.written_tables.end());
  std::vector<std::pair<std::string, int64_t>> appended(schema.appended_tables.begin(), schema.appended_tables.end());
  schema.written_tables.clear();
  schema.appended_tables.clear();
  const uint64_t txn_id = txn.txn_id();
  core::ExtensionMap* map = schema.extensions.get();
  if (map == nullptr) {
    auto g = std::move(txn).commit();
    if (!g) return fail(SqlError(std::move(g).error()));
    return *g;
  }

  AnnPublishGuard guard(map, written, appended, txn_id);
  {
    auto locked = map->lock();
    for (const auto& t : written) ann_state_mark_pending(locked, t, txn_id);
    for (const auto& [t, m] : appended) ann_state_mark_pending(locked, t, txn_id);
  }
  auto committed = std::move(txn).commit();
  auto locked = map->lock();
  if (!committed) {
    guard.mark_all_failed(locked);
    guard.disarm();
    return fail(SqlError(std::move(committed).error()));
  }
  const uint64_t g = *committed;
  for (const auto& t : written) {
    (void)ann_state_clear_failed(locked, t, txn_id);
    ann_state_bump_dml_gen(locked, t, g);
    ann_state_unmark_pending(locked, t, txn_id);
  }
  for (const auto& [t, m] : appended) {
    if (ann_state_clear_failed(locked, t, txn_id) || !ann_state_record_append(locked, t, g, m)) {
      ann_state_bump_dml_gen(locked, t, g);
    }
    ann_state_unmark_pending(locked, t, txn_id);
  }
  guard.disarm();
  return g;
}

}  // namespace dz::sql
