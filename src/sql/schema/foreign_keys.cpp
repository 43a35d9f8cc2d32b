#include "sql/schema/foreign_keys.hpp"

#include "sql/schema/names.hpp"
#include "sql/eval/volatility.hpp"
#include "sql/schema/schema.hpp"

namespace dz::sql {

Result<ResolvedForeignKey, SqlError> resolve_fk_columns(const TableSchema& parent, const ForeignKeyConstraint& fk) {
  ResolvedForeignKey r;
  r.positions = DZ_TRY(parent.column_index(fk.referred_columns));
  if (r.positions.size() != fk.columns.size()) {
    return fail(SqlError::foreign_key_violation("foreign key column count mismatch"));
  }
  r.collations.reserve(r.positions.size());
  for (uint16_t p : r.positions) r.collations.push_back(effective_collation(parent.columns[p]));
  return r;
}

bool is_plain_equality_index(const IndexDef& index, std::span<const uint16_t> positions,
                             std::span<const Collation> collations) {
  if (index.is_inverted() || index.has_predicate() || index.keys.size() != positions.size()) return false;
  for (size_t k = 0; k < positions.size(); ++k) {
    const auto* ck = std::get_if<ColumnKey>(&index.keys[k]);
    if (ck == nullptr || ck->position != positions[k]) return false;
    if (k < collations.size() && collations[k] != Collation::Binary && ck->collation != collations[k]) return false;
  }
  return true;
}

Result<const IndexDef*, SqlError> find_unique_index_for_columns(const TableSchema& parent,
                                                                const ResolvedForeignKey& r) {
  if (r.positions == parent.primary_key) {
    bool collated = false;
    for (uint16_t p : parent.primary_key) {
      collated = collated || effective_collation(parent.columns[p]) != Collation::Binary;
    }
    if (!collated) return static_cast<const IndexDef*>(nullptr);
    for (const IndexDef& index : parent.indexes) {
      if (index.matches_columns(parent)) return &index;
    }
    return fail(SqlError::foreign_key_violation("no equality index backs the primary key in '" + parent.name + "'"));
  }
  for (const IndexDef& index : parent.indexes) {
    if (index.unique && is_plain_equality_index(index, r.positions, r.collations)) return &index;
  }
  return fail(SqlError::foreign_key_violation("no compatible unique index backs the referenced columns in '" +
                                              parent.name + "'"));
}

Result<ResolvedForeignKey, SqlError> resolve_foreign_key(const TableSchema& parent, const ForeignKeyConstraint& fk) {
  ResolvedForeignKey r = DZ_TRY(resolve_fk_columns(parent, fk));
  DZ_TRY(find_unique_index_for_columns(parent, r));
  return r;
}

const TableSchema* foreign_key_parent(const Schema& schema, const TableSchema& child, const ForeignKeyConstraint& fk) {
  if (fk.foreign_table == child.name) return &child;
  return schema.table(fk.foreign_table);
}

bool foreign_key_needs_child_index(const Schema& schema, const TableSchema& child, const ForeignKeyConstraint& fk) {
  const TableSchema* parent = foreign_key_parent(schema, child, fk);
  if (parent == nullptr) return false;
  auto resolved = resolve_foreign_key(*parent, fk);
  if (!resolved) return false;
  for (const IndexDef& index : child.indexes) {
    if (is_plain_equality_index(index, fk.columns, resolved->collations)) return false;
  }
  return true;
}

const TableSchema* first_table_missing_pk_index(const Schema& schema) {
  for (const auto& [key, table] : schema.tables) {
    bool collated = false;
    for (uint16_t p : table.primary_key) {
      collated = collated || effective_collation(table.columns[p]) != Collation::Binary;
    }
    if (!collated) continue;
    bool backed = false;
    for (const IndexDef& index : table.indexes) backed = backed || index.matches_columns(table);
    if (!backed) return &table;
  }
  return nullptr;
}

std::optional<std::string> first_volatile_expression(const Schema& schema) {
  auto calls = [](const Expr& e) {
    std::optional<std::string> found;
    find_volatile_call(e, found);
    return found;
  };
  for (const auto& [key, table] : schema.tables) {
    for (const ColumnDef& c : table.columns) {
      if (!c.generated_expr) continue;
      if (auto f = calls(**c.generated_expr)) {
        return "generated column \"" + table.name + "." + c.name + "\" calls volatile function " + *f + "()";
      }
    }
    for (const IndexDef& index : table.indexes) {
      for (const IndexKeyItem& item : index.keys) {
        const auto* ek = std::get_if<ExpressionKey>(&item);
        if (ek == nullptr) continue;
        if (auto f = calls(*ek->expr)) {
          return "expression key of index \"" + index.name + "\" on table \"" + table.name +
                 "\" calls volatile function " + *f + "()";
        }
      }
      if (!index.predicate_expr) continue;
      if (auto f = calls(**index.predicate_expr)) {
        return "predicate of partial index \"" + index.name + "\" on table \"" + table.name +
               "\" calls volatile function " + *f + "()";
      }
    }
  }
  return std::nullopt;
}

Result<void, SqlError> check_added_column_default(const Expr& default_expr) {
  std::optional<std::string> f;
  find_volatile_call(default_expr, f);
  if (f) {
    return fail(SqlError::unsupported("volatile function " + *f + "() not allowed in DEFAULT of an added column"));
  }
  return {};
}

void Schema::resolve_foreign_keys() {
  legacy_volatile_note = first_volatile_expression(*this);
  const TableSchema* missing_pk = first_table_missing_pk_index(*this);
  missing_pk_index_table = missing_pk ? std::optional<std::string>(missing_pk->name) : std::nullopt;
  missing_fk_index_table.reset();
  for (const auto& [key, table] : tables) {
    for (const ForeignKeyConstraint& fk : table.foreign_keys) {
      if (foreign_key_needs_child_index(*this, table, fk)) {
        missing_fk_index_table = table.name;
        return;
      }
    }
  }
}

IndexDef build_constraint_index_def(std::string name, std::vector<uint16_t> positions,
                                    std::vector<Collation> collations, bool unique,
                                    std::optional<std::string> predicate_sql, std::optional<Box<Expr>> predicate) {
  IndexDef index;
  index.name = std::move(name);
  const size_t n = collations.empty() ? positions.size() : std::min(positions.size(), collations.size());
  for (size_t k = 0; k < n; ++k) {
    index.keys.emplace_back(ColumnKey{positions[k], collations.empty() ? Collation::Binary : collations[k]});
  }
  index.unique = unique;
  index.predicate_sql = std::move(predicate_sql);
  index.predicate_expr = std::move(predicate);
  return index;
}

}  // namespace dz::sql
