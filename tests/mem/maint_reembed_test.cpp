// Re-embed runs: page-by-page migration with the mark committed beside each
// page, in place or into another atom table, plaintext and encrypted; the
// refusals that leave the metadata as it was; cancellation and resumption;
// the re-weave of similarity policies in the repair phase.
#include <gtest/gtest.h>

#include <functional>

#include "mem/maint/reembed_mark.hpp"
#include "mem/maint/reembed_run.hpp"
#include "mem/maint/similarity_policy.hpp"
#include "maint_fixture.hpp"

namespace dz::mem::testing {
namespace {

// The mock's vectors in any dimension, with a hook that runs before each
// call answers (the engine lock is not held then).
class HookedEmbedder final : public Embedder {
 public:
  explicit HookedEmbedder(uint64_t dim) : mock_(dim, EmbeddingMetric::Cosine) {}
  uint64_t dim() const override { return mock_.dim(); }
  EmbeddingMetric metric() const override { return mock_.metric(); }
  std::string_view model_id() const override { return MockEmbedder::kModelId; }
  Result<std::vector<Embedding>, EmbedError> embed_with_cancel(std::span<const std::string_view> texts,
                                                              const CancelFlag& cancel) const override {
    batch_sizes.push_back(texts.size());
    if (hook) hook(static_cast<int>(batch_sizes.size()));
    if (cancel.is_cancelled()) return fail(EmbedError::interrupted());
    auto out = mock_.embed_with_cancel(texts, cancel);
    if (out && drop_one_at == static_cast<int>(batch_sizes.size())) out->pop_back();
    return out;
  }
  std::function<void(int)> hook;
  int drop_one_at = 0;
  mutable std::vector<size_t> batch_sizes;

 private:
  MockEmbedder mock_;
};

class ReembedTest : public MaintTest {
 protected:
  std::string metadata(const std::string& region) {
    return rows("SELECT CAST(metadata AS TEXT) FROM memory_regions WHERE name = '" + region + "'");
  }
  std::string mark_done_through(const std::string& region) {
    return rows("SELECT metadata ->> 'reembed_done_through' FROM memory_regions WHERE name = '" + region + "'");
  }
  std::vector<int64_t> store_many(const std::string& region, int n) {
    std::vector<AtomSpec> specs;
    for (int i = 0; i < n; ++i) {
      AtomSpec s{.kind = "k", .text = "word" + std::to_string(i % 37) + " other" + std::to_string(i % 11)};
      s.payload.as_object().set("i", json::JsonValue::from_i64(i));
      specs.push_back(std::move(s));
    }
    return store(region, specs);
  }
};

TEST_F(ReembedTest, SixHundredAtomsMoveToTheWiderTableInThreeCommittedPages) {
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "sealed" : "plain");
    const std::string r = encrypted ? "s" : "p";
    const std::string suffix = encrypted ? "_enc" : "";
    const int64_t rid = make_region(r, encrypted);
    auto ids = store_many(r, 600);
    const std::string bindings_before =
        encrypted ? rows("SELECT id, key_slot, key_gen FROM memory_atoms_d8_cosine_enc ORDER BY id") : "";
    auto target = std::make_shared<HookedEmbedder>(16);
    std::vector<std::string> marks_seen;
    target->hook = [&](int) { marks_seen.push_back(mark_done_through(r)); };
    auto report = reembed_region(*engine_, r, target);
    ASSERT_TRUE(report) << outcome(report);
    EXPECT_EQ(report->atoms_migrated, 600u);
    EXPECT_EQ(report->model_id, "mock-fnv1a-bow-v1");
    EXPECT_EQ(report->ann_rebuilt, !encrypted);
    EXPECT_EQ(target->batch_sizes, (std::vector<size_t>{256, 256, 88}));
    // Each page's mark was committed before the next page was embedded.
    EXPECT_EQ(marks_seen, (std::vector<std::string>{"0", std::to_string(ids[255]), std::to_string(ids[511])}));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM memory_atoms_d16_cosine" + suffix + " WHERE region_id = " + std::to_string(rid)),
              "600");
    EXPECT_EQ(rows("SELECT COUNT(*) FROM memory_atoms_d8_cosine" + suffix + " WHERE region_id = " + std::to_string(rid)),
              "0");
    EXPECT_EQ(metadata(r), "NULL");
    EXPECT_EQ(rows("SELECT embedding_dim, model_id FROM memory_regions WHERE id = " + std::to_string(rid)),
              "16|mock-fnv1a-bow-v1");
    if (encrypted) {
      EXPECT_EQ(rows("SELECT id, key_slot, key_gen FROM memory_atoms_d16_cosine_enc ORDER BY id"), bindings_before);
    }
    // Every atom opens to its text and payload under its old id.
    auto hits = fetch_by_ids(*engine_, r, ids);
    ASSERT_TRUE(hits) << outcome(hits);
    for (size_t i = 0; i < ids.size(); ++i) {
      ASSERT_TRUE((*hits)[i].has_value()) << i;
      EXPECT_EQ((*hits)[i]->text, "word" + std::to_string(i % 37) + " other" + std::to_string(i % 11));
      EXPECT_EQ((*hits)[i]->payload.as_object().find("i")->number_text(), std::to_string(i));
    }
    // The new vectors are the target embedder's.
    if (!encrypted) {
      auto want = MockEmbedder(16, EmbeddingMetric::Cosine).embed(std::vector<std::string_view>{"word0 other0"}).value();
      auto c = conn();
      auto got = c->query("SELECT embedding FROM memory_atoms_d16_cosine WHERE id = " + std::to_string(ids[0]), {}).value();
      auto v = got.rows[0][0].as_vector();
      EXPECT_EQ(std::vector<float>(v.begin(), v.end()), want[0]);
    }
    // Running again with the same embedder changes nothing.
    auto again = reembed_region(*engine_, r, target);
    ASSERT_TRUE(again) << outcome(again);
    EXPECT_EQ(again->atoms_migrated, 0u);
  }
}

