// `col IN (list)`, `col = ANY(array)` and ORs of them read their keys when
// the column leads a primary key or an index. On seeded random tables
// (single and composite keys, a text key, plain and unique indexes, NULLs)
// and lists with duplicates, NULLs, absent values, REALs and values of
// other types, SELECT (committed and inside the write), UPDATE and DELETE
// must return and leave what the scan road does (errors included), and
// what SQLite does where its comparisons are ours (integers, REALs, NULLs,
// texts against texts).
#include <fmt/format.h>
#include <sqlite3.h>

#include <iterator>
#include <random>
#include <set>
#include <tuple>

#include "dml_fixture.hpp"
#include "sqlite_lines.hpp"
#include "sql/access/access_path.hpp"
#include "sql/write/dml_services.hpp"

namespace dz::sql::dml_testing {
namespace {

const char* const kSchema[] = {
    "CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER, y INTEGER)",
    "CREATE INDEX t_x ON t (x)",
    "CREATE UNIQUE INDEX t_y ON t (y)",
    "CREATE TABLE k (a INTEGER NOT NULL, b INTEGER NOT NULL, v INTEGER, PRIMARY KEY (a, b))",
    "CREATE INDEX k_v ON k (v)",
    "CREATE TABLE s (name TEXT PRIMARY KEY, n INTEGER)",
    "CREATE TABLE m (r INTEGER NOT NULL, kind TEXT NOT NULL, key TEXT NOT NULL, v INTEGER, PRIMARY KEY (r, kind, key))",
};
const char* const kTables[] = {"t", "k", "s", "m"};

using Rng = std::mt19937_64;

int pick(Rng& rng, int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

// One listed value as SQL text and as a bound value. `foreign` values
// (texts against integers, integers against texts) keep SQLite out.
struct Item {
  std::string sql;
  Value value;
};

Item integer_item(Rng& rng, bool foreign) {
  switch (pick(rng, 0, foreign ? 13 : 11)) {
    case 0: return {"NULL", Value::null()};
    case 1: {
      const int n = pick(rng, 0, 30);
      return {std::to_string(n) + ".0", Value::real(n)};
    }
    case 2: {
      const int n = pick(rng, 0, 30);
      return {std::to_string(n) + ".5", Value::real(n + 0.5)};
    }
    case 12: {
      const int n = pick(rng, 0, 30);
      return {fmt::format("'{}'", n), Value::text(std::to_string(n))};
    }
    case 13: return {"TRUE", Value::boolean(true)};
    default: {
      const int n = pick(rng, -2, 32);
      return {std::to_string(n), Value::integer(n)};
    }
  }
}

Item text_item(Rng& rng, bool foreign) {
  if (foreign && pick(rng, 0, 5) == 0) {
    const int n = pick(rng, 0, 30);
    return {std::to_string(n), Value::integer(n)};
  }
  if (pick(rng, 0, 9) == 0) return {"NULL", Value::null()};
  const std::string name = "n" + std::to_string(pick(rng, 0, 40));
  return {"'" + name + "'", Value::text(name)};
}

struct List {
  std::string sql;  // "(v, v, ...)"
  std::vector<Value> values;
};

List make_list(Rng& rng, bool text, bool foreign) {
  List out;
  const int n = pick(rng, 0, 4) == 0 ? pick(rng, 20, 60) : pick(rng, 1, 8);
  out.sql = "(";
  for (int i = 0; i < n; ++i) {
    Item item = text ? text_item(rng, foreign) : integer_item(rng, foreign);
    out.sql += (i ? ", " : "") + item.sql;
    out.values.push_back(std::move(item.value));
  }
  out.sql += ")";
  return out;
}

// A WHERE over one table, the SQLite form beside ours (ANY written as IN),
// and the array bound to $1 when there is one.
struct Where {
  std::string table;
  std::string ours;
  std::string lite;
  std::vector<Value> params;
};

Where make_where(Rng& rng, bool foreign) {
  const List l1 = make_list(rng, false, foreign);
  const List l2 = make_list(rng, false, foreign);
  const int c = pick(rng, 0, 30);
  // `col = ANY($1)` over l1's values; SQLite reads the same list.
  auto any = [&](const std::string& col, Where w) {
    w.ours += col + " = ANY($1)";
    w.lite += col + " IN " + l1.sql;
    w.params = {Value::array(l1.values)};
    return w;
  };
  auto same = [](std::string table, std::string sql) { return Where{std::move(table), sql, sql, {}}; };
  switch (pick(rng, 0, 19)) {
    case 0: return same("t", "id IN " + l1.sql);
    case 1: return same("t", "x IN " + l1.sql);
    case 2: return any("y", Where{"t", "", "", {}});
    case 3: return same("t", fmt::format("id IN {} OR x IN {}", l1.sql, l2.sql));
    case 4: return same("t", fmt::format("x IN {} OR y = {}", l1.sql, c));
    case 5: return same("t", fmt::format("id IN {} OR y > {}", l1.sql, c));  // one side without a road
    case 6: return same("t", fmt::format("x IN {} AND id > {}", l1.sql, c));
    case 7: return same("k", "a IN " + l1.sql);
    case 8: return any("a", Where{"k", "", "", {}});
    case 9: return same("k", fmt::format("a IN {} OR v IN {}", l1.sql, l2.sql));
    case 10: return same("k", fmt::format("a IN {} AND b IN {}", l1.sql, l2.sql));
    case 11: return same("k", fmt::format("b IN {} OR a = {}", l1.sql, c));  // b has no road: a scan
    case 15: {  // a key column without a road inside an AND: a scan
      const std::string array = "ARRAY[" + l1.sql.substr(1, l1.sql.size() - 2) + "]";
      return Where{"k", fmt::format("v IS NOT NULL AND (b = ANY({}) OR a IN {})", array, l2.sql),
                   fmt::format("v IS NOT NULL AND (b IN {} OR a IN {})", l1.sql, l2.sql), {}};
    }
    case 12: return any("v", Where{"k", "v > 3 AND ", "v > 3 AND ", {}});
    // Lists on a key column after leading ones fixed by equalities.
    case 16: return same("k", fmt::format("a = {} AND b IN {}", c, l1.sql));
    case 17: return any("b", Where{"k", fmt::format("a = {} AND ", c), fmt::format("a = {} AND ", c), {}});
    case 18: {
      const List names = make_list(rng, true, foreign);
      const std::string fixed = fmt::format("r = {} AND kind = 'x' AND ", c % 3);
      if (pick(rng, 0, 1) == 0) return same("m", fixed + "key IN " + names.sql);
      return Where{"m", fixed + "key = ANY($1)", fixed + "key IN " + names.sql, {Value::array(names.values)}};
    }
    case 19: return same("m", fmt::format("kind IN ('y', NULL, 'x', 'z') AND r = {}", c % 3));
    default: {
      const List names = make_list(rng, true, foreign);
      if (pick(rng, 0, 1) == 0) return same("s", "name IN " + names.sql);
      Where w{"s", "name = ANY($1)", "name IN " + names.sql, {Value::array(names.values)}};
      return w;
    }
  }
}

// The columns compared; SQLite's lines hold integers only.
std::string columns_of(const std::string& table, bool lite = false) {
  if (table == "t") return "id, x, y";
  if (table == "k") return "a, b, v";
  if (table == "m") return lite ? "r, v" : "r, kind, key, v";
  return "n";
}

std::string order_of(const std::string& table, bool lite = false) {
  return table == "s" ? "n, name" : columns_of(table, lite);
}

std::string sum_of(const std::string& table) { return table == "s" ? "n" : table == "m" ? "v" : columns_of(table).substr(columns_of(table).rfind(' ') + 1); }

std::string write_of(Rng& rng, const Where& w, bool lite) {
  const std::string& where = lite ? w.lite : w.ours;
  const std::string set = w.table == "t" ? "x = x + 1" : (w.table == "k" || w.table == "m" ? "v = 7" : "n = n * 2");
  if (pick(rng, 0, 1) == 0) return fmt::format("DELETE FROM {} WHERE {}", w.table, where);
  return fmt::format("UPDATE {} SET {} WHERE {}", w.table, set, where);
}

using KeyListDifferential = KeyListLookupTest;

TEST_F(KeyListDifferential, MatchesTheScanAndSqlite) {
  for (uint64_t seed = 1; seed <= 24; ++seed) {
    Rng rng(seed);
    auto value = [&](int hi) { return pick(rng, 0, 5) == 0 ? std::string("NULL") : std::to_string(pick(rng, 0, hi)); };
    std::vector<std::string> inserts;
    for (int id = 0; id < 30; ++id) {
      if (pick(rng, 0, 3) == 0) continue;
      inserts.push_back(fmt::format("INSERT INTO t VALUES ({}, {}, {})", id, value(30), id % 3 == 0 ? "NULL" : std::to_string(id * 2 % 31)));
      inserts.push_back(fmt::format("INSERT INTO s VALUES ('n{}', {})", id, value(9)));
    }
    for (int r = 0; r < 3; ++r) {
      for (const char* kind : {"x", "y"}) {
        for (int key = 0; key < 40; key += pick(rng, 1, 4))
          inserts.push_back(fmt::format("INSERT INTO m VALUES ({}, '{}', 'n{}', {})", r, kind, key, value(30)));
      }
    }
    for (int a = 0; a < 30; a += pick(rng, 1, 3)) {
      for (int b = 0; b < 4; ++b) inserts.push_back(fmt::format("INSERT INTO k VALUES ({}, {}, {})", a, b, value(30)));
    }
    DmlDb listed, scanned;
    Sqlite lite;
    for (DmlDb* db : {&listed, &scanned}) {
      for (const char* s : kSchema) db->ok(s);
      for (const std::string& s : inserts) db->ok(s);
      db->commit();
    }
    for (const char* s : kSchema) lite.exec(s);
    for (const std::string& s : inserts) lite.exec(s);

    for (int round = 0; round < 16; ++round) {
      // One round in four lists values of another type: ours against ours only.
      const bool foreign = round % 4 == 3;
      const Where w = make_where(rng, foreign);
      const std::string context = fmt::format("seed {} round {}: ", seed, round);
      const std::string cols = columns_of(w.table);
      const std::string read = fmt::format("SELECT {} FROM {} WHERE {} ORDER BY {}", cols, w.table, w.ours, order_of(w.table));
      const std::string count = fmt::format("SELECT count(*), sum({}) FROM {} WHERE {}", sum_of(w.table), w.table, w.ours);
      for (const std::string& q : {read, count}) {
        set_pk_list_lookups(true);
        const Lines by_keys = lines_of(listed.run(q, w.params));
        set_pk_list_lookups(false);
        const Lines by_scan = lines_of(scanned.run(q, w.params));
        set_pk_list_lookups(true);
        EXPECT_EQ(by_keys, by_scan) << context << q;
        if (w.params.empty()) {
          EXPECT_EQ(listed.query(q), by_scan) << context << q;  // the committed state, read outside the write
        }
      }
      if (!foreign) {
        const std::string lite_cols = columns_of(w.table, true);
        const std::string lite_read =
            fmt::format("SELECT {} FROM {} WHERE {} ORDER BY {}", lite_cols, w.table, w.lite, order_of(w.table, true));
        const std::string our_read =
            fmt::format("SELECT {} FROM {} WHERE {} ORDER BY {}", lite_cols, w.table, w.ours, order_of(w.table, true));
        EXPECT_EQ(lines_of(listed.run(our_read, w.params)), lite.rows(lite_read)) << context << read;
      }

      Rng write_rng(seed * 100 + round);
      const std::string sql = write_of(write_rng, w, false);
      set_pk_list_lookups(true);
      const Lines ours = lines_of(listed.run(sql, w.params));
      set_pk_list_lookups(false);
      const Lines theirs = lines_of(scanned.run(sql, w.params));
      set_pk_list_lookups(true);
      EXPECT_EQ(ours, theirs) << context << sql;
      if (!foreign) {
        Rng lite_rng(seed * 100 + round);
        lite.exec(write_of(lite_rng, w, true));
        EXPECT_EQ(ours, Lines{"affected " + std::to_string(lite.changes())}) << context << sql;
      }
      if (foreign) {
        for (const char* table : kTables) {
          const std::string all = fmt::format("SELECT {} FROM {} ORDER BY {}", columns_of(table), table, order_of(table));
          EXPECT_EQ(listed.query_in_write(all), scanned.query_in_write(all)) << context << sql;
        }
      }
      // SQLite did not run a foreign round's write: ours is undone too.
      if (foreign || ours[0].rfind("error", 0) == 0) {
        listed.rollback();
        scanned.rollback();
      } else {
        listed.commit();
        scanned.commit();
      }
      for (const char* table : kTables) {
        const std::string all = fmt::format("SELECT {} FROM {} ORDER BY {}", columns_of(table), table, order_of(table));
        EXPECT_EQ(listed.query(all), scanned.query(all)) << context << sql;
        const std::string lite_all =
            fmt::format("SELECT {} FROM {} ORDER BY {}", columns_of(table, true), table, order_of(table, true));
        if (!foreign) EXPECT_EQ(listed.query(lite_all), lite.rows(lite_all)) << context << sql;
        EXPECT_TRUE(listed.indexes_match_rows(table)) << context << sql;
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// `x = ANY(array)` over a long array of INTEGERs searches a sorted copy:
// its answers (NULL when an element is NULL and none equals) are those of
// the same values as an IN list, for INTEGER, REAL and NULL operands.
TEST_F(KeyListDifferential, AnyOverALongIntegerArrayAnswersAsInDoes) {
  DmlDb db;
  Rng rng(11);
  for (int round = 0; round < 60; ++round) {
    const int n = pick(rng, 14, 40);
    std::vector<Value> elements;
    std::string list;
    for (int i = 0; i < n; ++i) {
      const int kind = pick(rng, 0, 40);
      Value v = kind == 0 && round % 3 == 0 ? Value::null()
                : kind == 1 && round % 5 == 0 ? Value::real(pick(rng, 0, 60))
                                              : Value::integer(pick(rng, -5, 60));
      list += (i ? ", " : "") + (v.is_null() ? std::string("NULL") : v.is(ValueKind::Real) ? fmt::format("{}.0", static_cast<int>(v.as_real())) : std::to_string(v.as_integer()));
      elements.push_back(std::move(v));
    }
    // Two arrays in turn, so that the kept sorted copy is replaced and reused.
    const std::vector<Value> params{Value::array(elements), Value::array({Value::integer(1)})};
    for (const std::string& x : std::vector<std::string>{std::to_string(pick(rng, -6, 61)), "7.0", "7.5", "NULL"}) {
      const std::string any = fmt::format("SELECT {0} = ANY($1), {0} = ANY($2), {0} = ANY($1)", x);
      const std::string in = fmt::format("SELECT {0} IN ({1}), {0} IN (1), {0} IN ({1})", x, list);
      EXPECT_EQ(lines_of(db.run(any, params)), lines_of(db.run(in))) << in;
    }
  }
}

// An OR of lists on INTEGER key columns that are not all leading (the
// memory layer's edge deletes) walks the table and tests each entry's key
// bytes first. On seeded tables whose keys take every integer width
// (negatives, multi-byte magnitudes, the int64 ends) and arrays with
// duplicates, NULLs, REALs that convert or do not, and no elements at all,
// DELETE removes exactly the rows a set of the listed values names, as the
// walk without the key test does.
TEST_F(KeyListDifferential, KeyTestedDeletesMatchASetOfTheListedValues) {
  const int64_t widths[] = {0, 1, -1, 127, -128, 300, -300, 70000, -70000, int64_t{1} << 40, -(int64_t{1} << 40),
                            INT64_MAX, INT64_MIN, INT64_MAX - 1, INT64_MIN + 1};
  const char* const statements[] = {
      "DELETE FROM e WHERE src = ANY($1) OR dst = ANY($1)",
      "DELETE FROM e WHERE dst = ANY($1) OR src = ANY($2)",
      "DELETE FROM e WHERE dst = ANY($2)",
  };
  for (uint64_t seed = 1; seed <= 12; ++seed) {
    Rng rng(seed);
    auto key = [&] { return pick(rng, 0, 2) == 0 ? widths[pick(rng, 0, 14)] : int64_t{pick(rng, -20, 20)}; };
    std::set<std::tuple<int64_t, int64_t, std::string>> rows;
    DmlDb tested, walked;
    for (DmlDb* db : {&tested, &walked}) {
      db->ok("CREATE TABLE e (src INTEGER NOT NULL, dst INTEGER NOT NULL, kind TEXT NOT NULL, w REAL, "
             "PRIMARY KEY (src, dst, kind))");
    }
    for (int i = 0; i < 120; ++i) {
      const auto row = std::make_tuple(key(), key(), std::string(pick(rng, 0, 1) ? "causes" : "refines"));
      if (!rows.insert(row).second) continue;
      const std::string insert = fmt::format("INSERT INTO e VALUES ({}, {}, '{}', {})", std::get<0>(row),
                                             std::get<1>(row), std::get<2>(row), i);
      tested.ok(insert);
      walked.ok(insert);
    }
    tested.commit();
    walked.commit();
    for (int round = 0; round < 12; ++round) {
      // Two arrays; `listed` holds what each names (a REAL that is not a
      // whole number names nothing, and leaves the statement to the walk).
      std::vector<Value> params;
      std::set<int64_t> listed[2];
      for (std::set<int64_t>& names : listed) {
        std::vector<Value> elements;
        const int n = pick(rng, 0, 5) == 0 ? 0 : pick(rng, 1, 6);
        for (int i = 0; i < n; ++i) {
          const int64_t k = pick(rng, 0, 1) == 0 && !rows.empty()
                                ? std::get<0>(*std::next(rows.begin(), pick(rng, 0, static_cast<int>(rows.size()) - 1)))
                                : key();
          switch (pick(rng, 0, 7)) {
            case 0: elements.push_back(Value::null()); break;
            case 1:
              elements.push_back(Value::real(static_cast<double>(k % 1000)));
              names.insert(k % 1000);
              break;
            case 2: elements.push_back(Value::real(static_cast<double>(k % 1000) + 0.5)); break;
            default:
              elements.push_back(Value::integer(k));
              elements.push_back(Value::integer(k));  // a duplicate
              names.insert(k);
          }
        }
        params.push_back(Value::array(std::move(elements)));
      }
      const size_t which = static_cast<size_t>(pick(rng, 0, 2));
      const std::string sql = statements[which];
      const std::set<int64_t>& src_names = listed[which == 1 ? 1 : 0];
      const std::set<int64_t>& dst_names = listed[which == 2 ? 1 : 0];
      size_t expected = 0;
      for (auto it = rows.begin(); it != rows.end();) {
        const bool named = (which != 2 && src_names.contains(std::get<0>(*it))) || dst_names.contains(std::get<1>(*it));
        if (named) {
          ++expected;
          it = rows.erase(it);
        } else {
          ++it;
        }
      }
      const std::string context = fmt::format("seed {} round {}: {}", seed, round, sql);
      set_pk_list_lookups(true);
      const Lines ours = lines_of(tested.run(sql, params));
      set_pk_list_lookups(false);
      const Lines theirs = lines_of(walked.run(sql, params));
      set_pk_list_lookups(true);
      EXPECT_EQ(ours, Lines{"affected " + std::to_string(expected)}) << context;
      EXPECT_EQ(ours, theirs) << context;
      tested.commit();
      walked.commit();
      const std::string all = "SELECT src, dst, kind, w FROM e ORDER BY src, dst, kind";
      EXPECT_EQ(tested.query(all), walked.query(all)) << context;
      EXPECT_EQ(tested.query("SELECT count(*) FROM e"), Lines{std::to_string(rows.size())}) << context;
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// The list roads read what they list: the entries under each listed value,
// not the table. 3,000 rows in `k`, 1,000 in `t`.
TEST_F(KeyListDifferential, ReadsOnlyTheListedEntries) {
  DmlDb db;
  for (const char* s : kSchema) db.ok(s);
  for (int a = 0; a < 1000; ++a) {
    db.ok(fmt::format("INSERT INTO t VALUES ({0}, {1}, {0})", a, a % 500));
    for (int b = 0; b < 3; ++b) db.ok(fmt::format("INSERT INTO k VALUES ({}, {}, {})", a, b, a * 3 + b));
  }
  db.commit();
  const std::vector<Value> ids{Value::array({Value::integer(5), Value::integer(900), Value::null(), Value::integer(5)})};
  struct Case {
    std::string sql;
    std::vector<Value> params;
    uint64_t max_entries;  // entries walked
    std::string result;
  } cases[] = {
      {"SELECT count(*) FROM k WHERE a IN (7, 400, 7, 2000)", {}, 8, "6"},
      {"SELECT count(*) FROM k WHERE a = ANY($1)", ids, 8, "6"},
      {"SELECT count(*) FROM k WHERE v IN (1, 2, 3000, 3)", {}, 6, "3"},
      {"SELECT count(*) FROM k WHERE a IN (1, 2) OR v = ANY($1)", ids, 12, "7"},
      {"SELECT count(*) FROM t WHERE id = ANY($1)", ids, 0, "2"},
      {"SELECT count(*) FROM t WHERE x IN (3, 4) OR y IN (10, 11)", {}, 12, "6"},
      {"UPDATE k SET v = v + 10000 WHERE a IN (10, 11) OR v IN (300, 301)", {}, 16, "affected 8"},
      {"DELETE FROM k WHERE a = ANY($1) OR v = 3", ids, 16, "affected 7"},
      {"DELETE FROM t WHERE x IN (3, 4)", {}, 8, "affected 4"},
  };
  for (const Case& c : cases) {
    const uint64_t before = db.scanned_entries();
    const Lines got = lines_of(db.run(c.sql, c.params));
    EXPECT_LE(db.scanned_entries() - before, c.max_entries) << c.sql;
    EXPECT_EQ(got, Lines{c.result}) << c.sql;
  }
  // An OR with one side that has no road reads the table.
  const uint64_t before = db.scanned_entries();
  EXPECT_EQ(lines_of(db.run("SELECT count(*) FROM k WHERE a IN (1, 2) OR b = 7")), Lines{"5"});
  EXPECT_GE(db.scanned_entries() - before, 2900u);
  // So does a DELETE with the list roads switched off.
  set_pk_list_lookups(false);
  const uint64_t unlisted = db.scanned_entries();
  EXPECT_EQ(lines_of(db.run("DELETE FROM k WHERE a IN (20, 21)")), Lines{"affected 6"});
  EXPECT_GE(db.scanned_entries() - unlisted, 2900u);
}

}  // namespace
}  // namespace dz::sql::dml_testing
