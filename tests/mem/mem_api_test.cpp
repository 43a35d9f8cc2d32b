// The compositions of src/mem/api: the live-region listing, the count of
// live atoms of a kind, and the model-free maintenance reads.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "mem/api/maintenance_api.hpp"
#include "mem/api/memory_api.hpp"
#include "mem/atoms/atom_operations.hpp"
#include "mem/engine/region_row.hpp"
#include "mem_fixture.hpp"

namespace dz::mem::testing {
namespace {

using M = EmbeddingMetric;
constexpr int64_t kPast = 1;
constexpr int64_t kFuture = int64_t{1} << 62;

AtomInput atom(std::string kind, std::string text, std::optional<int64_t> expires_at = std::nullopt) {
  AtomInput a;
  a.kind = std::move(kind);
  a.text = std::move(text);
  a.expires_at = expires_at;
  return a;
}

class MemApi : public MemTest {
 protected:
  void SetUp() override {
    MemTest::SetUp();
    e_ = engine();
  }
  void TearDown() override {
    e_.reset();
    MemTest::TearDown();
  }
  std::vector<std::string> listed() {
    auto regions = api::list_regions(*e_);
    EXPECT_TRUE(regions) << outcome(regions);
    std::vector<std::string> out;
    if (regions)
      for (const auto& r : *regions) out.push_back(r.name);
    return out;
  }
  // Erases the region key the way a drop does before its clean-up batch.
  void erase_region_key(const std::string& name) {
    auto c = conn();
    RegionRow row = fetch_region_row(*c, name).value().value();
    EngineLockGuard guard = e_->lock_engine();
    core::CallerContext ctx = guard.context();
    ASSERT_TRUE(db_->forget_region_key(ctx, *row.rsk_slot, static_cast<uint64_t>(row.id),
                                       static_cast<uint64_t>(*row.rsk_gen)));
  }
  void fill(const std::string& region) {
    std::vector<AtomInput> atoms{atom("note", "one"), atom("note", "two"), atom("fact", "three"),
                                 atom("note", "old", kPast), atom("note", "later", kFuture)};
    ASSERT_TRUE(remember_batch(*e_, region, atoms));
  }
  std::shared_ptr<MemoryEngine> e_;
};

TEST_F(MemApi, ListingSortsByNameBytesAndDescribesEachRegion) {
  EXPECT_TRUE(listed().empty());
  ASSERT_TRUE(e_->create_region("b", E(4, M::Cosine, "m1")));
  ASSERT_TRUE(e_->create_encrypted_region("A", E(8, M::L2, "m2")));
  ASSERT_TRUE(e_->create_region("ab", E(4, M::Inner, "m3")));
  auto regions = api::list_regions(*e_).value();
  ASSERT_EQ(regions.size(), 3u);
  EXPECT_EQ(regions[0], (RegionIdentity{"a", "m2", 8, M::L2, true}));
  EXPECT_EQ(regions[1], (RegionIdentity{"ab", "m3", 4, M::Inner, false}));
  EXPECT_EQ(regions[2], (RegionIdentity{"b", "m1", 4, M::Cosine, false}));
}

TEST_F(MemApi, ListingLeavesOutRegionsWhoseKeyIsErasedButKeepsFailingOnOtherErrors) {
  ASSERT_TRUE(e_->create_region("a", E(4, M::Cosine, "m")));
  ASSERT_TRUE(e_->create_encrypted_region("b", E(4, M::Cosine, "m")));
  ASSERT_TRUE(e_->create_encrypted_region("c", E(4, M::Cosine, "m")));
  erase_region_key("b");
  EXPECT_EQ(rows("SELECT name FROM memory_regions ORDER BY name"), "a;b;c");
  EXPECT_EQ(listed(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(outcome(e_->region("b")), "region 'b' has been forgotten: its content key was cryptographically erased");
  // A row whose stored binding cannot be decoded is not a forgotten region.
  ASSERT_EQ(run("UPDATE memory_regions SET rsk_slot = 4294967296 WHERE name = 'c'"), "ok");
  EXPECT_EQ(outcome(api::list_regions(*e_)), "rsk_slot out of range");
}

TEST_F(MemApi, ListingAndCountingStopAtATrippedToken) {
  ASSERT_TRUE(e_->create_region("r", E(4, M::Cosine, "m")));
  CancelFlag flag = CancelFlag::make();
  db_->set_cancel(flag);
  flag.cancel();
  EXPECT_EQ(outcome(api::list_regions(*e_)), "the operation was cancelled");
  EXPECT_EQ(outcome(api::count_atoms(*e_, "nope", "k")), "the operation was cancelled");
  EXPECT_EQ(outcome(api::maintenance_count_atoms(db_, "nope")), "the operation was cancelled");
}

TEST_F(MemApi, CountsLiveUnexpiredAtomsOfAKind) {
  for (bool encrypted : {false, true}) {
    const std::string name = encrypted ? "e" : "p";
    ASSERT_TRUE(encrypted ? e_->create_encrypted_region(name, E(4, M::Cosine, "m"))
                          : e_->create_region(name, E(4, M::Cosine, "m")));
    fill(name);
    EXPECT_EQ(api::count_atoms(*e_, name, "note").value(), 3u) << name;
    EXPECT_EQ(api::count_atoms(*e_, name, "fact").value(), 1u) << name;
    EXPECT_EQ(api::count_atoms(*e_, name, "none").value(), 0u) << name;
    EXPECT_EQ(api::maintenance_count_atoms(db_, name).value(), 4u) << name;
  }
  EXPECT_EQ(outcome(api::count_atoms(*e_, "nope", "note")), "region 'nope' not found (call create_region first)");
}

TEST_F(MemApi, SealedCountSkipsAtomsWhoseKeyIsGone) {
  ASSERT_TRUE(e_->create_encrypted_region("e", E(4, M::Cosine, "m")));
  fill("e");
  auto c = conn();
  auto bound = c->query("SELECT id, key_slot, key_gen FROM memory_atoms_d4_cosine_enc WHERE id = 1", {}).value();
  const KeyBinding binding = KeyBinding::from_values(1, bound.rows[0][1], bound.rows[0][2]).value();
  {
    EngineLockGuard guard = e_->lock_engine();
    core::CallerContext ctx = guard.context();
    const core::KeyBinding keys[] = {{1, binding.key_slot, static_cast<int64_t>(binding.key_gen)}};
    ASSERT_TRUE(db_->tombstone_atom_keys(ctx, keys));
  }
  EXPECT_EQ(api::count_atoms(*e_, "e", "note").value(), 2u);
  EXPECT_EQ(api::maintenance_count_atoms(db_, "e").value(), 3u);
  auto hits = api::maintenance_fetch_atoms_by_ids(db_, "e", std::vector<int64_t>{2, 1}).value();
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_TRUE(hits[0] && hits[0]->text == "two");
  EXPECT_FALSE(hits[1]);
}

TEST_F(MemApi, MaintenanceReadsNeedNoAttachment) {
  ASSERT_TRUE(e_->create_region("p", E(4, M::Cosine, "m")));
  ASSERT_TRUE(e_->create_encrypted_region("e", E(4, M::Cosine, "m")));
  fill("p");
  fill("e");
  e_.reset();  // no engine, no attachment left
  for (std::string name : {"P", "e"}) {
    FetchOptions all;
    auto hits = api::maintenance_fetch_atoms(db_, name, all).value();
    std::vector<std::string> texts;
    for (const auto& h : hits) texts.push_back(h.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"one", "two", "three", "later"})) << name;
    FetchOptions newest;
    newest.kind = "note";
    newest.limit = 2;
    newest.newest = true;
    hits = api::maintenance_fetch_atoms(db_, name, newest).value();
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].text, "two");
    EXPECT_EQ(hits[1].text, "later");
    // Atom ids are unique in the database: "e" holds 6 to 10.
    const int64_t base = name == "e" ? 5 : 0;
    auto by_ids =
        api::maintenance_fetch_atoms_by_ids(db_, name, std::vector<int64_t>{99, base + 3, base + 4, 8 - base}).value();
    ASSERT_EQ(by_ids.size(), 4u);
    EXPECT_FALSE(by_ids[0]);
    EXPECT_TRUE(by_ids[1] && by_ids[1]->kind == "fact");
    EXPECT_FALSE(by_ids[2]);  // expired
    EXPECT_FALSE(by_ids[3]);  // the other region's
    EXPECT_EQ(outcome(api::maintenance_fetch_atoms_by_ids(db_, name, std::vector<int64_t>{3, 1, 3})),
              "atom ids must be unique; duplicate id 3");
  }
  EXPECT_TRUE(api::maintenance_fetch_atoms_by_ids(db_, "nope", {}).value().empty());
  EXPECT_EQ(outcome(api::maintenance_count_atoms(db_, "nope")), "region 'nope' not found (call create_region first)");
}

