// The walk of one run of leaves (see leaf_runs.hpp), its step known to the
// compiler so that it is inlined into the cell loop.
#pragma once

#include <limits>

#include "base/le.hpp"
#include "sql/access/leaf_runs.hpp"
#include "storage/page/leaf_node.hpp"
#include "storage/page/page.hpp"
#include "txn/manager.hpp"
#include "txn/page_reader.hpp"
#include "txn/ranged_read_ahead.hpp"

namespace dz::sql {

inline txn::ReaderBounds run_reader_bounds(const txn::ReadTxn& txn) {
  return txn::ReaderBounds{txn.txn_id(), txn.record().high_water_mark};
}

inline SqlError run_corrupted() { return SqlError(storage::StorageError(storage::StorageErrorKind::DatabaseCorrupted)); }

// A run's reads of stored values, as the sequential walk reads them: an
// inline value charged, an overflow chain read whole (through the run's own
// pages), each to a budget of the run's own with the statement's per-value
// limit and no total limit, so that the statement's budget is charged once,
// when every run succeeded (`settle_runs`).
class RunValues {
 public:
  explicit RunValues(txn::ReadTxn& txn)
      : txn_(txn), pages_(txn.manager(), txn.page_cache(), run_reader_bounds(txn)) {
    own_.remaining.store(kUnlimited);
    own_.per_value_limit = txn.budget() != nullptr ? txn.budget()->per_value_limit : 0;
  }

  txn::PageCursorPath& pages() { return pages_; }

  // The value of a live cell (not a tombstone); it stays valid until the
  // next call.
  Result<std::span<const uint8_t>, SqlError> value_of(const storage::LeafCell& cell) {
    if (cell.kind == storage::ValueKind::Overflow) {
      if (cell.value.size() < storage::kOverflowRefSize) return fail(run_corrupted());
      held_ = DZ_TRY(txn::read_overflow_value(
          [&](storage::PageId p) { return pages_.overflow_source(p); },
          [&](storage::PageId p) { return pages_.overflow_load(p); }, load_u32(cell.value.data()),
          load_u32(cell.value.data() + 4), &txn_.cancel_token(), budget(), txn_.record().merkle_scheme));
      return std::span<const uint8_t>(held_);
    }
    if (budget() != nullptr) {
      if (own_.per_value_limit < cell.value.size()) {
        return fail(SqlError(storage::StorageError::read_budget_exceeded(cell.value.size(), own_.per_value_limit,
                                                                          kUnlimited - inline_charged_)));
      }
      inline_charged_ += cell.value.size();
    }
    return cell.value;
  }

  // What the values read so far charged.
  uint64_t charged() const { return inline_charged_ + (kUnlimited - own_.remaining.load()); }

 private:
  static constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();

  txn::ReadBudget* budget() { return txn_.budget() != nullptr ? &own_ : nullptr; }

  txn::ReadTxn& txn_;
  txn::PageCursorPath pages_;
  txn::ReadBudget own_;
  uint64_t inline_charged_ = 0;
  txn::Bytes held_;
};

// Walks a run of leaves in key order: every cell counted, tombstones
// skipped, each value read as `RunValues` reads it, then `step(key, value)`.
// `first`: the run's first leaf when it is held already, else null.
template <class Step>
Result<void, SqlError> walk_run(txn::ReadTxn& txn, std::span<const storage::PageId> leaves, const storage::PageRef& first,
                                RunTally& tally, Step&& step) {
  RunValues values(txn);
  txn::RangedReadAhead ahead(txn.manager(), leaves);
  const CancelFlag* cancel = &txn.cancel_token();
  for (storage::PageId id : leaves) {
    if (cancel->is_cancelled()) return fail(SqlError::interrupted());
    const storage::PageRef leaf = first && id == leaves.front() ? first : DZ_TRY(values.pages().fetch_page(id, {}));
    const storage::BodyView b = leaf->bytes();
    if (storage::page::page_type(b) != static_cast<uint16_t>(storage::PageType::Leaf)) return fail(run_corrupted());
    const size_t n = storage::page::cell_count(b);
    for (size_t i = 0; i < n; ++i) {
      const storage::LeafCell cell = storage::leaf_node::read_cell(b, static_cast<uint16_t>(i));
      ++tally.cells;
      if (cell.kind == storage::ValueKind::Tombstone) continue;
      const std::span<const uint8_t> value = DZ_TRY(values.value_of(cell));
      DZ_CHECK(step(cell.key, value));
    }
  }
  tally.charged = values.charged();
  return {};
}

}  // namespace dz::sql
