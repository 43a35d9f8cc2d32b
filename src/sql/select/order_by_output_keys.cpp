#include "sql/select/order_by_output_keys.hpp"

#include "sql/select/output_columns.hpp"
#include "sql/select/projection.hpp"
#include "sql/select/shared_rows.hpp"

namespace dz::sql {

bool order_item_names_output(const OrderByItem& item) {
  return item.output_name.has_value() || item.output_ordinal.has_value();
}

Result<std::vector<Row>, SqlError> compute_order_by_keys(std::span<const Row> rows, std::span<const OrderByItem> items,
                                                         std::span<const ColumnDef> source, const CancelFlag* cancel,
                                                         const SubqueryApplyFn* apply) {
  const ColumnMap map = column_map_of(source);
  EvalSession session;
  session.columns = &map;
  session.cancel = cancel;
  EvalSessionScope scope(session);
  if (scope.error()) return fail(*scope.error());
  std::vector<Row> keys;
  keys.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i % CancelPoll::kInterval == 0) DZ_CHECK(check_cancel(cancel));
    session.row = rows[i];
    Row key;
    key.reserve(items.size());
    for (const OrderByItem& item : items) {
      if (order_item_names_output(item)) {
        key.push_back(Value::null());
      } else {
        key.push_back(DZ_TRY(eval_expr_with_session(*item.expr, EvalContext{session, apply})));
      }
    }
    keys.push_back(std::move(key));
  }
  DZ_CHECK(check_cancel(cancel));
  return keys;
}

Result<void, SqlError> fill_output_order_by_keys(std::vector<Row>& keys, std::span<const Row> projected,
                                                 std::span<const OrderByItem> items,
                                                 std::span<const ColumnDef> outputs, const CancelFlag* cancel) {
  const ColumnMap map = column_map_of(outputs);
  std::vector<std::pair<size_t, size_t>> pairs;
  for (size_t k = 0; k < items.size(); ++k) {
    if (auto c = DZ_TRY(resolve_order_by_position(items[k], map))) pairs.emplace_back(k, *c);
  }
  const size_t n = std::min(keys.size(), projected.size());
  for (size_t i = 0; i < n; ++i) {
    if (i % CancelPoll::kInterval == 0) DZ_CHECK(check_cancel(cancel));
    for (auto [k, c] : pairs) keys[i][k] = c < projected[i].size() ? projected[i][c] : Value::null();
  }
  return check_cancel(cancel);
}

Result<std::vector<Collation>, SqlError> order_by_output_collations(std::span<const OrderByItem> items,
                                                                    std::span<const ColumnDef> source,
                                                                    std::span<const ColumnDef> outputs) {
  const ColumnMap output_map = column_map_of(outputs);
  const ColumnMap source_map = column_map_of(source);
  std::vector<Collation> out;
  for (const OrderByItem& item : items) {
    if (auto c = DZ_TRY(resolve_order_by_position(item, output_map))) {
      out.push_back(*c < outputs.size() ? outputs[*c].collation : Collation::Binary);
    } else {
      out.push_back(expr_item_collation(*item.expr, source_map));
    }
  }
  return out;
}

}  // namespace dz::sql
