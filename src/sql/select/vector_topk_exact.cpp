#include "sql/select/vector_topk_exact.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "sql/access/fused_drivers.hpp"
#include "sql/access/row_decoding.hpp"
#include "sql/access/scan_predicate.hpp"
#include "sql/eval/column_map.hpp"
#include "sql/eval/session.hpp"
#include "sql/select/projection.hpp"
#include "sql/sort/families.hpp"

namespace dz::sql {

namespace {

using K = ValueKind;

DataType type_of(const Value& v) {
  if (v.is(K::Vector)) return DataType::vector(static_cast<uint16_t>(v.as_vector().size()));
  return DataType(v.kind());
}

// A max-heap under the candidate order: the worst kept row on top.
bool heap_less(const VectorTopkCandidate& a, const VectorTopkCandidate& b) {
  return compare_vector_topk_candidates(a, b) == Ordering::Less;
}

}  // namespace

Result<QueryResult, SqlError> execute_vector_topk_exact(ScanSource& source, const TopKShape& shape,
                                                        const TableSchema& table, const SelectStmt& select) {
  if (source.cancelled()) return fail(SqlError::interrupted());
  const uint64_t fetch = shape.offset > UINT64_MAX - shape.limit ? UINT64_MAX : shape.limit + shape.offset;
  const ColumnMap& columns = table.ensure_column_map();
  const RowTemplate decoder(table);
  EvalSession session;
  session.cancel = source.cancel();
  session.columns = &columns;

  std::vector<VectorTopkCandidate> heap;
  // Rows without a distance, in scan order: the general ORDER BY puts them
  // all at one end, among themselves in that order, so only the first
  // `fetch` can ever be returned.
  std::vector<Row> nulls;
  uint64_t ordinal = 0;
  DZ_CHECK(for_each_table_entry(
      source, table.name, {}, [&](std::span<const uint8_t> key, std::span<const uint8_t> value) -> Result<bool, SqlError> {
        Row row = DZ_TRY(decoder.decode(key, value, &session));
        EvalSession s = session;
        s.row = row;
        if (shape.where_clause && !scan_truth(DZ_TRY(eval_expr_with_session(*shape.where_clause, EvalContext{s})))) {
          return true;
        }
        const Value d = DZ_TRY(eval_expr_with_session(shape.order_expr, EvalContext{s}));
        double distance = 0;
        if (d.is(K::Integer)) {
          distance = static_cast<double>(d.as_integer());
        } else if (d.is(K::Real)) {
          distance = d.as_real();
        } else if (d.is_null()) {
          if (nulls.size() < fetch) nulls.push_back(std::move(row));
          return true;
        } else {
          return fail(SqlError::invalid_value(
              fmt::format("ORDER BY vector distance produced a non-numeric {}", type_of(d).display())));
        }
        VectorTopkCandidate c{std::move(row), distance, ordinal++};
        if (heap.size() >= fetch) {
          if (!heap_less(c, heap.front())) return true;
          std::pop_heap(heap.begin(), heap.end(), heap_less);
          heap.pop_back();
        }
        heap.push_back(std::move(c));
        std::push_heap(heap.begin(), heap.end(), heap_less);
        return true;
      }));
  if (source.cancelled()) return fail(SqlError::interrupted());
  std::vector<VectorTopkCandidate> ordered;
  if (source.cancel() == nullptr) {
    std::sort_heap(heap.begin(), heap.end(), heap_less);
    ordered = std::move(heap);
  } else {
    ordered = DZ_TRY(sort_by_key_then_permute(std::move(heap), compare_vector_topk_candidates, source.cancel()));
  }
  const size_t total = ordered.size() + nulls.size();
  const size_t skip = static_cast<size_t>(std::min<uint64_t>(shape.offset, total));
  const size_t keep = static_cast<size_t>(std::min<uint64_t>(shape.limit, total - skip));
  const size_t lead = shape.nulls_first ? nulls.size() : 0;  // places before the first distance
  std::vector<Row> rows;
  rows.reserve(keep);
  CancelPoll poll(source.cancel());
  for (size_t i = skip; i < skip + keep; ++i) {
    if (poll.tick()) return fail(SqlError::interrupted());
    if (i < lead) {
      rows.push_back(std::move(nulls[i]));
    } else if (i - lead < ordered.size()) {
      rows.push_back(std::move(ordered[i - lead].row));
    } else {
      rows.push_back(std::move(nulls[i - lead - ordered.size()]));
    }
  }
  return project_rows(table.columns, select.columns, std::move(rows), source.cancel(), nullptr);
}

}  // namespace dz::sql
