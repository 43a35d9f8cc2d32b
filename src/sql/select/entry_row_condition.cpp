#include "sql/select/entry_row_condition.hpp"

#include "sql/access/execute_access_path.hpp"
#include "sql/access/index_scan.hpp"
#include "sql/access/scan_source.hpp"
#include "sql/parser/expr_walk.hpp"
#include "sql/select/entry_condition.hpp"
#include "sql/select/entry_row_read.hpp"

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
  const std::optional<EntryRow> row = DZ_TRY(read_entry_row(entry_key, index_parts_, tree_, source, spill_));
  if (!row) return Verdict::Skipped;
  if (filter_) return DZ_TRY(scan_filter_passes(*filter_, row->key, row->stored)) ? Verdict::Counts : Verdict::Skipped;
  session_.cancel = source.cancel();
  DZ_CHECK(index_key_values_from_row(read_, row->key, row->stored, row_, &session_));
  return DZ_TRY(predicate_.holds(row_, session_.cancel)) ? Verdict::Counts : Verdict::Skipped;
}

}  // namespace dz::sql
