// Builds the indexes that table constraints need but the table's own key
// cannot give: the equality index of a collated primary key ("__pk_{t}") and
// child-side indexes of foreign keys ("__fk_{t}_{name or ordinal}"). Every
// change happens inside a savepoint and in working copies of the
// definitions, so a failure leaves neither trees nor definitions behind.
#include <string>

#include "sql/schema/catalog_load.hpp"
#include "sql/schema/foreign_keys.hpp"
#include "sql/schema/index_build.hpp"
#include "sql/schema/index_keys.hpp"
#include "sql/schema/key_order_fill.hpp"
#include "sql/schema/names.hpp"

namespace dz::sql {

namespace {

bool any_index_named(const std::vector<TableSchema>& tables, std::string_view folded) {
  for (const TableSchema& t : tables) {
    for (const IndexDef& index : t.indexes) {
      if (index.name == folded) return true;
    }
  }
  return false;
}

bool any_index_named(const TableMap& tables, std::string_view folded) {
  for (const auto& [key, t] : tables) {
    for (const IndexDef& index : t.indexes) {
      if (index.name == folded) return true;
    }
  }
  return false;
}

// base, then base_1, base_2, ... until `taken` refuses no more.
template <class Taken>
std::string free_name(const std::string& base, Taken taken) {
  std::string candidate = base;
  for (uint64_t counter = 1; taken(candidate); ++counter) candidate = base + "_" + std::to_string(counter);
  return candidate;
}

std::vector<Collation> declared_key_collations(const TableSchema& t) {
  std::vector<Collation> out;
  for (uint16_t p : t.primary_key) out.push_back(effective_collation(t.columns[p]));
  return out;
}

bool has_collated_key(const TableSchema& t) {
  for (uint16_t p : t.primary_key) {
    if (effective_collation(t.columns[p]) != Collation::Binary) return true;
  }
  return false;
}

struct Run {
  CatalogWriteTxn& txn;
  Schema& schema;
  std::vector<TableSchema> copies;
  std::vector<TableSchema> updated;

  // The new definitions a table needs; they are appended to `working`.
  std::vector<IndexDef> plan_indexes(TableSchema& working) {
    std::vector<IndexDef> added;
    if (has_collated_key(working)) {
      bool backed = false;
      for (const IndexDef& index : working.indexes) backed = backed || index.matches_columns(working);
      if (!backed) {
        const std::string name = free_name("__pk_" + working.name, [&](const std::string& c) {
          const std::string folded = fold_name(c);
          return working.find_index(c) != nullptr || any_index_named(copies, folded) || any_index_named(updated, folded);
        });
        IndexDef def = build_constraint_index_def(name, working.primary_key, declared_key_collations(working), true,
                                                  std::nullopt, std::nullopt);
        working.indexes.push_back(def);
        added.push_back(std::move(def));
      }
    }
    std::vector<IndexDef> fk_indexes;
    for (size_t i = 0; i < working.foreign_keys.size(); ++i) {
      const ForeignKeyConstraint& fk = working.foreign_keys[i];
      const TableSchema* parent = fk.foreign_table == working.name ? &working : schema.table(fk.foreign_table);
      if (parent == nullptr) continue;  // fails where the key is used
      // Columns only: a parent processed later may still lack the collated
      // key index that backs the reference once this run registers it.
      auto resolved = resolve_fk_columns(*parent, fk);
      if (!resolved) continue;
      bool served = false;
      for (const IndexDef& index : working.indexes) {
        served = served || is_plain_equality_index(index, fk.columns, resolved->collations);
      }
      for (const IndexDef& index : fk_indexes) {
        served = served || is_plain_equality_index(index, fk.columns, resolved->collations);
      }
      if (served) continue;
      const std::string base = "__fk_" + working.name + "_" + (fk.name ? *fk.name : std::to_string(i));
      const std::string name = free_name(base, [&](const std::string& c) {
        const std::string folded = fold_name(c);
        if (working.find_index(folded) != nullptr || any_index_named(schema.tables, folded) ||
            any_index_named(updated, folded)) {
          return true;
        }
        for (const IndexDef& index : fk_indexes) {
          if (str_eq_ignore_ascii_case(index.name, c)) return true;
        }
        return false;
      });
      fk_indexes.push_back(build_constraint_index_def(name, fk.columns, resolved->collations, false, std::nullopt,
                                                      std::nullopt));
    }
    for (IndexDef& def : fk_indexes) {
      working.indexes.push_back(def);
      added.push_back(std::move(def));
    }
    return added;
  }

  Result<void, SqlError> build(const TableSchema& working, const IndexDef& def) {
    const std::string tree = index_tree_name(working.name, def.name);
    const IndexBuildContext ctx = DZ_TRY(build_index(working, def, txn.cancel_flag()));
    DZ_CHECK(txn.create_table(tree));
    auto built = fill_btree_index_in_key_order(ctx, txn, tree, 0);
    if (!built && built.error().is(SqlError::Kind::UniqueViolation) && def.matches_columns(working)) {
      return fail(SqlError::unique_violation("primary key of '" + working.name + "' under its declared collation"));
    }
    return built;
  }

  Result<void, SqlError> run() {
    for (const auto& [key, table] : schema.tables) copies.push_back(table);
    sort_tables_by_name(copies);
    for (const TableSchema& table : copies) {
      TableSchema working = table;
      const std::vector<IndexDef> added = plan_indexes(working);
      if (added.empty()) continue;
      for (const IndexDef& def : added) DZ_CHECK(build(working, def));
      DZ_CHECK(Schema::store_table(txn, working));
      updated.push_back(std::move(working));
    }
    for (TableSchema& table : updated) schema.register_table(std::move(table));
    const char* kAdvice = "' require equality indexes; use mutable SQL admission to build them before insertion";
    if (schema.missing_pk_index_table) {
      return fail(SqlError::invalid_value("constraints on '" + *schema.missing_pk_index_table + kAdvice));
    }
    if (schema.missing_fk_index_table) {
      return fail(SqlError::invalid_value("constraints on '" + *schema.missing_fk_index_table + kAdvice));
    }
    return mark_catalog_current(schema, txn);
  }
};

}  // namespace

Result<ConstraintIndexOutcome, SqlError> resolve_constraint_indexes(CatalogWriteTxn& txn, Schema& schema) {
  if (!schema.missing_pk_index_table && !schema.missing_fk_index_table) return ConstraintIndexesSkipped{};
  SchemaSnapshot before = schema.snapshot();
  const CatalogWriteTxn::SavepointId savepoint = DZ_TRY(txn.savepoint());
  Run run{txn, schema, {}, {}};
  auto done = run.run();
  if (!done) {
    auto rolled_back = txn.rollback_to_savepoint(savepoint);
    schema.restore(std::move(before));
    if (!rolled_back) return fail(std::move(rolled_back).error());
    return fail(std::move(done).error());
  }
  txn.release_savepoint(savepoint);
  return ConstraintIndexesResolved{std::move(before)};
}

}  // namespace dz::sql
