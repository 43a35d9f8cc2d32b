// An AND of column-against-constant comparisons, BETWEENs, IS [NOT] NULL
// tests and ORs of those is answered on the stored bytes of each entry, in
// SELECT scans and in the scans of UPDATE and DELETE. On seeded random tables
// (NULLs, INTEGER and REAL mixes, a NOCASE text column, TIMESTAMPs, rows
// older than an added column with a DEFAULT, a keyless table) and random
// conjunctions of terms and ORs of terms with literals and parameters, every
// statement must return and leave what it does with the stored-bytes filters
// switched off (errors included), and what SQLite does where its comparisons
// are ours.
#include <fmt/format.h>
#include <sqlite3.h>

#include <random>

#include "dml_fixture.hpp"
#include "sqlite_lines.hpp"
#include "sql/access/execute_access_path.hpp"
#include "sql/access/scan_filter.hpp"
#include "sql/write/dml_services.hpp"

namespace dz::sql::dml_testing {
namespace {

const char* const kSchema[] = {
    "CREATE TABLE c (id INTEGER PRIMARY KEY, a INTEGER, r REAL, s TEXT, n TEXT COLLATE NOCASE, ts TIMESTAMP)",
    "CREATE TABLE h (a INTEGER, r REAL, s TEXT)",
};
// After the first half of the rows: they lack its cell and read its DEFAULT.
const char* const kAddColumn = "ALTER TABLE c ADD COLUMN g INTEGER DEFAULT 7";

using Rng = std::mt19937_64;

int pick(Rng& rng, int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

// Bound to $1..$5 in every statement; SQLite reads them as literals.
const std::vector<Value>& params() {
  static const std::vector<Value> p{Value::integer(4), Value::real(2.5), Value::text("b"), Value::null(),
                                    Value::timestamp(1'700'000'000'000'000 + 3'000'000)};
  return p;
}
const char* const kLiteParams[] = {"4", "2.5", "'b'", "NULL", nullptr};

// One AND term, in our SQL and SQLite's; `foreign` when SQLite would not
// answer as we do (collations, TIMESTAMPs, mixed types).
struct Term {
  std::string ours;
  std::string lite;
  bool foreign = false;
};

std::string op(Rng& rng) {
  static const char* const ops[] = {"=", "<>", "<", "<=", ">", ">="};
  return ops[pick(rng, 0, 5)];
}

// A number for an INTEGER or REAL column: integers, REALs with and without
// a fraction, NULL, $1, $2 or $4.
std::pair<std::string, std::string> number(Rng& rng) {
  switch (pick(rng, 0, 9)) {
    case 0: return {fmt::format("{}.0", pick(rng, 0, 9)), ""};
    case 1: return {fmt::format("{}.5", pick(rng, 0, 9)), ""};
    case 2: return {"NULL", ""};
    case 3: return {"$1", kLiteParams[0]};
    case 4: return {"$2", kLiteParams[1]};
    case 5: return {"$4", kLiteParams[3]};
    default: return {std::to_string(pick(rng, -1, 10)), ""};
  }
}

Term same(std::string sql) { return Term{sql, sql, false}; }

Term with_number(const std::string& column, Rng& rng, bool swapped) {
  const std::string o = op(rng);
  auto [ours, lite] = number(rng);
  if (lite.empty()) lite = ours;
  if (swapped) return Term{ours + " " + o + " " + column, lite + " " + o + " " + column, false};
  return Term{column + " " + o + " " + ours, column + " " + o + " " + lite, false};
}

Term make_term(Rng& rng, bool keyless) {
  static const char* const texts[] = {"'a'", "'b'", "'B'", "'ab'", "''", "'zz'"};
  if (keyless) {
    switch (pick(rng, 0, 5)) {
      case 0: return with_number("a", rng, false);
      case 1: return with_number("r", rng, pick(rng, 0, 1) == 0);
      case 2: return same("s " + op(rng) + " " + texts[pick(rng, 0, 5)]);
      case 3: return same(std::string(pick(rng, 0, 1) ? "a" : "s") + (pick(rng, 0, 1) ? " IS NULL" : " IS NOT NULL"));
      case 4: return same(fmt::format("a BETWEEN {} AND {}", pick(rng, 0, 5), pick(rng, 3, 10)));
      default: {
        const std::string o = op(rng);
        return Term{"s " + o + " $3", "s " + o + " 'b'", false};
      }
    }
  }
  switch (pick(rng, 0, 15)) {
    case 0: return with_number("id", rng, pick(rng, 0, 1) == 0);
    case 1:
    case 2: return with_number("a", rng, pick(rng, 0, 1) == 0);
    case 3: return with_number("r", rng, false);
    case 4: return with_number("g", rng, false);
    case 5: return same("s " + op(rng) + " " + texts[pick(rng, 0, 5)]);
    case 6: {
      const std::string o = op(rng);
      return Term{"s " + o + " $3", "s " + o + " 'b'", false};
    }
    case 7: return Term{"n " + op(rng) + " " + texts[pick(rng, 0, 5)], "", true};  // NOCASE
    case 8: {
      static const char* const columns[] = {"a", "r", "s", "n", "ts", "g", "id"};
      const std::string col = columns[pick(rng, 0, 6)];
      return same(col + (pick(rng, 0, 1) ? " IS NULL" : " IS NOT NULL"));
    }
    case 9: {
      const std::string neg = pick(rng, 0, 2) == 0 ? "NOT " : "";
      return same(fmt::format("{} {}BETWEEN {} AND {}", pick(rng, 0, 1) ? "a" : "r", neg, pick(rng, 0, 5), pick(rng, 3, 10)));
    }
    case 10: {
      const std::string o = op(rng);
      if (pick(rng, 0, 1) == 0) return Term{"ts " + o + " $5", "", true};
      return Term{fmt::format("ts {} TIMESTAMP '2023-11-14 22:13:2{}'", o, pick(rng, 0, 9)), "", true};
    }
    case 11: return Term{"a " + op(rng) + " 'x'", "", true};  // a text against an INTEGER column
    case 12: return Term{"s " + op(rng) + " 3", "", true};    // a number against a TEXT column
    case 13: return Term{"a + 1 " + op(rng) + " 3", "a + 1 " + op(rng) + " 3", true};  // no filter of its own
    default: return with_number("a", rng, false);
  }
}

struct Where {
  std::string table;
  std::string ours;
  std::string lite;
  bool foreign = false;
};

// One AND term; with `ors`, now and then an OR of two or three terms.
Term make_and_term(Rng& rng, bool keyless, bool ors) {
  if (!ors || pick(rng, 0, 1) == 0) return make_term(rng, keyless);
  Term any{"(", "(", false};
  const int n = pick(rng, 2, 3);
  for (int i = 0; i < n; ++i) {
    const Term t = make_term(rng, keyless);
    const std::string join = i ? " OR " : "";
    any.ours += join + t.ours;
    any.lite += join + t.lite;
    any.foreign = any.foreign || t.foreign;
  }
  any.ours += ")";
  any.lite += ")";
  return any;
}

Where make_where(Rng& rng, bool ors) {
  Where w;
  const bool keyless = pick(rng, 0, 4) == 0;
  w.table = keyless ? "h" : "c";
  const int n = pick(rng, ors ? 1 : 2, 4);
  for (int i = 0; i < n; ++i) {
    const Term t = make_and_term(rng, keyless, ors);
    const std::string join = i ? " AND " : "";
    w.ours += join + t.ours;
    w.lite += join + t.lite;
    w.foreign = w.foreign || t.foreign;
  }
  return w;
}

// Off: no stored-bytes filter anywhere, the fused counts and top-k (which
// take the filters whatever the switch says) included.
void set_stored_filters(bool on) {
  AccessShortcuts a;
  a.scan_filters = on;
  a.fused_forms = on;
  set_access_shortcuts(a);
}

std::string columns_of(const std::string& table) { return table == "h" ? "a, r, s" : "id, a, r, s, n, ts, g"; }

class ConjunctionFilter : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { install_dml_services(); }
  void TearDown() override { set_stored_filters(true); }
};

// Seeds past 12 put ORs of terms inside the AND (or alone), where NULL OR
// FALSE must reject as FALSE does and NULL OR TRUE pass.
TEST_F(ConjunctionFilter, AnswersAsTheGeneralEvaluatorAndSqlite) {
  for (uint64_t seed = 1; seed <= 22; ++seed) {
    const bool ors = seed > 12;
    Rng rng(seed);
    auto maybe = [&](std::string v) { return pick(rng, 0, 5) == 0 ? std::string("NULL") : v; };
    std::vector<std::string> early, late, keyless;
    for (int id = 0; id < 60; ++id) {
      if (pick(rng, 0, 3) == 0) continue;
      static const char* const texts[] = {"'a'", "'b'", "'B'", "'ab'", "''", "'zz'"};
      const std::string a = maybe(std::to_string(pick(rng, 0, 9)));
      const std::string r = maybe(pick(rng, 0, 1) ? fmt::format("{}.5", pick(rng, 0, 9)) : std::to_string(pick(rng, 0, 9)));
      const std::string s = maybe(texts[pick(rng, 0, 5)]);
      const std::string n = maybe(texts[pick(rng, 0, 5)]);
      const std::string ts = maybe(fmt::format("TIMESTAMP '2023-11-14 22:13:2{}'", pick(rng, 0, 9)));
      if (id < 30) {
        early.push_back(fmt::format("INSERT INTO c VALUES ({}, {}, {}, {}, {}, {})", id, a, r, s, n, ts));
      } else {
        late.push_back(fmt::format("INSERT INTO c VALUES ({}, {}, {}, {}, {}, {}, {})", id, a, r, s, n, ts,
                                   maybe(std::to_string(pick(rng, 0, 9)))));
      }
      keyless.push_back(fmt::format("INSERT INTO h VALUES ({}, {}, {})", a, r, s));
    }
    DmlDb filtered, general;
    Sqlite lite;
    auto all = [&](const std::string& sql) {
      filtered.ok(sql);
      general.ok(sql);
      // SQLite keeps TIMESTAMPs as the text of the literal.
      std::string l = sql;
      for (size_t at; (at = l.find("TIMESTAMP '")) != std::string::npos;) l.erase(at, 10);
      lite.exec(l);
    };
    for (const char* s : kSchema) all(s);
    for (const std::string& s : early) all(s);
    all(kAddColumn);
    for (const std::string& s : late) all(s);
    for (const std::string& s : keyless) all(s);
    filtered.commit();
    general.commit();

    for (int round = 0; round < 24; ++round) {
      const Where w = make_where(rng, ors);
      const std::string context = fmt::format("seed {} round {}: ", seed, round);
      const std::string cols = columns_of(w.table);
      const std::string queries[] = {
          fmt::format("SELECT {} FROM {} WHERE {} ORDER BY {}", cols, w.table, w.ours, cols),
          fmt::format("SELECT count(*) FROM {} WHERE {}", w.table, w.ours),
          fmt::format("SELECT {} FROM {} WHERE {} ORDER BY a DESC, {} LIMIT 5", cols, w.table, w.ours, cols),
          // A key range walked in key order up to a limit (the keyless
          // table has no key: a full scan with the same terms).
          w.table == "c" ? fmt::format("SELECT {} FROM c WHERE {} AND id > $1 ORDER BY id LIMIT 7", cols, w.ours)
                         : fmt::format("SELECT {} FROM h WHERE {} AND a > $1 ORDER BY {} LIMIT 7", cols, w.ours, cols),
      };
      for (const std::string& q : queries) {
        set_stored_filters(true);
        const Lines fast = lines_of(filtered.run(q, params()));
        set_stored_filters(false);
        const Lines slow = lines_of(general.run(q, params()));
        set_stored_filters(true);
        EXPECT_EQ(fast, slow) << context << q;
      }
      if (!w.foreign) {
        const std::string key = w.table == "h" ? "a, r, s" : "id";
        const std::string q = fmt::format("SELECT {0} FROM {1} WHERE {2} ORDER BY {0}", key, w.table, w.ours);
        const std::string lq = fmt::format("SELECT {0} FROM {1} WHERE {2} ORDER BY {0}", key, w.table, w.lite);
        if (w.table == "c") {
          EXPECT_EQ(lines_of(filtered.run(q, params())), lite.rows(lq)) << context << q;
        }
        const std::string cq = fmt::format("SELECT count(*) FROM {} WHERE {}", w.table, w.ours);
        const std::string clq = fmt::format("SELECT count(*) FROM {} WHERE {}", w.table, w.lite);
        EXPECT_EQ(lines_of(filtered.run(cq, params())), lite.rows(clq)) << context << cq;
      }

      const bool remove = pick(rng, 0, 1) == 0;
      auto write = [&](const std::string& where) {
        if (remove) return fmt::format("DELETE FROM {} WHERE {}", w.table, where);
        return fmt::format("UPDATE {} SET a = a + 1, s = 'u' WHERE {}", w.table, where);
      };
      set_stored_filters(true);
      const Lines ours = lines_of(filtered.run(write(w.ours), params()));
      set_stored_filters(false);
      const Lines theirs = lines_of(general.run(write(w.ours), params()));
      set_stored_filters(true);
      EXPECT_EQ(ours, theirs) << context << write(w.ours);
      const std::string everything = fmt::format("SELECT {0} FROM {1} ORDER BY {0}", cols, w.table);
      EXPECT_EQ(filtered.query_in_write(everything), general.query_in_write(everything)) << context << write(w.ours);
      if (!w.foreign && ours[0].rfind("error", 0) != 0) {
        lite.exec(write(w.lite));
        EXPECT_EQ(ours, Lines{"affected " + std::to_string(lite.changes())}) << context << write(w.lite);
        filtered.commit();
        general.commit();
      } else {
        filtered.rollback();
        general.rollback();
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// Entries a conjunction rules out are never decoded: the filter counts them
// as it steps over them, in a SELECT, a count, an UPDATE and a DELETE.
TEST_F(ConjunctionFilter, RejectsEntriesWithoutDecodingThem) {
  DmlDb db;
  for (const char* s : kSchema) db.ok(s);
  db.ok(kAddColumn);
  for (int id = 0; id < 1000; ++id) {
    static const char* const texts[] = {"a", "b", "c"};
    db.ok(fmt::format("INSERT INTO c VALUES ({}, {}, {}.5, '{}', 'n', {}, {})", id, id % 10, id % 7, texts[id % 3],
                      id % 4 == 0 ? "NULL" : "TIMESTAMP '2023-11-14 22:13:20'", id % 2));
  }
  db.commit();
  struct Case {
    std::string sql;
    std::string result;  // empty: `rows` rows
    uint64_t rejected;
    size_t rows = 94;
  } cases[] = {
      {"SELECT count(*) FROM c WHERE a = 3 AND g = 1 AND ts IS NOT NULL", "100", 900},
      {"SELECT count(*) FROM c WHERE a < $1 AND r >= $2 AND s = $3", "94", 906},
      {"SELECT id, a FROM c WHERE a < $1 AND r >= $2 AND s = $3 ORDER BY id", "", 906},
      {"SELECT count(*) FROM c WHERE a BETWEEN 2 AND 3 AND ts IS NULL", "50", 950},
      {"SELECT count(*) FROM c WHERE a = 4 AND (ts IS NULL OR ts > $5)", "50", 950},
      // NULL OR FALSE (ts NULL, a not 3) rejects.
      {"SELECT count(*) FROM c WHERE (ts > $5 OR a = 3) AND g = 1", "100", 900},
      {"SELECT count(*) FROM c WHERE (ts IS NULL OR ts <= $5) AND s = 'b'", "333", 667},
      {"UPDATE c SET a = 100 WHERE a = 9 AND g = 1 AND ts <= $5", "affected 100", 900},
      {"UPDATE c SET s = 'x' WHERE a = 100 AND ts IS NOT NULL", "affected 100", 900},
      {"DELETE FROM c WHERE a = 100 AND s = 'x' AND g IS NOT NULL", "affected 100", 900},
      {"UPDATE c SET s = 'z' WHERE (a = 1 OR a = 9 OR r = 0.5) AND g = 1", "affected 143", 757},
      // A key range up to a limit: the 346 rows left in 501..884 (the DELETE
      // took the 38 ending in 9) are read, 20 kept.
      {"SELECT id FROM c WHERE a = 4 AND (ts IS NULL OR ts > $5) AND id > 500 ORDER BY id LIMIT 20", "", 326, 20},
  };
  for (const Case& c : cases) {
    const uint64_t before = scan_filter_rejected_entries().load();
    const Lines got = lines_of(db.run(c.sql, params()));
    if (c.result.empty()) {
      EXPECT_EQ(got.size(), c.rows) << c.sql;
    } else {
      EXPECT_EQ(got, Lines{c.result}) << c.sql;
    }
    EXPECT_EQ(scan_filter_rejected_entries().load() - before, c.rejected) << c.sql;
  }
}

// Rows a secondary-index scan fetches are tested on their stored bytes too:
// the rows the WHERE rules out beyond the index's range are never decoded,
// and the answers are those of the general evaluator.
TEST_F(ConjunctionFilter, IndexScanRowsAreTestedOnTheirStoredBytes) {
  DmlDb filtered, general;
  auto all = [&](const std::string& sql) {
    filtered.ok(sql);
    general.ok(sql);
  };
  all("CREATE TABLE e (id INTEGER PRIMARY KEY, region INTEGER NOT NULL, kind TEXT NOT NULL, ts TIMESTAMP)");
  all("CREATE INDEX e_region ON e (region, id)");
  Rng rng(0x1DE);
  for (int id = 0; id < 600; ++id) {
    static const char* const kinds[] = {"note", "task", "audit"};
    const std::string ts = pick(rng, 0, 2) == 0 ? "NULL" : fmt::format("TIMESTAMP '2023-11-14 22:13:2{}'", pick(rng, 0, 9));
    all(fmt::format("INSERT INTO e VALUES ({}, {}, '{}', {})", id, pick(rng, 0, 2), kinds[pick(rng, 0, 2)], ts));
  }
  filtered.commit();
  general.commit();
  const std::string queries[] = {
      "SELECT id, kind, ts FROM e WHERE region = 1 AND kind = 'audit' AND (ts IS NULL OR ts > $5) ORDER BY id",
      "SELECT id, kind, ts FROM e WHERE region = 2 AND kind = 'task' AND (ts IS NULL OR ts > $5) ORDER BY id LIMIT 7",
      "SELECT id FROM e WHERE region = 0 AND (ts > $5 OR kind = $3 OR kind = 'note') ORDER BY id DESC LIMIT 40",
  };
  for (const std::string& q : queries) {
    const uint64_t before = scan_filter_rejected_entries().load();
    set_stored_filters(true);
    const Lines fast = lines_of(filtered.run(q, params()));
    const uint64_t rejected = scan_filter_rejected_entries().load() - before;
    set_stored_filters(false);
    const Lines slow = lines_of(general.run(q, params()));
    set_stored_filters(true);
    EXPECT_EQ(fast, slow) << q;
    EXPECT_FALSE(fast.empty()) << q;
    EXPECT_GT(rejected, 0u) << q;
  }
}

}  // namespace
}  // namespace dz::sql::dml_testing
