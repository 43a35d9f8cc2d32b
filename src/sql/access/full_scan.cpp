// The full scan: a depth-first walk over every page of the table tree with
// a visited set, testing a pushed-down filter on the stored bytes, else the
// compiled WHERE on the decoded columns it reads, and decoding the rest of
// a row only when it qualifies.
#include <numeric>

#include "sql/access/jsonb_contains_test.hpp"
#include "sql/access/leaf_walk.hpp"
#include "sql/access/scan_filter.hpp"
#include "sql/access/scan_variants.hpp"
#include "sql/exec/memory_budget.hpp"
#include "sql/schema/column_refs.hpp"
#include "storage/page/branch_node.hpp"
#include "txn/visited_pages.hpp"

namespace dz::sql {

namespace {

// How a full scan decides about one entry, chosen once per scan.
class FullScanTest {
 public:
  explicit FullScanTest(const ScanCall& call)
      : call_(call), qualifier_(call.table, call.where, call.planned, call.source.cancel()) {}

  Result<void, SqlError> prepare() {
    if (call_.where == nullptr) return {};
    const AccessShortcuts shortcuts = access_shortcuts();
    if (shortcuts.scan_filters) {
      filter_ = build_scan_filter(*call_.where, call_.table);
      if (filter_) return {};
      jsonb_ = build_jsonb_contains_test(*call_.where, call_.table);
      if (jsonb_) return {};
    }
    if (call_.planned != nullptr && call_.planned->plan != nullptr) return {};
    if (!shortcuts.compiled_predicates) return {};
    const ColumnMap& columns = call_.table.ensure_column_map();
    const std::vector<size_t> reads = collect_column_refs_sorted(*call_.where, call_.table.columns);
    if (reads.size() < call_.table.columns.size()) {
      if (call_.source.cancelled()) return fail(SqlError::interrupted());
      std::vector<size_t> all(call_.table.columns.size());
      std::iota(all.begin(), all.end(), size_t{0});
      filter_plan_ = PreparedIndex::make(call_.table, reads);
      completion_ = PreparedIndex::make(call_.table, all).without_positions(filter_plan_->positions);
    }
    predicate_ = compile_scan_predicate(*call_.where, columns);
    session_.cancel = call_.source.cancel();
    return {};
  }

  Result<std::optional<Row>, SqlError> operator()(std::span<const uint8_t> key, std::span<const uint8_t> value) {
    if (filter_) {
      if (!DZ_TRY(scan_filter_passes(*filter_, key, value))) {
        rejected_.add();
        return std::optional<Row>();
      }
      return std::optional<Row>(DZ_TRY(qualifier_.produce(key, value)));
    }
    if (jsonb_) return jsonb_test(key, value);
    if (!predicate_) return qualifier_(key, value);
    if (!filter_plan_) {
      Row row = DZ_TRY(qualifier_.produce(key, value));
      const ScanPredicateContext ctx{row, &call_.table.ensure_column_map(), {}, call_.source.cancel()};
      if (!scan_truth(DZ_TRY(eval_scan_predicate(*predicate_, ctx)))) return std::optional<Row>();
      return std::optional<Row>(std::move(row));
    }
    // Rejected entries reuse one scratch row: every position the predicate
    // reads is decoded afresh, and a kept row gets all the others filled.
    DZ_CHECK(index_key_values_from_row(*filter_plan_, key, value, scratch_, &session_));
    scratch_.resize(call_.table.columns.size());
    const ScanPredicateContext ctx{scratch_, &call_.table.ensure_column_map(), {}, call_.source.cancel()};
    if (!scan_truth(DZ_TRY(eval_scan_predicate(*predicate_, ctx)))) return std::optional<Row>();
    DZ_CHECK(complete_row_from_plan(*completion_, scratch_, key, value, &session_));
    Row row = std::move(scratch_);
    scratch_ = Row();
    return std::optional<Row>(std::move(row));
  }

