// Seeded random memory states (regions plain and sealed, bound or not, with
// re-embed marks; atoms whose keys are good, stale, freed or reassigned;
// idempotency records, policies, edges, similarity edges, sealed segments)
// opened by the engine: what survives must equal a small model of the
// start-up repairs, and a second open must change nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "mem/engine/atom_tables.hpp"
#include "mem_builder.hpp"
#include "mem_fixture.hpp"

namespace dz::mem::testing {
namespace {

using M = EmbeddingMetric;

struct ModelRegion {
  int64_t id = 0;
  bool sealed = false;
  uint16_t dim = 4;
  std::optional<uint16_t> mark_dim;  // a vectors-phase re-embed to this dimension
  bool bound = true;                 // sealed: its slot is live at its rsk_gen
  std::string table(uint16_t d) const { return atom_table_name(d, sealed ? M::L2 : M::Cosine, sealed); }
  std::vector<std::string> tables() const {
    std::vector<std::string> t{table(dim)};
    if (mark_dim && *mark_dim != dim) t.push_back(table(*mark_dim));
    return t;
  }
};

struct ModelRow {
  std::string table;
  int64_t id = 0;
  int64_t region = 0;
  bool sealed = false;
  bool good_key = true;  // sealed: the slot is live for this id at this generation
};

struct State {
  std::map<int64_t, ModelRegion> regions;
  std::vector<ModelRow> rows;
  std::map<std::pair<int64_t, std::string>, int64_t> idempotency;  // (region, key) -> atom
  std::map<int64_t, int64_t> policies;                             // src -> region
  std::set<std::pair<int64_t, int64_t>> similarity;
  std::set<std::tuple<int64_t, int64_t, std::string>> edges;
  std::set<int64_t> segments_kept;  // regions whose intact segment should survive
  std::set<int64_t> segments_all;
};

// The rows of `table`'s region in the region's tables.
bool atom_in_region(const State& s, const ModelRegion& r, int64_t id) {
  const auto tables = r.tables();
  for (const auto& row : s.rows)
    if (row.id == id && row.region == r.id && std::find(tables.begin(), tables.end(), row.table) != tables.end())
      return true;
  return false;
}

// What the repairs leave of `s`.
State expected_after_open(State s) {
  // Sealed rows: good only with their own live key in a table their bound
  // region reads.
  std::set<int64_t> good_ids, orphan_ids, orphan_regions;
  std::vector<ModelRow> kept;
  for (const auto& row : s.rows) {
    if (!row.sealed) {
      kept.push_back(row);
      continue;
    }
    auto r = s.regions.find(row.region);
    bool good = row.good_key && r != s.regions.end() && r->second.sealed && r->second.bound;
    if (good) {
      auto t = r->second.tables();
      good = std::find(t.begin(), t.end(), row.table) != t.end();
    }
    if (good) {
      good_ids.insert(row.id);
      kept.push_back(row);
    } else {
      orphan_ids.insert(row.id);
      orphan_regions.insert(row.region);
    }
  }
  s.rows = kept;
  std::set<int64_t> dependants;
  for (int64_t id : orphan_ids)
    if (!good_ids.contains(id)) dependants.insert(id);
  std::erase_if(s.idempotency, [&](const auto& e) { return dependants.contains(e.second); });
  std::erase_if(s.policies, [&](const auto& p) { return dependants.contains(p.first); });
  std::erase_if(s.similarity, [&](const auto& e) { return dependants.contains(e.first) || dependants.contains(e.second); });
  std::erase_if(s.edges, [&](const auto& e) {
    return dependants.contains(std::get<0>(e)) || dependants.contains(std::get<1>(e));
  });
  std::set<int64_t> segments;
  for (int64_t r : s.segments_kept)
    if (s.regions.at(r).bound && !orphan_regions.contains(r)) segments.insert(r);
  s.segments_kept = segments;

  // Idempotency records of atoms their region no longer holds.
  std::erase_if(s.idempotency, [&](const auto& e) {
    auto r = s.regions.find(e.first.first);
    return r == s.regions.end() || !atom_in_region(s, r->second, e.second);
  });

  // Similarity: orphan policies and dangling similarity edges.
  std::set<int64_t> orphan_sources;
  std::set<std::pair<int64_t, int64_t>> dangling;
  for (const auto& [src, region] : s.policies) {
    auto r = s.regions.find(region);
    if (r == s.regions.end() || !atom_in_region(s, r->second, src)) {
      orphan_sources.insert(src);
      continue;
    }
    for (const auto& [a, b] : s.similarity)
      if (a == src && !atom_in_region(s, r->second, b)) dangling.insert({a, b});
  }
  for (const auto& pair : s.similarity)
    if (dangling.contains(pair) || orphan_sources.contains(pair.first)) s.edges.erase({pair.first, pair.second, "similar_to"});
  std::erase_if(s.similarity, [&](const auto& p) { return dangling.contains(p) || orphan_sources.contains(p.first); });
  for (int64_t src : orphan_sources) s.policies.erase(src);
  std::erase_if(s.similarity, [&](const auto& p) { return !s.policies.contains(p.first); });
  return s;
}

class RepairOracle : public MemTest {
 protected:
  // Builds a random state in the database and returns its model.
  State build(std::mt19937_64& rng) {
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
    State s;
    auto e = engine();
    {
      auto c = conn();
      for (bool sealed : {false, true})
        for (uint16_t d : {4, 8}) {
          auto made = in_transaction(*c, [&](sql::Connection& cc) {
            return ensure_atom_table(cc, d, sealed ? M::L2 : M::Cosine, sealed);
          });
          EXPECT_TRUE(made) << outcome(made);
        }
    }
    const int region_count = 1 + pick(4);
    for (int i = 0; i < region_count; ++i) {
      ModelRegion r;
      r.sealed = pick(2) == 1;
      r.dim = pick(2) ? 4 : 8;
      const std::string name = "r" + std::to_string(i);
      auto id = r.sealed ? e->create_encrypted_region(name, E(r.dim, M::L2, "m"))
                         : e->create_region(name, E(r.dim, M::Cosine, "m"));
      EXPECT_TRUE(id) << outcome(id);
      r.id = *id;
      if (pick(3) == 0) r.mark_dim = pick(2) ? 4 : 8;
      s.regions[r.id] = r;
    }
    e.reset();
    StateBuilder b(db_);
    for (auto& [id, r] : s.regions) {
      if (r.mark_dim) b.mark(id, "m2", *r.mark_dim, r.sealed ? "l2" : "cosine", "vectors");
      if (!r.sealed) continue;
      switch (pick(5)) {
        case 0:
          b.exec("UPDATE memory_regions SET rsk_gen = rsk_gen + 1 WHERE id = $1", {sql::Value::integer(id)});
          r.bound = false;
          break;
        case 1:
          b.exec("UPDATE memory_regions SET rsk_gen = NULL WHERE id = $1", {sql::Value::integer(id)});
          r.bound = false;
          break;
        case 2: {
          auto c = conn();
          auto row = fetch_region_row(*c, "r" + std::to_string(id - 1)).value().value();
          core::DeferredReleaseList list;
          core::CallerContext ctx{list};
          EXPECT_TRUE(db_->forget_region_key(ctx, *row.rsk_slot, static_cast<uint64_t>(id),
                                             static_cast<uint64_t>(*row.rsk_gen)));
          r.bound = false;
          break;
        }
        default:
          break;
      }
    }

    // Atoms: mostly in one of their region's tables, sometimes elsewhere
    // or in a region that does not exist.
    const int atom_count = 5 + pick(25);
    std::vector<int64_t> region_ids;
    for (const auto& [id, r] : s.regions) region_ids.push_back(id);
    for (int64_t id = 1; id <= atom_count; ++id) {
      int64_t region = pick(10) == 0 ? 99 : region_ids[pick(static_cast<int>(region_ids.size()))];
      const ModelRegion* r = s.regions.contains(region) ? &s.regions.at(region) : nullptr;
      bool sealed = r ? r->sealed : pick(2) == 1;
      uint16_t dim = r ? r->dim : 4;
      if (r && r->mark_dim && pick(2)) dim = *r->mark_dim;
      if (pick(10) == 0) dim = dim == 4 ? 8 : 4;  // a table the region does not read
      const std::string table = atom_table_name(dim, sealed ? M::L2 : M::Cosine, sealed);
      if (!sealed) {
        b.plain_atom(table, dim, id, region);
        s.rows.push_back({table, id, region, false, true});
        continue;
      }
      auto [slot, gen] = b.atom_key(static_cast<uint64_t>(id));
      int64_t row_gen = static_cast<int64_t>(gen);
      bool good = true;
      switch (pick(6)) {
        case 0:  // stale generation
          row_gen += 1;
          good = false;
          break;
        case 1: {  // freed
          core::DeferredReleaseList list;
          core::CallerContext ctx{list};
          EXPECT_TRUE(db_->key_stores().tombstone_atom_key(ctx, {id, slot, row_gen}));
          good = false;
          break;
        }
        case 2: {  // reassigned: the row names a slot another owner holds
          auto [other, other_gen] = b.atom_key(static_cast<uint64_t>(1000 + id));
          slot = other;
          row_gen = static_cast<int64_t>(other_gen);
          good = false;
          break;
        }
        default:
          break;
      }
      b.sealed_row(table, id, region, slot, row_gen);
      s.rows.push_back({table, id, region, true, good});
      // The other side of a re-embed: the same atom in the target table.
      if (r && r->mark_dim && *r->mark_dim != r->dim && table == r->table(r->dim) && pick(2)) {
        const std::string target = r->table(*r->mark_dim);
        b.sealed_row(target, id, region, slot, row_gen);
        s.rows.push_back({target, id, region, true, good});
      }
    }
    for (int i = 0; i < 3; ++i) b.atom_key(static_cast<uint64_t>(5000 + i));  // stray keys

    // Segments of sealed regions: intact, or with a missing chunk.
    for (const auto& [id, r] : s.regions) {
      if (!r.sealed || pick(2)) continue;
      b.segment_record(id, 10000 + id);
      const bool intact = pick(3) != 0;
      b.segment_table(annseg_table_name(id, r.table(r.dim)), intact ? 2 : 0);
      s.segments_all.insert(id);
      if (intact) s.segments_kept.insert(id);
    }

    // Records, policies and edges over existing and missing atoms.
    const int64_t max_id = atom_count + 5;
    std::set<int64_t> bound_atoms;
    for (int i = 0, n = pick(8); i < n; ++i) {
      int64_t atom = 1 + pick(static_cast<int>(max_id));
      if (!bound_atoms.insert(atom).second) continue;
      int64_t region = pick(5) == 0 ? 99 : region_ids[pick(static_cast<int>(region_ids.size()))];
      const std::string key = "k" + std::to_string(i);
      b.idempotency(region, key, atom);
      s.idempotency[{region, key}] = atom;
    }
    for (int i = 0, n = pick(8); i < n; ++i) {
      int64_t src = 1 + pick(static_cast<int>(max_id));
      if (s.policies.contains(src)) continue;
      int64_t region = pick(5) == 0 ? 99 : region_ids[pick(static_cast<int>(region_ids.size()))];
      b.policy(region, src);
      s.policies[src] = region;
    }
    for (int i = 0, n = pick(12); i < n; ++i) {
      int64_t src = 1 + pick(static_cast<int>(max_id));
      int64_t dst = 1 + pick(static_cast<int>(max_id));
      if (pick(2) == 0) {
        if (s.similarity.insert({src, dst}).second) {
          b.similarity(src, dst);
          s.edges.insert({src, dst, "similar_to"});
        }
      } else if (s.edges.insert({src, dst, "causes"}).second) {
        b.edge(src, dst, "causes");
      }
    }
    return s;
  }

