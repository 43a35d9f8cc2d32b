#include "sql/select/join_sources_order.hpp"

#include <vector>

#include "sql/schema/names.hpp"
#include "sql/select/join_order.hpp"
#include "sql/select/output_columns.hpp"
#include "sql/select/tree_entry_count.hpp"
#include "txn/read_txn.hpp"
#include "txn/write_txn.hpp"

namespace dz::sql {

namespace {

// At most the LIMIT a derived table's own SELECT writes as a literal.
double derived_rows(const DerivedTable& derived) {
  const SelectBody& body = derived.query->body;
  if (body.kind() != SelectBody::Kind::Select) return kUnknownTableRows;
  const SelectStmt& s = *std::get<Box<SelectStmt>>(body.v);
  if (!s.limit || s.offset) return kUnknownTableRows;
  const auto* literal = (*s.limit)->as<expr::Literal>();
  if (literal == nullptr || !literal->value.is(ValueKind::Integer)) return kUnknownTableRows;
  return static_cast<double>(std::max<int64_t>(literal->value.as_integer(), 0));
}

// The size `sources_join_form` weighs a FROM item at.
template <class Txn>
JoinItemSize item_size(const SelectContext<Txn>& ctx, const FromItemRef& item, const TreeEntryCount& entries,
                       const std::optional<AssumedRows>& assumed) {
  JoinItemSize size;
  const std::string folded = fold_name(item.name);
  if (item.derived != nullptr) {
    size.rows = derived_rows(*item.derived);
  } else if (SharedRowsRef named = ctx.ctes.get(folded)) {
    size.rows = static_cast<double>(assumed && assumed->name == folded ? assumed->rows : named->rows.size());
  } else if (!ctx.schema.views.contains(folded)) {
    size.table = ctx.schema.lookup_table(folded);
    if (size.table != nullptr) {
      if (const std::optional<uint64_t> n = entries(size.table->name)) size.rows = static_cast<double>(*n);
    }
  }
  return size;
}

}  // namespace

template <class Txn>
std::optional<SelectStmt> sources_join_form(const SelectContext<Txn>& ctx, const SelectStmt& s,
                                            std::optional<AssumedRows> assumed) {
  if (s.joins.empty() || s.from_args || s.from_json_table) return std::nullopt;
  const TreeEntryCount entries = tree_entry_count_of(ctx.txn);
  std::vector<JoinItemSize> items;
  std::vector<ColumnDef> combined;
  std::vector<size_t> starts;
  for (size_t k = 0; k <= s.joins.size(); ++k) {
    if (k > 0 && s.joins[k - 1].table.args) return std::nullopt;
    const FromItemRef item = from_item_ref(s, k);
    if (item.derived != nullptr && item.derived->lateral) return std::nullopt;
    std::optional<std::vector<ColumnDef>> columns =
        from_item_columns(ctx.schema, ctx.ctes, item.derived, item.name, item.qualifier);
    if (!columns) return std::nullopt;
    items.push_back(item_size(ctx, item, entries, assumed));
    starts.push_back(combined.size());
    for (ColumnDef& c : *columns) {
      c.position = static_cast<uint16_t>(combined.size());
      combined.push_back(std::move(c));
    }
  }
  return reordered_join(s, items, combined, starts);
}

template <class Txn>
std::vector<double> join_item_rows(const SelectContext<Txn>& ctx, const SelectStmt& s, std::string_view skipped) {
  const TreeEntryCount entries = tree_entry_count_of(ctx.txn);
  std::vector<double> rows;
  for (size_t k = 0; k <= s.joins.size(); ++k) {
    const FromItemRef item = from_item_ref(s, k);
    rows.push_back(item.derived == nullptr && fold_name(item.name) == skipped
                       ? -1.0
                       : item_size(ctx, item, entries, std::nullopt).rows);
  }
  return rows;
}

template std::optional<SelectStmt> sources_join_form(const SelectContext<txn::ReadTxn>&, const SelectStmt&,
                                                     std::optional<AssumedRows>);
template std::optional<SelectStmt> sources_join_form(const SelectContext<txn::WriteTxn>&, const SelectStmt&,
                                                     std::optional<AssumedRows>);

template std::vector<double> join_item_rows(const SelectContext<txn::ReadTxn>&, const SelectStmt&, std::string_view);
template std::vector<double> join_item_rows(const SelectContext<txn::WriteTxn>&, const SelectStmt&, std::string_view);

}  // namespace dz::sql
