#include "sql/write/index_maintenance.hpp"

#include <algorithm>

#include "sql/fts/postings.hpp"
#include "sql/schema/column_refs.hpp"
#include "sql/schema/gin_keys.hpp"
#include "sql/schema/index_keys.hpp"
#include "sql/write/values_identical.hpp"

namespace dz::sql {

namespace {

// The column an inverted index reads: its first column key.
Result<size_t, SqlError> inverted_column(const IndexDef& index) {
  for (const IndexKeyItem& item : index.keys) {
    if (const auto* ck = std::get_if<ColumnKey>(&item)) return size_t{ck->position};
  }
  return fail(SqlError::unsupported("inverted index requires at least one column key"));
}

Result<std::vector<fts::FtsPosting>, SqlError> postings_of(const IndexDef& index, std::span<const Value> row,
                                                           const EvalSession& session) {
  const auto& inv = index.kind.inverted;
  if (inv.kind != InvertedIndexKind::Kind::Gin && inv.kind != InvertedIndexKind::Kind::Fts) {
    return std::vector<fts::FtsPosting>();
  }
  const size_t column = DZ_TRY(inverted_column(index));
  if (row[column].is_null()) return std::vector<fts::FtsPosting>();
  const bool gin = inv.kind == InvertedIndexKind::Kind::Gin;
  return fts::fts_collect_postings(row[column], gin ? fts::INVERTED_KIND_GIN : fts::INVERTED_KIND_FTS,
                                   gin ? static_cast<uint8_t>(inv.opclass) : inv.config_id, session.cancel,
                                   &json_gin_keys);
}

// The row's terms in an inverted index, each once: a term that occurs
// several times is one posting.
Result<std::vector<fts::Bytes>, SqlError> distinct_terms(const IndexDef& index, std::span<const Value> row,
                                                         const EvalSession& session) {
  std::vector<fts::FtsPosting> postings = DZ_TRY(postings_of(index, row, session));
  std::vector<fts::Bytes> terms;
  terms.reserve(postings.size());
  for (fts::FtsPosting& p : postings) terms.push_back(std::move(p.term));
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  return terms;
}

// Whether a key item's value can differ between the two rows.
bool key_item_changed(const TableSchema& table, const IndexKeyItem& item, std::span<const Value> old_row,
                      std::span<const Value> new_row) {
  if (const auto* ck = std::get_if<ColumnKey>(&item)) {
    return !values_identical(old_row[ck->position], new_row[ck->position]);
  }
  const auto& ek = std::get<ExpressionKey>(item);
  for (size_t p : collect_column_refs_sorted(*ek.expr, table.columns)) {
    if (!values_identical(old_row[p], new_row[p])) return true;
  }
  return false;
}

}  // namespace

Result<bool, SqlError> row_in_partial_index(const TableSchema& table, const IndexDef& index,
                                            std::span<const Value> row, const EvalSession& session) {
  if (!index.predicate_expr) return true;
  return eval_index_key_exprs(index, row, table.ensure_column_map(), &session);
}

Result<void, SqlError> remove_index_entries(txn::WriteTxn& txn, const TableSchema& table, const IndexDef& index,
                                            std::span<const Value> row, std::span<const Value> key_values,
                                            std::span<const uint8_t> key_bytes, const EvalSession& session) {
  const std::string tree = index_tree_name(table.name, index.name);
  if (!index.is_inverted()) {
    std::vector<uint8_t> entry;
    DZ_TRY(build_index_key(entry, index, row, key_values, table, &session));
    DZ_TRY(txn.table_delete(tree, entry));
    return {};
  }
  const std::vector<fts::Bytes> terms = DZ_TRY(distinct_terms(index, row, session));
  for (size_t i = 0; i < terms.size(); ++i) {
    if (i % 256 == 0 && session.cancel != nullptr && session.cancel->is_cancelled()) {
      return fail(SqlError::interrupted());
    }
    DZ_TRY(txn.table_delete(tree, fts::fts_posting_key(terms[i], key_bytes)));
  }
  return {};
}

Result<void, SqlError> append_index_entry_keys(PackedKeys& out, const TableSchema& table, const IndexDef& index,
                                               std::span<const Value> row, std::span<const Value> key_values,
                                               std::span<const uint8_t> key_bytes, const EvalSession& session) {
  if (!index.is_inverted()) {
    std::vector<uint8_t> entry;
    DZ_TRY(build_index_key(entry, index, row, key_values, table, &session));
    out.bytes.insert(out.bytes.end(), entry.begin(), entry.end());
    out.ends.push_back(out.bytes.size());
    return {};
  }
  for (const fts::Bytes& term : DZ_TRY(distinct_terms(index, row, session))) {
    const fts::Bytes key = fts::fts_posting_key(term, key_bytes);
    out.bytes.insert(out.bytes.end(), key.begin(), key.end());
    out.ends.push_back(out.bytes.size());
  }
  return {};
}

Result<void, SqlError> remove_row_index_entries_all(txn::WriteTxn& txn, const TableSchema& table,
                                                    std::span<const Value> row, std::span<const Value> key_values,
                                                    std::span<const uint8_t> key_bytes, const EvalSession& session) {
  for (const IndexDef& index : table.indexes) {
    if (!DZ_TRY(row_in_partial_index(table, index, row, session))) continue;
    DZ_TRY(remove_index_entries(txn, table, index, row, key_values, key_bytes, session));
  }
  return {};
}

Result<void, SqlError> insert_inverted_entries(txn::WriteTxn& txn, const TableSchema& table, const IndexDef& index,
                                               std::span<const Value> row, std::span<const uint8_t> key_bytes,
                                               const EvalSession& session) {
  const std::string tree = index_tree_name(table.name, index.name);
  for (const fts::FtsPosting& p : DZ_TRY(postings_of(index, row, session))) {
    DZ_TRY(txn.table_insert(tree, fts::fts_posting_key(p.term, key_bytes), p.value));
  }
  return {};
}

bool updated_by_term_difference(const IndexDef& index) {
  return index.is_inverted() && index.kind.inverted.kind == InvertedIndexKind::Kind::Gin;
}

Result<std::vector<std::vector<uint8_t>>, SqlError> inverted_terms(const IndexDef& index, std::span<const Value> row,
                                                                    const EvalSession& session) {
  return distinct_terms(index, row, session);
}

Result<void, SqlError> update_inverted_entries(txn::WriteTxn& txn, const TableSchema& table, const IndexDef& index,
                                               std::span<const std::vector<uint8_t>> old_terms,
                                               std::span<const Value> new_row, std::span<const uint8_t> key_bytes,
                                               const EvalSession& session) {
  const std::vector<fts::Bytes> new_terms = DZ_TRY(distinct_terms(index, new_row, session));
  const std::string tree = index_tree_name(table.name, index.name);
  size_t steps = 0;
  auto step = [&]() -> Result<void, SqlError> {
    if (steps++ % 256 == 0 && session.cancel != nullptr && session.cancel->is_cancelled()) {
      return fail(SqlError::interrupted());
    }
    return {};
  };
  // Both lists are sorted: one merge finds the terms only one row has.
  size_t o = 0, n = 0;
  while (o < old_terms.size() || n < new_terms.size()) {
    if (n == new_terms.size() || (o < old_terms.size() && old_terms[o] < new_terms[n])) {
      DZ_TRY(step());
      DZ_TRY(txn.table_delete(tree, fts::fts_posting_key(old_terms[o++], key_bytes)));
    } else if (o == old_terms.size() || new_terms[n] < old_terms[o]) {
      DZ_TRY(step());
      DZ_TRY(txn.table_insert(tree, fts::fts_posting_key(new_terms[n++], key_bytes), {}));
    } else {
      ++o;
      ++n;
    }
  }
  return {};
}

Result<std::vector<IndexChange>, SqlError> index_change_plan(const TableSchema& table, std::span<const Value> old_row,
                                                             std::span<const Value> new_row, bool key_changed,
                                                             const EvalSession& session) {
  std::vector<IndexChange> plan;
  plan.reserve(table.indexes.size());
  for (const IndexDef& index : table.indexes) {
    bool changed = key_changed;
    for (size_t i = 0; i < index.keys.size() && !changed; ++i) {
      changed = key_item_changed(table, index.keys[i], old_row, new_row);
    }
    if (!index.predicate_expr) {
      plan.push_back(IndexChange{changed, changed});
      continue;
    }
    const bool old_in = DZ_TRY(row_in_partial_index(table, index, old_row, session));
    const bool new_in = DZ_TRY(row_in_partial_index(table, index, new_row, session));
    plan.push_back(IndexChange{old_in && (changed || !new_in), new_in && (changed || !old_in)});
  }
  return plan;
}

}  // namespace dz::sql
