#include "sql/schema/schema.hpp"

#include <algorithm>
#include <atomic>

#include "sql/schema/names.hpp"
#include "sql/schema/table_record.hpp"

namespace dz::sql {

namespace {

thread_local std::vector<NameMap> t_transition_aliases;
std::atomic<SystemTableRegistrar> g_system_tables{nullptr};

// The maps hash absl's string view, which this build does not alias to std's.
absl::string_view key_view(std::string_view s) { return absl::string_view(s.data(), s.size()); }

const TableSchema* find_table(const TableMap& tables, std::string_view key) {
  auto it = tables.find(key_view(key));
  return it == tables.end() ? nullptr : &it->second;
}

bool name_less(std::string_view a, std::string_view b) { return a < b; }

}  // namespace

void install_system_table_registrar(SystemTableRegistrar registrar) { g_system_tables.store(registrar); }

void register_system_tables(Schema& schema) {
  if (SystemTableRegistrar r = g_system_tables.load()) r(schema);
}

void push_transition_aliases(NameMap aliases) { t_transition_aliases.push_back(std::move(aliases)); }

void pop_transition_aliases() {
  if (!t_transition_aliases.empty()) t_transition_aliases.pop_back();
}

const TableSchema* Schema::table(std::string_view name) const {
  if (!has_ascii_upper(name)) return lookup_table(name);
  const std::string folded = fold_name(name);
  return lookup_table(folded);
}

const ViewDef* Schema::view(std::string_view name) const {
  if (auto it = views.find(key_view(name)); it != views.end()) return &it->second;
  if (!has_ascii_upper(name)) return nullptr;
  auto it = views.find(key_view(fold_name(name)));
  return it != views.end() ? &it->second : nullptr;
}

const MatviewDef* Schema::matview(std::string_view name) const {
  if (matviews.empty()) return nullptr;
  auto it = has_ascii_upper(name) ? matviews.find(key_view(fold_name(name))) : matviews.find(key_view(name));
  return it == matviews.end() ? nullptr : &it->second;
}

const SystemTable* Schema::system_table(std::string_view name) const {
  if (table(name) != nullptr || view(name) != nullptr) return nullptr;
  if (name == "timezone_names") name = "pg_timezone_names";
  if (name == "timezone_abbrevs") name = "pg_timezone_abbrevs";
  auto it = system_tables.find(key_view(name));
  return it == system_tables.end() ? nullptr : it->second.get();
}

const TableSchema* Schema::lookup_table(std::string_view n) const {
  for (auto it = t_transition_aliases.rbegin(); it != t_transition_aliases.rend(); ++it) {
    auto hit = it->find(key_view(n));
    if (hit == it->end()) continue;
    if (const TableSchema* t = find_table(tables, hit->second)) return t;
    auto tt = transition_tables.find(hit->second);
    if (tt != transition_tables.end()) return tt->second.get();
    break;
  }
  if (auto mv = matviews.find(key_view(n)); mv != matviews.end()) return find_table(tables, mv->second.backing_table);
  if (auto temp = temp_aliases.find(key_view(n)); temp != temp_aliases.end()) return find_table(tables, temp->second);
  return find_table(tables, n);
}

bool Schema::name_in_use(std::string_view name) const {
  std::string folded_copy;
  std::string_view n = name;
  if (has_ascii_upper(name)) {
    folded_copy = fold_name(name);
    n = folded_copy;
  }
  for (const NameMap& aliases : t_transition_aliases) {
    if (aliases.contains(key_view(n))) return true;
  }
  return matviews.contains(key_view(n)) || temp_aliases.contains(key_view(n)) || tables.contains(key_view(n));
}

void Schema::remove_table(std::string_view folded) {
  tables.erase(key_view(folded));
  resolve_foreign_keys();
  ++generation;
}

std::span<const TriggerDef> Schema::triggers_of_table(std::string_view name) const {
  const std::string folded = fold_name(name);
  auto it = triggers.find(key_view(folded));
  if (it == triggers.end()) return {};
  return it->second;
}

void Schema::register_table(TableSchema table) {
  std::string key = fold_name(table.name);
  tables.insert_or_assign(std::move(key), std::move(table));
  resolve_foreign_keys();
  ++generation;
}

Result<void, SqlError> Schema::store_table(CatalogWriteTxn& txn, const TableSchema& table) {
  const std::vector<uint8_t> record = DZ_TRY(encode_table_schema(table));
  const std::string key = fold_name(table.name);
  DZ_TRY(txn.table_insert(kSchemaTree, ByteSpan(reinterpret_cast<const uint8_t*>(key.data()), key.size()), record,
                          false));
  return {};
}

void Schema::register_temp_alias(std::string_view alias, std::string target) {
  temp_aliases.insert_or_assign(fold_name(alias), std::move(target));
  ++generation;
}

SchemaSnapshot Schema::snapshot() const {
  SchemaSnapshot s;
  s.manager_id = manager_id;
  s.catalog_state = catalog_state;
  s.validation = validation;
  s.validated_schema_generation = validated_schema_generation;
  s.tables = tables;
  s.views = views;
  s.triggers = triggers;
  s.matviews = matviews;
  s.temp_aliases = temp_aliases;
  s.written_tables = written_tables;
  s.appended_tables = appended_tables;
  s.updated_tables = updated_tables;
  s.extensions = extensions;
  s.generation = generation;
  return s;
}

void Schema::restore(SchemaSnapshot s) {
  if (generation != s.generation) generation = std::max(generation, s.generation) + 1;
  extensions = std::move(s.extensions);
  manager_id = s.manager_id;
  catalog_state = s.catalog_state;
  validation = s.validation;
  validated_schema_generation = s.validated_schema_generation;
  tables = std::move(s.tables);
  resolve_foreign_keys();
  views = std::move(s.views);
  triggers = std::move(s.triggers);
  matviews = std::move(s.matviews);
  temp_aliases = std::move(s.temp_aliases);
  written_tables = std::move(s.written_tables);
  appended_tables = std::move(s.appended_tables);
  updated_tables = std::move(s.updated_tables);
}

SchemaCells Schema::snapshot_cells() const { return SchemaCells{written_tables, appended_tables, updated_tables}; }

void Schema::restore_cells(SchemaCells cells) const {
  written_tables = std::move(cells.written_tables);
  appended_tables = std::move(cells.appended_tables);
  updated_tables = std::move(cells.updated_tables);
}

void Schema::copy_name_map_from(Schema& fresh, const Schema& previous) {
  if (fresh.tables.empty()) return;
  for (const auto& [alias, target] : previous.temp_aliases) {
    if (fresh.tables.contains(fold_name(target))) fresh.temp_aliases.insert_or_assign(alias, target);
  }
}

bool select_body_is_mutating(const SelectBody& body) {
  switch (body.kind()) {
    case SelectBody::Kind::Insert:
    case SelectBody::Kind::Update:
    case SelectBody::Kind::Delete: return true;
    case SelectBody::Kind::Select: return false;
    case SelectBody::Kind::Compound: {
      const auto& c = *std::get<Box<CompoundSelect>>(body.v);
      return select_body_is_mutating(*c.left) || select_body_is_mutating(*c.right);
    }
  }
  return false;
}

void sort_tables_by_name(std::vector<TableSchema>& tables) {
  auto less = [](const TableSchema& a, const TableSchema& b) { return name_less(a.name, b.name); };
  if (tables.size() <= 20) {
    for (size_t i = 1; i < tables.size(); ++i) {
      for (size_t j = i; j > 0 && less(tables[j], tables[j - 1]); --j) std::swap(tables[j - 1], tables[j]);
    }
  } else {
    std::stable_sort(tables.begin(), tables.end(), less);
  }
}

}  // namespace dz::sql
