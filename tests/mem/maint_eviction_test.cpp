// Eviction policies: argument checks before anything else, each rule's
// edges, immutable atoms, the in-use refusal of sealed erasure, the sealed
// predicate scan against the SQL containment, and accesses counted from the
// database's access table across engines and restarts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>

#include <fmt/format.h>

#include "json/json_reader.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/maint/eviction.hpp"
#include "sql/access/scan_filter.hpp"
#include "maint_fixture.hpp"

namespace dz::mem::testing {
namespace {

constexpr int64_t kNow = 3000 * kDay;
const std::string kPlainTable = "memory_atoms_d8_cosine";
const std::string kSealedTable = "memory_atoms_d8_cosine_enc";

class EvictionTest : public MaintTest {
 protected:
  void SetUp() override {
    MaintTest::SetUp();
    set_clock_for_testing([] { return kNow; });
  }
  std::string evict_text(const std::string& region, const EvictionPolicy& p) {
    auto r = evict(*engine_, region, p);
    return r ? std::to_string(*r) : r.error().display();
  }
  std::string ids_of(const std::string& table, int64_t region_id) {
    return rows("SELECT id FROM " + table + " WHERE region_id = " + std::to_string(region_id) + " ORDER BY id");
  }
  // The slot states of the given atoms' keys ("L" live, "T" tombstone).
  std::string key_states(const std::vector<int64_t>& ids) {
    std::string out;
    for (int64_t id : ids) {
      auto row = conn()->query("SELECT key_slot FROM " + kSealedTable + " WHERE id = " + std::to_string(id), {}).value();
      if (row.rows.empty()) {
        out += "-";
        continue;
      }
      uint32_t slot = static_cast<uint32_t>(row.rows[0][0].as_integer());
      auto rec = db_->read_atom_key_slot_map(std::span(&slot, 1)).value().at(0);
      out += rec.state == core::SlotState::Live && rec.owner == static_cast<uint64_t>(id) ? "L" : "T";
    }
    return out;
  }
  void record_access(int64_t region_id, std::vector<int64_t> ids, int64_t at) {
    ASSERT_TRUE(engine_->memory_shared()->atom_access.record(region_id, ids, at, CancelFlag()));
  }
};

TEST_F(EvictionTest, PolicyChecksComeBeforeTheRegionAndAfterTheToken) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::string lru = "LRU keep fraction must be finite and in (0, 1]";
  const std::string low = "low-importance eviction thresholds must be finite and confidence must be between 0 and 1";
  const struct {
    EvictionPolicy policy;
    std::string expected;
  } cases[] = {
      {EvictionPolicy::stale(0), "stale eviction age must be greater than zero"},
      {EvictionPolicy::stale(-5), "stale eviction age must be greater than zero"},
      {EvictionPolicy::lru(0.0f), lru},
      {EvictionPolicy::lru(-0.0f), lru},
      {EvictionPolicy::lru(1.5f), lru},
      {EvictionPolicy::lru(nan), lru},
      {EvictionPolicy::lru(inf), lru},
      {EvictionPolicy::lru(-0.5f), lru},
      {EvictionPolicy::low_importance(0.5f, 1.5f), low},
      {EvictionPolicy::low_importance(0.5f, nan), low},
      {EvictionPolicy::low_importance(inf, 0.5f), low},
      {EvictionPolicy::low_importance(0.5f, -0.1f), low},
      // Valid policies reach the region lookup.
      {EvictionPolicy::low_importance(-3.0f, 0.5f), "region 'missing' not found (call create_region first)"},
      {EvictionPolicy::lru(std::numeric_limits<float>::denorm_min()),
       "region 'missing' not found (call create_region first)"},
      {EvictionPolicy::stale(std::numeric_limits<int64_t>::max()),
       "region 'missing' not found (call create_region first)"},
  };
  for (const auto& c : cases) EXPECT_EQ(evict_text("Missing", c.policy), c.expected);
  trip();
  EXPECT_EQ(evict_text("missing", EvictionPolicy::stale(0)), "the operation was cancelled");
}

TEST_F(EvictionTest, LruEvictsTheFlooredShareOfMutableAtoms) {
  const struct {
    int atoms;
    float keep;
    uint64_t evicted;
  } cases[] = {{10, 0.5f, 5}, {3, 0.5f, 1}, {10, 1.0f, 0}, {1, 0.9f, 0}, {4, 0.25f, 3}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string r = "r" + std::to_string(n++);
    make_region(r, false);
    store(r, std::vector<AtomSpec>(static_cast<size_t>(c.atoms)));
    store(r, {{.immutable = true}});  // never counted, never evicted
    EXPECT_EQ(evict_text(r, EvictionPolicy::lru(c.keep)), std::to_string(c.evicted)) << c.atoms << " " << c.keep;
  }
}

TEST_F(EvictionTest, EachRuleAtItsEdgesInBothKindsOfRegion) {
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "sealed" : "plain");
    const std::string r = encrypted ? "s" : "p";
    const std::string table = encrypted ? kSealedTable : kPlainTable;
    const int64_t rid = make_region(r, encrypted);
    const int64_t cutoff = kNow - kDay;
    auto ids = store(r, {{.expires_at = kNow},                        // 0 expired at now
                         {.expires_at = kNow + 1},                    // 1 not yet
                         {.expires_at = kNow - 9, .immutable = true},  // 2 expired but immutable
                         {.created_at = cutoff},                      // 3 at the stale cutoff
                         {.created_at = cutoff - 1},                  // 4 stale
                         {.score = 0.5f, .confidence = 0.25f},        // 5 score at the threshold
                         {.score = 0.25f, .confidence = 0.25f},       // 6 low
                         {.score = 0.25f, .confidence = 0.5f}});      // 7 confidence at the threshold
    EXPECT_EQ(evict_text(r, EvictionPolicy::expired()), "1");
    EXPECT_EQ(evict_text(r, EvictionPolicy::stale(kDay)), "1");
    EXPECT_EQ(evict_text(r, EvictionPolicy::low_importance(0.5f, 0.5f)), "1");
    std::string left;
    for (int i : {1, 2, 3, 5, 7}) left += (left.empty() ? "" : ";") + std::to_string(ids[static_cast<size_t>(i)]);
    EXPECT_EQ(ids_of(table, rid), left);
    if (encrypted) {
      EXPECT_EQ(key_states(ids), "-LLL-L-L");
    }
    EXPECT_EQ(evict_text(r, EvictionPolicy::predicate_match(json::JsonValue::object())), "4");
    EXPECT_EQ(ids_of(table, rid), std::to_string(ids[2]));  // immutable stays
    EXPECT_EQ(evict_text(r, EvictionPolicy::purge_region()), "1");
    EXPECT_EQ(ids_of(table, rid), "");
    EXPECT_EQ(evict_text(r, EvictionPolicy::purge_region()), "0");
  }
}

