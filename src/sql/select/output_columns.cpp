#include "sql/select/output_columns.hpp"

#include <fmt/format.h>

#include "sql/eval/collate.hpp"
#include "sql/parser/output_name.hpp"
#include "sql/schema/column_layout.hpp"
#include "sql/schema/names.hpp"
#include "sql/system/system_table.hpp"

namespace dz::sql {

namespace {

constexpr size_t kMaxColumns = 65535;

bool is_wildcard(const SelectColumn& item) { return item.kind != SelectColumn::Kind::Expr; }

ColumnDef plain_column(std::string name, DataType type, Collation collation) {
  ColumnDef c;
  c.name = std::move(name);
  c.data_type = type;
  c.nullable = true;
  c.collation = collation;
  return c;
}

SqlError too_many_columns() { return SqlError::invalid_value("schema exceeds 65535 logical columns"); }

void renumber(std::vector<ColumnDef>& columns) {
  for (size_t i = 0; i < columns.size(); ++i) columns[i].position = static_cast<uint16_t>(i);
}

}  // namespace

ColumnMap column_map_of(std::span<const ColumnDef> columns) {
  std::vector<ColumnMap::Column> list;
  list.reserve(columns.size());
  for (const ColumnDef& c : columns) list.push_back({c.name, c.collation});
  return ColumnMap(std::span<const ColumnMap::Column>(list));
}

Collation expr_item_collation(const Expr& e, const ColumnMap& source) {
  if (auto c = collation_from_code(expr_explicit_collation(e))) return *c;
  if (auto c = collation_from_code(expr_collation(e, &source))) return *c;
  return Collation::Binary;
}

std::string select_item_name(const SelectColumn& item) {
  if (item.alias) return *item.alias;
  return expr_output_name(**item.expr);
}

DataType infer_output_type(const Expr& e, std::span<const ColumnDef> source) {
  auto by_name = [&](const std::string& name) -> DataType {
    for (const ColumnDef& c : source) {
      if (c.name == name) return c.data_type;
    }
    return DataType();
  };
  if (const auto* lit = e.as<expr::Literal>()) return lit->value.data_type();
  if (const auto* bound = e.as<expr::BoundColumn>()) return bound->value.data_type();
  if (e.as<expr::CountStar>()) return ValueKind::Integer;
  if (const auto* col = e.as<expr::Column>()) return by_name(col->name);
  if (const auto* q = e.as<expr::QualifiedColumn>()) return by_name(fmt::format("{}.{}", q->table, q->column));
  if (const auto* f = e.as<expr::Function>()) {
    const std::string upper = str_to_ascii_uppercase(f->name);
    if (upper == "COUNT") return ValueKind::Integer;
    if (upper == "AVG") return ValueKind::Real;
  }
  return DataType();
}

Result<std::vector<ColumnDef>, SqlError> derive_output_columns(std::span<const SelectColumn> items,
                                                               std::span<const ColumnDef> source) {
  const ColumnMap map = column_map_of(source);
  std::vector<ColumnDef> out;
  for (const SelectColumn& item : items) {
    const size_t adding = is_wildcard(item) ? source.size() : 1;
    if (out.size() + adding > kMaxColumns) return fail(too_many_columns());
    if (is_wildcard(item)) {
      for (const ColumnDef& s : source) {
        out.push_back(plain_column(s.name, s.data_type, s.collation));
        out.back().nullable = s.nullable;
      }
      continue;
    }
    const Expr& e = **item.expr;
    out.push_back(plain_column(select_item_name(item), infer_output_type(e, source), expr_item_collation(e, map)));
  }
  renumber(out);
  return out;
}

Result<void, SqlError> check_output_count(std::span<const SelectColumn> items, size_t source_columns) {
  size_t count = 0;
  for (const SelectColumn& item : items) {
    count += is_wildcard(item) ? source_columns : 1;
    if (count > kMaxColumns) return fail(too_many_columns());
  }
  return {};
}

Result<TableSchema, SqlError> table_schema_from_columns(std::string_view name, std::span<const std::string> names,
                                                        std::span<const Collation> collations) {
  if (names.size() > kMaxColumns) return fail(too_many_columns());
  TableSchema parts;
  parts.name = std::string(name);
  parts.columns.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    parts.columns.push_back(plain_column(names[i], DataType(), i < collations.size() ? collations[i] : Collation::Binary));
    parts.columns.back().position = static_cast<uint16_t>(i);
  }
  auto built = build_column_layout(std::move(parts));
  if (!built) return fail(SqlError::invalid_value("unrepresentable schema column layout"));
  return std::move(*built);
}

