#include "sql/select/order_by_sort.hpp"

#include <numeric>

#include <fmt/format.h>

#include "sql/eval/collate.hpp"
#include "sql/select/output_columns.hpp"
#include "sql/select/road_switches.hpp"
#include "sql/select/shared_rows.hpp"
#include "sql/sort/sort_core.hpp"

namespace dz::sql {

namespace {

SqlError position_out_of_range(uint64_t ordinal) {
  return SqlError::invalid_value(fmt::format("ORDER BY position {} out of range", ordinal + 1));
}

Result<void, SqlError> check_positions(std::span<const OrderByItem> items, size_t width) {
  for (const OrderByItem& item : items) {
    if (item.output_ordinal && *item.output_ordinal >= width) return fail(position_out_of_range(*item.output_ordinal));
  }
  return {};
}

std::vector<uint64_t> identity_permutation(size_t n) {
  std::vector<uint64_t> p(n);
  std::iota(p.begin(), p.end(), uint64_t{0});
  return p;
}

std::optional<Collation> column_collation(const ColumnMap& map, size_t index) {
  const auto& codes = map.collations();
  if (index >= codes.size()) return std::nullopt;
  return collation_from_code(codes[index]);
}

// The column a single key names, when it names one directly.
std::optional<size_t> key_column(const OrderByItem& item, const ColumnMap& map) {
  if (item.output_ordinal) return static_cast<size_t>(*item.output_ordinal);
  if (item.output_name) {
    auto r = map.resolve(str_to_ascii_lowercase(*item.output_name));
    return r ? std::optional<size_t>(*r) : std::nullopt;
  }
  if (const auto* col = item.expr->as<expr::Column>()) {
    auto r = map.resolve(str_to_ascii_lowercase(col->name));
    return r ? std::optional<size_t>(*r) : std::nullopt;
  }
  return std::nullopt;
}

bool is_text_folding(std::optional<Collation> c) { return c == Collation::NoCase || c == Collation::Rtrim; }

std::optional<size_t> plain_single_column_key(std::span<const OrderByItem> items, const ColumnMap& map) {
  if (items.size() != 1) return std::nullopt;
  auto column = key_column(items[0], map);
  if (!column || is_text_folding(column_collation(map, *column))) return std::nullopt;
  return column;
}

struct CollatedKey {
  size_t column = 0;
  Collation collation = Collation::Binary;
};

std::optional<CollatedKey> collated_single_column_key(std::span<const OrderByItem> items, const ColumnMap& map) {
  if (items.size() != 1) return std::nullopt;
  if (const auto* coll = items[0].expr->as<expr::Collate>();
      coll != nullptr && !items[0].output_ordinal && !items[0].output_name) {
    if (const auto* col = coll->expr->as<expr::Column>()) {
      auto r = map.resolve(str_to_ascii_lowercase(col->name));
      if (r) return CollatedKey{*r, coll->collation};
    }
    return std::nullopt;
  }
  auto column = key_column(items[0], map);
  if (!column) return std::nullopt;
  auto c = column_collation(map, *column);
  if (!is_text_folding(c)) return std::nullopt;
  return CollatedKey{*column, *c};
}

Result<std::vector<TextSortKey>, SqlError> build_collated_sort_keys(std::span<const Row> rows, size_t column,
                                                                    Collation collation, const CancelFlag* cancel) {
  DZ_CHECK(check_cancel(cancel));
  std::vector<TextSortKey> keys;
  keys.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i % CancelPoll::kInterval == 0) DZ_CHECK(check_cancel(cancel));
    keys.push_back(TextSortKey::of(rows[i][column], collation));
  }
  DZ_CHECK(check_cancel(cancel));
  return keys;
}

// Orders a permutation of the rows: everything at once, or the first k.
template <class Cmp>
Result<void, SqlError> order_permutation(std::vector<uint64_t>& perm, std::optional<size_t> k,
                                         const CancelFlag* cancel, Cmp&& cmp) {
  if (k && *k < perm.size() && select_road_switches().top_k.load(std::memory_order_relaxed)) {
    // Rows tied on every key keep their input order, as the full stable
    // sort keeps them, so the first k are the first k of the whole order
    // whichever ties the selection meets.
    return sort_top_k_rows(std::span<uint64_t>(perm), *k, cancel, [&](uint64_t a, uint64_t b) {
      const Ordering o = cmp(a, b);
      if (o != Ordering::Equal) return o;
      return a < b ? Ordering::Less : (b < a ? Ordering::Greater : Ordering::Equal);
    });
  }
  DZ_CHECK(sort_indices_cancellable(std::span<uint64_t>(perm), cancel, cmp));
  return check_cancel(cancel);
}

