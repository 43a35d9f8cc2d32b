// A connection's in-memory snapshot of the catalog: table definitions,
// views, triggers and materialized views from the four catalog trees, the
// virtual system tables, the connection's TEMP-table names and the notes on
// what the catalog still lacks. DDL changes it in place and rolls it back
// with snapshot/restore; the load (catalog_load.cpp) replaces it whole when
// the catalog changed.
//
// A Schema belongs to one connection and one thread at a time. The fields
// marked mutable are changed by statements through a shared reference.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "base/result.hpp"
#include "sql/schema/catalog_records.hpp"
#include "sql/schema/catalog_txn.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::core {
class DatabaseHandle;
}

namespace dz::sql {

class SystemTable;       // a virtual system table of the connection layer
struct FkChildrenCache;  // what the foreign-key checks keep per generation

// One foreign key that references a table: the referencing (child) table and
// its constraint, both owned by the Schema's table map.
struct FkChild {
  const TableSchema* child = nullptr;
  const ForeignKeyConstraint* fk = nullptr;
};

inline constexpr std::string_view kSchemaTree = "_schema";
inline constexpr std::string_view kViewsTree = "_views";
inline constexpr std::string_view kTriggersTree = "_triggers";
inline constexpr std::string_view kMatviewsTree = "_matviews";
inline constexpr std::array<std::string_view, 4> kCatalogTrees = {kSchemaTree, kViewsTree, kTriggersTree,
                                                                  kMatviewsTree};

using CatalogStates = std::array<CatalogTreeState, 4>;
using TableMap = absl::flat_hash_map<std::string, TableSchema>;
using ViewMap = absl::flat_hash_map<std::string, ViewDef>;
using TriggerMap = absl::flat_hash_map<std::string, std::vector<TriggerDef>>;
using MatviewMap = absl::flat_hash_map<std::string, MatviewDef>;
using SystemTableMap = absl::flat_hash_map<std::string, std::shared_ptr<SystemTable>>;
using NameMap = absl::flat_hash_map<std::string, std::string>;
using AppendedTables = absl::flat_hash_map<std::string, int64_t>;
using WrittenTables = absl::flat_hash_set<std::string>;
// The columns (positions, ascending) that UPDATEs may have changed in a table
// written by nothing else that cached ANN indexes cannot absorb.
using UpdatedTables = absl::flat_hash_map<std::string, std::vector<uint16_t>>;

struct Validation {
  enum class Kind : uint8_t { Absent, Current, Validated };
  Kind kind = Kind::Absent;
  uint64_t commit_generation = 0;  // Validated
  bool operator==(const Validation&) const = default;
};

struct SchemaCells {
  WrittenTables written_tables;
  AppendedTables appended_tables;
  UpdatedTables updated_tables;
};

struct SchemaSnapshot {
  std::optional<uint64_t> manager_id;
  CatalogStates catalog_state;
  Validation validation;
  uint64_t validated_schema_generation = 0;
  TableMap tables;
  ViewMap views;
  TriggerMap triggers;
  MatviewMap matviews;
  NameMap temp_aliases;
  WrittenTables written_tables;
  AppendedTables appended_tables;
  UpdatedTables updated_tables;
  std::shared_ptr<core::ExtensionMap> extensions;
  uint64_t generation = 0;
};

// Outcome of making sure that constraint-backing indexes exist.
struct ConstraintIndexesSkipped {};
struct ConstraintIndexesResolved {
  SchemaSnapshot before;  // the Schema as it was before the new indexes
};
using ConstraintIndexOutcome = std::variant<ConstraintIndexesSkipped, ConstraintIndexesResolved>;

class Schema {
 public:
  std::optional<uint64_t> manager_id;
  CatalogStates catalog_state;
  Validation validation;
  uint64_t validated_schema_generation = 0;
  std::optional<std::string> legacy_volatile_note;
  std::optional<std::string> missing_pk_index_table;
  std::optional<std::string> missing_fk_index_table;
  TableMap tables;
  ViewMap views;
  SystemTableMap system_tables;
  TriggerMap triggers;
  MatviewMap matviews;
  NameMap temp_aliases;
  std::shared_ptr<core::ExtensionMap> extensions;
  uint64_t generation = 0;

  mutable absl::flat_hash_map<std::string, std::shared_ptr<const TableSchema>> transition_tables;
  mutable WrittenTables written_tables;
  mutable AppendedTables appended_tables;
  mutable UpdatedTables updated_tables;
  mutable uint64_t fk_children_generation = 0;
  mutable std::shared_ptr<FkChildrenCache> fk_children_cache;

