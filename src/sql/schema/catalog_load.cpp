#include "sql/schema/catalog_load.hpp"

#include <algorithm>

#include "core/database.hpp"
#include "sql/schema/catalog_counters.hpp"
#include "sql/schema/names.hpp"
#include "sql/schema/table_record.hpp"

namespace dz::sql {

namespace {

using TreeScan = std::function<Result<void, SqlError>(std::string_view tree, const EntryVisitor& visit)>;

bool is_missing_tree(const SqlError& e) {
  const storage::StorageError* s = e.storage_error();
  return s != nullptr && s->is(storage::StorageErrorKind::TableNotFound);
}

bool cancelled(const CancelFlag* flag) { return flag != nullptr && flag->is_cancelled(); }

// Scans one tree, decoding every record; the last decoding error fails the
// tree, a missing tree is empty.
template <class Decode, class Insert>
Result<void, SqlError> read_tree(const TreeScan& scan, std::string_view tree, Decode decode, Insert insert) {
  std::optional<SqlError> slot;
  auto visited = scan(tree, [&](ByteSpan, ByteSpan value) -> Result<void, SqlError> {
    auto def = decode(value);
    if (!def) {
      slot = std::move(def).error();
    } else {
      insert(std::move(*def));
    }
    return {};
  });
  if (!visited && !is_missing_tree(visited.error())) return fail(std::move(visited).error());
  if (slot) return fail(std::move(*slot));
  return {};
}

void sort_triggers(std::vector<TriggerDef>& list) {
  auto less = [](const TriggerDef& a, const TriggerDef& b) { return a.name < b.name; };
  if (list.size() <= 20) {
    for (size_t i = 1; i < list.size(); ++i) {
      for (size_t j = i; j > 0 && less(list[j], list[j - 1]); --j) std::swap(list[j - 1], list[j]);
    }
  } else {
    std::stable_sort(list.begin(), list.end(), less);
  }
}

Result<Schema, SqlError> build_schema(std::shared_ptr<core::ExtensionMap> extensions, uint64_t manager,
                                      const CatalogStates& states, uint64_t commit_generation, const TreeScan& scan) {
  catalog_counters().builds.fetch_add(1, std::memory_order_relaxed);
  Schema n;
  DZ_CHECK(read_tree(scan, kSchemaTree, decode_table_schema,
                     [&](TableSchema t) { n.tables.insert_or_assign(fold_name(t.name), std::move(t)); }));
  DZ_CHECK(read_tree(scan, kViewsTree, decode_view_def,
                     [&](ViewDef v) { n.views.insert_or_assign(v.name, std::move(v)); }));
  DZ_CHECK(read_tree(scan, kTriggersTree, decode_trigger_def,
                     [&](TriggerDef t) { n.triggers[fold_name(t.target)].push_back(std::move(t)); }));
  for (auto& [table, list] : n.triggers) sort_triggers(list);
  DZ_CHECK(read_tree(scan, kMatviewsTree, decode_matview_def,
                     [&](MatviewDef m) { n.matviews.insert_or_assign(fold_name(m.name), std::move(m)); }));
  n.manager_id = manager;
  n.catalog_state = states;
  n.validation = {Validation::Kind::Validated, commit_generation};
  n.validated_schema_generation = 0;
  n.generation = 0;
  n.extensions = std::move(extensions);
  n.resolve_foreign_keys();
  register_system_tables(n);
  return n;
}

SqlError other_manager() { return SqlError::invalid_value("transaction belongs to a different database manager"); }

bool quick_reuse(const Schema& s, uint64_t manager, uint64_t g) {
  return s.manager_id == manager && s.validation == Validation{Validation::Kind::Validated, g} &&
         s.validated_schema_generation == s.generation;
}

bool reuse_by_state(const Schema& s, uint64_t manager, const CatalogStates& states) {
  return s.manager_id == manager && states == s.catalog_state && s.validation.kind != Validation::Kind::Absent &&
         s.validated_schema_generation == s.generation;
}

void mark_validated(Schema& s, const CatalogStates& states, uint64_t g) {
  s.catalog_state = states;
  s.validation = {Validation::Kind::Validated, g};
  s.validated_schema_generation = s.generation;
}

// Steps shared by both loads once a fresh Schema is built: the generation
// moves on, the connection's own state carries over, the old one goes.
void replace_with(Schema& s, Schema fresh, uint64_t manager) {
  fresh.generation = s.generation + 1;
  if (s.manager_id == manager) {
    Schema::copy_name_map_from(fresh, s);
    fresh.restore_cells(s.snapshot_cells());
  }
  if (!s.manager_id || s.manager_id == manager) {
    for (const auto& [name, table] : s.system_tables) fresh.system_tables.insert_or_assign(name, table);
  }
  s = std::move(fresh);
}

}  // namespace

CatalogCounters& catalog_counters() {
  static CatalogCounters counters;
  return counters;
}

Result<CatalogStates, SqlError> ensure_catalog_trees(CatalogWriteTxn& txn) {
  CatalogStates states;
  for (size_t i = 0; i < kCatalogTrees.size(); ++i) states[i] = DZ_TRY(txn.ensure_table(kCatalogTrees[i]));
  return states;
}

Result<CatalogStates, SqlError> read_catalog_state(CatalogSnapshot& snapshot) {
  catalog_counters().state_reads.fetch_add(1, std::memory_order_relaxed);
  CatalogStates states;
  for (size_t i = 0; i < kCatalogTrees.size(); ++i) {
    if (cancelled(snapshot.cancel_flag())) return fail(SqlError::interrupted());
    states[i] = DZ_TRY(snapshot.tree_state(kCatalogTrees[i]));
  }
  if (cancelled(snapshot.cancel_flag())) return fail(SqlError::interrupted());
  return states;
}

Result<void, SqlError> mark_catalog_current(Schema& schema, CatalogWriteTxn& txn) {
  schema.catalog_state = DZ_TRY(ensure_catalog_trees(txn));
  schema.validation = {Validation::Kind::Current, 0};
  schema.validated_schema_generation = schema.generation;
  return {};
}

Result<Schema, SqlError> Schema::load_from_snapshot(std::shared_ptr<core::ExtensionMap> extensions,
                                                    CatalogSnapshot& snapshot, uint64_t commit_generation) {
  const CatalogStates states = DZ_TRY(read_catalog_state(snapshot));
  TreeScan scan = [&snapshot](std::string_view tree, const EntryVisitor& visit) {
    return snapshot.scan_tree(tree, visit);
  };
  return build_schema(std::move(extensions), snapshot.manager_id(), states, commit_generation, scan);
}

namespace {
CatalogDatabase catalog_database(core::DatabaseHandle& db) {
  return CatalogDatabase{db.manager().id(), db.manager().generation(), db.extensions()};
}
}  // namespace

Result<void, SqlError> Schema::load_cached(core::DatabaseHandle& db, CatalogSnapshot& snapshot) {
  return load_cached(catalog_database(db), snapshot);
}

Result<ConstraintIndexOutcome, SqlError> Schema::load(core::DatabaseHandle& db, CatalogWriteTxn& txn) {
  return load(catalog_database(db), txn);
}

Result<void, SqlError> Schema::load_cached(const CatalogDatabase& db, CatalogSnapshot& snapshot) {
  const uint64_t manager = snapshot.manager_id();
  if (manager != db.manager_id) return fail(other_manager());
  const uint64_t g = snapshot.commit_generation();
  if (quick_reuse(*this, manager, g)) return {};
  const CatalogStates states = DZ_TRY(read_catalog_state(snapshot));
  if (reuse_by_state(*this, manager, states)) {
    mark_validated(*this, states, g);
    return {};
  }
  Schema fresh = DZ_TRY(load_from_snapshot(db.extensions, snapshot, g));
  replace_with(*this, std::move(fresh), manager);
  mark_validated(*this, states, g);
  return {};
}

Result<ConstraintIndexOutcome, SqlError> Schema::load(const CatalogDatabase& db, CatalogWriteTxn& txn) {
  const uint64_t manager = txn.manager_id();
  if (manager != db.manager_id) return fail(other_manager());
  const uint64_t g = db.commit_generation;
  if (!quick_reuse(*this, manager, g)) {
    const CatalogStates states = DZ_TRY(ensure_catalog_trees(txn));
    if (reuse_by_state(*this, manager, states)) {
      mark_validated(*this, states, g);
    } else {
      const CatalogStates fresh_states = DZ_TRY(ensure_catalog_trees(txn));
      TreeScan scan = [&txn](std::string_view tree, const EntryVisitor& visit) {
        return txn.table_get_with(tree, visit);
      };
      Schema fresh = DZ_TRY(build_schema(db.extensions, manager, fresh_states, g, scan));
      replace_with(*this, std::move(fresh), manager);
      mark_validated(*this, fresh_states, g);
    }
  }
  return resolve_constraint_indexes(txn, *this);
}

}  // namespace dz::sql