// The three shapes of sorting by items over the rows' own values.
Result<void, SqlError> sort_by_items(std::vector<Row>& rows, std::span<const OrderByItem> items,
                                     std::span<const ColumnDef> columns, std::optional<size_t> k,
                                     const CancelFlag* cancel, const SubqueryApplyFn* apply) {
  DZ_CHECK(check_positions(items, columns.size()));
  if (rows.empty()) return {};
  const ColumnMap map = column_map_of(columns);
  std::vector<uint64_t> perm = identity_permutation(rows.size());
  const std::vector<OrderKeySpec> specs = order_key_specs(items);
  const size_t m = k ? *k : rows.size();
  if (apply == nullptr && select_road_switches().single_column_sorts.load(std::memory_order_relaxed)) {
    if (auto column = plain_single_column_key(items, map)) {
      const size_t c = *column;
      const bool desc = specs[0].descending, nulls_first = specs[0].resolved_nulls_first();
      DZ_CHECK(order_permutation(perm, k, cancel, [&](uint64_t a, uint64_t b) {
        return order_by_compare_single_key(rows, c, desc, nulls_first, a, b);
      }));
      return apply_row_permutation(rows, perm, m, cancel);
    }
    if (auto collated = collated_single_column_key(items, map)) {
      auto text_keys = DZ_TRY(build_collated_sort_keys(rows, collated->column, collated->collation, cancel));
      const bool desc = specs[0].descending, nulls_first = specs[0].resolved_nulls_first();
      DZ_CHECK(order_permutation(perm, k, cancel, [&](uint64_t a, uint64_t b) {
        return order_by_compare_text_key(text_keys, rows, collated->column, desc, nulls_first, a, b);
      }));
      return apply_row_permutation(rows, perm, m, cancel);
    }
  }
  std::vector<Row> keys = DZ_TRY(build_order_key_vectors(rows, items, map, cancel, apply));
  const std::vector<Collation> collations = order_key_collations(items, map);
  DZ_CHECK(check_cancel(cancel));
  DZ_CHECK(order_permutation(perm, k, cancel, [&](uint64_t a, uint64_t b) {
    return order_by_compare(keys[a], keys[b], specs, collations);
  }));
  return apply_row_permutation(rows, perm, m, cancel);
}

Result<void, SqlError> sort_by_keys(std::vector<Row>& rows, std::span<const Row> keys,
                                    std::span<const OrderByItem> items, std::span<const Collation> collations,
                                    std::optional<size_t> k, const CancelFlag* cancel) {
  if (rows.empty()) return {};
  const std::vector<OrderKeySpec> specs = order_key_specs(items);
  std::vector<uint64_t> perm = identity_permutation(rows.size());
  DZ_CHECK(order_permutation(perm, k, cancel, [&](uint64_t a, uint64_t b) {
    return order_by_compare(keys[a], keys[b], specs, collations);
  }));
  return apply_row_permutation(rows, perm, k ? *k : rows.size(), cancel);
}

}  // namespace

std::vector<OrderKeySpec> order_key_specs(std::span<const OrderByItem> items) {
  std::vector<OrderKeySpec> specs;
  specs.reserve(items.size());
  for (const OrderByItem& item : items) specs.push_back(OrderKeySpec{item.descending, item.nulls_first});
  return specs;
}

Result<Value, SqlError> evaluate_order_key(const OrderByItem& item, std::span<const Value> row, const ColumnMap& map,
                                           const CancelFlag* cancel, const SubqueryApplyFn* apply) {
  if (item.output_ordinal) {
    if (*item.output_ordinal >= row.size()) return fail(position_out_of_range(*item.output_ordinal));
    return row[*item.output_ordinal];
  }
  if (item.output_name) {
    const size_t index = DZ_TRY(map.resolve(str_to_ascii_lowercase(*item.output_name)));
    if (index >= row.size()) {
      return fail(SqlError::invalid_value(fmt::format("ORDER BY column `{}` is outside the row", *item.output_name)));
    }
    return row[index];
  }
  EvalSession session;
  session.columns = &map;
  session.row = row;
  session.cancel = cancel;
  return eval_expr_with_session(*item.expr, EvalContext{session, apply});
}

