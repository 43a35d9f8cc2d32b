#include "sql/write/row_write.hpp"

#include <numeric>

#include "sql/encoding/key_codec.hpp"
#include "sql/encoding/row_codec.hpp"
#include "sql/fts/postings.hpp"
#include "sql/schema/gin_keys.hpp"
#include "sql/schema/index_keys.hpp"
#include "sql/schema/prepared_index.hpp"
#include "sql/write/index_maintenance.hpp"
#include "sql/write/row_change.hpp"
#include "txn/write_visit.hpp"

namespace dz::sql {

namespace {

constexpr uint64_t kMaxRowBytes = uint64_t{1} << 30;
constexpr size_t kEntryReserve = 64;

// The entries this row put into its indexes, kept to be taken back: each
// one's index (by position) and key, the keys end to end in one buffer.
struct WrittenEntries {
  std::vector<size_t> indexes;
  PackedKeys keys;

  size_t size() const { return indexes.size(); }
  void add(size_t index, std::span<const uint8_t> key) {
    indexes.push_back(index);
    keys.bytes.insert(keys.bytes.end(), key.begin(), key.end());
    keys.ends.push_back(keys.bytes.size());
  }
  void add_posting(size_t index, std::span<const uint8_t> term, std::span<const uint8_t> row_key) {
    indexes.push_back(index);
    fts::append_fts_posting_key(keys.bytes, term, row_key);
    keys.ends.push_back(keys.bytes.size());
  }
  // Keeps the first `n` entries.
  void keep_first(size_t n) {
    indexes.resize(n);
    keys.ends.resize(n);
    keys.bytes.resize(n == 0 ? 0 : keys.ends[n - 1]);
  }
};

Result<bool, SqlError> row_in_index(const TableSchema& table, const IndexDef& index, std::span<const Value> row,
                                    const EvalSession* session) {
  if (!index.predicate_expr) return true;
  return eval_index_key_exprs(index, row, table.ensure_column_map(), session);
}

Result<std::vector<fts::FtsPosting>, SqlError> postings_of(const TableSchema& table, const IndexDef& index,
                                                           std::span<const Value> row, const EvalSession* session) {
  const auto& inv = index.kind.inverted;
  if (inv.kind == InvertedIndexKind::Kind::Ann) return std::vector<fts::FtsPosting>();
  const size_t column = std::get<ColumnKey>(index.keys[0]).position;
  const bool gin = inv.kind == InvertedIndexKind::Kind::Gin;
  (void)table;
  return fts::fts_collect_postings(row[column], gin ? fts::INVERTED_KIND_GIN : fts::INVERTED_KIND_FTS,
                                   gin ? static_cast<uint8_t>(inv.opclass) : inv.config_id, session_cancel(session),
                                   &json_gin_keys);
}

Result<void, SqlError> undo(txn::WriteTxn& txn, const TableSchema& table, const WrittenEntries& written) {
  for (size_t e = written.size(); e-- > 0;) {
    const std::string tree = index_tree_name(table.name, table.indexes[written.indexes[e]].name);
    DZ_CHECK(txn.table_delete(tree, written.keys.at(e)));
  }
  return {};
}

// The key of the row a unique entry points at: its stored value.
Result<std::vector<uint8_t>, SqlError> entry_row_key(txn::WriteTxn& txn, const std::string& tree,
                                                     std::span<const uint8_t> entry_key,
                                                     const txn::StoredValue& stored) {
  if (stored.kind == storage::ValueKind::Inline) return std::vector<uint8_t>(stored.bytes.begin(), stored.bytes.end());
  auto bytes = DZ_TRY(txn.table_get(tree, entry_key));
  if (!bytes) return std::vector<uint8_t>();
  return std::vector<uint8_t>(bytes->begin(), bytes->end());
}

// Puts the postings of inverted index `i` (tree `tree`), each one's key
// added to `written` once it is stored. Postings come in key order and go
// in as one run through the tree, which stores what putting them one by one
// stores; a run holding a pair too large to store is put one by one, so
// that the error and the pairs stored before it are the same.
Result<void, SqlError> put_postings(txn::WriteTxn& txn, const std::string& tree, size_t i,
                                    std::span<const fts::FtsPosting> postings, std::span<const uint8_t> row_key,
                                    WrittenEntries& written) {
  const size_t first = written.size();
  for (const fts::FtsPosting& p : postings) written.add_posting(i, p.term, row_key);
  std::vector<txn::KvView> pairs;
  pairs.reserve(postings.size());
  bool storable = true;
  for (size_t k = 0; k < postings.size(); ++k) {
    const std::span<const uint8_t> key = written.keys.at(first + k);
    pairs.emplace_back(key, postings[k].value);
    storable = storable && key.size() <= storage::kMaxKeySize && postings[k].value.size() <= storage::kMaxValueSize;
  }
  if (!storable) {
    for (size_t k = 0; k < pairs.size(); ++k) {
      auto put = txn.table_insert(tree, pairs[k].first, pairs[k].second);
      if (!put) {
        written.keep_first(first + k);
        return fail(std::move(put).error());
      }
    }
    return {};
  }
  // Every pair stored counts one operation, so the count tells how many of
  // the run were stored when it failed.
  const uint64_t before = txn.operation_count();
  auto put = txn.table_insert_many(tree, pairs);
  if (!put) {
    written.keep_first(first + static_cast<size_t>(txn.operation_count() - before));
    return fail(std::move(put).error());
  }
  return {};
}

// Puts the row's entry into index `i`; a taken unique key comes back as the
// collision. The entries put are added to `written`, to be taken back if a
// later index fails; a B-tree index's one entry is kept only when `keep`
// (no later index can fail after the last one), whereas postings always
// are, since a failing posting takes back the ones put before it. `entry`
// is scratch for the entry's key.
Result<std::optional<RowCollision>, SqlError> add_entry(txn::WriteTxn& txn, const TableSchema& table, size_t i,
                                                        std::span<const Value> row, const RowKey& key,
                                                        WrittenEntries& written, bool keep,
                                                        std::vector<uint8_t>& entry, const EvalSession* session) {
  const IndexDef& index = table.indexes[i];
  if (!DZ_TRY(row_in_index(table, index, row, session))) return std::optional<RowCollision>();
  const std::string tree = index_tree_name(table.name, index.name);
  if (index.is_inverted()) {
    const std::vector<fts::FtsPosting> postings = DZ_TRY(postings_of(table, index, row, session));
    DZ_CHECK(put_postings(txn, tree, i, postings, key.bytes, written));
    return std::optional<RowCollision>();
  }
  const bool null_seen = DZ_TRY(build_index_key(entry, index, row, key.values, table, session));
  const std::vector<uint8_t> value = build_index_key_from_values(index, row, key.values);
  if (index.unique && !null_seen) {
    auto old = DZ_TRY(txn.table_insert_returning_old(tree, entry, value));
    if (old) return RowCollision{i, DZ_TRY(entry_row_key(txn, tree, entry, *old))};
  } else {
    DZ_TRY(txn.table_insert(tree, entry, value));
  }
  if (keep) written.add(i, entry);
  return std::optional<RowCollision>();
}

// The entry keys (or posting keys) a row has in index `i`; empty when the
// row is outside a partial index.
Result<std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>>, SqlError> entries_of(
    const TableSchema& table, size_t i, std::span<const Value> row, const RowKey& key, const EvalSession* session) {
  const IndexDef& index = table.indexes[i];
  std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> out;
  if (!DZ_TRY(row_in_index(table, index, row, session))) return out;
  if (index.is_inverted()) {
    for (fts::FtsPosting& p : DZ_TRY(postings_of(table, index, row, session))) {
      out.emplace_back(fts::fts_posting_key(p.term, key.bytes), std::move(p.value));
    }
    return out;
  }
  std::vector<uint8_t> entry;
  DZ_TRY(build_index_key(entry, index, row, key.values, table, session));
  out.emplace_back(std::move(entry), build_index_key_from_values(index, row, key.values));
  return out;
}

// Every column is a stored cell at its own position (no key column, VIRTUAL
// column or dropped slot): the row is its own cell list.
bool row_is_cell_list(const TableSchema& table, size_t width) {
  if (table.has_virtual_columns || table.physical_to_logical.size() != width || table.value_columns.size() != width) {
    return false;
  }
  for (size_t v = 0; v < width; ++v) {
    if (table.value_columns[v] != v || table.value_physical_positions[v] != v) return false;
  }
  return true;
}

}  // namespace

Result<void, SqlError> encode_table_row(const TableSchema& table, std::span<const Value> row,
                                        std::vector<uint8_t>& out) {
  if (row_is_cell_list(table, row.size())) {
    out.clear();
    DZ_CHECK(encode_row_into(row, out));
    if (out.size() > kMaxRowBytes) return fail(SqlError::row_too_large(out.size(), kMaxRowBytes));
    return {};
  }
  // One cell list per thread, emptied after use so that it holds no value.
  thread_local std::vector<Value> cells;
  cells.resize(table.physical_to_logical.size());
  for (size_t v = 0; v < table.value_columns.size(); ++v) {
    const size_t p = table.value_columns[v];
    if (!table.columns[p].is_virtual()) cells[table.value_physical_positions[v]] = row[p];
  }
  out.clear();
  auto encoded = encode_row_into(cells, out);
  for (Value& c : cells) c = Value();
  DZ_CHECK(std::move(encoded));
  if (out.size() > kMaxRowBytes) return fail(SqlError::row_too_large(out.size(), kMaxRowBytes));
  return {};
}

RowKey make_row_key(const TableSchema& table, std::span<const Value> row, std::optional<int64_t> hidden) {
  RowKey k;
  make_row_key_into(table, row, hidden, k);
  return k;
}

void make_row_key_into(const TableSchema& table, std::span<const Value> row, std::optional<int64_t> hidden,
                       RowKey& out) {
  out.values.clear();
  out.bytes.clear();
  if (table.primary_key.empty()) {
    out.values.push_back(Value::integer(hidden.value_or(0)));
  } else {
    for (uint16_t p : table.primary_key) out.values.push_back(row[p]);
  }
  for (const Value& v : out.values) encode_key_value(out.bytes, v);
}

SqlError collision_error(const TableSchema& table, const RowCollision& collision) {
  // The equality index of a collated key guards the key itself.
  if (!collision.index) return SqlError::duplicate_key();
  return unique_violation_error(table, table.indexes[*collision.index]);
}

Result<std::optional<RowCollision>, SqlError> write_new_row(txn::WriteTxn& txn, const TableSchema& table,
                                                           std::span<const Value> row, const RowKey& key,
                                                           std::vector<uint8_t>& encoded,
                                                           const EvalSession* session) {
  DZ_CHECK(encode_table_row(table, row, encoded));
  auto old = DZ_TRY(txn.table_insert_returning_old(table.name, key.bytes, encoded));
  if (old) return RowCollision{std::nullopt, key.bytes};
  if (table.indexes.empty()) return std::optional<RowCollision>();
  // A failing index takes back the entries of the indexes before it, last
  // first, then the row.
  WrittenEntries written;
  // Room for the key values and the row key, so that an entry is not grown
  // value by value.
  std::vector<uint8_t> entry;
  entry.reserve(kEntryReserve);
  for (size_t i = 0; i < table.indexes.size(); ++i) {
    auto added = add_entry(txn, table, i, row, key, written, i + 1 < table.indexes.size(), entry, session);
    if (!added || *added) {
      DZ_CHECK(undo(txn, table, written));
      DZ_CHECK(txn.table_delete(table.name, key.bytes));
      if (!added) return fail(std::move(added).error());
      return std::move(*added);
    }
  }
  return std::optional<RowCollision>();
}

Result<std::optional<std::vector<uint8_t>>, SqlError> probe_unique_index(txn::WriteTxn& txn, const TableSchema& table,
                                                                        size_t i, std::span<const Value> row,
                                                                        const RowKey& key,
                                                                        const EvalSession* session) {
  using Out = std::optional<std::vector<uint8_t>>;
  const IndexDef& index = table.indexes[i];
  if (!DZ_TRY(row_in_index(table, index, row, session))) return Out();
  std::vector<uint8_t> entry;
  if (DZ_TRY(build_index_key(entry, index, row, key.values, table, session))) return Out();
  const std::string tree = index_tree_name(table.name, index.name);
  auto found = DZ_TRY(txn.table_get(tree, entry));
  if (!found) return Out();
  return Out(std::vector<uint8_t>(found->begin(), found->end()));
}

Result<std::optional<RowCollision>, SqlError> rewrite_row(txn::WriteTxn& txn, const TableSchema& table,
                                                         std::span<const Value> old_row,
                                                         std::span<const Value> new_row, const RowKey& key,
                                                         std::vector<uint8_t>& encoded, const EvalSession* session) {
  DZ_CHECK(encode_table_row(table, new_row, encoded));
  DZ_TRY(txn.table_insert(table.name, key.bytes, encoded, true));
  for (size_t i = 0; i < table.indexes.size(); ++i) {
    const IndexDef& index = table.indexes[i];
    auto before = DZ_TRY(entries_of(table, i, old_row, key, session));
    auto after = DZ_TRY(entries_of(table, i, new_row, key, session));
    if (before == after) continue;
    const std::string tree = index_tree_name(table.name, index.name);
    for (const auto& [k, v] : before) DZ_TRY(txn.table_delete(tree, k));
    const bool unique_tree = index.unique && !index.is_inverted();
    for (const auto& [k, v] : after) {
      if (!unique_tree) {
        DZ_TRY(txn.table_insert(tree, k, v));
        continue;
      }
      auto taken = DZ_TRY(txn.table_insert_returning_old(tree, k, v));
      if (taken) return RowCollision{i, DZ_TRY(entry_row_key(txn, tree, k, *taken))};
    }
  }
  return std::optional<RowCollision>();
}

PreparedIndex full_row_plan(const TableSchema& table) {
  std::vector<size_t> all(table.columns.size());
  std::iota(all.begin(), all.end(), size_t{0});
  return PreparedIndex::make(table, all);
}

Result<std::optional<std::vector<Value>>, SqlError> read_row(txn::WriteTxn& txn, const TableSchema& table,
                                                            std::span<const uint8_t> key,
                                                            const EvalSession* session, const PreparedIndex* plan) {
  auto bytes = DZ_TRY(txn.table_get(table.name, key));
  if (!bytes) return std::optional<std::vector<Value>>();
  std::optional<PreparedIndex> own;
  if (plan == nullptr) plan = &own.emplace(full_row_plan(table));
  std::vector<Value> row;
  std::span<const uint8_t> key_bytes = key;
  if (table.primary_key.empty()) key_bytes = {};
  DZ_CHECK(index_key_values_from_row(*plan, key_bytes, *bytes, row, session));
  return row;
}

}  // namespace dz::sql
