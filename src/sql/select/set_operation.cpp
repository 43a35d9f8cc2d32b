// UNION, INTERSECT and EXCEPT (with and without ALL) over two materialized
// branches. Rows are equal under the left branch's output collations; kept
// rows keep their input order (left first) and move, never copied.
#include "sql/select/order_by_sort.hpp"
#include "sql/select/output_columns.hpp"
#include "sql/select/pipeline.hpp"
#include "sql/select/prepare_expr.hpp"
#include "sql/select/query_entry.hpp"
#include "sql/select/row_key_set.hpp"

namespace dz::sql {

namespace {

// Moves the rows for which `keep(row)` holds to the output, in order.
template <class Keep>
Result<std::vector<Row>, SqlError> filter_rows(std::vector<Row>& rows, const CancelFlag* cancel, Keep&& keep) {
  std::vector<Row> out;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i % CancelPoll::kInterval == 0) DZ_CHECK(check_cancel(cancel));
    if (keep(rows[i])) out.push_back(std::move(rows[i]));
  }
  rows.clear();
  return out;
}

Result<void, SqlError> fill_set(RowKeySet& set, const std::vector<Row>& rows, const CancelFlag* cancel) {
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i % CancelPoll::kInterval == 0) DZ_CHECK(check_cancel(cancel));
    set.insert_row(rows[i]);
  }
  return {};
}

Result<RowCountMap, SqlError> count_rows(const std::vector<Row>& rows, std::span<const Collation> collations,
                                         const CancelFlag* cancel) {
  RowCountMap counts;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i % CancelPoll::kInterval == 0) DZ_CHECK(check_cancel(cancel));
    counts.add_row(normalize_key_row(rows[i], collations));
  }
  return counts;
}

}  // namespace

Result<QueryResult, SqlError> apply_set_operation(const Schema& schema, const CteMap& ctes,
                                                  const CompoundSelect& compound, QueryResult left,
                                                  QueryResult right, const CancelFlag* cancel,
                                                  const SubqueryRunner& runner) {
  DZ_CHECK(check_cancel(cancel));
  const size_t width = left.columns.size();
  if (width != right.columns.size()) {
    return fail(SqlError::compound_column_count_mismatch(width, right.columns.size()));
  }
  const std::vector<Collation> collations = query_output_collations(schema, ctes, *compound.left, width);
  std::vector<Row> rows;
  switch (compound.op) {
    case SetOperator::Union:
      if (compound.all) {
        rows = std::move(left.rows);
        if (cancel == nullptr) {
          rows.insert(rows.end(), std::make_move_iterator(right.rows.begin()), std::make_move_iterator(right.rows.end()));
        } else {
          DZ_CHECK(check_cancel(cancel));
          rows.reserve(rows.size() + right.rows.size());
          for (size_t i = 0; i < right.rows.size(); ++i) {
            if (i % CancelPoll::kInterval == 0) DZ_CHECK(check_cancel(cancel));
            rows.push_back(std::move(right.rows[i]));
          }
        }
      } else {
        RowKeySet seen = RowKeySet::with_collations(collations, 0);
        rows = DZ_TRY(filter_rows(left.rows, cancel, [&](const Row& r) { return seen.insert_row(r); }));
        std::vector<Row> more = DZ_TRY(filter_rows(right.rows, cancel, [&](const Row& r) { return seen.insert_row(r); }));
        rows.insert(rows.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
      }
      break;
    case SetOperator::Intersect:
    case SetOperator::Except: {
      const bool intersect = compound.op == SetOperator::Intersect;
      if (compound.all) {
        RowCountMap counts = DZ_TRY(count_rows(right.rows, collations, cancel));
        rows = DZ_TRY(filter_rows(left.rows, cancel, [&](const Row& r) {
          uint64_t* n = counts.get(normalize_key_row(r, collations));
          const bool matched = n != nullptr && *n > 0;
          if (matched) --*n;
          return intersect ? matched : !matched;
        }));
      } else {
        RowKeySet other = RowKeySet::with_collations(collations, 0);
        DZ_CHECK(fill_set(other, right.rows, cancel));
        RowKeySet seen = RowKeySet::with_collations(collations, 0);
        rows = DZ_TRY(filter_rows(left.rows, cancel, [&](const Row& r) {
          if (intersect) return other.contains_row(r) && seen.insert_row(r);
          return !other.contains_row(r) && seen.insert_row(r);
        }));
      }
      break;
    }
  }
  if (!compound.order_by.empty()) {
    std::vector<ColumnDef> columns(width);
    for (size_t i = 0; i < width; ++i) {
      columns[i].name = left.columns[i];
      columns[i].position = static_cast<uint16_t>(i);
      columns[i].collation = collations[i];
    }
    DZ_CHECK(sort_rows_by_keys(rows, compound.order_by, columns, cancel));
  }
  if (limit_holds_subquery(compound.limit, compound.offset)) {
    std::optional<Box<Expr>> limit = compound.limit, offset = compound.offset;
    DZ_CHECK(prepare_limit_offset(limit, offset, runner));
    DZ_CHECK(offset_then_limit(rows, limit, offset, cancel));
  } else {
    DZ_CHECK(offset_then_limit(rows, compound.limit, compound.offset, cancel));
  }
  DZ_CHECK(check_cancel(cancel));
  return QueryResult{std::move(left.columns), std::move(rows)};
}

}  // namespace dz::sql
