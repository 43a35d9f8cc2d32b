#include "cli/commands/dump.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "cli/startup/text.hpp"
#include "sql/fts/tokenizer.hpp"
#include "sql/schema/schema.hpp"
#include "sql/types/collation.hpp"

namespace dz::cli {

namespace {

std::string name_of(std::string_view name, bool quote) {
  return quote ? quote_identifier(name) : std::string(name);
}

// Collects the dump's statements and hands them on in large pieces: one
// write per row would cost a system call each.
class ChunkedWriter final : public Writer {
 public:
  explicit ChunkedWriter(Writer& out) : out_(out) {}
  Result<void, std::string> write(std::string_view text) override {
    pending_.append(text);
    if (pending_.size() >= kChunk) return flush();
    return {};
  }
  Result<void, std::string> flush() {
    if (pending_.empty()) return {};
    auto r = out_.write(pending_);
    pending_.clear();
    return r;
  }

 private:
  static constexpr size_t kChunk = 1 << 16;
  Writer& out_;
  std::string pending_;
};

// The materialized view whose rows the table holds; null for a plain table.
// Such a table is dumped as its materialized view, which fills it again.
const sql::MatviewDef* matview_stored_in(const sql::Connection& conn, const sql::TableSchema* table) {
  for (const auto& [key, def] : conn.schema().matviews)
    if (conn.schema().table(def.backing_table) == table) return &def;
  return nullptr;
}

// Indexes that the table's own constraints make: the text of the table
// makes them again. The unique constraints are written into it
// (`unique_constraint_name`); the others come back by themselves.
bool made_by_constraint(const sql::IndexDef& idx) {
  return idx.name.starts_with("__pk_") || idx.name.starts_with("__fk_") || idx.name.starts_with("__uq_");
}

// A unique constraint's index is "__uq_{table}_{name}", or with the
// constraint's ordinal for one without a name: the name, or nothing.
std::optional<std::string_view> unique_constraint_name(const sql::TableSchema& t, const sql::IndexDef& idx) {
  std::string_view rest = std::string_view(idx.name).substr(5 + t.name.size() + 1);
  if (!rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return rest;
}

bool is_unique_constraint(const sql::TableSchema& t, const sql::IndexDef& idx) {
  return idx.name.starts_with("__uq_") && idx.name.size() > 5 + t.name.size() + 1;
}

std::string_view action_text(sql::ForeignKeyAction a) {
  switch (a) {
    case sql::ForeignKeyAction::NoAction: return "NO ACTION";
    case sql::ForeignKeyAction::Restrict: return "RESTRICT";
    case sql::ForeignKeyAction::Cascade: return "CASCADE";
    case sql::ForeignKeyAction::SetNull: return "SET NULL";
    case sql::ForeignKeyAction::SetDefault: return "SET DEFAULT";
  }
  return "NO ACTION";
}

std::string constraint_prefix(const std::optional<std::string>& name) {
  return name ? "CONSTRAINT " + quote_identifier(*name) + " " : std::string();
}

// A key item's collation as SQL writes it; nothing for the default and for
// the internal interval order, which a column of that type takes by itself.
std::string collate_clause(sql::Collation c) {
  if (c == sql::Collation::Binary || c == sql::Collation::IntervalLength) return "";
  return " COLLATE " + std::string(sql::collation_name(c));
}

std::string column_text(const sql::ColumnDef& c, bool quote) {
  std::string s = fmt::format("  {} {}", name_of(c.name, quote), c.data_type.display());
  s += collate_clause(c.collation);
  if (!c.nullable) s += " NOT NULL";
  if (c.check_sql) s += fmt::format(" {}CHECK ({})", constraint_prefix(c.check_name), *c.check_sql);
  if (c.generated_sql)
    s += fmt::format(" GENERATED ALWAYS AS ({}){}", *c.generated_sql, c.is_virtual() ? " VIRTUAL" : " STORED");
  // Last, and as it was written: the text ran up to the end of its column
  // there too, so it reads back as the same expression.
  if (c.default_sql) s += " DEFAULT " + *c.default_sql;
  return s;
}

std::string foreign_key_text(const sql::TableSchema& t, const sql::ForeignKeyConstraint& fk) {
  std::vector<std::string> cols, referred;
  for (uint16_t pos : fk.columns)
    if (pos < t.columns.size()) cols.push_back(quote_identifier(t.columns[pos].name));
  for (const auto& r : fk.referred_columns) referred.push_back(quote_identifier(r));
  std::string s = fmt::format("  {}FOREIGN KEY ({}) REFERENCES {}", constraint_prefix(fk.name), fmt::join(cols, ", "),
                              quote_identifier(fk.foreign_table));
  if (!referred.empty()) s += fmt::format(" ({})", fmt::join(referred, ", "));
  s += fmt::format(" ON DELETE {} ON UPDATE {}", action_text(fk.on_delete), action_text(fk.on_update));
  if (fk.deferrable) s += fk.initially_deferred ? " DEFERRABLE INITIALLY DEFERRED" : " DEFERRABLE";
  return s;
}

std::string key_item_text(const sql::TableSchema& t, const sql::IndexKeyItem& k, bool quote) {
  if (const auto* ck = std::get_if<sql::ColumnKey>(&k)) {
    if (ck->position >= t.columns.size()) return "?";
    std::string s = name_of(t.columns[ck->position].name, quote);
    if (ck->collation != t.columns[ck->position].collation) s += collate_clause(ck->collation);
    return s;
  }
  return "(" + std::get<sql::ExpressionKey>(k).sql + ")";
}

std::vector<std::string> key_texts(const sql::TableSchema& t, const sql::IndexDef& idx, bool quote) {
  std::vector<std::string> keys;
  for (const auto& k : idx.keys) keys.push_back(key_item_text(t, k, quote));
  return keys;
}

// USING and WITH of an index that is not a B-tree.
std::pair<std::string, std::string> method_clauses(const sql::TableSchema& t, const sql::IndexDef& idx) {
  if (idx.kind.kind != sql::IndexKind::Kind::Inverted) return {};
  const auto& inv = idx.kind.inverted;
  switch (inv.kind) {
    case sql::InvertedIndexKind::Kind::Gin:
      return {" USING GIN", inv.opclass == sql::GinOpclass::JsonbPathOps ? " WITH (ops = 'jsonb_path_ops')" : ""};
    case sql::InvertedIndexKind::Kind::Fts:
      return {" USING FTS", inv.config_id == sql::fts::TsConfig::kSimpleId ? " WITH (config = 'simple')"
                                                                           : " WITH (config = 'english')"};
    case sql::InvertedIndexKind::Kind::Ann: {
      std::string_view metric = inv.metric == sql::AnnMetric::Inner    ? "inner"
                                : inv.metric == sql::AnnMetric::Cosine ? "cosine"
                                                                       : "l2";
      std::string with = fmt::format(" WITH (metric = '{}'", metric);
      std::vector<std::string> filters;
      for (uint16_t pos : idx.ann_filter_cols)
        if (pos < t.columns.size()) filters.push_back(t.columns[pos].name);
      if (!filters.empty()) with += fmt::format(", filters = '{}'", fmt::join(filters, ","));
      return {" USING ANN", with + ")"};
    }
  }
  return {};
}

std::string create_index_text(const sql::TableSchema& t, const sql::IndexDef& idx) {
  auto [using_clause, with_clause] = method_clauses(t, idx);
  std::string s = fmt::format("CREATE {}INDEX {} ON {}{} ({}){}", idx.unique ? "UNIQUE " : "",
                              quote_identifier(idx.name), quote_identifier(t.name), using_clause,
                              fmt::join(key_texts(t, idx, true), ", "), with_clause);
  if (idx.predicate_sql) s += " WHERE " + *idx.predicate_sql;
  return s + ";\n";
}

std::string_view timing_text(sql::TriggerTiming timing) {
  switch (timing) {
    case sql::TriggerTiming::Before: return "BEFORE";
    case sql::TriggerTiming::After: return "AFTER";
    case sql::TriggerTiming::InsteadOf: return "INSTEAD OF";
  }
  return "BEFORE";
}

std::string create_trigger_text(const sql::TriggerDef& def) {
  std::vector<std::string> events;
  for (const auto& e : def.events) {
    if (e.kind == sql::TriggerEvent::Kind::Insert) {
      events.emplace_back("INSERT");
    } else if (e.kind == sql::TriggerEvent::Kind::Delete) {
      events.emplace_back("DELETE");
    } else {
      std::vector<std::string> cols;
      for (const auto& c : e.columns) cols.push_back(quote_identifier(c));
      events.push_back(cols.empty() ? std::string("UPDATE") : fmt::format("UPDATE OF {}", fmt::join(cols, ", ")));
    }
  }
  std::string s = fmt::format("CREATE TRIGGER {} {} {} ON {}", quote_identifier(def.name), timing_text(def.timing),
                              fmt::join(events, " OR "), quote_identifier(def.target));
  if (def.referencing) {
    s += " REFERENCING";
    if (def.referencing->new_table_alias) s += " NEW TABLE AS " + quote_identifier(*def.referencing->new_table_alias);
    if (def.referencing->old_table_alias) s += " OLD TABLE AS " + quote_identifier(*def.referencing->old_table_alias);
  }
  s += def.granularity == sql::TriggerGranularity::ForEachRow ? " FOR EACH ROW" : " FOR EACH STATEMENT";
  if (def.when_sql) s += fmt::format(" WHEN ({})", *def.when_sql);
  s += fmt::format(" BEGIN {}; END;\n", def.body_sql);
  if (!def.enabled)
    s += fmt::format("ALTER TABLE {} DISABLE TRIGGER {};\n", quote_identifier(def.target), quote_identifier(def.name));
  return s;
}

// A view or materialized view, and the names its text mentions.
struct Definition {
  std::string name;
  std::string text;
};

// Whether `name` occurs in `sql` as a word (ASCII case ignored): what a
// view's text must hold to read another view.
bool mentions(std::string_view sql, std::string_view name) {
  const std::string lower_sql = ascii_lower(sql), lower_name = ascii_lower(name);
  auto word_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || (c & 0x80); };
  for (size_t at = lower_sql.find(lower_name); at != std::string::npos; at = lower_sql.find(lower_name, at + 1)) {
    const size_t end = at + lower_name.size();
    if ((at == 0 || !word_char(lower_sql[at - 1])) && (end >= lower_sql.size() || !word_char(lower_sql[end])))
      return true;
  }
  return false;
}

// Views and materialized views in an order that creates each after those
// its text names (by name; a cycle, which cannot be created, keeps name
// order).
std::vector<Definition> ordered_definitions(const sql::Connection& conn) {
  std::vector<std::pair<Definition, std::string>> pending;  // definition, body
  for (const auto& [key, v] : conn.schema().views) {
    std::string head = "CREATE VIEW " + quote_identifier(v.name);
    if (!v.column_aliases.empty()) {
      std::vector<std::string> aliases;
      for (const auto& a : v.column_aliases) aliases.push_back(quote_identifier(a));
      head += fmt::format(" ({})", fmt::join(aliases, ", "));
    }
    pending.push_back({{v.name, fmt::format("{} AS {};\n", head, v.sql)}, v.sql});
  }
  for (const auto& [key, m] : conn.schema().matviews)
    pending.push_back({{m.name, fmt::format("CREATE MATERIALIZED VIEW {} AS {}{};\n", quote_identifier(m.name),
                                            m.definition, m.populated ? "" : " WITH NO DATA")},
                       m.definition});
  std::sort(pending.begin(), pending.end(), [](const auto& a, const auto& b) { return a.first.name < b.first.name; });
  std::vector<Definition> ordered;
  while (!pending.empty()) {
    auto ready = std::find_if(pending.begin(), pending.end(), [&](const auto& candidate) {
      return std::none_of(pending.begin(), pending.end(), [&](const auto& other) {
        return &other != &candidate && mentions(candidate.second, other.first.name);
      });
    });
    if (ready == pending.end()) ready = pending.begin();
    ordered.push_back(std::move(ready->first));
    pending.erase(ready);
  }
  return ordered;
}

// Tables with the ones their foreign keys refer to first (else by name),
// so that every referenced row is in place before the rows that refer to it.
std::vector<const sql::TableSchema*> parents_first(std::vector<const sql::TableSchema*> tables) {
  std::vector<const sql::TableSchema*> ordered;
  auto refers_to_pending = [&](const sql::TableSchema* t) {
    for (const auto& fk : t->foreign_keys)
      for (const sql::TableSchema* other : tables)
        if (other != t && ascii_lower(other->name) == ascii_lower(fk.foreign_table)) return true;
    return false;
  };
  while (!tables.empty()) {
    auto ready = std::find_if(tables.begin(), tables.end(), [&](const auto* t) { return !refers_to_pending(t); });
    if (ready == tables.end()) ready = tables.begin();
    ordered.push_back(*ready);
    tables.erase(ready);
  }
  return ordered;
}

Result<bool, std::string> dump_rows(sql::Connection& conn, const sql::TableSchema& t, Writer& out) {
  // Generated columns are computed again on reload; they cannot be given.
  std::vector<std::string> columns;
  for (const auto& c : t.columns)
    if (!c.generated_sql) columns.push_back(quote_identifier(c.name));
  if (columns.empty()) return true;
  const std::string table_name = quote_identifier(t.name);
  auto rows = conn.query(fmt::format("SELECT {} FROM {};", fmt::join(columns, ", "), table_name), {});
  if (!rows) {
    DZ_CHECK(out.write(fmt::format("-- Error dumping {}: {}\n", table_name, rows.error().display())));
    return false;
  }
  const std::string prefix = fmt::format("INSERT INTO {} ({}) VALUES (", table_name, fmt::join(columns, ", "));
  std::string line;
  for (const auto& row : rows->rows) {
    line = prefix;
    bool first = true;
    for (const auto& v : row) {
      if (!first) line += ", ";
      first = false;
      line += render_sql_literal(v);
    }
    line += ");\n";
    DZ_CHECK(out.write(line));
  }
  return true;
}

Result<bool, std::string> dump_tables(sql::Connection& conn, std::optional<std::string_view> table, Writer& out);

}  // namespace

Result<bool, std::string> cmd_dump(sql::Connection& conn, std::optional<std::string_view> table, Writer& out) {
  ChunkedWriter chunked(out);
  bool all_ok = DZ_TRY(dump_tables(conn, table, chunked));
  DZ_CHECK(chunked.flush());
  return all_ok;
}

const sql::TableSchema* find_table_schema(const sql::Connection& conn, std::string_view name) {
  if (const sql::TableSchema* exact = conn.schema().lookup_table(name)) return exact;
  return conn.schema().table(name);
}

std::string create_table_text(const sql::TableSchema& t, std::string_view name, bool quote) {
  std::vector<std::string> parts;
  for (const auto& c : t.columns) parts.push_back(column_text(c, quote));
  if (!t.primary_key.empty()) {
    std::vector<std::string> key;
    for (uint16_t pos : t.primary_key)
      if (pos < t.columns.size()) key.push_back(name_of(t.columns[pos].name, quote));
    parts.push_back(fmt::format("  PRIMARY KEY ({})", fmt::join(key, ", ")));
  }
  for (const auto& idx : t.indexes) {
    if (!is_unique_constraint(t, idx)) continue;
    const auto constraint = unique_constraint_name(t, idx);
    parts.push_back(fmt::format("  {}UNIQUE ({})",
                                constraint ? "CONSTRAINT " + name_of(*constraint, quote) + " " : std::string(),
                                fmt::join(key_texts(t, idx, quote), ", ")));
  }
  for (const auto& chk : t.check_constraints)
    parts.push_back(fmt::format("  {}CHECK ({})", constraint_prefix(chk.name), chk.sql));
  for (const auto& fk : t.foreign_keys) parts.push_back(foreign_key_text(t, fk));
  return fmt::format("CREATE TABLE {} (\n{}\n){};", name_of(name, quote), fmt::join(parts, ",\n"),
                     t.is_strict() ? " STRICT" : "");
}

std::vector<std::string> index_column_names(const sql::TableSchema& t, const sql::IndexDef& idx, bool quote) {
  std::vector<std::string> names;
  for (const auto& k : idx.keys)
    if (const auto* ck = std::get_if<sql::ColumnKey>(&k))
      if (ck->position < t.columns.size()) names.push_back(name_of(t.columns[ck->position].name, quote));
  return names;
}

namespace {

// Tables and their rows, then indexes, views and materialized views, and
// triggers last, so that reloading the rows fires none of them. One table
// named: that table, its indexes and its triggers.
Result<bool, std::string> dump_tables(sql::Connection& conn, std::optional<std::string_view> table, Writer& out) {
  std::vector<std::string> names;
  if (table) {
    names.emplace_back(*table);
  } else {
    names = conn.tables();
    std::sort(names.begin(), names.end());
  }
  bool all_ok = true;
  DZ_CHECK(out.write("BEGIN TRANSACTION;\n"));
  std::vector<const sql::TableSchema*> tables;
  for (const auto& listed : names) {
    const sql::TableSchema* found = find_table_schema(conn, listed);
    if (found == nullptr) {
      DZ_CHECK(out.write(fmt::format("-- Error: table '{}' not found\n", listed)));
      all_ok = false;
      continue;
    }
    if (const sql::MatviewDef* mv = matview_stored_in(conn, found)) {
      if (table)
        DZ_CHECK(out.write(fmt::format("-- {} is a materialized view: dumped with the whole database\n",
                                       quote_identifier(mv->name))));
      continue;
    }
    tables.push_back(found);
  }
  // Copies: the definitions stay as they are while rows are read.
  std::vector<sql::TableSchema> copies;
  for (const sql::TableSchema* t : parents_first(std::move(tables))) copies.push_back(t->clone());
  for (const sql::TableSchema& t : copies) {
    DZ_CHECK(out.write(create_table_text(t, t.name, true) + "\n"));
    if (!DZ_TRY(dump_rows(conn, t, out))) all_ok = false;
  }
  for (const sql::TableSchema& t : copies)
    for (const auto& idx : t.indexes)
      if (!made_by_constraint(idx)) DZ_CHECK(out.write(create_index_text(t, idx)));
  std::vector<std::string> trigger_targets;
  for (const sql::TableSchema& t : copies) trigger_targets.push_back(t.name);
  if (!table) {
    for (const Definition& d : ordered_definitions(conn)) {
      DZ_CHECK(out.write(d.text));
      trigger_targets.push_back(d.name);
    }
  }
  for (const auto& target : trigger_targets)
    for (const sql::TriggerDef& def : conn.schema().triggers_of_table(target))
      DZ_CHECK(out.write(create_trigger_text(def)));
  DZ_CHECK(out.write("COMMIT;\n"));
  return all_ok;
}

}  // namespace

}  // namespace dz::cli
