// Decoding entries into output rows under a SELECT list's RowDecodePlan
// against the general template: whole rows decoded and projected by the
// general projection. Random tables whose rows have every shape the fast
// forms meet or must refuse (NULLs before and in wanted cells, rows older
// than added columns with and without DEFAULTs, dropped columns, VIRTUAL
// columns, TEXT between fixed-width cells), then the byte-level refusals.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <random>

#include "access_fixture.hpp"
#include "sql/access/projected_row.hpp"
#include "sql/encoding/key_codec.hpp"
#include "sql/encoding/row_codec.hpp"
#include "sql/schema/stored_eval.hpp"
#include "sql/eval/value_text.hpp"
#include "sql/select/projection.hpp"
#include "sql_query/dml/dml_fixture.hpp"

namespace dz::sql {
namespace {

using namespace access_testing;
using dml_testing::DmlDb;

std::string shown(const Row& row) {
  std::string s;
  for (const Value& v : row) s += (s.empty() ? "" : "|") + value_display(v) + ":" + v.data_type().display();
  return s;
}

// The general road's output row of one entry, or its error text.
std::string general(const TableSchema& t, const SelectStmt& s, std::span<const uint8_t> key,
                    std::span<const uint8_t> value) {
  auto whole = decode_row(t, key, value, nullptr);
  if (!whole) return "error: " + whole.error().display();
  auto projected = project_rows(t.columns, s.columns, {std::move(*whole)}, nullptr, nullptr);
  if (!projected) return "error: " + projected.error().display();
  return shown(projected->rows.at(0));
}

std::string fast(ProjectedRowDecoder& d, std::span<const uint8_t> key, std::span<const uint8_t> value) {
  auto row = d.decode(key, value);
  if (!row) return "error: " + row.error().display();
  return shown(*row);
}

TEST(ProjectedRows, EqualTheGeneralTemplateOnEveryRowShape) {
  const uint64_t seed = (std::getenv("DZ_SEED") ? std::stoul(std::getenv("DZ_SEED")) : 20261215u);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  DmlDb db;
  db.ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, r REAL, s TEXT, d DATE, b BOOLEAN, n INTEGER, "
        "w TEXT COLLATE NOCASE, iv INTERVAL)");
  db.ok("CREATE TABLE k (name TEXT, x INTEGER, y INTEGER, PRIMARY KEY (name, x))");
  auto maybe = [&](std::string v) { return pick(0, 5) == 0 ? std::string("NULL") : v; };
  bool has_r = true, has_ef = false;
  auto add_rows = [&](int from, int to) {
    for (int id = from; id < to; ++id) {
      std::string names = "id, a, s, d, b, n, w, iv";
      std::string values = fmt::format(
          "{}, {}, {}, {}, {}, {}, {}, {}", id, maybe(std::to_string(pick(-9, 9))), maybe(fmt::format("'s{}'", pick(0, 99))),
          maybe(fmt::format("DATE '2024-01-{:02}'", pick(1, 28))), maybe(pick(0, 1) ? "true" : "false"),
          maybe(std::to_string(pick(0, 3))), maybe(pick(0, 1) ? "'Ab'" : "'aB'"),
          maybe(fmt::format("INTERVAL '{} days'", pick(0, 9))));
      if (has_r) {
        names += ", r";
        values += ", " + maybe(std::to_string(pick(0, 40) / 4.0));
      }
      if (has_ef) {
        names += ", e, f";
        values += ", " + maybe(std::to_string(pick(0, 5))) + ", " + maybe("'late'");
      }
      db.ok(fmt::format("INSERT INTO t ({}) VALUES ({})", names, values));
      db.ok(fmt::format("INSERT INTO k VALUES ('n{}', {}, {})", pick(0, 20), id, maybe(std::to_string(pick(0, 9)))));
    }
  };
  add_rows(1, 60);
  db.ok("ALTER TABLE t ADD COLUMN e INTEGER DEFAULT 7");
  db.ok("ALTER TABLE t ADD COLUMN f TEXT");
  has_ef = true;
  add_rows(60, 120);
  db.commit();
  const char* lists[] = {"*", "id, a, r, s, d, b, n, w, iv, e, f", "a", "s", "r, a", "id, a", "a, id", "n, s, id",
                         "d, b", "iv", "w", "e", "f", "e, f, a", "a, a", "s, id, s", "id", "a + 1, s IS NULL",
                         "CASE WHEN a > 0 THEN s ELSE w END, coalesce(e, a)", "a / n", "w = 'ab'", "1", "t.a, t.s",
                         "v", "v, a", "*, v"};
  const char* k_lists[] = {"*", "name, x, y", "y", "x, name", "y, name", "name"};
  for (int round = 0; round < 2; ++round) {
    if (round == 1) {
      // The same after a dropped column and an added VIRTUAL one.
      db.ok("ALTER TABLE t DROP COLUMN r");
      db.ok("ALTER TABLE t ADD COLUMN v INTEGER GENERATED ALWAYS AS (a * 2) VIRTUAL");
      has_r = false;
      add_rows(120, 150);
      db.commit();
    }
    for (const auto& [table, picks] : {std::pair{"t", std::span<const char* const>(lists)},
                                       std::pair{"k", std::span<const char* const>(k_lists)}}) {
      const TableSchema& t = *db.schema().table(table);
      const dml_testing::TreeEntries entries = db.tree(table);
      for (const char* list : picks) {
        const std::string_view l(list);
        const bool names_r = l.find(", r,") != l.npos || l.starts_with("r,");
        const bool names_v = l == "v" || l.starts_with("v,") || l.ends_with(", v");
        if (table == std::string("t") && ((round == 1 && names_r) || (round == 0 && names_v))) {
          continue;  // no such column in this round
        }
        const SelectStmt s = parse_select(fmt::format("SELECT {} FROM {}", list, table));
        const std::optional<RowDecodePlan> plan = build_row_decode_plan(s.columns, t);
        if (std::string_view(list) == "a / n") {
          EXPECT_TRUE(plan.has_value());
        }
        if (!plan) continue;
        ProjectedRowDecoder decoder(*plan, t, nullptr);
        for (const auto& [key, value] : entries) {
          ASSERT_EQ(fast(decoder, key, value), general(t, s, key, value)) << list;
        }
      }
    }
  }
}

// Rows whose bytes say something else than the plan expects: the fast forms
// refuse them with the general road's errors, or read them the general way.
TEST(ProjectedRows, ByteLevelRefusals) {
  const TableSchema t = make_table("t",
                                   {column("id", ValueKind::Integer, false), column("a", ValueKind::Integer),
                                    column("b", ValueKind::Integer), column("c", ValueKind::Text)},
                                   {0});
  const std::vector<uint8_t> key = encode_key(std::vector<Value>{Value::integer(5)});
  auto decode_with = [&](std::string_view list, std::span<const uint8_t> k, std::span<const uint8_t> row) {
    const SelectStmt s = parse_select("SELECT " + std::string(list) + " FROM t");
    const std::optional<RowDecodePlan> plan = build_row_decode_plan(s.columns, t);
    EXPECT_TRUE(plan.has_value());
    ProjectedRowDecoder decoder(*plan, t, nullptr);
    return fast(decoder, k, row);
  };
  const std::vector<uint8_t> good = *encode_row(std::vector<Value>{Value::integer(1), Value::integer(2), Value::text("x")});
  EXPECT_EQ(decode_with("*", key, good), "5:INTEGER|1:INTEGER|2:INTEGER|x:TEXT");
  EXPECT_EQ(decode_with("c, a", key, good), "x:TEXT|1:INTEGER");
  // A header of 9 stored columns needs a 2-byte bitmap.
  const std::vector<uint8_t> short_bitmap = {9, 0x80, 0};
  EXPECT_EQ(decode_with("*", key, short_bitmap), "error: invalid value: truncated null bitmap");
  EXPECT_EQ(decode_with("c", key, std::vector<uint8_t>{3}), "error: invalid value: row data too short");
  // A NULL before the wanted cell, a row of another width: read the
  // general way, the same values.
  const std::vector<uint8_t> with_null = *encode_row(std::vector<Value>{Value(), Value::integer(2), Value::text("y")});
  EXPECT_EQ(decode_with("c, b", key, with_null), "y:TEXT|2:INTEGER");
  EXPECT_EQ(decode_with("*", key, with_null), "5:INTEGER|NULL:NULL|2:INTEGER|y:TEXT");
  const std::vector<uint8_t> narrow = *encode_row(std::vector<Value>{Value::integer(1), Value::integer(2)});
  EXPECT_EQ(decode_with("c, b", key, narrow), "NULL:NULL|2:INTEGER");
  EXPECT_EQ(decode_with("*", key, narrow), "5:INTEGER|1:INTEGER|2:INTEGER|NULL:NULL");
  // The key read as an INTEGER key must be one.
  const std::vector<uint8_t> text_key = encode_key(std::vector<Value>{Value::text("k")});
  EXPECT_EQ(decode_with("id, a", text_key, good), "error: invalid value: not an integer key");
  // A computed item's error is the row's.
  EXPECT_EQ(decode_with("a, a / (b - 2)", key, good), "error: " + [&] {
    auto r = eval_const_expr(parse_expr("1 / 0"), nullptr);
    return r ? std::string() : r.error().display();
  }());
}

}  // namespace
}  // namespace dz::sql