FromItemRef from_item_ref(const SelectStmt& s, size_t k) {
  const std::optional<Box<DerivedTable>>& derived = k == 0 ? s.from_subquery : s.joins[k - 1].subquery;
  const std::string& name = k == 0 ? s.from : s.joins[k - 1].table.name;
  const std::optional<std::string>& alias = k == 0 ? s.from_alias : s.joins[k - 1].table.alias;
  return FromItemRef{name, derived ? &**derived : nullptr, derived ? (*derived)->alias : alias.value_or(name)};
}

ColumnDef plain_copy(const ColumnDef& c) {
  ColumnDef d;
  d.name = c.name;
  d.data_type = c.data_type;
  d.nullable = c.nullable;
  d.position = c.position;
  d.collation = c.collation;
  return d;
}

void append_source_columns(std::vector<ColumnDef>& combined, std::string_view qualifier, const TableSchema& source) {
  append_source_columns(combined, qualifier, source.columns);
}

void append_source_columns(std::vector<ColumnDef>& combined, std::string_view qualifier,
                           std::span<const ColumnDef> columns) {
  combined.reserve(combined.size() + columns.size());
  const std::string q = fold_name(qualifier);
  for (const ColumnDef& c : columns) {
    // A source's column shown qualified (`t.id` of a derived table over a
    // join) is the source's `id`.
    const size_t dot = c.name.rfind('.');
    const std::string_view bare = dot == std::string::npos ? std::string_view(c.name) : std::string_view(c.name).substr(dot + 1);
    ColumnDef d = plain_column(q + "." + std::string(bare), c.data_type, c.collation);
    d.nullable = c.nullable;
    d.position = static_cast<uint16_t>(combined.size());
    combined.push_back(std::move(d));
  }
}

std::string stored_table_name(const Schema& schema, std::string_view name) {
  auto it = schema.temp_aliases.find(fold_name(name));
  if (it != schema.temp_aliases.end()) return it->second;
  return std::string(name);
}

std::optional<std::vector<ColumnDef>> from_item_columns(const Schema& schema, const CteMap& ctes,
                                                        const DerivedTable* derived, std::string_view name,
                                                        std::string_view qualifier) {
  TableSchema table;
  if (derived != nullptr) {
    auto columns = derive_query_columns(schema, ctes, *derived->query);
    if (!columns) return std::nullopt;
    std::vector<std::string> names;
    std::vector<Collation> collations;
    for (const ColumnDef& c : *columns) {
      names.push_back(c.name);
      collations.push_back(c.collation);
    }
    auto built = table_schema_from_columns(qualifier, names, collations);
    if (!built) return std::nullopt;
    table = std::move(*built);
  } else if (SharedRowsRef entry = ctes.get(fold_name(name))) {
    auto built = table_schema_from_columns(qualifier, entry->columns, entry->collations);
    if (!built) return std::nullopt;
    table = std::move(*built);
  } else {
    const TableSchema* stored = schema.lookup_table(fold_name(name));
    if (stored != nullptr) {
      // A stored table's columns are read in place, the table not copied.
      std::vector<ColumnDef> out;
      append_source_columns(out, qualifier, *stored);
      return out;
    }
    if (const SystemTable* system = schema.system_table(fold_name(name))) {
      const std::vector<std::string> names(system->columns().begin(), system->columns().end());
      auto built = table_schema_from_columns(qualifier, names, {});
      if (!built) return std::nullopt;
      table = std::move(*built);
    } else {
      return std::nullopt;
    }
  }
  std::vector<ColumnDef> out;
  append_source_columns(out, qualifier, table);
  return out;
}

namespace {

// The columns a SELECT's list reads: its FROM item's, then each joined
// item's, numbered across the list; nothing when they cannot be told.
std::optional<std::vector<ColumnDef>> select_source_columns(const Schema& schema, const CteMap& ctes,
                                                            const SelectStmt& s) {
  std::vector<ColumnDef> source;
  if (s.from_json_table || s.from_args) return std::nullopt;
  if (s.from.empty() && !s.from_subquery) return source;
  const DerivedTable* d = s.from_subquery ? &**s.from_subquery : nullptr;
  std::string qualifier = s.from_alias ? *s.from_alias : (d != nullptr && s.from.empty() ? d->alias : s.from);
  auto cols = from_item_columns(schema, ctes, d, s.from, qualifier);
  if (!cols) return std::nullopt;
  source = std::move(*cols);
  for (const JoinClause& j : s.joins) {
    const DerivedTable* jd = j.subquery ? &**j.subquery : nullptr;
    const std::string& jq = j.table.alias ? *j.table.alias : j.table.name;
    auto more = from_item_columns(schema, ctes, jd, j.table.name, jd != nullptr && jq.empty() ? jd->alias : jq);
    if (!more) return std::nullopt;
    if (source.size() + more->size() > kMaxColumns) return std::nullopt;
    for (ColumnDef& c : *more) source.push_back(std::move(c));
  }
  renumber(source);
  return source;
}

}  // namespace

