// An UPDATE of a JSONB value under a GIN index rewrites the index's leaves
// of the terms it adds or drops, not those of every term the value holds:
// an entry both versions keep stays where it is. Counted in pages copied
// for writing, which are the pages the commit then seals.
#include <fmt/format.h>

#include "dml_fixture.hpp"
#include "txn/cow_counts.hpp"

namespace dz::sql::dml_testing {
namespace {

// Twelve members, each value distinct per row, so that a row's terms fall
// in leaves all over a large index.
std::string payload(int row, int status) {
  std::string members;
  for (int m = 0; m < 11; ++m) members += fmt::format("\"m{}\": \"v{}-{}\", ", m, m, row);
  return fmt::format("'{{{}\"status\": {}}}'::jsonb", members, status);
}

TEST(GinUpdatePagesTest, OneChangedMemberRewritesItsOwnLeavesOnly) {
  DmlDb db;
  db.ok("CREATE TABLE d (id INTEGER PRIMARY KEY, j JSONB)");
  db.ok("CREATE INDEX d_gin ON d USING gin (j) WITH (ops = 'jsonb_path_ops')");
  for (int first = 0; first < 3000; first += 500) {
    std::string values;
    for (int row = first; row < first + 500; ++row) {
      values += fmt::format("{}({}, {})", row == first ? "" : ", ", row, payload(row, 0));
    }
    db.ok("INSERT INTO d VALUES " + values);
  }
  db.commit();
  auto copies_of = [&](const std::string& sql) {
    const uint64_t before = txn::cow_page_copies();
    db.ok(sql);
    const uint64_t copies = txn::cow_page_copies() - before;
    EXPECT_TRUE(db.indexes_match_rows("d")) << sql;
    db.commit();
    return copies;
  };

  // One member changed: the row's leaf and the two changed terms' leaves,
  // each with the branch pages above it. Rewriting all twelve terms copied
  // a dozen leaves more.
  EXPECT_LE(copies_of("UPDATE d SET j = " + payload(1234, 1) + " WHERE id = 1234"), 9u);
  // The same value again: the table's leaf alone.
  EXPECT_LE(copies_of("UPDATE d SET j = " + payload(1234, 1) + " WHERE id = 1234"), 3u);
  // A value that shares nothing with the old one still drops and adds every term.
  EXPECT_GE(copies_of("UPDATE d SET j = " + payload(77, 1) + " WHERE id = 2345"), 12u);
  EXPECT_EQ(db.query("SELECT id FROM d WHERE j @> '{\"status\": 1}'::jsonb ORDER BY id"), Lines({"1234", "2345"}));
  EXPECT_EQ(db.query("SELECT id FROM d WHERE j @> '{\"m3\": \"v3-77\"}'::jsonb ORDER BY id"), Lines({"77", "2345"}));
  EXPECT_EQ(db.query("SELECT count(*) FROM d WHERE j @> '{\"status\": 0}'::jsonb"), Lines({"2998"}));
}

}  // namespace
}  // namespace dz::sql::dml_testing
