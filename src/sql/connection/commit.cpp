#include "sql/connection/commit.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sql/access/ann/ann_resident_rows.hpp"
#include "sql/connection/ann_state.hpp"

namespace dz::sql {

namespace {

// What the transaction did to a table that cached indexes may absorb: rows
// appended from a lowest row id, columns changed in place by UPDATEs.
struct AbsorbableChange {
  std::string table;
  std::optional<int64_t> appended_from;
  std::optional<std::vector<uint16_t>> updated_columns;
};

std::vector<AbsorbableChange> absorbable_changes(const Schema& schema) {
  std::vector<AbsorbableChange> out;
  for (const auto& [t, m] : schema.appended_tables) out.push_back(AbsorbableChange{t, m, std::nullopt});
  for (const auto& [t, columns] : schema.updated_tables) {
    auto it = std::find_if(out.begin(), out.end(), [&](const AbsorbableChange& c) { return c.table == t; });
    if (it == out.end()) it = out.insert(out.end(), AbsorbableChange{t, std::nullopt, std::nullopt});
    it->updated_columns = columns;
  }
  return out;
}

// Marks every recorded table failed unless disarmed: an internal fault
// between the pending marks and the publication must not leave a table
// marked pending for a transaction that is gone.
class AnnPublishGuard {
 public:
  AnnPublishGuard(core::ExtensionMap* map, const std::vector<std::string>& written,
                  const std::vector<AbsorbableChange>& absorbable, uint64_t txn_id)
      : map_(map), written_(written), absorbable_(absorbable), txn_id_(txn_id) {}
  ~AnnPublishGuard() {
    if (!armed_ || map_ == nullptr) return;
    auto locked = map_->lock();
    mark_all_failed(locked);
  }
  void mark_all_failed(core::ExtensionMap::Locked& locked) {
    for (const auto& t : written_) ann_state_mark_failed(locked, txn_id_, t);
    for (const auto& c : absorbable_) ann_state_mark_failed(locked, txn_id_, c.table);
  }
  void disarm() { armed_ = false; }

 private:
  core::ExtensionMap* map_;
  const std::vector<std::string>& written_;
  const std::vector<AbsorbableChange>& absorbable_;
  uint64_t txn_id_;
  bool armed_ = true;
};

// Requires: the map's mutex is held (through `locked`).
void publish_absorbable(core::ExtensionMap::Locked& locked, const AbsorbableChange& c, uint64_t txn_id,
                        uint64_t generation) {
  if (ann_state_clear_failed(locked, c.table, txn_id)) {
    ann_state_bump_dml_gen(locked, c.table, generation);
    return;
  }
  bool absorbed = true;
  if (c.appended_from) absorbed = ann_state_record_append(locked, c.table, generation, *c.appended_from);
  if (c.updated_columns) {
    absorbed = ann_state_record_update(locked, c.table, generation, *c.updated_columns) && absorbed;
  }
  if (!absorbed) ann_state_bump_dml_gen(locked, c.table, generation);
}

}  // namespace

Result<uint64_t, SqlError> commit_write_txn(txn::WriteTxn&& txn, const Schema& schema) {
  if (schema.written_tables.empty() && schema.appended_tables.empty() && schema.updated_tables.empty()) {
    auto g = std::move(txn).commit();
    if (!g) return fail(SqlError(std::move(g).error()));
    return *g;
  }
  std::vector<std::string> written(schema.written_tables.begin(), schema.written_tables.end());
  std::vector<AbsorbableChange> absorbable = absorbable_changes(schema);
  schema.written_tables.clear();
  schema.appended_tables.clear();
  schema.updated_tables.clear();
  const uint64_t txn_id = txn.txn_id();
  core::ExtensionMap* map = schema.extensions.get();
  if (map == nullptr) {
    auto g = std::move(txn).commit();
    if (!g) return fail(SqlError(std::move(g).error()));
    return *g;
  }

  AnnPublishGuard guard(map, written, absorbable, txn_id);
  {
    auto locked = map->lock();
    for (const auto& t : written) ann_state_mark_pending(locked, t, txn_id);
    for (const auto& c : absorbable) ann_state_mark_pending(locked, c.table, txn_id);
  }
  auto committed = std::move(txn).commit();
  auto locked = map->lock();
  if (!committed) {
    guard.mark_all_failed(locked);
    guard.disarm();
    return fail(SqlError(std::move(committed).error()));
  }
  const uint64_t g = *committed;
  // Rows the ANN road kept in memory go with the state they were read
  // from: a deleted or changed row's bytes do not outlive this commit.
  // Plain appends change no kept row, so the next state takes them over.
  for (const auto& t : written) locked.erase(ann_resident_rows_key(t));
  for (const auto& c : absorbable) {
    if (c.updated_columns) locked.erase(ann_resident_rows_key(c.table));
  }
  for (const auto& t : written) {
    (void)ann_state_clear_failed(locked, t, txn_id);
    ann_state_bump_dml_gen(locked, t, g);
    ann_state_unmark_pending(locked, t, txn_id);
  }
  for (const auto& c : absorbable) {
    publish_absorbable(locked, c, txn_id, g);
    ann_state_unmark_pending(locked, c.table, txn_id);
  }
  guard.disarm();
  return g;
}

}  // namespace dz::sql
