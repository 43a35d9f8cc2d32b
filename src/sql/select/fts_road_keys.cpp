#include "sql/select/fts_road_keys.hpp"

#include <algorithm>
#include <numeric>

#include "sql/access/access_path.hpp"
#include "sql/access/posting_lists.hpp"
#include "sql/access/posting_positions.hpp"
#include "sql/access/scan_source.hpp"
#include "sql/encoding/key_codec.hpp"
#include "sql/select/fts_phrase_road.hpp"
#include "sql/select/output_columns.hpp"
#include "sql/select/pipeline.hpp"
#include "sql/select/road_switches.hpp"
#include "sql/select/shared_rows.hpp"
#include "sql/sort/order_by.hpp"
#include "sql/sort/sort_core.hpp"

namespace dz::sql {

namespace {

// The primary-key position of a column reference naming a key column.
std::optional<size_t> key_position(const Expr& e, const TableSchema& table) {
  std::string name;
  if (const auto* c = e.as<expr::Column>()) {
    name = c->name;
  } else if (const auto* q = e.as<expr::QualifiedColumn>()) {
    name = q->column;
  } else {
    return std::nullopt;
  }
  const std::string folded = str_to_ascii_lowercase(name);
  for (size_t k = 0; k < table.primary_key.size(); ++k) {
    if (str_to_ascii_lowercase(table.columns[table.primary_key[k]].name) == folded) return k;
  }
  return std::nullopt;
}

// The rows holding every lexeme: the posting lists intersected from the
// shortest.
Result<RowKeys, SqlError> conjunction_keys(ScanSource& source, const path::InvertedScan& scan) {
  const CancelFlag* cancel = source.cancel();
  const txn::TableDescriptor tree = DZ_TRY(source.resolve(scan.tree_name));
  std::vector<RowKeys> lists;
  for (size_t i = 0; i < scan.probe_keys.size(); ++i) {
    if (i % CancelPoll::kInterval == 0) DZ_CHECK(check_cancel(cancel));
    RowKeys keys = DZ_TRY(posting_row_keys(source, tree, scan.probe_keys[i]));
    if (keys.empty()) return RowKeys{};
    lists.push_back(std::move(keys));
  }
  std::stable_sort(lists.begin(), lists.end(), [](const RowKeys& a, const RowKeys& b) { return a.size() < b.size(); });
  CancelPoll poll(cancel);
  RowKeys running = std::move(lists.front());
  for (size_t i = 1; i < lists.size() && !running.empty(); ++i) running = DZ_TRY(intersect_row_keys(std::move(running), lists[i], poll));
  return running;
}

}  // namespace

// The rarest lexeme's ids drive, the other lists are searched forward
// from a cursor.
Result<std::vector<int64_t>, SqlError> fts_conjunction_ids(ScanSource& source, const path::InvertedScan& scan) {
  const CancelFlag* cancel = source.cancel();
  const txn::TableDescriptor tree = DZ_TRY(source.resolve(scan.tree_name));
  std::vector<PostingPositions> lists;
  for (size_t i = 0; i < scan.probe_keys.size(); ++i) {
    if (i % CancelPoll::kInterval == 0) DZ_CHECK(check_cancel(cancel));
    lists.push_back(DZ_TRY(read_posting_positions(source, tree, scan.probe_keys[i], PostingKeyForm::IntegerId, false)));
    if (lists.back().size() == 0) return std::vector<int64_t>{};
  }
  const size_t driver = fewest_postings(lists);
  std::vector<size_t> cursor(lists.size(), 0);
  std::vector<int64_t> out;
  CancelPoll poll(cancel);
  for (const int64_t id : lists[driver].ids) {
    if (poll.tick()) return fail(SqlError::interrupted());
    bool everywhere = true;
    for (size_t l = 0; l < lists.size() && everywhere; ++l) {
      if (l == driver) continue;
      const std::vector<int64_t>& ids = lists[l].ids;
      cursor[l] = static_cast<size_t>(
          std::lower_bound(ids.begin() + static_cast<std::ptrdiff_t>(cursor[l]), ids.end(), id) - ids.begin());
      everywhere = cursor[l] < ids.size() && ids[cursor[l]] == id;
    }
    if (everywhere) out.push_back(id);
  }
  return out;
}

bool has_fts_index(const TableSchema& table) {
  for (const IndexDef& index : table.indexes) {
    if (index.is_inverted() && index.kind.inverted.kind == InvertedIndexKind::Kind::Fts) return true;
  }
  return false;
}

Result<std::optional<QueryResult>, SqlError> execute_inverted_index_scan(txn::ReadTxn& txn, const SelectStmt& s,
                                                                         const TableSchema& table) {
  using Out = std::optional<QueryResult>;
  const CancelFlag* cancel = &txn.cancel_token();
  DZ_CHECK(check_cancel(cancel));
  if (!s.joins.empty() || !s.group_by.empty() || s.distinct || s.having || s.from_subquery || s.from_json_table ||
      !s.where_clause) {
    return Out();
  }
  if (!has_fts_index(table)) return Out();
  const AccessPath path = plan_access_path(table, &**s.where_clause, true);
  const auto* scan = std::get_if<path::InvertedScan>(&path);
  if (scan == nullptr || scan->kind != InvertedIndexKind::Kind::Fts) return Out();
  // The postings alone decide a conjunction of plain lexemes, and with the
  // position words they hold a pure phrase query.
  std::optional<PhraseNode> phrase;
  if (scan->recheck) {
    if (!select_road_switches().fts_phrase.load(std::memory_order_relaxed)) return Out();
    phrase = phrase_of_inverted_scan(*scan, table);
    if (!phrase) return Out();
  }

  QueryResult out;
  std::vector<size_t> item_keys;
  for (const SelectColumn& item : s.columns) {
    if (item.kind != SelectColumn::Kind::Expr) return Out();
    const auto k = key_position(**item.expr, table);
    if (!k) return Out();
    item_keys.push_back(*k);
    out.columns.push_back(select_item_name(item));
  }
  std::vector<size_t> order_items;
  std::vector<OrderKeySpec> order_specs;
  std::vector<Collation> order_collations;
  for (const OrderByItem& o : s.order_by) {
    const auto k = key_position(*o.expr, table);
    if (!k) return Out();
    const auto at = std::find(item_keys.begin(), item_keys.end(), *k);
    if (at == item_keys.end()) return Out();
    order_items.push_back(static_cast<size_t>(at - item_keys.begin()));
    order_specs.push_back(OrderKeySpec{o.descending, o.nulls_first});
    order_collations.push_back(table.columns[table.primary_key[*k]].collation);
  }

  ReadScanSource source(txn);
  const size_t pk_columns = table.primary_key.size();
  if (pk_columns == 1 && table.columns[table.primary_key[0]].data_type.is(ValueKind::Integer)) {
    // Every item names the one key column: each row is its id repeated.
    const std::vector<int64_t> ids =
        DZ_TRY(phrase ? phrase_matching_ids(source, table, *scan, *phrase) : fts_conjunction_ids(source, *scan));
    out.rows.reserve(ids.size());
    for (size_t r = 0; r < ids.size(); ++r) {
      if (r % CancelPoll::kInterval == 0) DZ_CHECK(check_cancel(cancel));
      out.rows.emplace_back(item_keys.size(), Value::integer(ids[r]));
    }
  } else {
    const RowKeys running =
        DZ_TRY(phrase ? phrase_matching_keys(source, table, *scan, *phrase) : conjunction_keys(source, *scan));
    for (size_t r = 0; r < running.size(); ++r) {
      if (r % CancelPoll::kInterval == 0) DZ_CHECK(check_cancel(cancel));
      const std::vector<Value> key = DZ_TRY(decode_key(running[r], pk_columns));
      Row row;
      row.reserve(item_keys.size());
      for (size_t k : item_keys) row.push_back(key[k]);
      out.rows.push_back(std::move(row));
    }
  }
  if (!order_items.empty()) {
    std::vector<uint64_t> order(out.rows.size());
    std::iota(order.begin(), order.end(), uint64_t{0});
    std::vector<Value> keys;
    keys.reserve(out.rows.size() * order_items.size());
    for (const Row& row : out.rows) {
      for (size_t item : order_items) keys.push_back(row[item]);
    }
    const WindowKeyTable table_keys{keys, order_items.size(), out.rows.size()};
    DZ_CHECK(sort_indices_cancellable(std::span<uint64_t>(order), cancel, [&](uint64_t a, uint64_t b) {
      return window_order_compare(table_keys, order_specs, order_collations, a, b);
    }));
    std::vector<Row> sorted;
    sorted.reserve(out.rows.size());
    for (uint64_t i : order) sorted.push_back(std::move(out.rows[i]));
    out.rows = std::move(sorted);
  }
  DZ_CHECK(offset_then_limit(out.rows, s.limit, s.offset, cancel));
  DZ_CHECK(check_cancel(cancel));
  return Out(std::move(out));
}

}  // namespace dz::sql
