#include "sql/select/inverted_index_count.hpp"

#include "sql/access/access_path.hpp"
#include "sql/access/inverted_count.hpp"
#include "sql/access/scan_source.hpp"
#include "sql/select/fts_phrase_road.hpp"
#include "sql/select/fts_road_keys.hpp"
#include "sql/select/output_columns.hpp"
#include "sql/select/pipeline.hpp"
#include "sql/select/road_switches.hpp"

namespace dz::sql {

Result<std::optional<QueryResult>, SqlError> execute_inverted_index_count(txn::ReadTxn& txn, const SelectStmt& stmt,
                                                                          const TableSchema& table) {
  using Out = std::optional<QueryResult>;
  if (!stmt.where_clause || stmt.columns.empty() || !stmt.joins.empty() || !stmt.group_by.empty() || stmt.having ||
      stmt.distinct) {
    return Out();
  }
  for (const SelectColumn& item : stmt.columns) {
    if (item.kind != SelectColumn::Kind::Expr || !(*item.expr)->as<expr::CountStar>()) return Out();
  }
  const AccessPath path = plan_access_path(table, &**stmt.where_clause, true);
  const auto* scan = std::get_if<path::InvertedScan>(&path);
  if (scan == nullptr) return Out();
  ReadScanSource source(txn);
  uint64_t count = 0;
  // A pure phrase query is matched on the positions the postings store.
  std::optional<PhraseNode> phrase;
  if (scan->kind == InvertedIndexKind::Kind::Fts && scan->recheck &&
      select_road_switches().fts_phrase.load(std::memory_order_relaxed)) {
    phrase = phrase_of_inverted_scan(*scan, table);
  }
  // Postings of a table keyed by one INTEGER column are read as ids.
  const bool ids = table.primary_key.size() == 1 && table.columns[table.primary_key[0]].data_type.is(ValueKind::Integer);
  if (phrase) {
    count = ids ? DZ_TRY(phrase_matching_ids(source, table, *scan, *phrase)).size()
                : DZ_TRY(phrase_matching_keys(source, table, *scan, *phrase)).size();
  } else if (scan->kind == InvertedIndexKind::Kind::Fts && !scan->recheck && ids) {
    count = DZ_TRY(fts_conjunction_ids(source, *scan)).size();
  } else {
    count = DZ_TRY(count_inverted_scan(source, table, *scan));
  }
  if (source.cancelled()) return fail(SqlError::interrupted());
  QueryResult out;
  Row row;
  for (const SelectColumn& item : stmt.columns) {
    out.columns.push_back(select_item_name(item));
    row.push_back(Value::integer(static_cast<int64_t>(count)));
  }
  out.rows.push_back(std::move(row));
  DZ_CHECK(offset_then_limit(out.rows, stmt.limit, stmt.offset, &txn.cancel_token()));
  return Out(std::move(out));
}

}  // namespace dz::sql
