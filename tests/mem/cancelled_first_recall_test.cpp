// A first recall cancelled while it builds its region's index from the rows
// keeps the finished index: it fails as cancelled, and the next recall
// searches that index (no second build) with the answer a build gives.
#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include "core/scoped_cancel.hpp"
#include "mem/atoms/atom_operations.hpp"
#include "mem/recall/recall.hpp"
#include "mem_fixture.hpp"
#include "sql/access/ann/ann_build_rows.hpp"

namespace dz::mem::testing {
namespace {

using M = EmbeddingMetric;

constexpr uint16_t kDim = 64;
constexpr int kAtoms = 2'000;

class CancelledFirstRecall : public MemTest {
 protected:
  void TearDown() override {
    sql::set_ann_scan_build_hook({});
    MemTest::TearDown();
  }

  std::shared_ptr<MemoryEngine> attached() {
    auto e = engine();
    EXPECT_TRUE(e->attach_existing_region("a", E(kDim, M::Cosine, "cancel"), CancelFlag(), false));
    return e;
  }

  // The hit ids and distance bits of a k=5 recall by `query`.
  static std::string answer(MemoryEngine& e, const std::vector<float>& query) {
    RecallQuery q = RecallQuery::standard(std::nullopt, 5);
    q.embedding = query;
    auto hits = recall(e, "a", std::move(q));
    if (!hits) return "error: " + hits.error().display();
    std::string out;
    for (const AtomHit& h : *hits) out += fmt::format("{}:{:08x};", h.id, std::bit_cast<uint32_t>(h.distance.value_or(-1)));
    return out;
  }
};

TEST_F(CancelledFirstRecall, KeepsTheIndexItsBuildFinished) {
  std::mt19937_64 rng(0xCA9CE1);
  std::normal_distribution<float> g;
  auto vector = [&] {
    std::vector<float> v(kDim);
    for (float& x : v) x = g(rng);
    return v;
  };
  {
    auto e = engine();
    ASSERT_TRUE(e->create_region("a", E(kDim, M::Cosine, "cancel")));
    std::vector<AtomInput> batch(kAtoms);
    for (int i = 0; i < kAtoms; ++i) {
      batch[i].kind = "fact";
      batch[i].text = fmt::format("atom {}", i);
      batch[i].embedding = vector();
    }
    ASSERT_TRUE(remember_batch(*e, "a", batch));
  }
  drop_persisted_index(*attached(), "a");
  const std::vector<float> query = vector();

  // The answer of a first recall that builds undisturbed.
  reopen();
  const uint64_t builds_before = sql::ann_scan_build_count();
  const std::string built = answer(*attached(), query);
  ASSERT_FALSE(built.starts_with("error: ")) << built;
  ASSERT_EQ(sql::ann_scan_build_count() - builds_before, 1u);

  reopen();
  auto e = attached();
  CancelFlag cancel = CancelFlag::make();
  {
    core::ScopedCancel scoped(db_.get(), cancel);
    sql::set_ann_scan_build_hook([&] { cancel.cancel(); });
    const uint64_t builds = sql::ann_scan_build_count();
    auto hits = recall(*e, "a", [&] {
      RecallQuery q = RecallQuery::standard(std::nullopt, 5);
      q.embedding = query;
      return q;
    }());
    sql::set_ann_scan_build_hook({});
    ASSERT_FALSE(hits);
    EXPECT_EQ(hits.error().display(), "storage error: the operation was cancelled");
    EXPECT_EQ(sql::ann_scan_build_count() - builds, 1u);
  }
  const uint64_t builds = sql::ann_scan_build_count();
  EXPECT_EQ(answer(*e, query), built);
  EXPECT_EQ(sql::ann_scan_build_count() - builds, 0u) << "the cancelled recall's index serves the next one";
}

}  // namespace
}  // namespace dz::mem::testing
