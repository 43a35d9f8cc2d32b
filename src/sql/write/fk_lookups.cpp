#include "sql/write/fk_lookups.hpp"

#include "sql/encoding/key_codec.hpp"
#include "sql/schema/index_keys.hpp"
#include "sql/write/target_rows.hpp"
#include "sql/write/values_identical.hpp"
#include "txn/write_visit.hpp"

namespace dz::sql {

namespace {

std::string_view trim_trailing_spaces(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

bool same_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

bool same_under(const Value& a, const Value& b, Collation collation) {
  if (a.is(ValueKind::Text) && b.is(ValueKind::Text)) {
    switch (collation) {
      case Collation::NoCase: return same_nocase(a.as_text(), b.as_text());
      case Collation::Rtrim: return trim_trailing_spaces(a.as_text()) == trim_trailing_spaces(b.as_text());
      default: return a.as_text() == b.as_text();
    }
  }
  if (a.is(ValueKind::Interval) && b.is(ValueKind::Interval) && collation == Collation::IntervalLength) {
    return a.cmp(b) == Ordering::Equal;
  }
  return values_identical(a, b);
}

bool starts_with(std::span<const uint8_t> key, std::span<const uint8_t> prefix) {
  return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}

bool all_binary(std::span<const Collation> collations) {
  for (Collation c : collations) {
    if (c != Collation::Binary) return false;
  }
  return true;
}

std::vector<uint8_t> encode_under(std::span<const Value> values, std::span<const Collation> collations) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < values.size(); ++i) encode_index_key_value(values[i], collations[i], out);
  return out;
}

}  // namespace

SqlError restrict_violation(const TableSchema& parent, const TableSchema& child) {
  return SqlError::foreign_key_violation("cannot change '" + parent.name + "': referenced by '" + child.name + "'");
}

Result<bool, SqlError> parent_key_affected(const TableSchema& parent, const ForeignKeyConstraint& fk,
                                           std::span<const Value> old_row, const std::optional<Row>& new_row) {
  const ResolvedForeignKey resolved = DZ_TRY(resolve_fk_columns(parent, fk));
  bool changed = false;
  for (size_t i = 0; i < resolved.positions.size(); ++i) {
    const uint16_t p = resolved.positions[i];
    if (old_row[p].is_null()) return false;
    if (new_row && !changed && !same_under(old_row[p], (*new_row)[p], resolved.collations[i])) changed = true;
  }
  return !new_row || changed;
}

std::vector<uint8_t> fk_parent_key_bytes(const ResolvedForeignKey& resolved, std::span<const Value> old_row) {
  std::vector<uint8_t> out;
  for (uint16_t p : resolved.positions) encode_key_value(out, old_row[p]);
  return out;
}

Result<const IndexDef*, SqlError> fk_backing_index(const TableSchema& child, const ForeignKeyConstraint& fk,
                                                   std::span<const Collation> collations) {
  if (!child.indexes.empty() && collations.size() == fk.columns.size()) {
    for (const IndexDef& index : child.indexes) {
      if (is_plain_equality_index(index, fk.columns, collations)) return &index;
    }
  }
  return fail(SqlError::foreign_key_violation("no index backs the foreign key on '" + child.name + "'"));
}

