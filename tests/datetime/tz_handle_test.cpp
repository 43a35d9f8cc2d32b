#include <gtest/gtest.h>

#include <map>

#include "datetime/civil.hpp"
#include "datetime/posix_rule.hpp"
#include "datetime/tz_handle.hpp"

using namespace dz::datetime;

namespace {

struct OracleCase {
  const char* zone;
  int year, month, day, hour, minute, second;
  int32_t offset;
};

const OracleCase kOracle[] = {
#include "datetime/zone_oracle_cases.inc"
};

int64_t local_seconds(int64_t y, int m, int d, int hh, int mm, int ss) {
  return days_from_civil(y, m, d) * 86400 + hh * 3600 + mm * 60 + ss;
}

TEST(Civil, DaysRoundTripAcrossEras) {
  for (int64_t z = -3000000; z <= 3000000; z += 997) {
    const CivilDate c = civil_from_days(z);
    ASSERT_EQ(days_from_civil(c.year, c.month, c.day), z);
  }
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
  EXPECT_EQ(days_from_civil(0, 3, 1), -719468);
  EXPECT_EQ(days_in_month(1900, 2), 28u);
  EXPECT_EQ(days_in_month(2000, 2), 29u);
}

TEST(TzHandle, UtcAndFixedOffsets) {
  const TzHandle utc;
  EXPECT_EQ(utc.kind(), TzHandle::Kind::Utc);
  EXPECT_EQ(utc.name(), "UTC");
  EXPECT_EQ(utc.offset_at(1700000000), 0);
  const auto fixed = TzHandle::fixed(-12600);
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->name(), "-03:30");
  EXPECT_EQ(fixed->offset_for_local(0), -12600);
  EXPECT_FALSE(TzHandle::fixed(360000));
  // Copies share one state.
  const TzHandle copy = *fixed;
  EXPECT_TRUE(copy.same_zone(*fixed));
}

TEST(TzHandle, UnknownZoneIsAbsent) {
  EXPECT_FALSE(TzHandle::named("Nowhere/Atlantis"));
  EXPECT_FALSE(TzHandle::named(""));
  // Handles of one zone share its loaded rules.
  EXPECT_TRUE(TzHandle::named("Europe/Berlin")->same_zone(*TzHandle::named("Europe/Berlin")));
}

TEST(TzHandle, GapTakesOffsetBeforeAndFoldOffsetAfter) {
  const auto berlin = TzHandle::named("Europe/Berlin");
  ASSERT_TRUE(berlin);
  const LocalResolution gap = berlin->resolve_local(local_seconds(2024, 3, 31, 2, 30, 0));
  EXPECT_EQ(gap.kind, LocalResolution::Kind::Gap);
  EXPECT_EQ(berlin->offset_for_local(local_seconds(2024, 3, 31, 2, 30, 0)), 3600);
  const LocalResolution fold = berlin->resolve_local(local_seconds(2024, 10, 27, 2, 30, 0));
  EXPECT_EQ(fold.kind, LocalResolution::Kind::Fold);
  EXPECT_EQ(berlin->offset_for_local(local_seconds(2024, 10, 27, 2, 30, 0)), 3600);
  // Past the zone file's table the closing rule still has daylight time.
  EXPECT_EQ(berlin->offset_for_local(local_seconds(2090, 7, 1, 12, 0, 0)), 7200);
  EXPECT_EQ(berlin->rule_at(local_seconds(2090, 7, 1, 12, 0, 0)).abbrev, "CEST");
  EXPECT_EQ(berlin->resolve_local(local_seconds(2090, 3, 26, 2, 30, 0)).kind, LocalResolution::Kind::Gap);
}

TEST(TzHandle, RulesChainBackwardsAndForwards) {
  const auto ny = TzHandle::named("America/New_York");
  ASSERT_TRUE(ny);
  const int64_t t = local_seconds(2050, 1, 15, 12, 0, 0);
  const ZoneRule r = ny->rule_at(t);
  EXPECT_EQ(r.abbrev, "EST");
  EXPECT_LE(r.begin, t);
  EXPECT_GT(r.end, t);
  EXPECT_EQ(ny->rule_at(r.begin - 1).abbrev, "EDT");
  EXPECT_EQ(ny->rule_at(r.end).abbrev, "EDT");
}

TEST(PosixRule, ParsesFooterForms) {
  const auto r = PosixRule::parse("<+1030>-10:30<+11>-11,M10.1.0,M4.1.0");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->std_offset, 37800);
  EXPECT_EQ(r->dst_offset, 39600);
  EXPECT_EQ(r->std_abbrev, "+1030");
  const auto plain = PosixRule::parse("IST-5:30");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->has_rules);
  EXPECT_EQ(plain->std_offset, 19800);
  EXPECT_FALSE(PosixRule::parse("X1"));
  EXPECT_FALSE(PosixRule::parse("CET-1CEST,M3.5.0"));
}

// Local date-times from 1900 to 2100 against Python's zoneinfo.
TEST(TzHandle, MatchesZoneinfoOracle) {
  std::map<std::string, TzHandle> zones;
  for (const OracleCase& c : kOracle) {
    auto it = zones.find(c.zone);
    if (it == zones.end()) it = zones.emplace(c.zone, *TzHandle::named(c.zone)).first;
    const int64_t l = local_seconds(c.year, c.month, c.day, c.hour, c.minute, c.second);
    ASSERT_EQ(it->second.offset_for_local(l), c.offset)
        << c.zone << " " << c.year << "-" << c.month << "-" << c.day << " " << c.hour << ":" << c.minute << ":" << c.second;
  }
}

}  // namespace
