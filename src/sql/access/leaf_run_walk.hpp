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

// Walks a run of leaves in key order: every cell counted, tombstones
// skipped, each value charged (inline) or read whole (overflow) as the
// sequential walk does, then `step(key, value)`. Charges go to a budget of
// the run's own with the statement's per-value limit and no total limit
// (inline values summed, overflow chains through its counter). `first`: the
// run's first leaf when it is held already, else null.
template <class Step>
Result<void, SqlError> walk_run(txn::ReadTxn& txn, std::span<const storage::PageId> leaves, const storage::PageRef& first,
                                RunTally& tally, Step&& step) {
  txn::PageCursorPath pages(txn.manager(), txn.page_cache(), run_reader_bounds(txn));
  txn::RangedReadAhead ahead(txn.manager(), leaves);
  const txn::ReadBudget* statement = txn.budget();
  constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();
  txn::ReadBudget own;
  own.remaining.store(kUnlimited);
  own.per_value_limit = statement != nullptr ? statement->per_value_limit : 0;
  txn::ReadBudget* budget = statement != nullptr ? &own : nullptr;
  uint64_t inline_charged = 0;
  const CancelFlag* cancel = &txn.cancel_token();
  txn::Bytes held;
  for (storage::PageId id : leaves) {
    if (cancel->is_cancelled()) return fail(SqlError::interrupted());
    const storage::PageRef leaf = first && id == leaves.front() ? first : DZ_TRY(pages.fetch_page(id, {}));
    const storage::BodyView b = leaf->bytes();
    if (storage::page::page_type(b) != static_cast<uint16_t>(storage::PageType::Leaf)) return fail(run_corrupted());
    const size_t n = storage::page::cell_count(b);
    for (size_t i = 0; i < n; ++i) {
      const storage::LeafCell cell = storage::leaf_node::read_cell(b, static_cast<uint16_t>(i));
      ++tally.cells;
      if (cell.kind == storage::ValueKind::Tombstone) continue;
      std::span<const uint8_t> value = cell.value;
      if (cell.kind == storage::ValueKind::Overflow) {
        if (cell.value.size() < storage::kOverflowRefSize) return fail(run_corrupted());
        held = DZ_TRY(txn::read_overflow_value(
            [&](storage::PageId p) { return pages.overflow_source(p); }, [&](storage::PageId p) { return pages.overflow_load(p); },
            load_u32(cell.value.data()), load_u32(cell.value.data() + 4), cancel, budget,
            txn.record().merkle_scheme));
        value = held;
      } else if (budget != nullptr) {
        if (own.per_value_limit < cell.value.size()) {
          return fail(SqlError(storage::StorageError::read_budget_exceeded(cell.value.size(), own.per_value_limit,
                                                                            kUnlimited - inline_charged)));
        }
        inline_charged += cell.value.size();
      }
      DZ_CHECK(step(cell.key, value));
    }
  }
  tally.charged = inline_charged + (kUnlimited - own.remaining.load());
  return {};
}

}  // namespace dz::sql
