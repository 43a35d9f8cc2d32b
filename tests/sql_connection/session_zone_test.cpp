// The session time zone: names of SET TIME ZONE forms, refusals, and what
// COMMIT, ROLLBACK and ROLLBACK TO keep of zones set inside a transaction.
#include "connection_fixture.hpp"
#include "sql/connection/session_zone.hpp"

namespace dz::sql::testing {
namespace {

TEST_F(ConnectionTest, SetTimeZoneNamesAndRefusals) {
  struct Case {
    const char* sql;
    const char* answer;
    const char* name;  // the session zone's name afterwards
  };
  const Case cases[] = {
      {"SET TIME ZONE '  Europe/Berlin '", "ok", "Europe/Berlin"},
      {"SET TIME ZONE 5.5", "ok", "+05:30"},
      {"SET TIME ZONE -5", "ok", "-05:00"},
      {"SET TIME ZONE DEFAULT", "ok", "UTC"},
      {"SET TIME ZONE 'Asia/Tokyo'", "ok", "Asia/Tokyo"},
      {"SET TIME ZONE LOCAL", "ok", "UTC"},
      {"SET TIME ZONE 16", "invalid timezone: UTC offset +16:00 is outside PostgreSQL's -15:59:59..+15:59:59 range",
       "UTC"},
      {"SET TIME ZONE 'No/Such_Zone'", nullptr, "UTC"},
      {"SET LOCAL TIME ZONE 'UTC'", "no active transaction", "UTC"},
  };
  auto c = open();
  EXPECT_EQ(c->session_zone().name, "UTC");
  for (const Case& k : cases) {
    const std::string got = run(*c, k.sql);
    if (k.answer != nullptr) {
      EXPECT_EQ(got, k.answer) << k.sql;
    } else {
      EXPECT_NE(got, "ok") << k.sql;
    }
    EXPECT_EQ(c->session_zone().name, k.name) << k.sql;
  }
}

TEST_F(ConnectionTest, TransactionsSettleTheSessionZone) {
  struct Case {
    std::vector<const char*> script;
    const char* name;
  };
  const Case cases[] = {
      {{"BEGIN", "SET TIME ZONE 'Asia/Tokyo'", "ROLLBACK"}, "UTC"},
      {{"BEGIN", "SET TIME ZONE 'Asia/Tokyo'", "COMMIT"}, "Asia/Tokyo"},
      {{"BEGIN", "SET LOCAL TIME ZONE 'Asia/Tokyo'", "COMMIT"}, "UTC"},
      {{"BEGIN", "SET LOCAL TIME ZONE 'Asia/Tokyo'"}, "Asia/Tokyo"},
      {{"BEGIN", "SET TIME ZONE 'Europe/Paris'", "SAVEPOINT s", "SET TIME ZONE 'Asia/Tokyo'", "ROLLBACK TO SAVEPOINT s",
        "COMMIT"},
       "Europe/Paris"},
      {{"BEGIN", "SAVEPOINT s", "SET LOCAL TIME ZONE 'Asia/Tokyo'", "SET TIME ZONE 'Europe/Paris'",
        "ROLLBACK TO SAVEPOINT s"},
       "UTC"},
      {{"BEGIN READ ONLY", "SET TIME ZONE 'Asia/Tokyo'", "COMMIT"}, "Asia/Tokyo"},
      {{"BEGIN READ ONLY", "SET TIME ZONE 'Asia/Tokyo'", "ROLLBACK"}, "UTC"},
  };
  for (const Case& k : cases) {
    auto c = open();
    std::string trace;
    for (const char* sql : k.script) {
      trace += std::string(sql) + "; ";
      ASSERT_EQ(run(*c, sql), "ok") << trace;
    }
    EXPECT_EQ(c->session_zone().name, k.name) << trace;
  }
}

TEST(SessionZone, OffsetNamesAndEquality) {
  EXPECT_EQ(offset_zone_name(19800), "+05:30");
  EXPECT_EQ(offset_zone_name(-3600), "-01:00");
  EXPECT_EQ(offset_zone_name(45), "+00:00:45");
  EXPECT_EQ(offset_zone_name(-18000), "-05:00");
  // One fixed offset made twice is one zone; a different offset or name is not.
  auto a = datetime::TzHandle::fixed(3600);
  auto b = datetime::TzHandle::fixed(3600);
  auto d = datetime::TzHandle::fixed(7200);
  ASSERT_TRUE(a && b && d);
  EXPECT_TRUE(same_time_zone(*a, *b));
  EXPECT_FALSE(same_time_zone(*a, *d));
  auto tokyo = datetime::TzHandle::named("Asia/Tokyo");
  auto tokyo2 = datetime::TzHandle::named("Asia/Tokyo");
  auto paris = datetime::TzHandle::named("Europe/Paris");
  ASSERT_TRUE(tokyo && tokyo2 && paris);
  EXPECT_TRUE(same_time_zone(*tokyo, *tokyo2));
  EXPECT_FALSE(same_time_zone(*tokyo, *paris));
  EXPECT_FALSE(same_time_zone(*tokyo, datetime::TzHandle::utc()));
  auto named_utc = datetime::TzHandle::named("UTC");
  ASSERT_TRUE(named_utc);
  EXPECT_TRUE(same_time_zone(*named_utc, datetime::TzHandle::utc()));
}

TEST(SessionZone, DateAtAnInstantIsCachedPerInstant) {
  SessionZone z;
  z.zone = *datetime::TzHandle::named("Asia/Tokyo");
  // 2024-03-01T15:00:00Z is already March 2 in Tokyo (+09:00).
  const int64_t instant = int64_t{1709305200} * 1000000;
  auto d = session_date_at(z, instant);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->day, 2u);
  ASSERT_TRUE(z.date_cache);
  EXPECT_EQ(z.date_cache->first, instant);
  // One microsecond before local midnight still belongs to March 1.
  const int64_t before_midnight = instant - 1;
  auto e = session_date_at(z, before_midnight);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->day, 1u);
}

}  // namespace
}  // namespace dz::sql::testing