// The expired atoms are found on the stored bytes of the rows: every atom
// that stays is stepped over without its row being decoded.
TEST_F(EvictionTest, ExpiredCandidatesAreChosenWithoutDecodingTheOthers) {
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "sealed" : "plain");
    const std::string r = encrypted ? "s" : "p";
    make_region(r, encrypted);
    std::vector<AtomSpec> specs;
    for (int i = 0; i < 40; ++i) {
      AtomSpec a;
      if (i % 8 == 0) a.expires_at = kNow - 1;   // five expired, one of them immutable
      if (i % 8 == 3) a.expires_at = kNow + 10;  // not yet
      a.immutable = i == 8;
      specs.push_back(a);
    }
    store(r, specs);
    const uint64_t before = sql::scan_filter_rejected_entries().load();
    EXPECT_EQ(evict_text(r, EvictionPolicy::expired()), "4");
    EXPECT_EQ(sql::scan_filter_rejected_entries().load() - before, 36u);
  }
}

TEST_F(EvictionTest, DependantsGoWithTheAtomsAndOtherRegionsStay) {
  make_region("p", false);
  make_region("q", false);
  auto p = store("p", {{.expires_at = kNow}, {}});
  auto q = store("q", {{.expires_at = kNow}});
  ASSERT_EQ(run("INSERT INTO memory_edges (src_id, dst_id, kind, weight) VALUES (" + std::to_string(p[1]) + ", " +
                std::to_string(p[0]) + ", 'causes', 1.0)"),
            "ok");
  ASSERT_EQ(run("INSERT INTO memory_similarity_edges (src_id, dst_id) VALUES (" + std::to_string(p[0]) + ", " +
                std::to_string(p[1]) + ")"),
            "ok");
  EXPECT_EQ(evict_text("p", EvictionPolicy::expired()), "1");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM memory_edges"), "0");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM memory_similarity_edges"), "0");
  EXPECT_EQ(rows("SELECT id FROM " + kPlainTable + " ORDER BY id"), std::to_string(p[1]) + ";" + std::to_string(q[0]));
}

