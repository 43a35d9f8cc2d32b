#include "sql/select/vector_roads.hpp"

#include "sql/access/ann/ann_topk.hpp"
#include "sql/access/execute_access_path.hpp"
#include "sql/access/fused_plan.hpp"
#include "sql/access/write_scan_source.hpp"
#include "sql/select/road_switches.hpp"
#include "sql/select/vector_topk_exact.hpp"

namespace dz::sql {

namespace {

bool orders_by_vector_distance(const SelectStmt& s) {
  const auto* op = s.order_by[0].expr->as<expr::BinaryOp>();
  return op != nullptr && (op->op == BinaryOperator::VectorL2 || op->op == BinaryOperator::VectorInner ||
                           op->op == BinaryOperator::VectorCosine);
}

}  // namespace

Result<std::optional<QueryResult>, SqlError> execute_vector_topk_roads(txn::ReadTxn& txn, const Schema& schema,
                                                                        const SelectStmt& s,
                                                                        const TableSchema& table) {
  using Out = std::optional<QueryResult>;
  if (!access_shortcuts().fused_forms || !topk_prerequisites(s) || !orders_by_vector_distance(s)) return Out();
  ReadScanSource source(txn);
  // The shape is recognised even when the exact road will answer, so a
  // query vector of the wrong dimension fails the same way on both.
  std::optional<FusedAnnTopK> ann = DZ_TRY(plan_ann_topk(s, table));
  if (ann && schema.extensions && !txn.has_overlay() && select_road_switches().ann_topk.load()) {
    return Out(DZ_TRY(execute_ann_topk(source, *schema.extensions, *ann, table, s)));
  }
  if (auto shape = DZ_TRY(recognize_topk(s, table))) {
    return Out(DZ_TRY(execute_vector_topk_exact(source, *shape, table, s)));
  }
  return Out();
}

Result<std::optional<QueryResult>, SqlError> execute_vector_topk_roads(txn::WriteTxn& txn, const Schema&,
                                                                        const SelectStmt& s,
                                                                        const TableSchema& table) {
  using Out = std::optional<QueryResult>;
  if (!access_shortcuts().fused_forms || !topk_prerequisites(s) || !orders_by_vector_distance(s)) return Out();
  WriteScanSource source(txn);
  // Planned as on the read side, so a query vector of the wrong dimension
  // fails the same way.
  DZ_TRY(plan_ann_topk(s, table));
  if (auto shape = DZ_TRY(recognize_topk(s, table))) {
    return Out(DZ_TRY(execute_vector_topk_exact(source, *shape, table, s)));
  }
  return Out();
}

}  // namespace dz::sql
