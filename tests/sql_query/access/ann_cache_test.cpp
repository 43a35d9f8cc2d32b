// The ANN index cache: keys, the currency rule under each marker state,
// lookup and publication.
#include <gtest/gtest.h>

#include "sql/access/ann/ann_cache.hpp"
#include "sql/access/ann/ann_markers.hpp"

namespace dz::sql {
namespace {

using core::ExtensionMap;

TEST(AnnCache, KeysFoldTheTableName) {
  EXPECT_EQ(ann_cache_key("Docs", 2, 2), "ann:docs:2:cosine");
  EXPECT_EQ(ann_cache_key("Docs", 3, 0), "ann:docs:3:l2");
  EXPECT_EQ(ann_cache_key("Docs", 3, 1), "ann:docs:3:inner");
  EXPECT_EQ(ann_meta_key_pending("Docs"), "ann_pending:docs");
  EXPECT_EQ(ann_meta_key_failed_commit("Docs"), "ann_failed_commit:docs");
  EXPECT_EQ(ann_meta_key_append_history("Docs"), "ann_append_history:docs");
  EXPECT_EQ(ann_meta_key_dml_gen("Docs"), "ann_dml_gen:docs");
}

// An entry of generation G = 10 covering row ids up to M.
TEST(AnnCache, CurrencyUnderEachMarkerState) {
  struct Case {
    const char* what;
    int64_t max_row_id;
    std::function<void(ExtensionMap::Locked&)> mark;
    bool current;
  } cases[] = {
      {"no markers", 100, [](auto&) {}, true},
      {"pending commit", 100, [](auto& m) { m.put(ann_meta_key_pending("Docs"), std::make_shared<AnnPendingList>(AnnPendingList{{7}})); }, false},
      {"failed commit", 100, [](auto& m) { m.put(ann_meta_key_failed_commit("Docs"), std::make_shared<AnnFailedCommit>(AnnFailedCommit{7})); }, false},
      {"dml generation above", 100, [](auto& m) { m.put(ann_meta_key_dml_gen("Docs"), std::make_shared<AnnDmlGeneration>(AnnDmlGeneration{11})); }, false},
      {"dml generation at", 100, [](auto& m) { m.put(ann_meta_key_dml_gen("Docs"), std::make_shared<AnnDmlGeneration>(AnnDmlGeneration{10})); }, true},
      // Commits record the folded name; the reader asks with the stored one.
      {"dml generation under the folded name", 100, [](auto& m) { m.put("ann_dml_gen:docs", std::make_shared<AnnDmlGeneration>(AnnDmlGeneration{11})); }, false},
      {"appended above M", 100,
       [](auto& m) {
         auto h = std::make_shared<AnnAppendHistory>();
         ann_history_add(*h, 11, 101);
         m.put(ann_meta_key_append_history("Docs"), h);
       },
       true},
      {"appended at M", 100,
       [](auto& m) {
         auto h = std::make_shared<AnnAppendHistory>();
         ann_history_add(*h, 11, 100);
         m.put(ann_meta_key_append_history("Docs"), h);
       },
       false},
      {"appended before the build", 100,
       [](auto& m) {
         auto h = std::make_shared<AnnAppendHistory>();
         ann_history_add(*h, 9, 5);
         m.put(ann_meta_key_append_history("Docs"), h);
       },
       true},
      {"folded summary above M", 100,
       [](auto& m) {
         auto h = std::make_shared<AnnAppendHistory>();
         for (uint64_t g = 1; g <= 300; ++g) ann_history_add(*h, 10 + g, 100 + int64_t(g));
         m.put(ann_meta_key_append_history("Docs"), h);
       },
       true},
      {"folded summary at M", 150,
       [](auto& m) {
         auto h = std::make_shared<AnnAppendHistory>();
         for (uint64_t g = 1; g <= 300; ++g) ann_history_add(*h, 10 + g, 100 + int64_t(g));
         m.put(ann_meta_key_append_history("Docs"), h);
       },
       false},
      // A bulk load before the build (low rows) folded out together with
      // appends above the index: only the appends after the build count.
      {"folded appends from before the build", 100,
       [](auto& m) {
         auto h = std::make_shared<AnnAppendHistory>();
         for (uint64_t g = 1; g <= 10; ++g) ann_history_add(*h, g, int64_t(g));
         for (uint64_t g = 11; g <= 300; ++g) ann_history_add(*h, g, 90 + int64_t(g));
         m.put(ann_meta_key_append_history("Docs"), h);
       },
       true},
      {"negative M with an append", -1,
       [](auto& m) {
         auto h = std::make_shared<AnnAppendHistory>();
         ann_history_add(*h, 11, 5);
         m.put(ann_meta_key_append_history("Docs"), h);
       },
       false},
      {"marker of another type", 100, [](auto& m) { m.put(ann_meta_key_pending("Docs"), std::make_shared<int>(1)); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExtensionMap map;
    auto locked = map.lock();
    c.mark(locked);
    EXPECT_EQ(ann_cache_entry_is_current(locked, "Docs", {}, c.max_row_id, 10), c.current);
  }
}

std::shared_ptr<AnnCacheEntry> entry(uint64_t generation, const AnnIndexSignature& s) {
  std::vector<vector::AnnBuildRow> rows(1);
  rows[0].vector.append(std::vector<float>{1, 0});
  rows[0].row_id = 1;
  auto index = vector::AnnIndex::build(std::move(rows), 0, 0, 2);
  EXPECT_TRUE(index);
  auto e = std::make_shared<AnnCacheEntry>(AnnCacheEntry{std::move(*index), {}, s, false, {}, {}, generation, 1});
  return e;
}

TEST(AnnCache, LookupAndPublication) {
  ExtensionMap map;
  const std::vector<ColumnDef> columns(3);
  const AnnIndexSignature sig = AnnIndexSignature::make(2, std::vector<uint16_t>{}, 2, 0, columns);
  const AnnIndexSignature other = AnnIndexSignature::make(2, std::vector<uint16_t>{1}, 2, 0, columns);
  const std::string key = "ann:t:2:l2";
  auto hit = [&](uint64_t at) { return *ann_cache_lookup(map, key, "t", sig, at); };

  EXPECT_EQ(hit(5), nullptr);
  auto e5 = entry(5, sig);
  EXPECT_EQ(*ann_cache_publish(map, key, "t", e5), e5);
  EXPECT_EQ(hit(5), e5);
  EXPECT_EQ(hit(4), nullptr);  // older snapshot: not used, not dropped
  EXPECT_EQ(hit(5), e5);
  // An equal entry published later returns the first one.
  EXPECT_EQ(*ann_cache_publish(map, key, "t", entry(5, sig)), e5);
  // An older entry is returned unpublished.
  auto e3 = entry(3, sig);
  EXPECT_EQ(*ann_cache_publish(map, key, "t", e3), e3);
  EXPECT_EQ(hit(9), e5);
  // A signature mismatch drops the entry.
  EXPECT_EQ(*ann_cache_lookup(map, key, "t", other, 9), nullptr);
  EXPECT_EQ(hit(9), nullptr);
  // Nothing is published while a commit of the table is in flight.
  map.lock().put(ann_meta_key_pending("t"), std::make_shared<AnnPendingList>(AnnPendingList{{1}}));
  auto e6 = entry(6, sig);
  EXPECT_EQ(*ann_cache_publish(map, key, "t", e6), e6);
  map.lock().erase(ann_meta_key_pending("t"));
  EXPECT_EQ(hit(9), nullptr);
  // Another type under the key.
  map.lock().put(key, std::make_shared<std::string>("x"));
  auto bad = ann_cache_lookup(map, key, "t", sig, 9);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "invalid value: ANN cache type mismatch for ann:t:2:l2");
  ASSERT_FALSE(ann_cache_publish(map, key, "t", e6));
  // Persisting replaces it without complaint.
  ann_cache_publish_persisted(map, key, "t", e6);
  EXPECT_EQ(hit(9), e6);
}

}  // namespace
}  // namespace dz::sql