TEST_F(EvictionTest, AnAtomInUseStopsSealedErasureBeforeAnyKeyIsErased) {
  make_region("s", true);
  auto ids = store("s", {{.expires_at = kNow}, {.expires_at = kNow}, {}});
  {
    core::AtomPinGuard pin = db_->pin_atoms(std::span(&ids[1], 1));
    EXPECT_EQ(evict_text("s", EvictionPolicy::expired()),
              "memory atom " + std::to_string(ids[1]) + " is in use by an external callback");
    EXPECT_EQ(key_states(ids), "LLL");
  }
  EXPECT_EQ(evict_text("s", EvictionPolicy::expired()), "2");
  EXPECT_EQ(key_states(ids), "--L");
}

std::vector<size_t> sealed_scan_pages;

TEST_F(EvictionTest, SealedPredicateScanMatchesSqlContainmentOverManyPages) {
  const int64_t p = make_region("p", false);
  const int64_t s = make_region("s", true);
  // 10,000 mutable atoms with the immutable ones (every 97th) among them.
  constexpr int kAtoms = 10105;
  std::vector<AtomSpec> specs;
  for (int i = 0; i < kAtoms; ++i) {
    AtomSpec spec;
    spec.text = "w" + std::to_string(i % 13);
    spec.payload = json::JsonValue::object();
    spec.payload.as_object().set("tag", json::JsonValue::string(i % 3 == 0 ? "x" : "y"));
    spec.payload.as_object().set("n", json::JsonValue::from_i64(i % 5));
    spec.immutable = i % 97 == 0;
    specs.push_back(std::move(spec));
  }
  auto pids = store("p", specs);
  auto sids = store("s", specs);
  // One sealed atom's key is erased: it cannot be opened, so it is skipped.
  {
    auto row = conn()->query("SELECT key_slot, key_gen FROM " + kSealedTable + " WHERE id = " + std::to_string(sids[3]), {}).value();
    core::KeyBinding b{sids[3], static_cast<uint32_t>(row.rows[0][0].as_integer()), row.rows[0][1].as_integer()};
    EngineLockGuard guard = engine_->lock_engine();
    core::CallerContext ctx = guard.context();
    ASSERT_TRUE(db_->tombstone_atom_keys(ctx, std::span(&b, 1)));
  }
  auto predicate = json::json_from_str("{\"tag\":\"x\",\"n\":0}").value();
  const auto plain = evict(*engine_, "p", EvictionPolicy::predicate_match(predicate));
  sealed_scan_pages.clear();
  set_sealed_scan_page_observer_for_testing([](size_t rows) { sealed_scan_pages.push_back(rows); });
  const auto sealed = evict(*engine_, "s", EvictionPolicy::predicate_match(predicate));
  set_sealed_scan_page_observer_for_testing(nullptr);
  ASSERT_TRUE(plain && sealed) << outcome(plain) << outcome(sealed);
  // Immutable atoms are not even read; the mutable ones in three pages.
  EXPECT_EQ(sealed_scan_pages, (std::vector<size_t>{4096, 4096, 1808}));
  // i % 15 == 0 and not immutable; the sealed twin lacks none of those (3 is not one).
  uint64_t expected = 0;
  for (int i = 0; i < kAtoms; ++i) expected += i % 15 == 0 && i % 97 != 0;
  EXPECT_EQ(*plain, expected);
  EXPECT_EQ(*sealed, expected);
  // The same positions are left in both tables.
  auto left = [&](const std::string& table, int64_t rid, const std::vector<int64_t>& ids) {
    auto r = conn()->query("SELECT id FROM " + table + " WHERE region_id = " + std::to_string(rid) + " ORDER BY id", {}).value();
    std::vector<size_t> positions;
    for (const auto& row : r.rows)
      positions.push_back(static_cast<size_t>(std::find(ids.begin(), ids.end(), row[0].as_integer()) - ids.begin()));
    return positions;
  };
  EXPECT_EQ(left(kPlainTable, p, pids), left(kSealedTable, s, sids));
}