  // ---- lookups ----
  // Folds the name (without a copy when it has no ASCII upper-case letter).
  const TableSchema* table(std::string_view name) const;
  // Transition aliases, then materialized views, TEMP tables, tables.
  const TableSchema* lookup_table(std::string_view folded) const;
  // The view of that name as written, else under its ASCII-lower-cased
  // spelling; null when there is none.
  const ViewDef* view(std::string_view name) const;
  // Whether a new table, view or materialized view may not take the name:
  // a transition alias of this thread, a materialized view, a TEMP table or
  // a table holds it (ASCII case folded). Views are not consulted.
  bool name_in_use(std::string_view name) const;
  // The materialized view of that name, ASCII case ignored; null when none.
  const MatviewDef* matview(std::string_view name) const;
  // The system table of that name ("timezone_names" and "timezone_abbrevs"
  // stand for their pg_ tables); null when there is none or when a user
  // table or view of the name as written shadows it.
  const SystemTable* system_table(std::string_view name) const;
  // The table's (or view's) trigger definitions in definition order; empty
  // when it has none. The name is folded for the lookup.
  std::span<const TriggerDef> triggers_of_table(std::string_view name) const;
  // Every foreign key whose parent is `parent` (the stored table name, byte
  // for byte): child tables in table-map order, each one's keys in
  // declaration order; a self-referencing table is its own child. The map
  // behind it is built once per generation (fk_children.cpp). The pointers
  // stay valid until the table map changes.
  std::vector<FkChild> fk_children(std::string_view parent) const;
  // Whether a literal INSERT must run on its own text rather than with its
  // values as parameters: an enabled trigger, or a stored expression of a
  // table holding a parameter or a subquery (literal_parameters.cpp).
  bool blocks_literal_parameters() const;

  // ---- changes ----
  void register_table(TableSchema table);
  // Forgets the definition under the folded name (DDL removed its record
  // and trees).
  void remove_table(std::string_view folded);
  // Records an in-place change of the views, triggers or materialized views.
  void mark_changed() { ++generation; }
  // Writes the definition record into "_schema"; the Schema is not touched.
  static Result<void, SqlError> store_table(CatalogWriteTxn& txn, const TableSchema& table);
  // The connection's TEMP table: `alias` names the internal table `target`.
  void register_temp_alias(std::string_view alias, std::string target);

  // ---- rollback ----
  SchemaSnapshot snapshot() const;
  void restore(SchemaSnapshot snapshot);
  SchemaCells snapshot_cells() const;
  void restore_cells(SchemaCells cells) const;
  // Carries the previous Schema's TEMP aliases whose tables still exist.
  static void copy_name_map_from(Schema& fresh, const Schema& previous);

  // Recomputes the three notes from the tables (foreign_keys.cpp).
  void resolve_foreign_keys();

  // ---- loading (catalog_load.cpp) ----
  // The open database's manager identity, current commit generation and
  // ExtensionMap are what the loads read of it.
  Result<void, SqlError> load_cached(core::DatabaseHandle& db, CatalogSnapshot& snapshot);
  Result<ConstraintIndexOutcome, SqlError> load(core::DatabaseHandle& db, CatalogWriteTxn& txn);
  // The same for a catalog that is not behind a database handle.
  Result<void, SqlError> load_cached(const CatalogDatabase& db, CatalogSnapshot& snapshot);
  Result<ConstraintIndexOutcome, SqlError> load(const CatalogDatabase& db, CatalogWriteTxn& txn);
  static Result<Schema, SqlError> load_from_snapshot(std::shared_ptr<core::ExtensionMap> extensions,
                                                     CatalogSnapshot& snapshot, uint64_t commit_generation);
};

// ---- virtual system tables ----

// The connection layer installs the routine that registers its system
// tables in every freshly loaded Schema; until then none are registered.
using SystemTableRegistrar = void (*)(Schema& schema);
void install_system_table_registrar(SystemTableRegistrar registrar);
void register_system_tables(Schema& schema);

// ---- transition aliases of the trigger bodies running on this thread ----

// Pushes the REFERENCING aliases (folded name -> internal table name) of the
// trigger being fired; pop after its body ran.
void push_transition_aliases(NameMap aliases);
void pop_transition_aliases();

// A body of a WITH item or subquery that writes (INSERT, UPDATE, DELETE).
bool select_body_is_mutating(const SelectBody& body);

// Sorts definitions by name bytes (a name before every longer name that
// starts with it); insertion sort up to 20 entries.
void sort_tables_by_name(std::vector<TableSchema>& tables);

}  // namespace dz::sql