  // The database as the model sees it.
  State observed(const State& like) {
    State o;
    o.regions = like.regions;
    auto c = conn();
    auto q = [&](const std::string& sql) { return c->query(sql, {}).value(); };
    for (const auto& table : c->tables()) {
      if (!table.starts_with("memory_atoms_")) continue;
      for (const auto& row : q("SELECT id, region_id FROM " + table).rows) {
        const bool sealed = table.ends_with("_enc");
        o.rows.push_back({table, row[0].as_integer(), row[1].as_integer(), sealed, true});
      }
    }
    for (const auto& row : q("SELECT region_id, key_mac, atom_id FROM memory_idempotency").rows)
      o.idempotency[{row[0].as_integer(), std::string(row[1].as_text())}] = row[2].as_integer();
    for (const auto& row : q("SELECT src_id, region_id FROM memory_similarity_policies").rows)
      o.policies[row[0].as_integer()] = row[1].as_integer();
    for (const auto& row : q("SELECT src_id, dst_id FROM memory_similarity_edges").rows)
      o.similarity.insert({row[0].as_integer(), row[1].as_integer()});
    for (const auto& row : q("SELECT src_id, dst_id, kind FROM memory_edges").rows)
      o.edges.insert({row[0].as_integer(), row[1].as_integer(), std::string(row[2].as_text())});
    auto names = db_->table_names().value();
    for (int64_t r : like.segments_all) {
      const auto& region = like.regions.at(r);
      if (std::find(names.begin(), names.end(), annseg_table_name(r, region.table(region.dim))) != names.end())
        o.segments_kept.insert(r);
    }
    return o;
  }

