// Seeded sequences of ADD, DROP and RENAME COLUMN, CREATE and DROP INDEX
// and row writes, run here and in SQLite side by side: after every step the
// rows (in key order) and the column names (in order) must agree, and a
// fresh load of the catalog must read the same rows again.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <random>

#include "ddl_fixture.hpp"

namespace dz::sql::ddl::testing {
namespace {

std::string cell(const Value& v) {
  if (v.is_null()) return "NULL";
  if (v.is(ValueKind::Integer)) return std::to_string(v.as_integer());
  if (v.is(ValueKind::Text)) return "'" + std::string(v.as_text()) + "'";
  return "?";
}

class Lite {
 public:
  Lite() { sqlite3_open(":memory:", &db_); }
  ~Lite() { sqlite3_close(db_); }
  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      ADD_FAILURE() << "SQLite: " << sql << ": " << (error ? error : "");
      sqlite3_free(error);
    }
  }
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        if (i) row += ", ";
        switch (sqlite3_column_type(stmt, i)) {
          case SQLITE_NULL: row += "NULL"; break;
          case SQLITE_INTEGER: row += std::to_string(sqlite3_column_int64(stmt, i)); break;
          default: row += "'" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i))) + "'";
        }
      }
      out.push_back(row);
    }
    sqlite3_finalize(stmt);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

std::vector<std::string> our_rows(DdlDb& db) {
  std::vector<std::string> out;
  for (const auto& row : db.rows("t")) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) line += (i ? ", " : "") + cell(row[i]);
    out.push_back(line);
  }
  return out;
}

struct Column {
  std::string name;
  bool text = false;
  bool indexed = false;
};

TEST(AlterDifferential, SeededSequencesAgreeWithSqlite) {
  for (uint64_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    auto below = [&](uint64_t n) { return rng() % n; };
    DdlDb db;
    Lite lite;
    const std::string create = "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b TEXT)";
    db.ok(create);
    lite.exec(create);
    std::vector<Column> columns = {{"a", false, false}, {"b", true, false}};
    int64_t next_id = 1;
    int fresh = 0;
    for (int step = 0; step < 40; ++step) {
      std::string sql;
      switch (below(6)) {
        case 0: {  // ADD COLUMN with or without a constant default
          Column c{"c" + std::to_string(fresh++), below(2) == 0, false};
          sql = "ALTER TABLE t ADD COLUMN " + c.name + (c.text ? " TEXT" : " INTEGER");
          if (below(3) != 0) sql += c.text ? " DEFAULT 'd" + std::to_string(below(9)) + "'" : " DEFAULT " + std::to_string(below(50));
          columns.push_back(c);
          break;
        }
        case 1: {  // DROP COLUMN, its index first in SQLite
          if (columns.size() <= 1) continue;
          const size_t k = below(columns.size());
          if (columns[k].indexed) lite.exec("DROP INDEX i_" + columns[k].name);
          sql = "ALTER TABLE t DROP COLUMN " + columns[k].name;
          columns.erase(columns.begin() + static_cast<ptrdiff_t>(k));
          break;
        }
        case 2: {  // RENAME COLUMN; index names stay
          const size_t k = below(columns.size());
          const std::string renamed = "r" + std::to_string(fresh++);
          sql = "ALTER TABLE t RENAME COLUMN " + columns[k].name + " TO " + renamed;
          if (columns[k].indexed) {
            db.ok(sql);
            lite.exec(sql);
            sql = "DROP INDEX i_" + columns[k].name;
            columns[k].indexed = false;
          }
          columns[k].name = renamed;
          break;
        }
        case 3: {  // CREATE INDEX over one column
          const size_t k = below(columns.size());
          if (columns[k].indexed) continue;
          sql = "CREATE INDEX i_" + columns[k].name + " ON t (" + columns[k].name + ")";
          columns[k].indexed = true;
          break;
        }
        default: {  // rows
          std::vector<std::vector<Value>> rows;
          for (int r = static_cast<int>(below(4)) + 1; r > 0; --r) {
            std::vector<Value> row = {Value::integer(next_id)};
            std::string values = std::to_string(next_id++);
            for (const Column& c : columns) {
              Value v = below(5) == 0 ? Value::null()
                        : c.text      ? Value::text("s" + std::to_string(below(100)))
                                      : Value::integer(static_cast<int64_t>(below(1000)) - 500);
              values += ", " + cell(v);
              row.push_back(std::move(v));
            }
            lite.exec("INSERT INTO t VALUES (" + values + ")");
            rows.push_back(std::move(row));
          }
          db.insert("t", rows);
          break;
        }
      }
      if (!sql.empty()) {
        db.ok(sql);
        lite.exec(sql);
      }
      ASSERT_EQ(our_rows(db), lite.rows("SELECT * FROM t ORDER BY id")) << "after " << sql;
      std::vector<std::string> names;
      for (const ColumnDef& c : db.schema().table("t")->columns) names.push_back("'" + c.name + "'");
      ASSERT_EQ(names, lite.rows("SELECT name FROM pragma_table_info('t') ORDER BY cid")) << "after " << sql;
    }
    const std::vector<std::string> before = our_rows(db);
    db.schema() = db.reload();
    EXPECT_EQ(our_rows(db), before);
    // Every index still equals a fresh build of it.
    std::map<std::string, TreeEntries> trees;
    for (const IndexDef& index : db.schema().table("t")->indexes) trees["__idx_t_" + index.name] = db.tree("__idx_t_" + index.name);
    db.ok("REINDEX TABLE t");
    for (const auto& [tree, entries] : trees) EXPECT_EQ(db.tree(tree), entries) << tree;
  }
}

}  // namespace
}  // namespace dz::sql::ddl::testing
