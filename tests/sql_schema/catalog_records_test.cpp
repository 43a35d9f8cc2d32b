#include <gtest/gtest.h>

#include "sql/schema/catalog_records.hpp"
#include "test_support.hpp"

namespace dz::sql {
namespace {

using testing::Bytes;

TriggerDef sample_trigger() {
  TriggerDef t;
  t.name = "trg";
  t.timing = TriggerTiming::After;
  t.events.push_back(TriggerEvent{TriggerEvent::Kind::Insert, {}});
  t.events.push_back(TriggerEvent{TriggerEvent::Kind::Update, {"a", "b"}});
  t.target = "T";
  t.granularity = TriggerGranularity::ForEachStatement;
  t.referencing = TransitionTables{std::string("newrows"), std::nullopt};
  t.when_sql = "a > 1";
  t.body_sql = "INSERT INTO log VALUES (1)";
  t.enabled = false;
  t.created = 0x0102030405060708ull;
  return t;
}

TEST(CatalogRecords, TriggerRecordBytesAndRoundTrip) {
  auto bytes = encode_trigger_def(sample_trigger());
  ASSERT_TRUE(bytes);
  Bytes want;
  want.u8(1).text("trg").u8(1).u16(2).u8(0).u8(2).u16(2).text("a").text("b").text("T").u8(1);
  want.u8(1).text("newrows").text("").u8(1).long_text("a > 1").long_text("INSERT INTO log VALUES (1)");
  want.u8(0).u64(0x0102030405060708ull);
  EXPECT_EQ(*bytes, want.get());
  auto back = decode_trigger_def(*bytes);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->events[1].columns, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(back->referencing->new_table_alias, "newrows");
  EXPECT_FALSE(back->referencing->old_table_alias);
  EXPECT_EQ(back->when_sql, "a > 1");
  EXPECT_FALSE(back->enabled);
  EXPECT_EQ(back->created, 0x0102030405060708ull);
  EXPECT_EQ(*encode_trigger_def(*back), *bytes);
  for (size_t n = 0; n < bytes->size(); ++n) {
    EXPECT_FALSE(decode_trigger_def(std::span<const uint8_t>(bytes->data(), n))) << n;
  }
}

TEST(CatalogRecords, TriggerRecordErrors) {
  auto err = [](std::span<const uint8_t> b) { return decode_trigger_def(b).error().display(); };
  EXPECT_EQ(err(Bytes().u8(2).text("x").u8(0)), "invalid value: invalid trigger definition version");
  EXPECT_EQ(err({}), "invalid value: invalid trigger definition version");
  EXPECT_EQ(err(Bytes().u8(1).u8(0)), "invalid value: truncated schema metadata");
  EXPECT_EQ(err(Bytes().u8(1).text("x").u8(3)), "invalid value: invalid trigger timing tag");
  EXPECT_EQ(err(Bytes().u8(1).text("x").u8(0)), "invalid value: truncated schema metadata");
  EXPECT_EQ(err(Bytes().u8(1).text("x").u8(0).u16(1).u8(3)), "invalid value: invalid trigger event tag");
  EXPECT_EQ(err(Bytes().u8(1).text("x").u8(0).u16(0).text("t").u8(2)),
            "invalid value: invalid trigger granularity tag");
  // An empty alias and an absent one are the same record.
  TriggerDef a = sample_trigger();
  a.referencing = TransitionTables{std::string(""), std::nullopt};
  TriggerDef b = sample_trigger();
  b.referencing = TransitionTables{std::nullopt, std::nullopt};
  EXPECT_EQ(*encode_trigger_def(a), *encode_trigger_def(b));
  EXPECT_FALSE(decode_trigger_def(*encode_trigger_def(a))->referencing->new_table_alias);
}

TEST(CatalogRecords, ViewAndMatviewRecords) {
  ViewDef v{"V", "SELECT 1", {}};
  auto vb = encode_view_def(v);
  ASSERT_TRUE(vb);
  EXPECT_EQ(*vb, Bytes().u8(1).text("V").long_text("SELECT 1").u16(0).get());
  v.column_aliases = {"x", "y"};
  auto back = decode_view_def(*encode_view_def(v));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->column_aliases, v.column_aliases);
  EXPECT_EQ(decode_view_def(Bytes().u8(2).text("V")).error().display(),
            "invalid value: invalid view definition version");

  MatviewDef m{"M", "SELECT 2", "__mv_m", true, 42};
  auto mb = encode_matview_def(m);
  ASSERT_TRUE(mb);
  EXPECT_EQ(*mb, Bytes().u8(1).text("M").long_text("SELECT 2").text("__mv_m").u8(1).u64(42).get());
  auto seven = Bytes().u8(1).text("M").long_text("x").text("b").u8(7).u64(1);
  EXPECT_TRUE(decode_matview_def(seven)->populated);
  EXPECT_EQ(decode_matview_def(Bytes().u8(0)).error().display(),
            "invalid value: invalid matview definition version");
  EXPECT_EQ(decode_matview_def(Bytes().u8(1).text("M").long_text("x").text("b").u8(1)).error().display(),
            "invalid value: truncated schema metadata");
  EXPECT_EQ(encode_view_def(ViewDef{std::string(70000, 'v'), "", {}}).error().display(),
            "invalid value: schema metadata field exceeds 65535 bytes or entries");
}

}  // namespace
}  // namespace dz::sql
