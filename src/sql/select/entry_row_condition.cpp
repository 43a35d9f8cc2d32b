#include "sql/select/entry_row_condition.hpp"

#include "sql/access/index_scan.hpp"
#include "sql/access/scan_source.hpp"
#include "sql/select/entry_condition.hpp"

namespace dz::sql {

std::optional<EntryRowCondition> EntryRowCondition::make(const TableSchema& table, const IndexDef& index,
                                                         const Expr& where, const InnerSource& source) {
  if (index.unique || index.is_inverted() || index.has_predicate()) return std::nullopt;
  std::optional<OuterBoundPredicate> predicate = inner_column_predicate(table, where, source);
  if (!predicate) return std::nullopt;
  return EntryRowCondition(table, index.keys.size(), std::move(*predicate));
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
  session_.cancel = source.cancel();
  DZ_CHECK(index_key_values_from_row(read_, row_key, *stored, row_, &session_));
  return DZ_TRY(predicate_.holds(row_, session_.cancel)) ? Verdict::Counts : Verdict::Skipped;
}

}  // namespace dz::sql
