// Seeded INSERT and upsert statements run here and in SQLite over the same
// tables (primary key, UNIQUE, NOT NULL with DEFAULT, CHECK, foreign key,
// stored generated column, AFTER row triggers that log): success or failure,
// counts, RETURNING rows as multisets, the table and the log must agree.
// Left out, where the two differ by design: omitted keys, a key proposed
// twice to DO UPDATE, parents written by the statement itself, error texts.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <algorithm>
#include <random>

#include "write_fixture.hpp"

namespace dz::sql::write_testing {
namespace {

using Text = std::vector<std::string>;

class Lite {
 public:
  Lite() { sqlite3_open(":memory:", &db_); }
  ~Lite() { sqlite3_close(db_); }
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string e = err;
      sqlite3_free(err);
      throw std::runtime_error(sql + ": " + e);
    }
  }
  // Rows as texts; nothing when the statement fails (its changes undone).
  std::optional<std::vector<Text>> query(const std::string& sql, int64_t* changes = nullptr) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
    }
    std::vector<Text> rows;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      Text row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const auto* t = sqlite3_column_text(st, i);
        row.push_back(t == nullptr ? "NULL" : reinterpret_cast<const char*>(t));
      }
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) return std::nullopt;
    if (changes != nullptr) *changes = sqlite3_changes(db_);
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
};

std::string text_of(const Value& v) {
  if (v.is_null()) return "NULL";
  if (v.is(ValueKind::Integer)) return std::to_string(v.as_integer());
  return std::string(v.as_text());
}

std::vector<Text> texts(const std::vector<std::vector<Value>>& rows) {
  std::vector<Text> out;
  for (const auto& r : rows) {
    Text t;
    for (const Value& v : r) t.push_back(text_of(v));
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<Text> sorted(std::vector<Text> rows) {
  std::sort(rows.begin(), rows.end());
  return rows;
}

// The log without its sequence column.
std::vector<Text> log_entries(std::vector<Text> rows) {
  for (Text& r : rows) r.erase(r.begin());
  return sorted(std::move(rows));
}

const char* const kTables[] = {
    "CREATE TABLE p (id INTEGER PRIMARY KEY, name TEXT)",
    "CREATE TABLE t (k INTEGER PRIMARY KEY, u TEXT UNIQUE, n INTEGER NOT NULL DEFAULT 0 CHECK (n < 50), "
    "pid INTEGER REFERENCES p(id), g INTEGER GENERATED ALWAYS AS (n * 2) STORED)",
    "CREATE TABLE log (seq INTEGER PRIMARY KEY, what TEXT, k INTEGER, n INTEGER)",
};

TEST(InsertSqliteDiff, RandomStatementsAgreeWithSqlite) {
  install_test_select();
  const uint32_t seed = (std::getenv("DZ_SEED") ? std::stoul(std::getenv("DZ_SEED")) : 20261215u);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

  WriteFixture f;
  Lite lite;
  lite.exec("PRAGMA foreign_keys = ON");
  for (const char* sql : kTables) {
    f.create_table(sql);
    lite.exec(sql);
  }
  const std::string log_insert = "INSERT INTO log (what, k, n) VALUES ('i', NEW.k, NEW.n)";
  const std::string log_update = "INSERT INTO log (what, k, n) VALUES ('u', NEW.k, OLD.n * 100 + NEW.n)";
  TriggerDef ti;
  ti.name = "ti";
  ti.target = "t";
  ti.timing = TriggerTiming::After;
  ti.events = {TriggerEvent{TriggerEvent::Kind::Insert, {}}};
  ti.body_sql = log_insert;
  f.add_trigger(ti);
  TriggerDef tu = ti;
  tu.name = "tu";
  tu.events = {TriggerEvent{TriggerEvent::Kind::Update, {}}};
  tu.body_sql = log_update;
  f.add_trigger(tu);
  lite.exec("CREATE TRIGGER ti AFTER INSERT ON t BEGIN " + log_insert + "; END");
  lite.exec("CREATE TRIGGER tu AFTER UPDATE ON t BEGIN " + log_update + "; END");
  for (int id = 1; id <= 5; ++id) {
    const std::string sql = "INSERT INTO p VALUES (" + std::to_string(id) + ", 'p" + std::to_string(id) + "')";
    ASSERT_EQ(f.count_of(sql), 1u);
    lite.exec(sql);
  }

  const char* const us[] = {"'a'", "'b'", "'c'", "'d'", "'A'", "NULL"};
  const char* const conflicts[] = {
      "",
      " ON CONFLICT DO NOTHING",
      " ON CONFLICT (k) DO NOTHING",
      " ON CONFLICT (u) DO NOTHING",
      " ON CONFLICT (k) DO UPDATE SET n = n + excluded.n WHERE n < 20",
      " ON CONFLICT (u) DO UPDATE SET n = excluded.n, pid = excluded.pid",
  };
  int agreed_failures = 0;
  for (int step = 0; step < 250; ++step) {
    const int conflict = pick(0, 5);
    const bool with_n = pick(0, 3) != 0;
    std::string sql = with_n ? "INSERT INTO t (k, u, n, pid) VALUES " : "INSERT INTO t (k, u, pid) VALUES ";
    std::vector<int> ks;
    std::vector<std::string> u_values;
    const int rows = pick(1, 3);
    for (int i = 0; i < rows; ++i) {
      ks.push_back(pick(1, 8));
      u_values.push_back(us[pick(0, 5)]);
      if (i) sql += ", ";
      sql += "(" + std::to_string(ks.back()) + ", " + u_values.back();
      if (with_n) sql += ", " + (pick(0, 12) == 0 ? std::string("NULL") : std::to_string(pick(-3, 15)));
      sql += ", " + (pick(0, 5) == 0 ? std::string("NULL") : std::to_string(pick(0, 6))) + ")";
    }
    // A key proposed twice to DO UPDATE is refused by one and merged by the other.
    auto repeated = [](std::vector<std::string> v) {
      std::erase(v, "NULL");
      std::sort(v.begin(), v.end());
      return std::adjacent_find(v.begin(), v.end()) != v.end();
    };
    std::vector<std::string> k_texts;
    for (int k : ks) k_texts.push_back(std::to_string(k));
    if ((conflict == 4 && repeated(k_texts)) || (conflict == 5 && repeated(u_values))) continue;
    sql += conflicts[conflict];
    const bool returning = pick(0, 1) == 1;
    if (returning) sql += " RETURNING k, u, n, g, pid";

    int64_t lite_changes = 0;
    const auto expected = lite.query(sql, &lite_changes);
    auto got = f.run(sql);
    ASSERT_EQ(got.has_value(), expected.has_value())
        << sql << " -> " << (got ? std::string("ok") : got.error().display());
    if (!got) {
      ++agreed_failures;
      continue;
    }
    if (returning) {
      EXPECT_EQ(sorted(texts(got->query().rows)), sorted(*expected)) << sql;
    } else {
      EXPECT_EQ(static_cast<int64_t>(got->affected()), lite_changes) << sql;
    }
    ASSERT_EQ(texts(f.rows("t")), *lite.query("SELECT k, u, n, pid, g FROM t ORDER BY k")) << sql;
  }
  EXPECT_EQ(log_entries(texts(f.rows("log"))), log_entries(*lite.query("SELECT * FROM log")));
  EXPECT_GT(agreed_failures, 0);
}

}  // namespace
}  // namespace dz::sql::write_testing