Result<std::vector<Row>, SqlError> build_order_key_vectors(std::span<const Row> rows,
                                                           std::span<const OrderByItem> items, const ColumnMap& map,
                                                           const CancelFlag* cancel, const SubqueryApplyFn* apply) {
  DZ_CHECK(check_cancel(cancel));
  EvalSession stage;
  stage.cancel = cancel;
  EvalSessionScope scope(stage);
  if (scope.error()) return fail(*scope.error());
  std::vector<Row> keys;
  keys.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i % CancelPoll::kInterval == 0) DZ_CHECK(check_cancel(cancel));
    Row key;
    key.reserve(items.size());
    for (const OrderByItem& item : items) key.push_back(DZ_TRY(evaluate_order_key(item, rows[i], map, cancel, apply)));
    keys.push_back(std::move(key));
  }
  DZ_CHECK(check_cancel(cancel));
  return keys;
}

std::vector<Collation> order_key_collations(std::span<const OrderByItem> items, const ColumnMap& map) {
  std::vector<Collation> out;
  out.reserve(items.size());
  for (const OrderByItem& item : items) {
    if (item.output_ordinal) {
      out.push_back(column_collation(map, *item.output_ordinal).value_or(Collation::Binary));
      continue;
    }
    if (item.output_name) {
      if (auto r = map.resolve(str_to_ascii_lowercase(*item.output_name))) {
        out.push_back(column_collation(map, *r).value_or(Collation::Binary));
        continue;
      }
    }
    out.push_back(expr_item_collation(*item.expr, map));
  }
  return out;
}

Result<void, SqlError> apply_row_permutation(std::vector<Row>& rows, std::span<const uint64_t> perm, size_t m,
                                             const CancelFlag* cancel) {
  std::vector<Row> taken;
  taken.reserve(m);
  auto restore = [&] {
    for (size_t j = 0; j < taken.size(); ++j) rows[perm[j]] = std::move(taken[j]);
  };
  for (size_t i = 0; i < m; ++i) {
    if (i % CancelPoll::kInterval == 0 && cancel_tripped(cancel)) {
      restore();
      return fail(SqlError::interrupted());
    }
    taken.push_back(std::move(rows[perm[i]]));
  }
  if (cancel_tripped(cancel)) {
    restore();
    return fail(SqlError::interrupted());
  }
  for (size_t i = 0; i < m; ++i) rows[i] = std::move(taken[i]);
  return {};
}

Result<void, SqlError> sort_rows_by_keys(std::vector<Row>& rows, std::span<const OrderByItem> items,
                                         std::span<const ColumnDef> columns, const CancelFlag* cancel) {
  return sort_by_items(rows, items, columns, std::nullopt, cancel, nullptr);
}

Result<void, SqlError> sort_rows_for_order_by(std::vector<Row>& rows, std::span<const OrderByItem> items,
                                              std::span<const ColumnDef> columns, const CancelFlag* cancel,
                                              const SubqueryApplyFn* apply) {
  return sort_by_items(rows, items, columns, std::nullopt, cancel, apply);
}

Result<void, SqlError> top_k_rows_for_order_by(std::vector<Row>& rows, std::span<const OrderByItem> items,
                                               std::span<const ColumnDef> columns, size_t k, const CancelFlag* cancel,
                                               const SubqueryApplyFn* apply) {
  return sort_by_items(rows, items, columns, k, cancel, apply);
}

Result<void, SqlError> sort_rows_by_key_vectors(std::vector<Row>& rows, std::span<const Row> keys,
                                                std::span<const OrderByItem> items,
                                                std::span<const Collation> collations, const CancelFlag* cancel) {
  return sort_by_keys(rows, keys, items, collations, std::nullopt, cancel);
}

Result<void, SqlError> top_k_rows_by_key_vectors(std::vector<Row>& rows, std::span<const Row> keys,
                                                 std::span<const OrderByItem> items,
                                                 std::span<const Collation> collations, size_t k,
                                                 const CancelFlag* cancel) {
  return sort_by_keys(rows, keys, items, collations, k, cancel);
}

}  // namespace dz::sql
