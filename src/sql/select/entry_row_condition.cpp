#include "sql/select/entry_row_condition.hpp"

#include "sql/access/execute_access_path.hpp"
#include "sql/access/index_scan.hpp"
#include "sql/access/scan_source.hpp"
#include "sql/parser/expr_walk.hpp"
#include "sql/select/entry_condition.hpp"

namespace dz::sql {

namespace {

// The scan filter of the settled WHERE read as a WHERE of the table itself:
// each reference to the inner source's columns named by its table column.
// None when the WHERE is no filter's shape, its test could raise an error,
// or the scan filters are switched off.
// Requires: inner_column_predicate accepted `where` for `table`.
std::optional<ScanFilter> stored_bytes_filter(const TableSchema& table, const Expr& where, const InnerSource& source) {
  if (!access_shortcuts().scan_filters) return std::nullopt;
  Expr condition = settled_operands(where);
  bool named = true;
  walk_operands(condition, [&](Expr& node) {
    if (node.as<expr::Column>() == nullptr && node.as<expr::QualifiedColumn>() == nullptr) return WalkStep::Descend;
    const std::optional<ColumnSide> side = column_side(node, source, SourceScope{});
    if (!side || !side->inner || side->position >= table.columns.size()) {
      named = false;
      return WalkStep::Stop;
    }
    node = Expr(expr::Column{table.columns[side->position].name});
    return WalkStep::Skip;
  });
  if (!named) return std::nullopt;
  std::optional<ScanFilter> filter = build_scan_filter(condition, table);
  if (filter && scan_filter_may_raise(*filter)) return std::nullopt;
  return filter;
}

}  // namespace

std::optional<EntryRowCondition> EntryRowCondition::make(const TableSchema& table, const IndexDef& index,
                                                         const Expr& where, const InnerSource& source) {
  if (index.unique || index.is_inverted() || index.has_predicate()) return std::nullopt;
  std::optional<OuterBoundPredicate> predicate = inner_column_predicate(table, where, source);
  if (!predicate) return std::nullopt;
  return EntryRowCondition(table, index.keys.size(), std::move(*predicate), stored_bytes_filter(table, where, source));
}

void EntryRowCondition::start(std::span<const uint8_t> prefix, std::vector<uint8_t>& out) const {
  out.assign(prefix.begin(), prefix.end());
}

Result<TreeEntryTest::Verdict, SqlError> EntryRowCondition::verdict(std::span<const uint8_t> entry_key,
                                                                   ScanSource& source) {
  const size_t parts = DZ_TRY(leading_values_size(entry_key, index_parts_));
  const std::span<const uint8_t> row_key = entry_key.subspan(parts);
  const std::optional<txn::ByteView> stored = DZ_TRY(source.find(tree_, row_key, spill_));
  // The row read counts as a scan's would, its bytes against the budget.
  source.add_scanned(1);
  if (!stored) return Verdict::Skipped;
  if (source.has_budget()) DZ_CHECK(source.charge(stored->size()));
  if (filter_) return DZ_TRY(scan_filter_passes(*filter_, row_key, *stored)) ? Verdict::Counts : Verdict::Skipped;
  session_.cancel = source.cancel();
  DZ_CHECK(index_key_values_from_row(read_, row_key, *stored, row_, &session_));
  return DZ_TRY(predicate_.holds(row_, session_.cancel)) ? Verdict::Counts : Verdict::Skipped;
}

}  // namespace dz::sql