Result<std::vector<ChildEntry>, SqlError> fk_child_entries(txn::WriteTxn& txn, const TableSchema& child,
                                                           const ForeignKeyConstraint& fk, const IndexDef& index,
                                                           std::span<const Collation> collations,
                                                           std::span<const uint8_t> parent_key,
                                                           const EvalSession& session) {
  std::vector<Collation> index_collations;
  for (const IndexKeyItem& item : index.keys) index_collations.push_back(std::get<ColumnKey>(item).collation);
  const bool direct = all_binary(collations) && all_binary(index_collations);
  std::vector<uint8_t> prefix;
  std::vector<Value> parent_values;
  if (direct) {
    prefix.assign(parent_key.begin(), parent_key.end());
  } else {
    parent_values = DZ_TRY(decode_key(parent_key, fk.columns.size()));
    prefix = encode_under(parent_values, index_collations);
  }
  if (session.cancel != nullptr && session.cancel->is_cancelled()) return fail(SqlError::interrupted());
  std::vector<ChildEntry> found;
  const std::string tree = index_tree_name(child.name, index.name);
  auto visit = [&](txn::ByteView key, txn::ByteView value) -> Result<bool, SqlError> {
    if (!starts_with(key, prefix)) return false;
    ChildEntry e;
    e.index_key.assign(key.begin(), key.end());
    if (index.unique && !value.empty()) {
      e.row_key.assign(value.begin(), value.end());
    } else {
      e.row_key.assign(key.begin() + static_cast<std::ptrdiff_t>(prefix.size()), key.end());
    }
    found.push_back(std::move(e));
    return true;
  };
  DZ_TRY((txn.table_scan_from<SqlError>(tree, prefix, visit)));
  if (direct) return found;
  // The index folds more (or less) than the key does: keep the entries whose
  // row matches the parent key under the key's own collations.
  const std::vector<uint8_t> want = encode_under(parent_values, collations);
  const StoredRowDecoder decoder(child, session);
  std::vector<ChildEntry> kept;
  for (ChildEntry& e : found) {
    if (session.cancel != nullptr && session.cancel->is_cancelled()) return fail(SqlError::interrupted());
    auto row = DZ_TRY(decoder.read(txn, e.row_key));
    if (!row) continue;
    std::vector<Value> values;
    for (uint16_t p : fk.columns) values.push_back((*row)[p]);
    if (encode_under(values, collations) == want) kept.push_back(std::move(e));
  }
  return kept;
}

Result<std::vector<TargetRow>, SqlError> fetch_child_rows(txn::WriteTxn& txn, const TableSchema& child,
                                                          std::span<const ChildEntry> entries,
                                                          const EvalSession& session) {
  const StoredRowDecoder decoder(child, session);
  std::vector<TargetRow> out;
  out.reserve(entries.size());
  for (const ChildEntry& e : entries) {
    auto row = DZ_TRY(decoder.read(txn, e.row_key));
    if (row) out.push_back(TargetRow{e.row_key, std::move(*row)});
  }
  return out;
}

Result<std::optional<ReferencingRows>, SqlError> find_referencing_rows(txn::WriteTxn& txn, const TableSchema& parent,
                                                                      const FkChild& child,
                                                                      std::span<const Value> old_row,
                                                                      const std::optional<Row>& new_row,
                                                                      const EvalSession& session) {
  if (!DZ_TRY(parent_key_affected(parent, *child.fk, old_row, new_row))) return std::optional<ReferencingRows>();
  ReferencingRows r;
  r.resolved = DZ_TRY(resolve_fk_columns(parent, *child.fk));
  r.index = DZ_TRY(fk_backing_index(*child.child, *child.fk, r.resolved.collations));
  r.parent_key = fk_parent_key_bytes(r.resolved, old_row);
  r.entries = DZ_TRY(fk_child_entries(txn, *child.child, *child.fk, *r.index, r.resolved.collations, r.parent_key,
                                      session));
  return std::optional<ReferencingRows>(std::move(r));
}

Result<void, SqlError> check_restrict_references(txn::WriteTxn& txn, const Schema& schema, const TableSchema& table,
                                                 std::span<const uint8_t> key, std::span<const Value> old_row,
                                                 const std::optional<Row>& new_row, const EvalSession& session) {
  for (const FkChild& child : schema.fk_children(table.name)) {
    const ForeignKeyAction action = new_row ? child.fk->on_update : child.fk->on_delete;
    if (action != ForeignKeyAction::Restrict) continue;
    auto refs = DZ_TRY(find_referencing_rows(txn, table, child, old_row, new_row, session));
    if (!refs) continue;
    for (const ChildEntry& e : refs->entries) {
      const bool itself = !new_row && child.child->name == table.name &&
                          std::equal(e.row_key.begin(), e.row_key.end(), key.begin(), key.end());
      if (!itself) return fail(restrict_violation(table, *child.child));
    }
  }
  return {};
}

}  // namespace dz::sql
