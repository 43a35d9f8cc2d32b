// Maintenance racing itself and recall through two engines of one
// database: eviction, evolve, summaries, inventory and a re-embed from
// several threads at once. Every call either succeeds or fails with the
// refusal a concurrent change explains, and afterwards the regions hold
// exactly what the policies and the re-embed leave, with no similarity
// policy or recorded link left on an evicted atom. Run under TSan too.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <atomic>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "mem/maint/eviction.hpp"
#include "mem/maint/evolve.hpp"
#include "mem/maint/region_inventory.hpp"
#include "mem/maint/reembed_run.hpp"
#include "mem/maint/summary_page.hpp"
#include "mem/recall/recall.hpp"
#include "mem/sealed/verify.hpp"
#include "maint_fixture.hpp"

namespace dz::mem::testing {
namespace {

constexpr int64_t kNow = 6000 * kDay;

class MaintConcurrencyTest : public MaintTest {
 protected:
  // Failures that only a racing writer explains; anything else is a fault.
  void expect_benign(const std::string& what, const std::string& message) {
    if (message.find("is not live in region") != std::string::npos) return;
    std::lock_guard lock(mu_);
    unexpected_.push_back(what + ": " + message);
  }
  std::mutex mu_;
  std::vector<std::string> unexpected_;
};

TEST_F(MaintConcurrencyTest, MaintenanceRacesLeaveTheRegionsConsistent) {
  set_clock_for_testing([] { return kNow; });
  const uint32_t seed = (std::getenv("DZ_SEED") ? std::stoul(std::getenv("DZ_SEED")) : 20261215u);
  SCOPED_TRACE("seed " + std::to_string(seed));

  make_region("p", false);
  make_region("s", true);
  make_region("q", false);
  std::vector<AtomSpec> specs;
  std::set<size_t> expired;
  for (int i = 0; i < 120; ++i) {
    AtomSpec s{.kind = "k" + std::to_string(i % 3), .text = "w" + std::to_string(i % 7) + " v" + std::to_string(i % 5)};
    if (i % 4 == 0) {
      s.expires_at = kNow;
      expired.insert(static_cast<size_t>(i));
    }
    specs.push_back(std::move(s));
  }
  const std::vector<int64_t> pids = store("p", specs);
  const std::vector<int64_t> sids = store("s", specs);
  std::vector<AtomSpec> moving(300);
  for (int i = 0; i < 300; ++i) moving[static_cast<size_t>(i)].text = "m" + std::to_string(i % 11);
  const std::vector<int64_t> qids = store("q", moving);
  std::shared_ptr<MemoryEngine> other = engine();
  ASSERT_NE(other, nullptr);
  for (const char* region : {"p", "s", "q"}) {
    auto id = other->attach_existing_region(region, mock(), CancelFlag(), false);
    ASSERT_TRUE(id) << outcome(id);
  }

  std::atomic<bool> reembedded{false};
  std::vector<std::thread> threads;
  // Eviction through engine A, again and again.
  threads.emplace_back([&] {
    for (int round = 0; round < 6; ++round) {
      for (const char* region : {"p", "s"}) {
        auto n = evict(*engine_, region, EvictionPolicy::expired());
        if (!n) expect_benign("evict", n.error().display());
      }
    }
  });
  // Evolve through engine B over random atoms of both regions.
  threads.emplace_back([&] {
    std::mt19937 rng(seed);
    for (int i = 0; i < 40; ++i) {
      const bool sealed = rng() % 2 == 0;
      const auto& ids = sealed ? sids : pids;
      const int64_t atom = ids[rng() % ids.size()];
      auto r = evolve(*other, sealed ? "s" : "p", atom, 1 + rng() % 3, 2.0f);
      if (!r) expect_benign(fmt::format("evolve {}", atom), r.error().display());
    }
  });
  // Recall through both engines records accesses meanwhile.
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      MemoryEngine& e = i % 2 ? *engine_ : *other;
      auto hits = recall(e, i % 4 < 2 ? "p" : "s", RecallQuery::standard(std::string("w1 v2"), 5));
      if (!hits) expect_benign("recall", hits.error().display());
    }
  });
  // Summaries and inventories never fail.
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      auto page = summarize(i % 2 ? *engine_ : *other, i % 4 < 2 ? "p" : "s", SummaryRequest{});
      if (!page) expect_benign("summarize", page.error().display());
      auto inventory = region_inventory(*engine_);
      if (!inventory) expect_benign("inventory", inventory.error().display());
    }
  });
  // A re-embed of a third region through engine B.
  threads.emplace_back([&] {
    auto report = reembed_region(*other, "q", mock(16));
    if (!report) {
      expect_benign("reembed", report.error().display());
      return;
    }
    reembedded = report->atoms_migrated == qids.size();
  });
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(unexpected_.empty()) << ::testing::PrintToString(unexpected_);
  EXPECT_TRUE(reembedded.load());

  // Exactly the unexpired atoms are left, in both regions.
  std::string want_p, want_s;
  for (size_t i = 0; i < specs.size(); ++i) {
    if (expired.contains(i)) continue;
    want_p += (want_p.empty() ? "" : ";") + std::to_string(pids[i]);
    want_s += (want_s.empty() ? "" : ";") + std::to_string(sids[i]);
  }
  EXPECT_EQ(rows("SELECT id FROM memory_atoms_d8_cosine WHERE region_id = (SELECT id FROM memory_regions WHERE name = "
                 "'p') ORDER BY id"),
            want_p);
  EXPECT_EQ(rows("SELECT id FROM memory_atoms_d8_cosine_enc ORDER BY id"), want_s);
  auto verdicts = verify(*engine_, "s", sids);
  ASSERT_TRUE(verdicts) << outcome(verdicts);
  for (size_t i = 0; i < sids.size(); ++i)
    EXPECT_EQ((*verdicts)[i].verdict == AttestationVerdict::KeyErased, expired.contains(i)) << "atom " << i;
  // No policy or recorded link outlives its atoms.
  auto dead = [](const std::string& column) {
    return fmt::format("({0} NOT IN (SELECT id FROM memory_atoms_d8_cosine) AND {0} NOT IN (SELECT id FROM "
                       "memory_atoms_d8_cosine_enc))",
                       column);
  };
  EXPECT_EQ(rows("SELECT COUNT(*) FROM memory_similarity_policies WHERE " + dead("src_id")), "0");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM memory_similarity_edges WHERE " + dead("src_id") + " OR " + dead("dst_id")), "0");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM memory_edges WHERE " + dead("src_id") + " OR " + dead("dst_id")), "0");
  // Evolve linked something.
  EXPECT_NE(rows("SELECT COUNT(*) FROM memory_similarity_edges"), "0");
  // The moved region is whole under its new width and unmarked.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM memory_atoms_d16_cosine"), std::to_string(qids.size()));
  EXPECT_EQ(rows("SELECT embedding_dim, CAST(metadata AS TEXT) FROM memory_regions WHERE name = 'q'"), "16|NULL");
  auto page = summarize(*engine_, "p", SummaryRequest{});
  ASSERT_TRUE(page) << outcome(page);
  EXPECT_EQ(page->total, specs.size() - expired.size());
}

}  // namespace
}  // namespace dz::mem::testing
