#include "sql/select/fts_rank_topk.hpp"

#include "sql/access/access_path.hpp"
#include "sql/access/decode_plans.hpp"
#include "sql/access/key_values.hpp"
#include "sql/access/posting_positions.hpp"
#include "sql/eval/column_map.hpp"
#include "sql/parser/debug_render.hpp"
#include "sql/select/expr_properties.hpp"
#include "sql/select/fts_rank_routines.hpp"
#include "sql/select/fts_road_keys.hpp"
#include "sql/select/output_columns.hpp"
#include "sql/select/projection.hpp"
#include "sql/select/shared_rows.hpp"

namespace dz::sql {

namespace {

enum class ItemKind : uint8_t { PrimaryKey, Rank };

const std::string* column_name(const Expr& e) {
  if (const auto* c = e.as<expr::Column>()) return &c->name;
  if (const auto* q = e.as<expr::QualifiedColumn>()) return &q->column;
  return nullptr;
}

std::optional<size_t> table_column(const TableSchema& table, const std::string& name) {
  const std::string folded = str_to_ascii_lowercase(name);
  for (size_t i = 0; i < table.columns.size(); ++i) {
    if (str_to_ascii_lowercase(table.columns[i].name) == folded) return i;
  }
  return std::nullopt;
}

bool is_key_column(const TableSchema& table, size_t column) {
  return std::find(table.primary_key.begin(), table.primary_key.end(), column) != table.primary_key.end();
}

// The rank call's leaves over the plan's lexemes, when the item is
// ts_rank(<the indexed column>, <constant conjunction of plan lexemes>).
Result<std::optional<std::vector<size_t>>, SqlError> rank_call_leaves(const expr::Function& call,
                                                                      const std::string& indexed_column,
                                                                      const path::InvertedScan& scan,
                                                                      const CancelFlag* cancel) {
  using Out = std::optional<std::vector<size_t>>;
  if (call.args.size() != 2 || call.distinct || call.filter) return Out();
  const std::string* vector = column_name(call.args[0]);
  if (vector == nullptr || str_to_ascii_lowercase(*vector) != indexed_column) return Out();
  if (!expr_is_row_independent(call.args[1])) return Out();
  const std::optional<Value> query = expr_constant_value(call.args[1]);
  if (!query || !query->is(ValueKind::TsQuery)) return Out();
  auto tree = fts::TsQuery::decode_cancellable(query->as_bytes(), cancel);
  if (!tree) {
    if (cancel != nullptr && cancel->is_cancelled()) return fail(SqlError::interrupted());
    return Out();
  }
  return and_query_lexeme_indexes(**tree, scan.probe_keys, cancel);
}

}  // namespace

Result<std::optional<QueryResult>, SqlError> execute_fts_rank_topk(ScanSource& source, const SelectStmt& s,
                                                                   const TableSchema& table) {
  using Out = std::optional<QueryResult>;
  const CancelFlag* cancel = source.cancel();
  DZ_CHECK(check_cancel(cancel));
  if (!s.joins.empty() || !s.group_by.empty() || s.distinct || s.having || s.from_subquery || s.from_json_table ||
      !s.where_clause) {
    return Out();
  }
  for (const SelectColumn& item : s.columns) {
    if (item.kind == SelectColumn::Kind::Expr && expr_contains_window_function(**item.expr)) return Out();
  }
  if (!has_fts_index(table)) return Out();
  const AccessPath path = plan_access_path(table, &**s.where_clause, true);
  const auto* scan = std::get_if<path::InvertedScan>(&path);
  if (scan == nullptr || scan->kind != InvertedIndexKind::Kind::Fts || scan->recheck) return Out();
  const ColumnDef& indexed = table.columns[scan->column];
  if (!indexed.data_type.is(ValueKind::TsVector)) return Out();
  const std::string indexed_name = str_to_ascii_lowercase(indexed.name);

  std::vector<ItemKind> items;
  std::optional<size_t> rank_item;
  std::vector<size_t> leaves;
  for (const SelectColumn& item : s.columns) {
    if (item.kind != SelectColumn::Kind::Expr) return Out();
    const Expr& e = **item.expr;
    if (const std::string* name = column_name(e)) {
      const auto column = table_column(table, *name);
      if (!column || !is_key_column(table, *column)) return Out();
      items.push_back(ItemKind::PrimaryKey);
      continue;
    }
    const auto* call = e.as<expr::Function>();
    if (call == nullptr || rank_item || str_to_ascii_lowercase(call->name) != "ts_rank") return Out();
    auto found = DZ_TRY(rank_call_leaves(*call, indexed_name, *scan, cancel));
    if (!found) return Out();
    leaves = std::move(*found);
    rank_item = items.size();
    items.push_back(ItemKind::Rank);
  }
  if (!rank_item || s.order_by.size() != 1) return Out();

  const std::vector<ColumnDef> outputs = DZ_TRY(derive_output_columns(s.columns, table.columns));
  const OrderByItem& order = s.order_by.front();
  const std::optional<size_t> ordered = DZ_TRY(resolve_order_by_position(order, column_map_of(outputs)));
  // ORDER BY the rank call itself names the item by its expression.
  const bool by_rank = ordered ? *ordered == *rank_item
                               : debug_string(*order.expr) == debug_string(**s.columns[*rank_item].expr);
  if (!by_rank || !s.limit) return Out();
  const int64_t limit = DZ_TRY(eval_const_integer(**s.limit));
  if (limit <= 0 || s.offset || table.primary_key.size() != 1 ||
      !table.columns[table.primary_key[0]].data_type.is(ValueKind::Integer)) {
    return Out();
  }
  const bool descending = order.descending;

  QueryResult out;
  for (const SelectColumn& item : s.columns) out.columns.push_back(select_item_name(item));
  const txn::TableDescriptor tree = DZ_TRY(source.resolve(scan->tree_name));
  std::vector<PostingPositions> lists;
  lists.reserve(scan->probe_keys.size());
  for (const std::vector<uint8_t>& lexeme : scan->probe_keys) {
    DZ_CHECK(check_cancel(cancel));
    lists.push_back(DZ_TRY(read_posting_positions(source, tree, lexeme, PostingKeyForm::IntegerId)));
    if (lists.back().size() == 0) return Out(std::move(out));
  }

  const size_t driver = fewest_postings(lists);
  const size_t capacity = std::min(static_cast<size_t>(limit), lists[driver].size());
  RankedHeap heap(capacity);
  std::vector<size_t> cursor(lists.size(), 0);
  std::vector<std::span<const uint16_t>> row_words(lists.size());
  CancelPoll poll(cancel);
  uint64_t steps = 0;
  for (size_t d = 0; d < lists[driver].size(); ++d) {
    if (poll.tick()) return fail(SqlError::interrupted());
    const int64_t id = lists[driver].ids[d];
    bool everywhere = true;
    for (size_t l = 0; l < lists.size() && everywhere; ++l) {
      size_t& at = cursor[l];
      if (l == driver) {
        at = d;
      } else {
        const std::vector<int64_t>& ids = lists[l].ids;
        at = static_cast<size_t>(std::lower_bound(ids.begin() + static_cast<std::ptrdiff_t>(at), ids.end(), id) -
                                 ids.begin());
        everywhere = at < ids.size() && ids[at] == id;
      }
      // Weight sums do not depend on word order, so the stored order serves.
      if (everywhere) row_words[l] = lists[l].words_of(at);
    }
    if (!everywhere) continue;
    const double score = DZ_TRY(rank_score(row_words, leaves, cancel, steps));
    heap.offer(RankedHit{rank_key(score, descending), id});
  }

  const std::vector<RankedHit> hits = DZ_TRY(sort_ranked_hits(heap.take(), cancel));
  out.rows.reserve(hits.size());
  for (size_t i = 0; i < hits.size(); ++i) {
    if (i % CancelPoll::kInterval == 0) DZ_CHECK(check_cancel(cancel));
    Row row;
    row.reserve(items.size());
    for (ItemKind kind : items) {
      row.push_back(kind == ItemKind::PrimaryKey ? Value::integer(hits[i].id)
                                                 : Value::real(rank_key_score(hits[i].key, descending)));
    }
    out.rows.push_back(std::move(row));
  }
  DZ_CHECK(check_cancel(cancel));
  return Out(std::move(out));
}

}  // namespace dz::sql
