// ON CONFLICT DO UPDATE through the per-row mutation and through the single
// pass over encoded rows, and the cell writers that patch stored rows.
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

#include "sql/encoding/key_codec.hpp"
#include "sql/encoding/row_cell_rewrite.hpp"
#include "sql/encoding/row_codec.hpp"
#include "sql/schema/index_keys.hpp"
#include "sql/write/upsert_scratch.hpp"
#include "sql/write/upsert_single_pass.hpp"
#include "write_fixture.hpp"
#include "hex_text.hpp"

namespace dz::sql::write_testing {
namespace {

using test_files::hex;

std::vector<uint8_t> row_of(std::vector<Value> slots) {
  auto r = encode_row(slots);
  if (!r) throw std::runtime_error(r.error().display());
  return *r;
}

// The single pass off for the lifetime of the guard.
class GeneralUpsertOnly {
 public:
  GeneralUpsertOnly() { set_single_pass_upsert(false); }
  ~GeneralUpsertOnly() { set_single_pass_upsert(true); }
};

TEST(RowCellEncoding, CellsAsWritten) {
  const float v3[] = {1.0f, 2.0f, 3.0f};
  const struct {
    Value value;
    std::string_view cell;
  } cases[] = {
      {Value::boolean(true), "0301"},
      {I(1), "040100000000000000"},
      {T("abc"), "0203000000616263"},
      {Value::vector(v3), "0f0e0000000300" "0000803f" "00000040" "00004040"},
      {Value::array({I(1), N(), I(2)}),
       "0e19000000" "03000000" "00040100000000000000" "ff" "00040200000000000000"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    ASSERT_TRUE(append_row_cell(out, c.value));
    EXPECT_EQ(hex(out), c.cell);
  }
}

TEST(RowCellEncoding, OverwriteInPlaceOnlyWhenTheCellKeepsItsSize) {
  const struct {
    Value stored;
    Value next;
    bool in_place;
  } cases[] = {
      {I(5), I(-7), true},
      {I(5), Value::real(2.5), true},  // both 8-byte fixed cells
      {T("ab"), T("cd"), true},
      {T("ab"), T("abc"), false},
      {I(5), T("abcdefgh"), false},  // a length field would appear
      {Value::boolean(true), I(1), false},
      {I(5), N(), false},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> row = row_of({I(1), c.stored, T("tail")});
    const std::vector<uint8_t> before = row;
    const RowCellPosition at = *locate_row_cell(row, 1);
    ASSERT_EQ(at.state, RowCellPosition::State::Cell);
    auto changed = overwrite_cell_at(row, at.pos, true, c.next);
    ASSERT_TRUE(changed) << changed.error().display();
    EXPECT_EQ(*changed, c.in_place) << show({{c.next}});
    if (!c.in_place) {
      EXPECT_EQ(row, before);
      continue;
    }
    auto decoded = decode_row(row);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(same_rows({*decoded}, {{I(1), c.next, T("tail")}})) << show({*decoded});
  }
  std::vector<uint8_t> row = row_of({I(1)});
  EXPECT_EQ(overwrite_cell_at(row, row.size(), true, I(2)).error().display(), "invalid value: truncated column data");
  row.pop_back();
  EXPECT_EQ(overwrite_cell_at(row, 3, true, I(2)).error().display(), "invalid value: truncated column data");
}

TEST(RowCellEncoding, RewriteWidensAndAlwaysWritesTheFixedWidthForm) {
  std::vector<uint8_t> out;
  const std::vector<uint8_t> three = row_of({I(1), T("x"), I(3)});
  ASSERT_TRUE(rewrite_row_with_cell(three, 10, I(42), out));
  const RowHeader header = *read_row_header(out);
  EXPECT_EQ(header.slot_count, 11u);
  EXPECT_TRUE(header.fixed_width);
  std::vector<Value> expected = {I(1), T("x"), I(3)};
  expected.resize(10);
  expected.push_back(I(42));
  EXPECT_TRUE(same_rows({*decode_row(out)}, {expected})) << show({*decode_row(out)});
  ASSERT_TRUE(rewrite_row_with_cell(three, 1, N(), out));
  EXPECT_TRUE(same_rows({*decode_row(out)}, {{I(1), N(), I(3)}}));
  ASSERT_TRUE(rewrite_row_with_cell(three, 1, T("longer text"), out));
  EXPECT_TRUE(same_rows({*decode_row(out)}, {{I(1), T("longer text"), I(3)}}));

  // A row written without the flag: every cell carries a length.
  std::vector<uint8_t> lengthed = {0x02, 0x00, 0x00, 0x04, 0x08, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0,
                                   0x02, 0x01, 0, 0, 0, 'z'};
  ASSERT_TRUE(rewrite_row_with_cell(lengthed, 1, T("y"), out));
  EXPECT_EQ(hex(out), "02800004" "0700000000000000" "0201000000" "79");

  const struct {
    std::vector<uint8_t> row;
    size_t column;
    std::string_view error;
  } refusals[] = {
      {{0x02}, 0, "invalid value: row data too short"},
      {{0x10, 0x80, 0x00}, 0, "invalid value: truncated null bitmap"},
      {three, 32767, "invalid value: encoded row column index must be less than 32767"},
  };
  for (const auto& r : refusals) {
    out = {9, 9};
    auto done = rewrite_row_with_cell(r.row, r.column, I(1), out);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().display(), r.error);
  }
}

TEST(ConflictUpdate, SetAndWhereReadTheStoredRowAndTheProposedOne) {
  for (const bool single : {true, false}) {
    set_single_pass_upsert(single);
    WriteFixture f;
    f.create_table("CREATE TABLE kv (k TEXT PRIMARY KEY, a INTEGER, b INTEGER)");
    ASSERT_EQ(f.count_of("INSERT INTO kv VALUES ('x', 1, 2)"), 1u);
    const struct {
      std::string_view sql;
      uint64_t count;
      std::string_view rows;
    } steps[] = {
        {"INSERT INTO kv VALUES ('x', 10, 0) ON CONFLICT (k) DO UPDATE SET a = excluded.a + a", 1, "('x',11,2)"},
        {"INSERT INTO kv VALUES ('x', 0, 0) ON CONFLICT (k) DO UPDATE SET a = b, b = a", 1, "('x',2,11)"},
        {"INSERT INTO kv VALUES ('x', 0, 0) ON CONFLICT (k) DO UPDATE SET a = 0 WHERE false", 0, "('x',2,11)"},
        {"INSERT INTO kv VALUES ('x', 0, 0) ON CONFLICT (k) DO UPDATE SET a = 0 WHERE NULL", 0, "('x',2,11)"},
        {"INSERT INTO kv VALUES ('x', 0, 0) ON CONFLICT (k) DO UPDATE SET a = 5 WHERE 1", 1, "('x',5,11)"},
        {"INSERT INTO kv VALUES ('x', 0, 0), ('y', 3, 3) ON CONFLICT (k) DO UPDATE SET b = NULL", 2,
         "('x',5,NULL)('y',3,3)"},
    };
    for (const auto& s : steps) {
      EXPECT_EQ(f.count_of(s.sql), s.count) << s.sql;
      EXPECT_EQ(show(f.rows("kv")), s.rows) << s.sql;
    }
  }
  set_single_pass_upsert(true);
}

TEST(ConflictUpdate, KeysThatMoveCollideOrComeFromVirtualColumns) {
  WriteFixture f;
  f.create_table("CREATE TABLE t (id INTEGER PRIMARY KEY, x TEXT, y INTEGER, "
                 "v INTEGER GENERATED ALWAYS AS (y * 10) VIRTUAL)");
  f.create_index("CREATE UNIQUE INDEX ix ON t (x)");
  ASSERT_EQ(f.count_of("INSERT INTO t (id, x, y) VALUES (1, 'a', 1), (2, 'b', 2)"), 2u);
  // A collision on an index the target does not name: the new row is gone.
  EXPECT_EQ(f.error_of("INSERT INTO t (id, x, y) VALUES (3, 'a', 0) ON CONFLICT (id) DO UPDATE SET y = 0"),
            "unique constraint violated on index 'ix'");
  EXPECT_EQ(show(f.rows("t")), "(1,'a',1,10)(2,'b',2,20)");
  // "excluded" computes its VIRTUAL column from the proposed values.
  EXPECT_EQ(f.count_of("INSERT INTO t (id, x, y) VALUES (1, 'a', 7) ON CONFLICT (id) DO UPDATE SET y = excluded.v"),
            1u);
  // The key moves: the row and its index entry follow.
  EXPECT_EQ(f.count_of("INSERT INTO t (id, x, y) VALUES (5, 'q', 0) ON CONFLICT (x) DO NOTHING"), 1u);
  EXPECT_EQ(f.count_of("INSERT INTO t (id, x, y) VALUES (9, 'b', 0) ON CONFLICT (x) DO UPDATE SET id = 20"), 1u);
  EXPECT_EQ(f.error_of("INSERT INTO t (id, x, y) VALUES (9, 'q', 0) ON CONFLICT (x) DO UPDATE SET id = 1"),
            "duplicate primary key");
  auto rows = f.rows("t");
  EXPECT_EQ(show(rows), "(1,'a',70,700)(5,'q',0,0)(20,'b',2,20)");
  std::vector<uint8_t> b;
  encode_key_value(b, T("b"));
  auto entry = f.txn().table_get(index_tree_name("t", "ix"), b);
  ASSERT_TRUE(entry && *entry);
  std::vector<uint8_t> twenty;
  encode_key_value(twenty, I(20));
  EXPECT_EQ(**entry, twenty);
  EXPECT_EQ(f.entries(index_tree_name("t", "ix")), 3u);
}

TEST(ConflictUpdate, GeneratedNotNullAndChecksApplyToTheNewRow) {
  for (const bool single : {true, false}) {
    GeneralUpsertOnly guard;
    set_single_pass_upsert(single);
    WriteFixture f;
    f.create_table("CREATE TABLE c (k INTEGER PRIMARY KEY, n INTEGER NOT NULL, m INTEGER CHECK (m < 10))");
    ASSERT_EQ(f.count_of("INSERT INTO c VALUES (1, 1, 1)"), 1u);
    EXPECT_EQ(f.error_of("INSERT INTO c VALUES (1, 0, 0) ON CONFLICT (k) DO UPDATE SET n = NULL"),
              "NOT NULL constraint failed: n");
    EXPECT_EQ(f.error_of("INSERT INTO c VALUES (1, 0, 0) ON CONFLICT (k) DO UPDATE SET m = 10"),
              "CHECK constraint failed: m");
    EXPECT_EQ(show(f.rows("c")), "(1,1,1)");
  }
  WriteFixture g;
  g.create_table("CREATE TABLE g (k INTEGER PRIMARY KEY, a INTEGER, s INTEGER NOT NULL GENERATED ALWAYS AS (a + 1) "
                 "STORED)");
  ASSERT_EQ(g.count_of("INSERT INTO g (k, a) VALUES (1, 1)"), 1u);
  EXPECT_EQ(g.error_of("INSERT INTO g (k, a) VALUES (1, 1) ON CONFLICT (k) DO UPDATE SET a = NULL"),
            "NOT NULL constraint failed: s");
}

TEST(SinglePassUpsert, CountersIncrementInPlace) {
  WriteFixture f;
  f.create_table("CREATE TABLE c (k INTEGER PRIMARY KEY, n INTEGER, name TEXT)");
  const std::string bump = "INSERT INTO c VALUES (1, 0, 'one') ON CONFLICT (k) DO UPDATE SET n = n + 1";
  ASSERT_EQ(f.count_of(bump), 1u);
  ASSERT_EQ(f.count_of(bump), 1u);
  ASSERT_EQ(f.count_of(bump), 1u);
  EXPECT_EQ(show(f.rows("c")), "(1,2,'one')");
  ASSERT_EQ(f.count_of("INSERT INTO c VALUES (2, NULL, 'two'), (3, 9223372036854775806, 'three')"), 2u);
  EXPECT_EQ(f.count_of("INSERT INTO c VALUES (2, 0, '') ON CONFLICT (k) DO UPDATE SET n = n + 1"), 1u);
  EXPECT_EQ(f.count_of("INSERT INTO c VALUES (3, 0, '') ON CONFLICT (k) DO UPDATE SET n = n + 1"), 1u);
  EXPECT_EQ(f.error_of("INSERT INTO c VALUES (3, 0, '') ON CONFLICT (k) DO UPDATE SET n = n + 1"),
            "integer overflow");
  EXPECT_EQ(f.error_of("INSERT INTO c VALUES (1, 0, '') ON CONFLICT (k) DO UPDATE SET n = n - 9223372036854775807, "
                       "n2 = n2"),
            "column 'n2' not found");
  EXPECT_EQ(show(f.rows("c")), "(1,2,'one')(2,NULL,'two')(3,9223372036854775807,'three')");
  auto r = f.run("INSERT INTO c VALUES (1, 0, ''), (4, 4, 'four') ON CONFLICT (k) DO UPDATE SET n = n - 5 "
                 "RETURNING k, n, old.n");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(show(r->query().rows), "(1,-3,2)(4,4,NULL)");
}

TEST(SinglePassUpsert, RowsOlderThanTheirTableAreWidenedFirst) {
  for (const bool single : {true, false}) {
    GeneralUpsertOnly guard;
    set_single_pass_upsert(single);
    WriteFixture f;
    f.create_table("CREATE TABLE c (k INTEGER PRIMARY KEY, n INTEGER, d INTEGER DEFAULT 7, e TEXT)");
    // A row as written before d and e were added: the key and n only.
    std::vector<uint8_t> key;
    encode_key_value(key, I(1));
    ASSERT_TRUE(f.txn().table_insert("c", key, row_of({I(5)})));
    EXPECT_EQ(f.count_of("INSERT INTO c VALUES (1, 0, 0, '') ON CONFLICT (k) DO UPDATE SET d = d + 1, n = n + 1"),
              1u);
    EXPECT_EQ(show(f.rows("c")), "(1,6,8,NULL)") << single;
    auto stored = f.txn().table_get("c", key);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(read_row_header(**stored)->slot_count, 3u);
  }
}

TEST(SinglePassUpsert, InsertTriggersKeepTheGeneralPath) {
  WriteFixture f;
  f.create_table("CREATE TABLE c (k INTEGER PRIMARY KEY, n INTEGER)");
  f.create_table("CREATE TABLE log (id INTEGER PRIMARY KEY, k INTEGER)");
  TriggerDef t;
  t.name = "logged";
  t.target = "c";
  t.timing = TriggerTiming::After;
  t.granularity = TriggerGranularity::ForEachRow;
  t.events = {TriggerEvent{TriggerEvent::Kind::Insert, {}}};
  t.body_sql = "INSERT INTO log (k) VALUES (NEW.k)";
  f.add_trigger(t);
  ASSERT_EQ(f.count_of("INSERT INTO c VALUES (1, 0), (2, 0) ON CONFLICT (k) DO UPDATE SET n = n + 1"), 2u);
  ASSERT_EQ(f.count_of("INSERT INTO c VALUES (2, 0), (3, 0) ON CONFLICT (k) DO UPDATE SET n = n + 1"), 2u);
  EXPECT_EQ(show(f.rows("log")), "(1,1)(2,2)(3,3)");
  EXPECT_EQ(show(f.rows("c")), "(1,0)(2,1)(3,0)");
}

TEST(SinglePassUpsert, TheScratchIsBorrowedOncePerThread) {
  UpsertScratchBorrow first;
  EXPECT_THROW(UpsertScratchBorrow second, std::logic_error);
  first.get().old_row.push_back(I(1));
}

TEST(SinglePassUpsert, AfterASecondBorrowTheScratchIsFreeAgain) {
  {
    UpsertScratchBorrow first;
    EXPECT_THROW(UpsertScratchBorrow second, std::logic_error);
  }
  WriteFixture f;
  f.create_table("CREATE TABLE c (k INTEGER PRIMARY KEY, n INTEGER)");
  EXPECT_EQ(f.count_of("INSERT INTO c VALUES (1, 0), (1, 0) ON CONFLICT (k) DO UPDATE SET n = excluded.n + 3"), 2u);
  EXPECT_EQ(show(f.rows("c")), "(1,3)");
}

// Random upserts (counters, general SET lists, WHERE, RETURNING, overflow,
// NOT NULL and CHECK refusals) over rows of mixed widths: the single pass and
// the general conflict update agree on every result, refusal and table.
TEST(SinglePassUpsert, AgreesWithTheGeneralPathOnRandomUpserts) {
  // With a CHECK the counters take the general evaluation; without one
  // they patch the stored cells.
  const char* tables[] = {
      "CREATE TABLE c (k INTEGER PRIMARY KEY, n INTEGER, m INTEGER NOT NULL DEFAULT 4 CHECK (m < 100), "
      "t TEXT DEFAULT 'd')",
      "CREATE TABLE c (k INTEGER PRIMARY KEY, n INTEGER, m INTEGER NOT NULL DEFAULT 4, t TEXT DEFAULT 'd')",
  };
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const char* table = tables[seed % 2];
    std::mt19937 rng(seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    std::vector<std::string> statements;
    std::vector<std::pair<int, std::vector<Value>>> narrow_rows;
    for (int i = 0; i < 12; ++i) {
      std::vector<Value> cells = {pick(0, 3) == 0 ? N() : I(pick(-5, 5))};
      if (pick(0, 1) == 1) cells.push_back(I(pick(0, 9)));
      narrow_rows.emplace_back(pick(0, 40), std::move(cells));
    }
    const char* sets[] = {
        "n = n + 1",        "n = n - 3, m = m + 2", "m = m + 9223372036854775807", "n = excluded.n * 2",
        "n = m, m = n",      "t = t || 'x'",         "n = NULL",                    "m = NULL",
        "n = n + excluded.m", "m = m - 1",
    };
    for (int i = 0; i < 60; ++i) {
      std::string sql = "INSERT INTO c VALUES ";
      const int rows = pick(1, 3);
      for (int r = 0; r < rows; ++r) {
        if (r > 0) sql += ", ";
        sql += "(" + std::to_string(pick(0, 40)) + ", " + (pick(0, 4) == 0 ? "NULL" : std::to_string(pick(-9, 9))) +
               ", " + std::to_string(pick(0, 9)) + ", 't')";
      }
      sql += " ON CONFLICT (k) DO UPDATE SET ";
      sql += sets[pick(0, 9)];
      if (pick(0, 4) == 0) sql += " WHERE n > 0";
      if (pick(0, 2) == 0) sql += " RETURNING k, n, m, t, old.n";
      statements.push_back(std::move(sql));
    }
    std::vector<std::string> results[2];
    std::string contents[2];
    for (int mode = 0; mode < 2; ++mode) {
      GeneralUpsertOnly guard;
      set_single_pass_upsert(mode == 0);
      WriteFixture f;
      f.create_table(table);
      for (const auto& [k, cells] : narrow_rows) {
        std::vector<uint8_t> key;
        encode_key_value(key, I(k));
        ASSERT_TRUE(f.txn().table_insert("c", key, row_of(cells)));
      }
      for (const std::string& sql : statements) {
        auto r = f.run(sql);
        if (!r) {
          results[mode].push_back(r.error().display());
        } else if (r->is_query()) {
          results[mode].push_back(show(r->query().rows));
        } else {
          results[mode].push_back(std::to_string(r->affected()));
        }
      }
      contents[mode] = show(f.rows("c"));
    }
    ASSERT_EQ(results[0].size(), results[1].size());
    for (size_t i = 0; i < statements.size(); ++i) EXPECT_EQ(results[0][i], results[1][i]) << statements[i];
    EXPECT_EQ(contents[0], contents[1]);
  }
}

}  // namespace
}  // namespace dz::sql::write_testing