// Accesses counted across engines and restarts, through the access table.
TEST_F(EvictionTest, RecalledAtomsAreNotStaleAfterReopenOrFromAnotherEngine) {
  const int64_t rid = make_region("r", false);
  std::vector<AtomSpec> specs(20, AtomSpec{.created_at = kNow - 10 * kDay});
  auto ids = store("r", specs);
  record_access(rid, {ids[0], ids[3], ids[7], ids[11], ids[19]}, kNow - kDay);
  // The last engine's release writes the table behind.
  reopen_all();
  attach("r");
  EXPECT_EQ(evict_text("r", EvictionPolicy::stale(kDay)), "15");
  EXPECT_EQ(rows("SELECT id FROM " + kPlainTable + " ORDER BY id"),
            fmt::format("{};{};{};{};{}", ids[0], ids[3], ids[7], ids[11], ids[19]));

  // Recorded by engine B, evicted through engine A.
  auto more = store("r", specs);
  auto b = engine();
  ASSERT_TRUE(b->memory_shared()->atom_access.record(rid, std::vector<int64_t>{more[2]}, kNow, CancelFlag()));
  EXPECT_EQ(evict_text("r", EvictionPolicy::stale(kDay)), "19");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM " + kPlainTable + " WHERE id = " + std::to_string(more[2])), "1");
}

TEST_F(EvictionTest, LruKeepsRecentlyRecalledAtomsAfterReopen) {
  const int64_t rid = make_region("r", false);
  auto ids = store("r", std::vector<AtomSpec>(10));
  const sql::Value at[] = {sql::Value::timestamp(1000)};
  ASSERT_TRUE(conn()->execute_params("UPDATE " + kPlainTable + " SET accessed_at = $1", at));
  std::vector<int64_t> recalled{ids[1], ids[4], ids[6], ids[8], ids[9]};
  record_access(rid, recalled, kNow);
  reopen_all();
  attach("r");
  EXPECT_EQ(evict_text("r", EvictionPolicy::lru(0.5f)), "5");
  EXPECT_EQ(rows("SELECT id FROM " + kPlainTable + " ORDER BY id"),
            fmt::format("{};{};{};{};{}", ids[1], ids[4], ids[6], ids[8], ids[9]));
}