 private:
  Result<std::optional<Row>, SqlError> jsonb_test(std::span<const uint8_t> key, std::span<const uint8_t> value) {
    switch (DZ_TRY(jsonb_->test(value, call_.source.cancel()))) {
      case JsonbContainsTest::Verdict::Holds: return std::optional<Row>(DZ_TRY(qualifier_.produce(key, value)));
      case JsonbContainsTest::Verdict::Fails: return std::optional<Row>();
      case JsonbContainsTest::Verdict::Undecided: break;
    }
    return qualifier_(key, value);
  }

  const ScanCall& call_;
  EntryQualifier qualifier_;
  std::optional<ScanFilter> filter_;
  std::optional<JsonbContainsTest> jsonb_;
  std::optional<ScanPredicate> predicate_;
  std::optional<PreparedIndex> filter_plan_;
  std::optional<PreparedIndex> completion_;
  Row scratch_;
  EvalSession session_;
  RejectedEntries rejected_;  // by `filter_`
};

}  // namespace

Result<AccessRows, SqlError> run_full_scan(const ScanCall& call) {
  ScanSource& source = call.source;
  FullScanTest test(call);
  DZ_CHECK(test.prepare());
  if (source.cancelled()) return fail(SqlError::interrupted());
  const txn::TableDescriptor tree = DZ_TRY(source.resolve(call.table.name));
  AccessRows out;
  out.where_applied = call.where != nullptr;
  ScannedCells counted(source);
  HeldRows held_rows;
  // Each entry read: tested, kept when it passes, and the walk stops once the
  // call has its rows.
  auto never_ends = [](std::span<const uint8_t>) { return false; };
  auto keep = [&](std::span<const uint8_t> key, std::span<const uint8_t> value) -> Result<bool, SqlError> {
    std::optional<Row> row = DZ_TRY(test(key, value));
    if (row) out.rows.push_back(std::move(*row));
    DZ_CHECK(held_rows.charge(out.rows));
    return !call.full(out.rows.size());
  };
  if (call.backward) {
    // The last keys first: through the leaf cursor from the tree's end.
    DZ_CHECK(walk_leaves_backward(source, tree.root_page, std::nullopt, counted, false, true, never_ends, keep));
    return out;
  }
  uint64_t expected = call.where == nullptr ? tree.entry_count : tree.entry_count / 4;
  if (call.limit) expected = std::min(expected, *call.limit);
  out.rows.reserve(expected);
  std::vector<storage::PageId> stack{tree.root_page};
  txn::VisitedPages visited;
  txn::Bytes held;
  while (true) {
    if (source.cancelled()) return fail(SqlError::interrupted());
    if (stack.empty()) break;
    const storage::PageId id = stack.back();
    stack.pop_back();
    if (!visited.insert(id)) return fail(storage::StorageError(storage::StorageErrorKind::DatabaseCorrupted));
    const storage::Page* pg = DZ_TRY(source.page(id, stack));
    storage::BodyView b = pg->bytes();
    const uint16_t type = storage::page::page_type(b);
    if (type == static_cast<uint16_t>(storage::PageType::Branch)) {
      stack.push_back(storage::page::link(b));
      for (size_t i = storage::page::cell_count(b); i-- > 0;) {
        stack.push_back(storage::branch_node::read_cell(b, i).child);
      }
      continue;
    }
    if (type != static_cast<uint16_t>(storage::PageType::Leaf)) {
      return fail(storage::StorageError::invalid_page_type(type, id));
    }
    const size_t n = storage::page::cell_count(b);
    const bool charged = source.has_budget();
    for (size_t i = 0; i < n; ++i) {
      if (DZ_TRY(walk_one_cell(source, id, pg, b, i, i + 1 < n, held, charged, counted, never_ends, keep)) ==
          CellStep::Stop)
        return out;
    }
  }
  return out;
}

}  // namespace dz::sql
