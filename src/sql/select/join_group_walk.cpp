#include "sql/select/join_group_walk.hpp"

#include <algorithm>

#include "sql/access/access_path.hpp"
#include "sql/access/execute_access_path.hpp"
#include "sql/access/fused_drivers.hpp"
#include "sql/access/scan_predicate.hpp"
#include "sql/eval/session.hpp"
#include "sql/parser/convert/tree_visit.hpp"
#include "sql/schema/column_refs.hpp"

namespace dz::sql {

namespace {

// References to the table by its qualifier become plain column names, which
// the compiled predicate reads by position instead of resolving per row.
void drop_qualifier(Expr& e, std::string_view qualifier) {
  if (const auto* q = e.as<expr::QualifiedColumn>()) {
    if (str_to_ascii_lowercase(q->table) == str_to_ascii_lowercase(qualifier)) e = Expr(expr::Column{q->column});
    return;
  }
  conv::for_each_child(e, [&](Expr& child) { drop_qualifier(child, qualifier); }, [](auto&) {});
}

}  // namespace

DrivingWalk plan_driving_walk(const TableSchema& table, std::string_view qualifier, std::optional<Expr> filter,
                              std::span<const size_t> read) {
  if (filter) drop_qualifier(*filter, qualifier);
  std::vector<size_t> wanted(read.begin(), read.end());
  if (filter) collect_column_refs(*filter, table.columns, wanted);
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  return DrivingWalk{PreparedIndex::make(table, wanted), std::move(filter)};
}

bool driving_walk_reads_whole_table(const DrivingWalk& walk, const std::optional<AccessPath>& filter_path) {
  return !walk.filter || (filter_path && std::holds_alternative<path::FullScan>(*filter_path));
}

Result<bool, SqlError> walk_driving_table(ScanSource& source, const TableSchema& table, const DrivingWalk& walk,
                                          const ColumnMap& columns, JoinGroupFolder& folder) {
  const CancelFlag* cancel = source.cancel();
  std::optional<ScanPredicate> predicate;
  if (walk.filter && access_shortcuts().compiled_predicates) predicate = compile_scan_predicate(*walk.filter, columns);
  EvalSession session;
  session.cancel = cancel;
  Row row;
  bool folded = true;
  DZ_CHECK(for_each_table_entry(
      source, table.name, {}, [&](std::span<const uint8_t> key, std::span<const uint8_t> value) -> Result<bool, SqlError> {
        DZ_CHECK(index_key_values_from_row(walk.decode, key, value, row, &session));
        if (walk.filter) {
          Value verdict;
          if (predicate) {
            verdict = DZ_TRY(eval_scan_predicate(*predicate, ScanPredicateContext{row, &columns, {}, cancel}));
          } else {
            EvalSession at_row = session;
            at_row.columns = &columns;
            at_row.row = row;
            verdict = DZ_TRY(eval_expr_with_session(*walk.filter, EvalContext{at_row}));
          }
          if (!scan_truth(verdict)) return true;
        }
        folded = folder.add(row);
        return folded;
      }));
  return folded;
}

}  // namespace dz::sql