// Expired and LRU evictions of a seeded region against a model, plaintext
// and encrypted, with the region all of its table, the larger part and the
// smaller part (each a road of its own): the count returned, the atoms
// left, every edge touching an evicted atom gone, the other region whole.
TEST_F(EvictionTest, ExpiredAndLruMatchTheirModelWhateverShareOfTheTable) {
  std::mt19937_64 rng(59);
  auto pick = [&](uint64_t n) { return static_cast<int64_t>(rng() % n); };
  int round = 0;
  for (bool encrypted : {false, true}) {
    for (size_t others : {0u, 40u, 400u}) {
      SCOPED_TRACE(fmt::format("{} beside {} others", encrypted ? "sealed" : "plain", others));
      const std::string table = encrypted ? kSealedTable : kPlainTable;
      const std::string r = fmt::format("r{}", round), o = fmt::format("o{}", round);
      ++round;
      const int64_t rid = make_region(r, encrypted);
      const int64_t oid = make_region(o, encrypted);
      const std::string other_before = ids_of(table, oid);
      std::vector<int64_t> other;
      if (others > 0) other = store(o, std::vector<AtomSpec>(others, AtomSpec{.expires_at = kNow - 1}));
      struct Model {
        int64_t id;
        std::optional<int64_t> expires_at;
        bool immutable;
        int64_t accessed_at;  // the later of the stored time and a recall
        uint32_t count;       // stored count plus recalls
        bool alive = true;
      };
      std::vector<AtomSpec> specs;
      for (int i = 0; i < 150; ++i) {
        AtomSpec a;
        if (pick(4) == 0) a.expires_at = kNow + pick(3) - 1;
        a.immutable = pick(9) == 0;
        specs.push_back(a);
      }
      const std::vector<int64_t> ids = store(r, specs);
      std::vector<Model> model;
      for (size_t i = 0; i < ids.size(); ++i) {
        Model m{ids[i], specs[i].expires_at, specs[i].immutable, pick(6) * 1000, static_cast<uint32_t>(pick(3))};
        const sql::Value params[] = {sql::Value::timestamp(m.accessed_at), sql::Value::integer(m.count),
                                     sql::Value::integer(m.id)};
        ASSERT_TRUE(conn()->execute_params("UPDATE " + table + " SET accessed_at = $1, access_count = $2 WHERE id = $3",
                                           params));
        if (pick(5) == 0) {
          const int64_t at = pick(6) * 1000 + 500;
          record_access(rid, {m.id}, at);
          m.accessed_at = std::max(m.accessed_at, at);
          m.count += 1;
        }
        model.push_back(m);
      }
      // Edges within the region and to the other one, both ways.
      std::set<std::pair<int64_t, int64_t>> edges;
      for (int e = 0; e < 120; ++e) {
        const int64_t a = ids[static_cast<size_t>(pick(static_cast<uint64_t>(ids.size())))];
        const int64_t b = others > 0 && pick(3) == 0 ? other[static_cast<size_t>(pick(others))]
                                       : ids[static_cast<size_t>(pick(static_cast<uint64_t>(ids.size())))];
        if (a == b) continue;
        edges.insert(pick(2) == 0 ? std::pair{a, b} : std::pair{b, a});
      }
      for (const auto& [a, b] : edges) {
        ASSERT_EQ(run(fmt::format("INSERT INTO memory_edges (src_id, dst_id, kind, weight) VALUES ({}, {}, 'causes', 1.0)",
                                  a, b)),
                  "ok");
      }
      auto check = [&](const std::string& what) {
        SCOPED_TRACE(what);
        std::string left;
        std::set<int64_t> gone;
        for (const Model& m : model) {
          if (m.alive) left += (left.empty() ? "" : ";") + std::to_string(m.id);
          else gone.insert(m.id);
        }
        EXPECT_EQ(ids_of(table, rid), left);
        std::string other_left = other_before;
        for (int64_t id : other) other_left += (other_left.empty() ? "" : ";") + std::to_string(id);
        EXPECT_EQ(ids_of(table, oid), other_left);
        std::string edges_left;
        for (const auto& [a, b] : edges)
          if (!gone.contains(a) && !gone.contains(b)) edges_left += (edges_left.empty() ? "" : ";") + fmt::format("{}|{}", a, b);
        EXPECT_EQ(rows("SELECT src_id, dst_id FROM memory_edges ORDER BY src_id, dst_id"), edges_left);
      };

      uint64_t expired = 0;
      for (Model& m : model) {
        if (m.immutable || !m.expires_at || *m.expires_at > kNow) continue;
        m.alive = false;
        ++expired;
      }
      EXPECT_EQ(evict_text(r, EvictionPolicy::expired()), std::to_string(expired));
      check("expired");

      std::vector<Model*> mutable_alive;
      for (Model& m : model)
        if (m.alive && !m.immutable) mutable_alive.push_back(&m);
      std::sort(mutable_alive.begin(), mutable_alive.end(), [](const Model* a, const Model* b) {
        return std::tuple(a->accessed_at, a->count, a->id) < std::tuple(b->accessed_at, b->count, b->id);
      });
      const size_t lru = mutable_alive.size() * 3 / 4;  // keep a quarter
      for (size_t i = 0; i < lru; ++i) mutable_alive[i]->alive = false;
      EXPECT_EQ(evict_text(r, EvictionPolicy::lru(0.25f)), std::to_string(lru));
      check("lru");
      ASSERT_EQ(run("DELETE FROM memory_edges"), "ok");
    }
  }
}

// The statements an eviction runs do not grow with the atoms it removes
// (each region alone in a table of its own width, so both take one road).
TEST_F(EvictionTest, StatementsPerEvictionStayTheSameForTenOrAThousandAtoms) {
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "sealed" : "plain");
    std::vector<uint64_t> runs;
    for (size_t atoms : {10u, 1000u}) {
      const std::string r = fmt::format("{}{}", encrypted ? "s" : "p", atoms);
      make_region(r, encrypted, atoms == 10 ? 8 : 16);
      store(r, std::vector<AtomSpec>(atoms, AtomSpec{.expires_at = kNow - 1}));
      store(r, std::vector<AtomSpec>(atoms));
      // All the expired atoms, then half of those left.
      for (const EvictionPolicy& policy : {EvictionPolicy::expired(), EvictionPolicy::lru(0.5f)}) {
        const uint64_t before = memory_statements_run();
        EXPECT_EQ(evict_text(r, policy), std::to_string(policy.kind == EvictionPolicy::Kind::Lru ? atoms / 2 : atoms));
        runs.push_back(memory_statements_run() - before);
      }
    }
    ASSERT_EQ(runs.size(), 4u);
    EXPECT_EQ(runs[0], runs[2]);
    EXPECT_EQ(runs[1], runs[3]);
    for (uint64_t n : runs) EXPECT_LE(n, 16u) << runs[0] << " " << runs[1];
  }
}

}  // namespace
}  // namespace dz::mem::testing