TEST_F(ReembedTest, SameTableRewritesVectorsInPlace) {
  for (bool encrypted : {false, true}) {
    const std::string r = encrypted ? "s" : "p";
    make_region(r, encrypted);
    auto ids = store_many(r, 5);
    // A different model id over the same dimension and metric.
    class Renamed final : public Embedder {
     public:
      uint64_t dim() const override { return 8; }
      EmbeddingMetric metric() const override { return EmbeddingMetric::Cosine; }
      std::string_view model_id() const override { return "other-model"; }
      Result<std::vector<Embedding>, EmbedError> embed_with_cancel(std::span<const std::string_view> texts,
                                                                  const CancelFlag&) const override {
        return std::vector<Embedding>(texts.size(), Embedding(8, 0.5f));
      }
    };
    auto report = reembed_region(*engine_, r, std::make_shared<Renamed>());
    ASSERT_TRUE(report) << outcome(report);
    EXPECT_EQ(report->atoms_migrated, 5u);
    EXPECT_EQ(rows("SELECT model_id FROM memory_regions WHERE name = '" + r + "'"), "other-model");
    auto hits = fetch_by_ids(*engine_, r, ids);
    ASSERT_TRUE(hits) << outcome(hits);
    EXPECT_EQ((*hits)[4]->text, "word4 other4");
  }
}

TEST_F(ReembedTest, TextlessAtomRefusesAndLeavesMetadataByteForByte) {
  make_region("r", false);
  store_many("r", 3);
  ASSERT_EQ(run("UPDATE memory_regions SET metadata = '{\"z\":[1,2.50],\"a\":\"x\"}' WHERE name = 'r'"), "ok");
  const std::string before = metadata("r");
  ASSERT_EQ(run("UPDATE memory_atoms_d8_cosine SET text_content = '' WHERE id = 2"), "ok");
  auto report = reembed_region(*engine_, "r", std::make_shared<HookedEmbedder>(16));
  EXPECT_EQ(outcome(report),
            "region 'r' has 1 atom(s) stored with a vector but no text, so no new vector can be computed for them; "
            "re-embedding would leave them on the old model's vectors while reporting the region converted");
  EXPECT_EQ(metadata("r"), before);
}

