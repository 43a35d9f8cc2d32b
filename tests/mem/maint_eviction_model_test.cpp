// Eviction against a small model: seeded plaintext and encrypted twins with
// random times, scores, flags, payloads, stored access figures and recalls
// go through random policies in turn; after each, both twins hold exactly
// the atoms the model keeps, and evicted sealed atoms' keys are erased.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>

#include <fmt/format.h>

#include "mem/maint/eviction.hpp"
#include "mem/sealed/verify.hpp"
#include "maint_fixture.hpp"

namespace dz::mem::testing {
namespace {

constexpr int64_t kNow = 4000 * kDay;

struct ModelAtom {
  int64_t created_at;
  std::optional<int64_t> expires_at;
  float score, confidence;
  bool immutable;
  int tag;
  int64_t stored_accessed_at;
  int64_t stored_count;
  std::optional<AtomAccessEntry> recalled;
  bool alive = true;
};

std::set<size_t> model_evicts(const std::vector<ModelAtom>& atoms, const EvictionPolicy& p, int predicate_tag) {
  std::set<size_t> out;
  using K = EvictionPolicy::Kind;
  if (p.kind == K::Lru) {
    std::vector<std::tuple<int64_t, uint32_t, size_t>> recs;
    for (size_t i = 0; i < atoms.size(); ++i) {
      const ModelAtom& a = atoms[i];
      if (!a.alive || a.immutable) continue;
      int64_t last = a.stored_accessed_at;
      uint32_t count = static_cast<uint32_t>(a.stored_count);
      if (a.recalled) {
        last = std::max(last, a.recalled->last_recalled_micros);
        count += a.recalled->recall_count;
      }
      recs.emplace_back(last, count, i);  // index order is id order
    }
    const float n = std::floor(static_cast<float>(recs.size()) * (1.0f - p.keep_fraction));
    std::sort(recs.begin(), recs.end());
    for (size_t i = 0; i < recs.size() && static_cast<float>(i) < n; ++i) out.insert(std::get<2>(recs[i]));
    return out;
  }
  for (size_t i = 0; i < atoms.size(); ++i) {
    const ModelAtom& a = atoms[i];
    if (!a.alive) continue;
    bool take = false;
    switch (p.kind) {
      case K::Expired: take = !a.immutable && a.expires_at && *a.expires_at <= kNow; break;
      case K::Stale:
        take = !a.immutable && a.stored_count == 0 && a.created_at < kNow - p.older_than_micros && !a.recalled;
        break;
      case K::LowImportance: take = !a.immutable && a.score < p.importance_threshold && a.confidence < p.confidence_threshold; break;
      case K::PredicateMatch: take = !a.immutable && a.tag == predicate_tag; break;
      case K::PurgeRegion: take = true; break;
      default: break;
    }
    if (take) out.insert(i);
  }
  return out;
}

class EvictionModelTest : public MaintTest {};

TEST_F(EvictionModelTest, TwinsEvictWhatTheModelPredicts) {
  set_clock_for_testing([] { return kNow; });
  const uint32_t seed = (std::getenv("DZ_SEED") ? std::stoul(std::getenv("DZ_SEED")) : 20261215u);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };

