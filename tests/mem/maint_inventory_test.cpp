// Region listing and inventory: name order, one unavailable reason per bad
// region without failing the others, the key-store states, read-limit
// charges; and the region description's charges.
#include <gtest/gtest.h>

#include <thread>

#include "core/side_paths.hpp"
#include "mem/limits/read_limits.hpp"
#include "mem/maint/region_inventory.hpp"
#include "maint_fixture.hpp"

namespace dz::mem::testing {
namespace {

// "name=count" or "name!reason" per entry, joined by "; ".
std::string render_entries(const std::vector<MemoryRegionInventory>& entries) {
  std::string out;
  for (const auto& e : entries) {
    if (!out.empty()) out += "; ";
    EXPECT_NE(e.live_atoms.has_value(), e.unavailable.has_value());
    out += e.region.name + (e.live_atoms ? "=" + std::to_string(*e.live_atoms) : "!" + *e.unavailable);
  }
  return out;
}

std::shared_ptr<ReadLimitBudget> budget(uint64_t remaining, uint64_t per_item) {
  auto b = std::make_shared<ReadLimitBudget>();
  b->remaining = remaining;
  b->per_value_limit = per_item;
  return b;
}

class InventoryTest : public MaintTest {
 protected:
  std::string inventory() {
    auto r = region_inventory(*engine_);
    return r ? render_entries(*r) : "error: " + r.error().display();
  }
  std::string region_store() const { return path_ + std::string(core::kRegionStoreSuffix); }
};

TEST_F(InventoryTest, EmptyDatabaseListsNothingAndOpensNoStore) {
  EXPECT_EQ(list_regions(*engine_).value().size(), 0u);
  EXPECT_EQ(region_inventory(*engine_).value().size(), 0u);
  EXPECT_FALSE(fs::exists(region_store()));
}

TEST_F(InventoryTest, ListingAndInventoryComeInByteOrderOfNames) {
  for (const char* name : {"b", "a", "ab", "Zeta"}) make_region(name, false);
  store("ab", {{}, {}});
  auto listed = list_regions(*engine_).value();
  std::vector<std::string> names;
  for (const auto& r : listed) names.push_back(r.name);
  // Names are folded to lower case when the regions are made.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "ab", "b", "zeta"}));
  EXPECT_EQ(listed[0], (MemoryRegionInfo{"a", 8, EmbeddingMetric::Cosine, false, "mock-fnv1a-bow-v1"}));
  EXPECT_EQ(inventory(), "a=0; ab=2; b=0; zeta=0");
}

TEST_F(InventoryTest, CountsOnlyLiveAtomsAndKeepsCountingPastBadRegions) {
  make_region("plain", false);
  make_region("sealed", true);
  make_region("gone", true);
  make_region("marked", false);
  make_region("badgen", true);
  set_clock_for_testing([] { return int64_t{1000} * kDay; });
  const int64_t now = 1000 * kDay;
  store("plain", {{.expires_at = now}, {.expires_at = now + 1}, {}});
  auto sealed = store("sealed", {{}, {}, {.expires_at = now - 5}});
  store("gone", {{}});

  // Erase one sealed atom's key: it no longer counts.
  {
    auto c = conn();
    auto row = c->query("SELECT key_slot, key_gen FROM memory_atoms_d8_cosine_enc WHERE id = " +
                            std::to_string(sealed[0]),
                        {});
    ASSERT_TRUE(row && row->rows.size() == 1);
    core::KeyBinding b{sealed[0], static_cast<uint32_t>(row->rows[0][0].as_integer()), row->rows[0][1].as_integer()};
    EngineLockGuard guard = engine_->lock_engine();
    core::CallerContext ctx = guard.context();
    ASSERT_TRUE(db_->tombstone_atom_keys(ctx, std::span(&b, 1)));
  }
  // Forget the region key of "gone".
  {
    auto row = conn()->query("SELECT id, rsk_slot, rsk_gen FROM memory_regions WHERE name = 'gone'", {}).value();
    EngineLockGuard guard = engine_->lock_engine();
    core::CallerContext ctx = guard.context();
    ASSERT_TRUE(db_->forget_region_key(ctx, static_cast<uint32_t>(row.rows[0][1].as_integer()),
                                       static_cast<uint64_t>(row.rows[0][0].as_integer()),
                                       static_cast<uint64_t>(row.rows[0][2].as_integer())));
  }
  ASSERT_EQ(run("UPDATE memory_regions SET metadata = '{\"keep\":1,\"reembed_to_model\":\"m2\",\"reembed_to_dim\":16,"
                "\"reembed_to_metric\":\"l2\",\"reembed_done_through\":0,\"reembed_phase\":\"vectors\"}' "
                "WHERE name = 'marked'"),
            "ok");
  ASSERT_EQ(run("UPDATE memory_regions SET rsk_gen = -1 WHERE name = 'badgen'"), "ok");

  EXPECT_EQ(inventory(),
            "badgen!key generation out of range; "
            "gone!region 'gone' has been forgotten: its content key was cryptographically erased; "
            "marked!region 'marked' stopped during re-embedding to 'm2'; resume reembed_region before using it; "
            "plain=2; sealed=1");
  // A malformed mark is that region's reason, not the call's failure.
  ASSERT_EQ(run("UPDATE memory_regions SET metadata = '{\"reembed_to_model\":\"m2\"}' WHERE name = 'marked'"), "ok");
  EXPECT_NE(inventory().find("marked!memory region 4 has an incomplete or invalid re-embed mark (reembed_to_dim)"),
            std::string::npos);
}

TEST_F(InventoryTest, MovedRegionKeyStoreReadsAsMissingNotForgotten) {
  make_region("p", false);
  make_region("s", true);
  store("s", {{}, {}});
  store("p", {{}});
  const std::string moved = region_store() + ".away";
  // The store may be held open; what matters is the file on disk.
  fs::rename(region_store(), moved);
  const std::string missing = "I/O error: region key store '" + region_store() + "' is missing";
  EXPECT_EQ(inventory(), "p=1; s!" + missing);
  fs::rename(moved, region_store());
  EXPECT_EQ(inventory(), "p=1; s=2");
}

TEST_F(InventoryTest, EncryptedRegionWithoutRegionKeysIsUnavailable) {
  make_region("p", false);
  make_region("s", true);
  store("s", {{}});
  reopen_all();  // still with region keys: counted
  EXPECT_EQ(inventory(), "p=0; s=1");
  engine_.reset();
  reopen(false);
  engine_ = engine();
  if (!engine_) GTEST_SKIP() << "an engine does not open over region keys without them";
  EXPECT_EQ(inventory(), "p=0; s!per-region cryptographic erasure is not enabled for this database");
}

TEST_F(InventoryTest, DecodingFailuresAndCancellationFailTheWholeCall) {
  make_region("a", false);
  ASSERT_EQ(run("UPDATE memory_regions SET metadata = CAST('[1]' AS JSONB) WHERE name = 'a'"), "ok");
  EXPECT_EQ(inventory(), "a!memory region metadata must be a JSON object");
  trip();
  EXPECT_EQ(inventory(), "error: the operation was cancelled");
  EXPECT_EQ(outcome(list_regions(*engine_)), "the operation was cancelled");
}

TEST_F(InventoryTest, ReadLimitsChargeNamesModelsAndReasons) {
  make_region("elevenbytes", false);  // 11 bytes
  {
    ReadLimitScope scope(ReadLimitKind::RowsRead, budget(1000, 10));
    EXPECT_EQ(outcome(region_inventory(*engine_)),
              "memory read limit exceeded: item is 11 bytes, per-item limit is 10 bytes, 1000 bytes remain");
    EXPECT_EQ(outcome(list_regions(*engine_)),
              "memory read limit exceeded: item is 11 bytes, per-item limit is 10 bytes, 1000 bytes remain");
  }
  {
    // 11 + 17 bytes per pass: the name and the model id.
    auto b = budget(28, 100);
    ReadLimitScope scope(ReadLimitKind::RowsRead, b);
    EXPECT_EQ(outcome(list_regions(*engine_)), "ok");
    EXPECT_EQ(b->remaining.load(), 0u);
    EXPECT_EQ(outcome(engine_->region("elevenbytes")),
              "memory read limit exceeded: item is 11 bytes, per-item limit is 100 bytes, 0 bytes remain");
  }
  auto b = budget(28, 100);
  ReadLimitScope scope(ReadLimitKind::RowsRead, b);
  EXPECT_EQ(outcome(engine_->region("ElevenBytes")), "ok");
  EXPECT_EQ(b->remaining.load(), 0u);
}

TEST(ReadLimitRace, TwoThreadsChargingSixtyOfAHundredOneSucceeds) {
  for (int round = 0; round < 200; ++round) {
    auto b = budget(100, 100);
    std::atomic<int> ok{0};
    auto charge = [&] {
      ReadLimitScope scope(ReadLimitKind::RowsRead, b);
      if (read_limit_charge_bytes(ReadLimitKind::RowsRead, 60)) ok.fetch_add(1);
    };
    std::thread t1(charge), t2(charge);
    t1.join();
    t2.join();
    ASSERT_EQ(ok.load(), 1) << "round " << round;
    ASSERT_EQ(b->remaining.load(), 40u);
  }
}

}  // namespace
}  // namespace dz::mem::testing
