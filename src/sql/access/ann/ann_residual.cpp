#include "sql/access/ann/ann_residual.hpp"

#include <variant>

#include "sql/access/scan_predicate.hpp"
#include "sql/eval/column_map.hpp"

namespace dz::sql {

namespace {

// A filter that cannot raise an error, so that testing it before the row is
// decoded and before the attribute terms changes no outcome: a conjunction
// (whose terms carry no column offset), a BETWEEN, or a comparison without
// an offset.
bool raises_nothing(const ScanFilter& f) {
  if (const auto* c = std::get_if<CompareScanFilter>(&f)) return !c->offset;
  return true;
}

}  // namespace

AnnResidual::AnnResidual(const Expr* where, const TableSchema& table, const CancelFlag* cancel) : where_(where) {
  session_.cancel = cancel;
  session_.columns = &table.ensure_column_map();
  if (where_ == nullptr) return;
  if (std::optional<ScanFilter> f = build_scan_filter(*where_, table); f && raises_nothing(*f)) filter_ = std::move(f);
}

Result<bool, SqlError> AnnResidual::row_passes(const Row& row) const {
  if (where_ == nullptr || filter_) return true;
  EvalSession s = session_;
  s.row = row;
  return scan_truth(DZ_TRY(eval_expr_with_session(*where_, EvalContext{s})));
}

}  // namespace dz::sql