TEST_F(MemApi, MaintenanceResolutionRefusals) {
  ASSERT_TRUE(e_->create_region("p", E(4, M::Cosine, "m")));
  ASSERT_TRUE(e_->create_encrypted_region("e", E(4, M::Cosine, "m")));
  ASSERT_TRUE(e_->create_encrypted_region("gone", E(4, M::Cosine, "m")));
  erase_region_key("gone");
  const std::string forgotten = "region 'gone' has been forgotten: its content key was cryptographically erased";
  EXPECT_EQ(outcome(api::maintenance_count_atoms(db_, "gone")), forgotten);
  EXPECT_EQ(outcome(api::maintenance_fetch_atoms(db_, "gone", FetchOptions{})), forgotten);
  FetchOptions none;
  none.limit = 0;
  EXPECT_EQ(outcome(api::maintenance_fetch_atoms(db_, "gone", none)), forgotten);
  ASSERT_EQ(run("UPDATE memory_regions SET metadata = '{\"reembed_to_model\": \"m2\", \"reembed_to_dim\": 4, "
                "\"reembed_to_metric\": \"cosine\", \"reembed_done_through\": 0, \"reembed_phase\": \"vectors\"}' "
                "WHERE name = 'p'"),
            "ok");
  EXPECT_EQ(outcome(api::maintenance_count_atoms(db_, "p")),
            "region 'p' stopped during re-embedding to 'm2'; resume reembed_region before using it");
  e_.reset();
  reopen(false);
  EXPECT_EQ(outcome(api::maintenance_count_atoms(db_, "e")),
            "per-region cryptographic erasure is not enabled for this database");
}

}  // namespace
}  // namespace dz::mem::testing
