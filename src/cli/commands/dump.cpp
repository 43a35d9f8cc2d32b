#include "cli/commands/dump.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "cli/startup/text.hpp"

namespace dz::cli {

namespace {

std::string name_of(std::string_view name, bool quote) {
  return quote ? quote_identifier(name) : std::string(name);
}

// Why an index cannot be written as a plain column-list CREATE INDEX.
std::optional<std::string> not_dumpable(const sql::IndexDef& idx) {
  for (const auto& k : idx.keys)
    if (std::holds_alternative<sql::ExpressionKey>(k)) return "it has an expression key";
  if (idx.has_predicate()) return "it is a partial index";
  if (idx.kind.kind != sql::IndexKind::Kind::BTree) return "it is not a B-tree index";
  return std::nullopt;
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
// Dumped as a table it would reload as a plain table, or not at all when its
// columns have no type yet (before its first refresh), so the dump leaves
// it out as it leaves views out.
const sql::MatviewDef* matview_stored_in(const sql::Connection& conn, const sql::TableSchema* table) {
  for (const auto& [key, def] : conn.schema().matviews)
    if (conn.schema().table(def.backing_table) == table) return &def;
  return nullptr;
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
  std::string s = fmt::format("CREATE TABLE {} (\n", name_of(name, quote));
  for (size_t i = 0; i < t.columns.size(); ++i) {
    if (i > 0) s += ",\n";
    const auto& c = t.columns[i];
    s += fmt::format("  {} {}{}", name_of(c.name, quote), c.data_type.display(), c.nullable ? "" : " NOT NULL");
  }
  if (!t.primary_key.empty()) {
    std::vector<std::string> key;
    for (uint16_t pos : t.primary_key)
      if (pos < t.columns.size()) key.push_back(name_of(t.columns[pos].name, quote));
    s += fmt::format(",\n  PRIMARY KEY ({})", fmt::join(key, ", "));
  }
  s += "\n);";
  return s;
}

std::vector<std::string> index_column_names(const sql::TableSchema& t, const sql::IndexDef& idx, bool quote) {
  std::vector<std::string> names;
  for (const auto& k : idx.keys)
    if (const auto* ck = std::get_if<sql::ColumnKey>(&k))
      if (ck->position < t.columns.size()) names.push_back(name_of(t.columns[ck->position].name, quote));
  return names;
}

namespace {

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
  for (const auto& listed : names) {
    const sql::TableSchema* found = find_table_schema(conn, listed);
    if (found == nullptr) {
      DZ_CHECK(out.write(fmt::format("-- Error: table '{}' not found\n", listed)));
      all_ok = false;
      continue;
    }
    if (const sql::MatviewDef* mv = matview_stored_in(conn, found)) {
      DZ_CHECK(out.write(fmt::format("-- materialized view {} not dumped\n", quote_identifier(mv->name))));
      continue;
    }
    sql::TableSchema t = found->clone();
    // The stored name, quoted where needed, is what recreates this very
    // table; the name as typed may differ from it in letter case.
    const std::string table_name = quote_identifier(t.name);
    DZ_CHECK(out.write(create_table_text(t, t.name, true) + "\n"));
    for (const auto& idx : t.indexes) {
      if (auto why = not_dumpable(idx)) {
        DZ_CHECK(out.write(fmt::format("-- index {} not dumped: {}\n", quote_identifier(idx.name), *why)));
        continue;
      }
      DZ_CHECK(out.write(fmt::format("CREATE {}INDEX {} ON {} ({});\n", idx.unique ? "UNIQUE " : "",
                                     quote_identifier(idx.name), table_name,
                                     fmt::join(index_column_names(t, idx, true), ", "))));
    }
    auto rows = conn.query(fmt::format("SELECT * FROM {};", table_name), {});
    if (!rows) {
      DZ_CHECK(out.write(fmt::format("-- Error dumping {}: {}\n", listed, rows.error().display())));
      all_ok = false;
      continue;
    }
    std::vector<std::string> columns;
    for (const auto& c : t.columns) columns.push_back(quote_identifier(c.name));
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
  }
  DZ_CHECK(out.write("COMMIT;\n"));
  return all_ok;
}

}  // namespace

}  // namespace dz::cli