  static std::string rows_of(const State& s) {
    std::vector<std::string> out;
    for (const auto& r : s.rows) out.push_back(r.table + ":" + std::to_string(r.id) + "@" + std::to_string(r.region));
    std::sort(out.begin(), out.end());
    std::string joined;
    for (const auto& x : out) joined += x + " ";
    return joined;
  }

  // Live atom keys must be exactly those the surviving sealed rows and
  // segments use.
  size_t live_atom_keys() {
    auto lock = db_->key_stores().lock_atom_store();
    auto store = lock.open(false);
    if (!store) return 0;
    std::vector<uint32_t> slots((*store)->slot_count());
    for (uint32_t i = 0; i < slots.size(); ++i) slots[i] = i;
    auto records = (*store)->read_slots(slots).value();
    size_t live = 0;
    for (const auto& r : records)
      if (r && r->state == core::SlotState::Live) ++live;
    return live;
  }
};

TEST_F(RepairOracle, SurvivorsMatchTheModelAndASecondOpenIsANoOp) {
  // Fixed by default so that the coverage check below is stable; set
  // DZ_TEST_SEED to explore other states.
  const char* env = std::getenv("DZ_TEST_SEED");
  const uint64_t base_seed = env ? std::strtoull(env, nullptr, 10) : 20261214;
  size_t removed_rows = 0, removed_records = 0, removed_policies = 0, removed_similarity = 0, dropped_segments = 0;
  for (int round = 0; round < 12; ++round) {
    const uint64_t seed = base_seed + static_cast<uint64_t>(round);
    SCOPED_TRACE("seed " + std::to_string(seed));
    if (round > 0) {
      TearDown();
      SetUp();
    }
    std::mt19937_64 rng(seed);
    State before = build(rng);
    State expected = expected_after_open(before);
    removed_rows += before.rows.size() - expected.rows.size();
    removed_records += before.idempotency.size() - expected.idempotency.size();
    removed_policies += before.policies.size() - expected.policies.size();
    removed_similarity += before.similarity.size() - expected.similarity.size();
    dropped_segments += before.segments_all.size() - expected.segments_kept.size();

    auto e = engine();
    ASSERT_NE(e, nullptr);
    State got = observed(before);
    EXPECT_EQ(rows_of(got), rows_of(expected));
    EXPECT_EQ(got.idempotency, expected.idempotency);
    EXPECT_EQ(got.policies, expected.policies);
    EXPECT_EQ(got.similarity, expected.similarity);
    EXPECT_EQ(got.edges, expected.edges);
    EXPECT_EQ(got.segments_kept, expected.segments_kept);
    std::set<int64_t> sealed_ids;
    for (const auto& r : expected.rows)
      if (r.sealed) sealed_ids.insert(r.id);
    EXPECT_EQ(live_atom_keys(), sealed_ids.size() + expected.segments_kept.size());
    for (const auto& [id, r] : before.regions) {
      if (!r.sealed) continue;
      auto c = conn();
      auto resolved = e->attach_existing_region("r" + std::to_string(id - 1), E(r.dim, M::L2, "m"), CancelFlag(), true);
      if (r.bound && !r.mark_dim) EXPECT_TRUE(resolved) << outcome(resolved);
    }
    e.reset();

    const std::string settled = snapshot();
    const size_t keys = live_atom_keys();
    ASSERT_NE(engine(), nullptr);
    EXPECT_EQ(snapshot(), settled);
    EXPECT_EQ(live_atom_keys(), keys);
    if (::testing::Test::HasFailure()) break;
  }
  // The states exercised every kind of repair.
  if (!env) {
    EXPECT_GT(removed_rows, 0u);
    EXPECT_GT(removed_records, 0u);
    EXPECT_GT(removed_policies, 0u);
    EXPECT_GT(removed_similarity, 0u);
    EXPECT_GT(dropped_segments, 0u);
  }
}

}  // namespace
}  // namespace dz::mem::testing