  for (int trial = 0; trial < 3; ++trial) {
    const std::string pn = "p" + std::to_string(trial), sn = "s" + std::to_string(trial);
    const int64_t prid = make_region(pn, false), srid = make_region(sn, true);
    std::vector<ModelAtom> atoms;
    std::vector<AtomSpec> specs;
    for (int i = 0; i < 40; ++i) {
      ModelAtom a;
      a.created_at = kNow - pick(5) * kDay + pick(3) - 1;
      if (pick(3) == 0) a.expires_at = kNow + pick(3) - 1;
      a.score = static_cast<float>(pick(5)) / 4.0f;
      a.confidence = static_cast<float>(pick(5)) / 4.0f;
      a.immutable = pick(6) == 0;
      a.tag = pick(3);
      a.stored_accessed_at = pick(4) * 1000;
      a.stored_count = pick(4) == 0 ? pick(3) : 0;
      AtomSpec s{.kind = "k", .text = "t" + std::to_string(i), .payload = json::JsonValue::object(), .score = a.score,
                 .confidence = a.confidence, .created_at = a.created_at, .expires_at = a.expires_at,
                 .immutable = a.immutable};
      s.payload.as_object().set("t", json::JsonValue::from_i64(a.tag));
      specs.push_back(std::move(s));
      atoms.push_back(a);
    }
    auto pids = store(pn, specs);
    auto sids = store(sn, specs);
    std::vector<core::KeyBinding> bindings;
    for (int64_t id : sids) {
      auto row = conn()->query("SELECT key_slot, key_gen FROM memory_atoms_d8_cosine_enc WHERE id = " + std::to_string(id), {}).value();
      bindings.push_back({id, static_cast<uint32_t>(row.rows[0][0].as_integer()), row.rows[0][1].as_integer()});
    }
    for (size_t i = 0; i < atoms.size(); ++i) {
      for (const auto& [table, id] : {std::pair{std::string("memory_atoms_d8_cosine"), pids[i]},
                                      std::pair{std::string("memory_atoms_d8_cosine_enc"), sids[i]}}) {
        const sql::Value params[] = {sql::Value::timestamp(atoms[i].stored_accessed_at),
                                     sql::Value::integer(atoms[i].stored_count), sql::Value::integer(id)};
        ASSERT_TRUE(conn()->execute_params("UPDATE " + table + " SET accessed_at = $1, access_count = $2 WHERE id = $3",
                                           params));
      }
      // Recalls: some atoms once or twice, at times around the stored ones.
      for (int r = pick(3); r > 0; --r) {
        const int64_t at = pick(5) * 1000 + 500;
        auto& table = engine_->memory_shared()->atom_access;
        ASSERT_TRUE(table.record(prid, std::vector<int64_t>{pids[i]}, at, CancelFlag()));
        ASSERT_TRUE(table.record(srid, std::vector<int64_t>{sids[i]}, at, CancelFlag()));
        AtomAccessEntry& e = atoms[i].recalled.emplace(atoms[i].recalled.value_or(AtomAccessEntry{}));
        e.last_recalled_micros = std::max(e.last_recalled_micros, at);
        e.recall_count += 1;
      }
    }
    for (int round = 0; round < 5; ++round) {
      EvictionPolicy policy;
      int tag = -1;
      switch (pick(6)) {
        case 0: policy = EvictionPolicy::expired(); break;
        case 1: policy = EvictionPolicy::stale(pick(4) * kDay + 1); break;
        case 2: policy = EvictionPolicy::low_importance(static_cast<float>(pick(5)) / 4.0f, static_cast<float>(pick(5)) / 4.0f); break;
        case 3: policy = EvictionPolicy::lru(static_cast<float>(1 + pick(4)) / 4.0f); break;
        case 4: {
          auto pred = json::JsonValue::object();
          tag = pick(3);
          pred.as_object().set("t", json::JsonValue::from_i64(tag));
          policy = EvictionPolicy::predicate_match(std::move(pred));
          break;
        }
        default: policy = round == 4 ? EvictionPolicy::purge_region() : EvictionPolicy::expired(); break;
      }
      SCOPED_TRACE("trial " + std::to_string(trial) + " round " + std::to_string(round) + " policy " +
                   std::to_string(static_cast<int>(policy.kind)));
      const std::set<size_t> expected = model_evicts(atoms, policy, tag);
      auto pe = evict(*engine_, pn, policy);
      auto se = evict(*engine_, sn, policy);
      ASSERT_TRUE(pe && se) << outcome(pe) << " / " << outcome(se);
      EXPECT_EQ(*pe, expected.size());
      EXPECT_EQ(*se, expected.size());
      for (size_t i : expected) atoms[i].alive = false;
      std::string want_p, want_s;
      for (size_t i = 0; i < atoms.size(); ++i) {
        if (!atoms[i].alive) continue;
        want_p += (want_p.empty() ? "" : ";") + std::to_string(pids[i]);
        want_s += (want_s.empty() ? "" : ";") + std::to_string(sids[i]);
      }
      EXPECT_EQ(rows("SELECT id FROM memory_atoms_d8_cosine WHERE region_id = " + std::to_string(prid) + " ORDER BY id"), want_p);
      EXPECT_EQ(rows("SELECT id FROM memory_atoms_d8_cosine_enc WHERE region_id = " + std::to_string(srid) + " ORDER BY id"), want_s);
    }
    // Every sealed atom gone from its table has its key erased.
    // Evicted sealed atoms verify as erased; the rest as intact.
    auto verdicts = verify(*engine_, sn, sids);
    ASSERT_TRUE(verdicts) << outcome(verdicts);
    for (size_t i = 0; i < atoms.size(); ++i)
      EXPECT_EQ((*verdicts)[i].verdict == AttestationVerdict::KeyErased, !atoms[i].alive) << "atom " << i;
    std::vector<uint32_t> slots;
    for (const auto& b : bindings) slots.push_back(b.key_slot);
    auto records = db_->read_atom_key_slot_map(slots).value();
    for (size_t i = 0; i < atoms.size(); ++i) {
      const bool live = records[i].state == core::SlotState::Live &&
                        records[i].owner == static_cast<uint64_t>(bindings[i].atom_id) &&
                        records[i].generation == static_cast<uint64_t>(bindings[i].key_generation);
      EXPECT_EQ(live, atoms[i].alive) << "atom " << i;
    }
  }
}


// Three plaintext regions share one atom table. Evicting the region whose
// ids lie between the others', then the least and the greatest while the
// others still hold rows, then a region left alone in the table: each takes
// the road its share of the table picks, and each removes exactly the
// atoms the model picks, leaving the other regions' rows as they were.
TEST_F(EvictionModelTest, RegionsSharingATableEvictWhatTheModelPredicts) {
  set_clock_for_testing([] { return kNow; });
  std::mt19937 rng(20261216u);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
  struct Region {
    std::string name;
    int64_t id = 0;
    std::vector<ModelAtom> atoms;
    std::vector<int64_t> ids;
  };
  std::vector<Region> regions(3);
  for (size_t r = 0; r < regions.size(); ++r) {
    Region& region = regions[r];
    region.name = "shared" + std::to_string(r);
    region.id = make_region(region.name, false);
    std::vector<AtomSpec> specs;
    for (int i = 0; i < 30; ++i) {
      ModelAtom a;
      a.created_at = kNow - pick(5) * kDay;
      if (pick(3) == 0) a.expires_at = kNow + pick(3) - 1;
      a.score = static_cast<float>(pick(5)) / 4.0f;
      a.confidence = static_cast<float>(pick(5)) / 4.0f;
      a.immutable = pick(6) == 0;
      a.tag = 0;
      a.stored_accessed_at = pick(4) * 1000;
      a.stored_count = pick(3);
      specs.push_back(AtomSpec{.kind = "k", .text = "t" + std::to_string(i), .score = a.score,
                               .confidence = a.confidence, .created_at = a.created_at, .expires_at = a.expires_at,
                               .immutable = a.immutable});
      region.atoms.push_back(a);
    }
    region.ids = store(region.name, specs);
    for (size_t i = 0; i < region.atoms.size(); ++i) {
      const sql::Value params[] = {sql::Value::timestamp(region.atoms[i].stored_accessed_at),
                                   sql::Value::integer(region.atoms[i].stored_count),
                                   sql::Value::integer(region.ids[i])};
      ASSERT_TRUE(conn()->execute_params(
          "UPDATE memory_atoms_d8_cosine SET accessed_at = $1, access_count = $2 WHERE id = $3", params));
    }
  }
  auto live_ids = [](const Region& region) {
    std::string out;
    for (size_t i = 0; i < region.atoms.size(); ++i) {
      if (region.atoms[i].alive) out += (out.empty() ? "" : ";") + std::to_string(region.ids[i]);
    }
    return out;
  };
  const std::vector<std::pair<size_t, EvictionPolicy>> steps = {
      {1, EvictionPolicy::expired()},          {1, EvictionPolicy::lru(0.5f)},
      {0, EvictionPolicy::low_importance(0.5f, 0.5f)}, {2, EvictionPolicy::lru(0.75f)},
      {2, EvictionPolicy::purge_region()},     {1, EvictionPolicy::purge_region()},
      {0, EvictionPolicy::expired()},          {0, EvictionPolicy::lru(0.5f)},
      {0, EvictionPolicy::low_importance(0.75f, 0.75f)}};
  for (size_t step = 0; step < steps.size(); ++step) {
    const auto& [which, policy] = steps[step];
    SCOPED_TRACE("step " + std::to_string(step));
    Region& region = regions[which];
    const std::set<size_t> expected = model_evicts(region.atoms, policy, -1);
    auto evicted = evict(*engine_, region.name, policy);
    ASSERT_TRUE(evicted) << outcome(evicted);
    EXPECT_EQ(*evicted, expected.size());
    for (size_t i : expected) region.atoms[i].alive = false;
    for (const Region& r : regions) {
      EXPECT_EQ(rows("SELECT id FROM memory_atoms_d8_cosine WHERE region_id = " + std::to_string(r.id) + " ORDER BY id"),
                live_ids(r))
          << r.name;
    }
  }
}

// A plaintext region alone in its table, with no recall counted: LRU
// picks its atoms from the stored figures, reading only the rows up to a
// last-access cutoff (or all of them when most go). A few times lie far
// before the rest, which bunch with many ties, so a cutoff placed as if
// they were spread evenly passes too few rows and a later one is read; a
// count above 2^32 (which wraps) is ordered as the road by id orders it,
// and a missing count fails the eviction as that road does, removing
// nothing. Every round removes what the model picks.
TEST_F(EvictionModelTest, ARegionAloneInItsTableEvictsByStoredFigures) {
  set_clock_for_testing([] { return kNow; });
  std::mt19937 rng(20261217u);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
  const int64_t rid = make_region("alone", false);
  std::vector<ModelAtom> atoms;
  std::vector<AtomSpec> specs;
  for (int i = 0; i < 80; ++i) {
    ModelAtom a;
    a.created_at = kNow - kDay;
    a.score = a.confidence = 0.5f;
    a.immutable = pick(8) == 0;
    a.tag = 0;
    a.stored_accessed_at = pick(10) == 0 ? pick(3) : 1000000 + pick(3);
    a.stored_count = pick(3);
    specs.push_back(AtomSpec{.kind = "k", .text = "t" + std::to_string(i), .score = a.score,
                             .confidence = a.confidence, .created_at = a.created_at, .immutable = a.immutable});
    atoms.push_back(a);
  }
  const std::vector<int64_t> ids = store("alone", specs);
  auto set_figures = [&](size_t i, const sql::Value& count) {
    const sql::Value params[] = {sql::Value::timestamp(atoms[i].stored_accessed_at), count,
                                 sql::Value::integer(ids[i])};
    ASSERT_TRUE(conn()->execute_params(
        "UPDATE memory_atoms_d8_cosine SET accessed_at = $1, access_count = $2 WHERE id = $3", params));
  };
  for (size_t i = 0; i < atoms.size(); ++i) set_figures(i, sql::Value::integer(atoms[i].stored_count));
  auto live_ids = [&] {
    std::string out;
    for (size_t i = 0; i < atoms.size(); ++i) {
      if (atoms[i].alive) out += (out.empty() ? "" : ";") + std::to_string(ids[i]);
    }
    return out;
  };
  auto first_alive_mutable = [&] {
    size_t i = 0;
    while (!atoms[i].alive || atoms[i].immutable) ++i;
    return i;
  };
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round == 2) {
      const size_t i = first_alive_mutable();
      atoms[i].stored_count = (int64_t{1} << 32) + 1;
      set_figures(i, sql::Value::integer(atoms[i].stored_count));
    }
    if (round == 4) {
      const size_t i = first_alive_mutable();
      set_figures(i, sql::Value::null());
      auto refused = evict(*engine_, "alone", EvictionPolicy::lru(0.5f));
      EXPECT_FALSE(refused);
      EXPECT_EQ(rows("SELECT id FROM memory_atoms_d8_cosine ORDER BY id"), live_ids());
      set_figures(i, sql::Value::integer(atoms[i].stored_count));
    }
    // The last round removes most of what is left, which reads every row.
    const EvictionPolicy policy = EvictionPolicy::lru(round == 5 ? 0.2f : static_cast<float>(3 + pick(2)) / 5.0f);
    const std::set<size_t> expected = model_evicts(atoms, policy, -1);
    auto evicted = evict(*engine_, "alone", policy);
    ASSERT_TRUE(evicted) << outcome(evicted);
    EXPECT_EQ(*evicted, expected.size());
    for (size_t i : expected) atoms[i].alive = false;
    EXPECT_EQ(rows("SELECT id FROM memory_atoms_d8_cosine ORDER BY id"), live_ids());
  }
  EXPECT_EQ(rows("SELECT COUNT(*) FROM memory_atoms_d8_cosine WHERE region_id <> " + std::to_string(rid)), "0");
}

}  // namespace
}  // namespace dz::mem::testing
