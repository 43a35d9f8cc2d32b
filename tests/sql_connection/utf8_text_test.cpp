// TEXT is kept as UTF-8 only: statement text that is not UTF-8 is refused
// by every entry point, and no road that builds TEXT from statement bytes,
// JSON escapes or functions leaves a value that cannot be read back.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "base/utf8.hpp"
#include "connection_fixture.hpp"

namespace dz::sql {
namespace {

class Utf8Text : public testing::ConnectionTest {
 protected:
  // Every row of `t`, read back; fails the test when a value cannot be read.
  static std::vector<Row> rows(Connection& c) {
    auto r = c.query("SELECT id, v FROM t ORDER BY id", {});
    EXPECT_TRUE(r) << r.error().display();
    return r ? r->rows : std::vector<Row>{};
  }
};

TEST_F(Utf8Text, EveryEntryPointRefusesStatementTextThatIsNotUtf8) {
  auto c = open();
  ASSERT_EQ(run(*c, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"), "ok");
  ASSERT_EQ(run(*c, "INSERT INTO t VALUES (1, 'caf\xc3\xa9')"), "ok");
  const std::string refused = "parse error: SQL text is not valid UTF-8 at ";
  using Entry = std::function<std::string(Connection&, std::string_view)>;
  const Entry execute = [](Connection& k, std::string_view s) { return run(k, s); };
  const Entry params = [](Connection& k, std::string_view s) { return run_params(k, s, {}); };
  const Entry query = [](Connection& k, std::string_view s) {
    auto r = k.query(s, {});
    return r ? "ok" : r.error().display();
  };
  const Entry script = [](Connection& k, std::string_view s) {
    ScriptResult r = k.execute_script(s);
    return r.error ? r.error->display() : "ok";
  };
  const Entry recovery = [](Connection& k, std::string_view s) {
    auto r = k.execute_recovery(s, {});
    return r ? "ok" : r.error().display();
  };
  struct Case {
    const char* what;
    const Entry* entry;
    std::string sql;
    std::string error;  // after "... at "
  };
  const std::vector<Case> cases = {
      {"literal INSERT (fast road)", &execute, "INSERT INTO t VALUES (2, 'caf\xe9 latin-1')", "Line: 1, Column: 30"},
      {"INSERT of two rows", &execute, "INSERT INTO t VALUES (3, 'a'), (4, '\xff')", "Line: 1, Column: 37"},
      {"UPDATE", &execute, "UPDATE t SET v = 'x\xc3' WHERE id = 1", "Line: 1, Column: 20"},
      {"DELETE", &execute, "DELETE FROM t WHERE id = 0 AND v = '\x80'", "Line: 1, Column: 37"},
      {"INSERT ... SELECT", &execute, "INSERT INTO t SELECT 5, 'surrogate \xed\xa0\x80'", "Line: 1, Column: 36"},
      {"a name", &execute, "CREATE TABLE \"caf\xe9\" (x INTEGER)", "Line: 1, Column: 18"},
      {"a comment", &execute, "SELECT 1 -- \xfe", "Line: 1, Column: 13"},
      {"a later line", &execute, "INSERT INTO t\nVALUES (6,\n  'overlong \xc0\xaf')", "Line: 3, Column: 13"},
      {"with parameters", &params, "INSERT INTO t VALUES (7, 'truncated \xe6\xbc')", "Line: 1, Column: 37"},
      {"query", &query, "SELECT '\xf5\x80\x80\x80'", "Line: 1, Column: 9"},
      {"script, second statement", &script, "INSERT INTO t VALUES (8, 'ok'); INSERT INTO t VALUES (9, '\xe9')",
       "Line: 1, Column: 59"},
      {"recovery", &recovery, "INSERT INTO t VALUES (10, '\xf4\x90\x80\x80')", "Line: 1, Column: 28"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ((*k.entry)(*c, k.sql), refused + k.error) << k.what;
    // With every bad sequence replaced by U+FFFD the same statement runs.
    EXPECT_EQ((*k.entry)(*c, utf8_lossy(k.sql)), "ok") << k.what;
  }
  // Nothing of a refused statement ran (the script's first statement
  // included): each id was written once, by the mended text.
  std::vector<int64_t> ids;
  for (const Row& row : rows(*c)) {
    ids.push_back(row[0].as_integer());
    EXPECT_TRUE(utf8_valid(row[1].as_text())) << row[0].as_integer();
  }
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  auto back = c->query("SELECT v FROM t WHERE id = 2", {});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->rows[0][0].as_text(), "caf\xef\xbf\xbd latin-1");
}

// A byte string built from pieces that are valid UTF-8 and pieces that are
// not (stray continuation bytes, bytes no sequence starts with, cut-off,
// overlong and surrogate sequences, code points above U+10FFFF).
std::string random_bytes(std::mt19937_64& rng) {
  static const std::vector<std::string> pieces = {
      "a", "Z", " ", "''", "\"", "\\", ";", "\n", "\xc3\xa9", "\xe6\xbc\xa2", "\xf0\x9f\x98\x80", "\xc2\xa0",
      "\x80", "\xbf", "\xc0", "\xc1\x81", "\xf5", "\xff", "\xe6\xbc", "\xf0\x9f\x98", "\xe0\x80\xaf",
      "\xed\xa0\x80", "\xed\xbf\xbf", "\xf4\x90\x80\x80", "\xe9",
  };
  std::string s;
  const bool valid_only = rng() % 2 == 0;
  for (size_t n = rng() % 7; n > 0; --n) {
    const std::string& p = pieces[rng() % (valid_only ? 12 : pieces.size())];
    s += p;
  }
  return s;
}

// JSON string text with escapes, among them lone and paired UTF-16
// surrogates, and raw bytes of either kind.
std::string random_json_string(std::mt19937_64& rng) {
  static const std::vector<std::string> pieces = {"a", "\\u00e9", "\\ud83d\\ude00", "\\ud800", "\\udc00",
                                                  "\\ud800\\u0041", "\\u0000", "\\n", "\\\"", "\xc3\xa9", "\xe9"};
  std::string s;
  for (size_t n = rng() % 5; n > 0; --n) s += pieces[rng() % pieces.size()];
  return s;
}

// Single quotes doubled; the bytes otherwise as they are.
std::string sql_string(std::string_view s) {
  std::string out = "'";
  for (char ch : s) {
    out += ch;
    if (ch == '\'') out += '\'';
  }
  return out + "'";
}

TEST_F(Utf8Text, SeededBytesThroughEveryRoadToTextLeaveOnlyReadableValues) {
  const uint64_t seed = 20261218;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  auto c = open();
  ASSERT_EQ(run(*c, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"), "ok");
  // Each road takes the row's id and a byte string and gives a statement
  // that writes TEXT made from it.
  using Road = std::function<std::string(int64_t, const std::string&)>;
  const std::vector<std::pair<const char*, Road>> roads = {
      {"literal insert", [](int64_t id, const std::string& b) {
         return "INSERT INTO t VALUES (" + std::to_string(id) + ", " + sql_string(b) + ")";
       }},
      {"insert of expressions", [](int64_t id, const std::string& b) {
         return "INSERT INTO t VALUES (" + std::to_string(id) + ", " + sql_string(b) + " || 'x')";
       }},
      {"functions", [](int64_t id, const std::string& b) {
         return "INSERT INTO t SELECT " + std::to_string(id) + ", replace(trim(substr(" + sql_string(b) + ", 2), " +
                sql_string(b.substr(0, 2)) + "), 'a', " + sql_string(b) + ")";
       }},
      {"upper and lower", [](int64_t id, const std::string& b) {
         return "INSERT INTO t VALUES (" + std::to_string(id) + ", upper(" + sql_string(b) + ") || lower(" + sql_string(b) +
                "))";
       }},
      {"blob cast", [](int64_t id, const std::string& b) {
         std::string hex;
         for (unsigned char ch : b) hex += "0123456789ABCDEF"[ch >> 4], hex += "0123456789ABCDEF"[ch & 15];
         return "INSERT INTO t VALUES (" + std::to_string(id) + ", CAST(X'" + hex + "' AS TEXT))";
       }},
      {"json", [&rng](int64_t id, const std::string&) {
         return "INSERT INTO t VALUES (" + std::to_string(id) + ", " + sql_string("[\"" + random_json_string(rng) + "\"]") +
                (rng() % 2 ? "::json" : "::jsonb") + " ->> 0)";
       }},
      {"update", [](int64_t id, const std::string& b) {
         return "UPDATE t SET v = " + sql_string(b) + " || v WHERE id = " + std::to_string(id - 1);
       }},
  };
  int64_t id = 0;
  int refused = 0, stored = 0;
  for (int round = 0; round < 400; ++round) {
    ++id;
    const auto& [what, road] = roads[rng() % roads.size()];
    const std::string bytes = random_bytes(rng);
    const std::string sql = road(id, bytes);
    auto r = c->execute(sql);
    if (!r) {
      ++refused;
      // Statement text that is UTF-8 is never refused for its bytes.
      if (utf8_valid(sql)) {
        EXPECT_EQ(r.error().display().find("not valid UTF-8"), std::string::npos) << sql;
      }
      continue;
    }
    ++stored;
    EXPECT_TRUE(utf8_valid(sql)) << what << ": " << sql;
    if (std::string_view(what) == "literal insert") {
      auto back = c->query("SELECT v FROM t WHERE id = " + std::to_string(id), {});
      ASSERT_TRUE(back) << back.error().display();
      ASSERT_EQ(back->rows.size(), 1u);
      EXPECT_EQ(back->rows[0][0].as_text(), bytes);
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(stored, 0);
  // The whole table reads back, every value UTF-8; and so do the UPDATE and
  // DELETE that the unreadable rows used to refuse.
  for (const Row& row : rows(*c)) {
    if (row[1].is_null()) continue;
    EXPECT_TRUE(utf8_valid(row[1].as_text())) << row[0].as_integer();
  }
  EXPECT_EQ(run(*c, "UPDATE t SET v = v || '.'"), "ok");
  EXPECT_EQ(run(*c, "DELETE FROM t"), "ok");
}

}  // namespace
}  // namespace dz::sql
