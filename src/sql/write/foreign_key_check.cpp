#include "sql/write/foreign_key_check.hpp"

#include "sql/encoding/key_codec.hpp"
#include "sql/schema/foreign_keys.hpp"
#include "sql/schema/index_keys.hpp"
#include "sql/schema/prepared_index.hpp"
#include "sql/write/row_write.hpp"

namespace dz::sql {

namespace {

bool any_null(const ForeignKeyConstraint& fk, std::span<const Value> row) {
  for (uint16_t p : fk.columns) {
    if (row[p].is_null()) return true;
  }
  return false;
}

// A row whose key values are its own referenced values needs no parent.
Result<bool, SqlError> references_itself(const TableSchema& child, const ForeignKeyConstraint& fk,
                                         std::span<const Value> row) {
  if (fk.foreign_table != child.name) return false;
  const ResolvedForeignKey resolved = DZ_TRY(resolve_fk_columns(child, fk));
  for (size_t i = 0; i < fk.columns.size(); ++i) {
    const Value& a = row[fk.columns[i]];
    const Value& b = row[resolved.positions[i]];
    if (a.kind() != b.kind() || a.cmp_full(b) != Ordering::Equal) return false;
  }
  return true;
}

void encode_under(std::span<const Collation> collations, const ForeignKeyConstraint& fk, std::span<const Value> row,
                  std::vector<uint8_t>& out) {
  out.clear();
  for (size_t i = 0; i < fk.columns.size() && i < collations.size(); ++i) {
    encode_index_key_value(row[fk.columns[i]], collations[i], out);
  }
}

}  // namespace

Result<void, SqlError> check_fk_row(txn::WriteTxn& txn, const Schema& schema, const TableSchema& child,
                                    const ForeignKeyConstraint& fk, std::span<const Value> row,
                                    std::vector<uint8_t>& scratch) {
  if (any_null(fk, row)) return {};
  const TableSchema* parent = foreign_key_parent(schema, child, fk);
  if (parent == nullptr) return fail(SqlError::table_not_found(fk.foreign_table));
  const std::string name = fk.name.value_or(fk.foreign_table);
  const ResolvedForeignKey resolved = DZ_TRY(resolve_fk_columns(*parent, fk));
  const IndexDef* index = DZ_TRY(find_unique_index_for_columns(*parent, resolved));
  if (index == nullptr) {
    scratch.clear();
    for (uint16_t p : fk.columns) encode_key_value(scratch, row[p]);
    auto found = DZ_TRY(txn.table_get(parent->name, scratch));
    if (!found) return fail(SqlError::foreign_key_violation(name));
    return {};
  }
  std::vector<Collation> index_collations;
  for (size_t i = 0; i < fk.columns.size(); ++i) {
    const auto* ck = i < index->keys.size() ? std::get_if<ColumnKey>(&index->keys[i]) : nullptr;
    index_collations.push_back(ck != nullptr ? ck->collation : Collation::Binary);
  }
  encode_under(index_collations, fk, row, scratch);
  auto entry = DZ_TRY(txn.table_get(index_tree_name(parent->name, index->name), scratch));
  if (!entry) return fail(SqlError::foreign_key_violation(name));
  if (index_collations == resolved.collations) return {};
  // The index compares under other collations than the key: the parent row
  // itself must match under the key's own.
  auto parent_row = DZ_TRY(read_row(txn, *parent, *entry, nullptr));
  if (!parent_row) return fail(SqlError::foreign_key_violation(name));
  std::vector<uint8_t> want;
  encode_under(resolved.collations, fk, row, want);
  std::vector<uint8_t> have;
  for (size_t i = 0; i < resolved.positions.size(); ++i) {
    encode_index_key_value((*parent_row)[resolved.positions[i]], resolved.collations[i], have);
  }
  if (want != have) return fail(SqlError::foreign_key_violation(name));
  return {};
}

Result<void, SqlError> check_foreign_keys(txn::WriteTxn& txn, const Schema& schema, const TableSchema& child,
                                          const ForeignKeyConstraint& fk, std::span<const Value> row,
                                          std::span<const uint8_t> row_key, std::vector<uint8_t>& scratch) {
  if (any_null(fk, row)) return {};
  if (fk.deferrable && fk.initially_deferred) {
    txn::DeferredFkCheck check;
    // The record's first field names the parent table: the commit check
    // finds the constraint again by parent and columns.
    check.constraint = fk.foreign_table;
    check.table = child.name;
    for (uint16_t p : fk.columns) check.columns.push_back(child.columns[p].name);
    check.key.assign(row_key.begin(), row_key.end());
    check.referenced_columns = fk.referred_columns;
    txn.push_deferred_fk_check(std::move(check));
    return {};
  }
  if (DZ_TRY(references_itself(child, fk, row))) return {};
  return check_fk_row(txn, schema, child, fk, row, scratch);
}

}  // namespace dz::sql