TEST_F(ReembedTest, CancelledRunResumesAfterItsLastCommittedPage) {
  make_region("r", false);
  auto ids = store_many("r", 600);
  auto target = std::make_shared<HookedEmbedder>(16);
  CancelFlag flag = CancelFlag::make();
  db_->set_cancel(flag);
  target->hook = [&](int call) {
    if (call == 2) flag.cancel();
  };
  EXPECT_EQ(outcome(reembed_region(*engine_, "R", target)), "the operation was cancelled");
  untrip();
  EXPECT_EQ(mark_done_through("r"), std::to_string(ids[255]));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM memory_atoms_d16_cosine"), "256");

  // Meanwhile: another target is refused, and so is every use of the region.
  EXPECT_EQ(outcome(reembed_region(*engine_, "r", std::make_shared<HookedEmbedder>(32))),
            "region 'r' is part-way through a re-embed to model 'mock-fnv1a-bow-v1' (16 dim, cosine); finish that "
            "one before starting another");
  FetchOptions options;
  EXPECT_EQ(outcome(fetch(*engine_, "r", options)),
            "region 'r' stopped during re-embedding to 'mock-fnv1a-bow-v1'; resume reembed_region before using it");

  target->hook = nullptr;
  target->batch_sizes.clear();
  auto resumed = reembed_region(*engine_, "r", target);
  ASSERT_TRUE(resumed) << outcome(resumed);
  EXPECT_EQ(resumed->atoms_migrated, 344u);
  EXPECT_EQ(target->batch_sizes, (std::vector<size_t>{256, 88}));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM memory_atoms_d16_cosine"), "600");
  EXPECT_EQ(metadata("r"), "NULL");
}

TEST_F(ReembedTest, FreshRunCancelledInItsFirstCallRestoresTheMetadata) {
  make_region("r", false);
  store_many("r", 10);
  ASSERT_EQ(run("UPDATE memory_regions SET metadata = '{\"keep\":true}' WHERE name = 'r'"), "ok");
  const std::string before = metadata("r");
  auto target = std::make_shared<HookedEmbedder>(16);
  CancelFlag flag = CancelFlag::make();
  db_->set_cancel(flag);
  target->hook = [&](int) { flag.cancel(); };
  EXPECT_EQ(outcome(reembed_region(*engine_, "r", target)), "the operation was cancelled");
  untrip();
  EXPECT_EQ(metadata("r"), before);
}

TEST_F(ReembedTest, ShortAnswerFailsBeforeAnythingIsWritten) {
  make_region("r", false);
  store_many("r", 300);
  auto target = std::make_shared<HookedEmbedder>(16);
  target->drop_one_at = 1;
  EXPECT_EQ(outcome(reembed_region(*engine_, "r", target)), "embedder returned 255 vectors for 256 atoms");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM memory_atoms_d16_cosine"), "0");
  EXPECT_EQ(metadata("r"), "NULL");
}

TEST_F(ReembedTest, MarkWritesMergeAndRemovalKeepsOtherKeys) {
  const int64_t rid = make_region("r", false);
  ASSERT_EQ(run("UPDATE memory_regions SET metadata = '{\"b\":1,\"a\":\"x\"}' WHERE name = 'r'"), "ok");
  auto c = conn();
  const ReembedMark mark{"m2", 16, "l2", 42, ReembedPhase::Vectors};
  ASSERT_TRUE(write_reembed_mark(*c, rid, mark));
  EXPECT_EQ(metadata("r"),
            "{\"a\":\"x\",\"b\":1,\"reembed_done_through\":42,\"reembed_phase\":\"vectors\",\"reembed_to_dim\":16,"
            "\"reembed_to_metric\":\"l2\",\"reembed_to_model\":\"m2\"}");
  // A guarded restore against another mark changes nothing.
  ReembedMark other = mark;
  other.done_through = 41;
  ASSERT_TRUE(restore_metadata_if_marked(*c, rid, other, std::nullopt));
  EXPECT_NE(metadata("r"), "NULL");
  ASSERT_TRUE(remove_reembed_mark(*c, rid));
  EXPECT_EQ(metadata("r"), "{\"a\":\"x\",\"b\":1}");
  ASSERT_TRUE(write_reembed_mark(*c, rid, mark));
  ASSERT_TRUE(restore_metadata_if_marked(*c, rid, mark, std::nullopt));
  EXPECT_EQ(metadata("r"), "NULL");
  ASSERT_TRUE(write_reembed_mark(*c, rid, mark));
  ASSERT_TRUE(remove_reembed_mark(*c, rid));
  EXPECT_EQ(metadata("r"), "NULL");
}

}  // namespace
}  // namespace dz::mem::testing