std::optional<std::vector<ColumnDef>> derive_body_columns(const Schema& schema, const CteMap& ctes,
                                                          const SelectBody& body) {
  const SelectBody* b = &body;
  while (b->kind() == SelectBody::Kind::Compound) b = &*std::get<Box<CompoundSelect>>(b->v)->left;
  std::vector<ColumnDef> source;
  std::span<const SelectColumn> items;
  std::vector<SelectColumn> returning_items;
  switch (b->kind()) {
    case SelectBody::Kind::Select: {
      const SelectStmt& s = *std::get<Box<SelectStmt>>(b->v);
      auto cols = select_source_columns(schema, ctes, s);
      if (!cols) return std::nullopt;
      source = std::move(*cols);
      items = s.columns;
      break;
    }
    case SelectBody::Kind::Insert:
    case SelectBody::Kind::Update:
    case SelectBody::Kind::Delete: {
      const std::optional<std::vector<SelectColumn>>* returning = nullptr;
      const std::string* target = nullptr;
      if (b->kind() == SelectBody::Kind::Insert) {
        const auto& st = *std::get<Box<InsertStmt>>(b->v);
        returning = &st.returning;
        target = &st.table;
      } else if (b->kind() == SelectBody::Kind::Update) {
        const auto& st = *std::get<Box<UpdateStmt>>(b->v);
        returning = &st.returning;
        target = &st.table;
      } else {
        const auto& st = *std::get<Box<DeleteStmt>>(b->v);
        returning = &st.returning;
        target = &st.table;
      }
      if (!*returning) return std::nullopt;
      const TableSchema* t = schema.lookup_table(fold_name(*target));
      if (t == nullptr) return std::nullopt;
      source = t->columns;
      items = **returning;
      break;
    }
    case SelectBody::Kind::Compound: break;
  }
  const ColumnMap map = column_map_of(source);
  std::vector<ColumnDef> out;
  for (const SelectColumn& item : items) {
    if (is_wildcard(item)) {
      if (out.size() + source.size() > kMaxColumns) return std::nullopt;
      for (const ColumnDef& c : source) out.push_back(c);
      continue;
    }
    if (out.size() >= kMaxColumns) return std::nullopt;
    out.push_back(plain_column(select_item_name(item), DataType(), expr_item_collation(**item.expr, map)));
  }
  renumber(out);
  return out;
}

std::optional<std::vector<ColumnDef>> derive_query_columns(const Schema& schema, const CteMap& ctes,
                                                           const SelectQuery& query) {
  if (query.ctes.empty()) return derive_body_columns(schema, ctes, query.body);
  CteMap local = ctes;
  for (const CteDefinition& item : query.ctes) {
    auto columns = derive_body_columns(schema, local, item.body);
    if (!columns) continue;
    std::vector<std::string> names;
    std::vector<Collation> collations;
    for (const ColumnDef& c : *columns) {
      names.push_back(c.name);
      collations.push_back(c.collation);
    }
    if (!item.column_aliases.empty()) names = item.column_aliases;
    local.insert(item.name, make_shared_rows(std::move(names), {}, std::move(collations)));
  }
  return derive_body_columns(schema, local, query.body);
}

std::vector<Collation> query_output_collations(const Schema& schema, const CteMap& ctes, const SelectBody& body,
                                               size_t n) {
  auto columns = derive_body_columns(schema, ctes, body);
  std::vector<Collation> out(n, Collation::Binary);
  if (!columns || columns->size() != n) return out;
  for (size_t i = 0; i < n; ++i) out[i] = (*columns)[i].collation;
  return out;
}

std::vector<Collation> select_output_collations(const Schema& schema, const CteMap& ctes, const SelectStmt& stmt,
                                                size_t n) {
  std::vector<Collation> out(n, Collation::Binary);
  const std::optional<std::vector<ColumnDef>> source = select_source_columns(schema, ctes, stmt);
  if (!source) return out;
  // The collations derive_body_columns gives, without copying the
  // statement or rendering the columns' names.
  const ColumnMap map = column_map_of(*source);
  std::vector<Collation> derived;
  for (const SelectColumn& item : stmt.columns) {
    if (is_wildcard(item)) {
      if (derived.size() + source->size() > kMaxColumns) return out;
      for (const ColumnDef& c : *source) derived.push_back(c.collation);
      continue;
    }
    if (derived.size() >= kMaxColumns) return out;
    derived.push_back(expr_item_collation(**item.expr, map));
  }
  return derived.size() == n ? derived : out;
}

std::vector<Collation> query_column_flags(const Schema& schema, const CteMap& ctes, const SelectQuery& query,
                                          size_t n) {
  auto columns = derive_query_columns(schema, ctes, query);
  std::vector<Collation> out(n, Collation::Binary);
  if (!columns || columns->size() != n) return out;
  for (size_t i = 0; i < n; ++i) out[i] = (*columns)[i].collation;
  return out;
}

}  // namespace dz::sql
