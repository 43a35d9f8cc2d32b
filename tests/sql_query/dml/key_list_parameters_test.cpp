// Lists of bound values, `col IN ($1, ..., $n)` and `col = ANY($1)`, take the
// key roads the same lists of constants take, and when the list is the whole
// WHERE the rows it reaches are not tested against it again. On seeded random
// tables (an INTEGER key, a TEXT key, a composite key, a secondary index) and
// lists with duplicates, NULLs, absent values and values of other types
// ('3', 3.0, 3.5, the INTEGER extremes, REALs beyond them), SELECT, UPDATE and
// DELETE must return and leave what the scan road does, errors included, and
// a read must return what the same list written as constants returns.
#include <fmt/format.h>

#include <limits>
#include <random>

#include "dml_fixture.hpp"
#include "sql/access/access_path.hpp"
#include "sql/write/dml_services.hpp"

namespace dz::sql::dml_testing {
namespace {

const char* const kSchema[] = {
    "CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER, y INTEGER)",
    "CREATE INDEX t_x ON t (x)",
    "CREATE TABLE s (name TEXT PRIMARY KEY, n INTEGER)",
    "CREATE TABLE k (a INTEGER NOT NULL, b TEXT NOT NULL, v INTEGER, PRIMARY KEY (a, b))",
    "CREATE INDEX k_v ON k (v)",
};
const char* const kTables[] = {"t", "s", "k"};

using Rng = std::mt19937_64;

int pick(Rng& rng, int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

// One bound value and the constant that writes it.
struct Item {
  Value value;
  std::string sql;
};

Item integer_item(Rng& rng) {
  const int n = pick(rng, -2, 44);
  switch (pick(rng, 0, 19)) {
    case 0: return {Value::null(), "NULL"};
    case 1: return {Value::real(n), fmt::format("{}.0", n)};
    case 2: return {Value::real(n + 0.5), fmt::format("{}.5", n)};
    case 3: return {Value::text(std::to_string(n)), fmt::format("'{}'", n)};
    case 4: return {Value::integer(std::numeric_limits<int64_t>::max()), "9223372036854775807"};
    case 5: return {Value::integer(std::numeric_limits<int64_t>::min() + 1), "-9223372036854775807"};
    case 6: return {Value::real(1e19), "1e19"};
    default: return {Value::integer(n), std::to_string(n)};
  }
}

Item text_item(Rng& rng) {
  const int n = pick(rng, 0, 44);
  switch (pick(rng, 0, 11)) {
    case 0: return {Value::null(), "NULL"};
    case 1: return {Value::integer(n), std::to_string(n)};
    case 2: return {Value::text(fmt::format("N{}", n)), fmt::format("'N{}'", n)};
    default: return {Value::text(fmt::format("n{}", n)), fmt::format("'n{}'", n)};
  }
}

// A list of `count` items, mostly of the column's own type: a round in four
// mixes in values of other types.
std::vector<Item> make_list(Rng& rng, bool text, bool mixed) {
  const int count = pick(rng, 0, 5) == 0 ? pick(rng, 20, 70) : pick(rng, 1, 10);
  std::vector<Item> out;
  for (int i = 0; i < count; ++i) {
    Item item = text ? text_item(rng) : integer_item(rng);
    // Unmixed: NULLs and INTEGERs (texts for a text column) only.
    const bool own = item.value.is_null() || item.value.is(text ? ValueKind::Text : ValueKind::Integer);
    if (!mixed && !own) {
      const int n = pick(rng, 0, 40);
      item = text ? Item{Value::text(fmt::format("n{}", n)), fmt::format("'n{}'", n)}
                  : Item{Value::integer(n), std::to_string(n)};
    }
    out.push_back(std::move(item));
  }
  return out;
}

// A WHERE written with parameters, the same with constants, and the values bound.
struct Where {
  std::string table;
  std::string bound;
  std::string constant;
  std::vector<Value> params;
};

// Appends `col IN ($k, ...)` for a list to both forms.
void add_in(Where& w, const std::string& column, const std::vector<Item>& list) {
  std::string bound = column + " IN (", constant = column + " IN (";
  for (size_t i = 0; i < list.size(); ++i) {
    w.params.push_back(list[i].value);
    bound += fmt::format("{}${}", i ? ", " : "", w.params.size());
    constant += (i ? ", " : "") + list[i].sql;
  }
  w.bound += bound + ")";
  w.constant += constant + ")";
}

// Appends `col = ANY($k)` over the list as one array.
void add_any(Where& w, const std::string& column, const std::vector<Item>& list) {
  std::vector<Value> elements;
  std::string constant = column + " IN (";
  for (size_t i = 0; i < list.size(); ++i) {
    elements.push_back(list[i].value);
    constant += (i ? ", " : "") + list[i].sql;
  }
  w.params.push_back(Value::array(std::move(elements)));
  w.bound += fmt::format("{} = ANY(${})", column, w.params.size());
  w.constant += constant + ")";
}

void add_text(Where& w, const std::string& sql) {
  w.bound += sql;
  w.constant += sql;
}

Where make_where(Rng& rng, bool mixed) {
  const std::vector<Item> ints = make_list(rng, false, mixed);
  const std::vector<Item> more = make_list(rng, false, mixed);
  const int c = pick(rng, 0, 40);
  Where w;
  switch (pick(rng, 0, 10)) {
    case 0: w.table = "t", add_in(w, "id", ints); break;
    case 1: w.table = "t", add_any(w, "id", ints); break;
    case 2: w.table = "t", add_in(w, "x", ints); break;
    case 3: w.table = "t", add_in(w, "id", ints), add_text(w, fmt::format(" AND y > {}", c)); break;
    case 4: w.table = "t", add_in(w, "id", ints), add_text(w, " OR "), add_in(w, "x", more); break;
    case 5: w.table = "s", add_in(w, "name", make_list(rng, true, mixed)); break;
    case 6: w.table = "s", add_any(w, "name", make_list(rng, true, mixed)); break;
    case 7: w.table = "k", add_in(w, "a", ints); break;
    case 8: w.table = "k", add_in(w, "a", ints), add_text(w, " OR "), add_any(w, "v", more); break;
    case 9: w.table = "k", add_text(w, fmt::format("a = {} AND ", c % 20)), add_in(w, "b", make_list(rng, true, mixed)); break;
    default: w.table = "k", add_in(w, "v", ints), add_text(w, " AND v IS NOT NULL"); break;
  }
  return w;
}

std::string columns_of(const std::string& table) {
  if (table == "t") return "id, x, y";
  if (table == "s") return "name, n";
  return "a, b, v";
}

using KeyListParameters = KeyListLookupTest;

TEST_F(KeyListParameters, MatchTheScanAndTheConstantList) {
  for (uint64_t seed = 1; seed <= 16; ++seed) {
    Rng rng(seed);
    auto value = [&](int hi) { return pick(rng, 0, 6) == 0 ? std::string("NULL") : std::to_string(pick(rng, 0, hi)); };
    std::vector<std::string> inserts;
    for (int id = 0; id < 40; ++id) {
      if (pick(rng, 0, 3) == 0) continue;
      inserts.push_back(fmt::format("INSERT INTO t VALUES ({}, {}, {})", id, value(40), value(40)));
      inserts.push_back(fmt::format("INSERT INTO s VALUES ('n{}', {})", id, value(9)));
      for (int b = 0; b < pick(rng, 1, 3); ++b) {
        inserts.push_back(fmt::format("INSERT INTO k VALUES ({}, 'n{}', {})", id % 20, id + b * 7, value(40)));
      }
    }
    DmlDb listed, scanned;
    for (DmlDb* db : {&listed, &scanned}) {
      for (const char* s : kSchema) db->ok(s);
      for (const std::string& s : inserts) (void)db->run(s);  // a repeated composite key is refused in both
      db->commit();
    }
    for (int round = 0; round < 20; ++round) {
      const bool mixed = round % 4 == 3;
      const Where w = make_where(rng, mixed);
      const std::string context = fmt::format("seed {} round {}: ", seed, round);
      const std::string cols = columns_of(w.table);
      const std::string read = fmt::format("SELECT {} FROM {} WHERE {} ORDER BY {}", cols, w.table, w.bound, cols);
      const std::string count = fmt::format("SELECT count(*) FROM {} WHERE {}", w.table, w.bound);
      for (const std::string& q : {read, count}) {
        const Lines by_keys = lines_of(listed.run(q, w.params));
        set_pk_list_lookups(false);
        const Lines by_scan = lines_of(scanned.run(q, w.params));
        set_pk_list_lookups(true);
        EXPECT_EQ(by_keys, by_scan) << context << q;
      }
      const std::string constant_read =
          fmt::format("SELECT {} FROM {} WHERE {} ORDER BY {}", cols, w.table, w.constant, cols);
      EXPECT_EQ(lines_of(listed.run(read, w.params)), lines_of(listed.run(constant_read))) << context << constant_read;

      const std::string set = w.table == "t" ? "y = x + 1" : w.table == "s" ? "n = n * 2" : "v = a + 100";
      const std::string write = pick(rng, 0, 1) == 0 ? fmt::format("DELETE FROM {} WHERE {}", w.table, w.bound)
                                                     : fmt::format("UPDATE {} SET {} WHERE {}", w.table, set, w.bound);
      const Lines ours = lines_of(listed.run(write, w.params));
      set_pk_list_lookups(false);
      const Lines theirs = lines_of(scanned.run(write, w.params));
      set_pk_list_lookups(true);
      EXPECT_EQ(ours, theirs) << context << write;
      if (ours[0].rfind("error", 0) == 0) {
        listed.rollback();
        scanned.rollback();
      } else {
        listed.commit();
        scanned.commit();
      }
      for (const char* table : kTables) {
        const std::string all = fmt::format("SELECT {0} FROM {1} ORDER BY {0}", columns_of(table), table);
        EXPECT_EQ(listed.query(all), scanned.query(all)) << context << write;
        EXPECT_TRUE(listed.indexes_match_rows(table)) << context << write;
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// Ten bound ids on a table of 10,000 rows read about ten entries, not the
// table; the scan road, for contrast, reads it all.
TEST_F(KeyListParameters, TenBoundIdsReadTenEntries) {
  DmlDb db;
  for (const char* s : kSchema) db.ok(s);
  for (int id = 0; id < 10000; ++id) db.ok(fmt::format("INSERT INTO t VALUES ({0}, {0}, {1})", id, id % 7));
  db.commit();
  std::vector<Value> ids;
  std::string marks;
  for (int i = 0; i < 10; ++i) {
    ids.push_back(Value::integer(i * 997));
    marks += fmt::format("{}${}", i ? ", " : "", i + 1);
  }
  struct Case {
    std::string sql;
    uint64_t max_entries;
    std::string result;
  } cases[] = {
      {"SELECT count(*) FROM t WHERE id IN (" + marks + ")", 0, "10"},
      {"SELECT count(*) FROM t WHERE x IN (" + marks + ")", 20, "10"},
      {"SELECT count(*) FROM t WHERE id IN (" + marks + ") AND y = 0", 0, "2"},
      {"UPDATE t SET y = y + 100 WHERE x IN (" + marks + ")", 20, "affected 10"},
      {"SELECT sum(y) FROM t WHERE id IN (" + marks + ")", 0, "1030"},
      {"DELETE FROM t WHERE id IN (" + marks + ")", 0, "affected 10"},
  };
  for (const Case& c : cases) {
    const uint64_t before = db.scanned_entries();
    EXPECT_EQ(lines_of(db.run(c.sql, ids)), Lines{c.result}) << c.sql;
    EXPECT_LE(db.scanned_entries() - before, c.max_entries) << c.sql;
  }
  set_pk_list_lookups(false);
  const uint64_t before = db.scanned_entries();
  EXPECT_EQ(lines_of(db.run("SELECT count(*) FROM t WHERE id IN (" + marks + ")", ids)), Lines{"0"});
  EXPECT_GE(db.scanned_entries() - before, 9000u);
}

}  // namespace
}  // namespace dz::sql::dml_testing
