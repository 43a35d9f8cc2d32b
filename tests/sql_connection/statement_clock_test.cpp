// The statement clock: inside BEGIN every statement sees the transaction's
// instant as now() and its own start as statement_timestamp(); the session
// zone decides local times.
#include "connection_fixture.hpp"
#include "sql/datetime/zones.hpp"
#include "sql/eval/value_text.hpp"

namespace dz::sql::testing {
namespace {

Row one_row(Connection& c, std::string_view sql) {
  auto r = c.query(sql, {});
  EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().display());
  if (!r || r->rows.size() != 1) {
    ADD_FAILURE() << sql << ": expected one row";
    return {};
  }
  return r->rows[0];
}

// Waits until the wall clock shows a later microsecond.
void next_microsecond() {
  const int64_t start = wall_clock_micros();
  while (wall_clock_micros() == start) {
  }
}

TEST_F(ConnectionTest, TransactionTimeIsFixedAtBegin) {
  auto c = open();
  const char* sql = "SELECT now(), statement_timestamp()";
  Row outside = one_row(*c, sql);
  ASSERT_EQ(outside.size(), 2u);
  EXPECT_EQ(outside[0].cmp_full(outside[1]), Ordering::Equal);

  ASSERT_TRUE(c->execute("BEGIN READ ONLY"));
  Row first = one_row(*c, sql);
  next_microsecond();
  Row second = one_row(*c, sql);
  ASSERT_TRUE(c->execute("COMMIT"));
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(first[0].cmp_full(second[0]), Ordering::Equal);
  EXPECT_NE(first[1].cmp_full(second[1]), Ordering::Equal);

  next_microsecond();
  Row after = one_row(*c, sql);
  EXPECT_NE(after[0].cmp_full(first[0]), Ordering::Equal);
}

TEST_F(ConnectionTest, SessionZoneShiftsLocalTime) {
  auto c = open();
  ASSERT_TRUE(c->execute("SET TIME ZONE 5.5"));
  Row r = one_row(*c, "SELECT EXTRACT(EPOCH FROM LOCALTIMESTAMP - NOW())");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(value_display(r[0]), "19800.0");
}

}  // namespace
}  // namespace dz::sql::testing
