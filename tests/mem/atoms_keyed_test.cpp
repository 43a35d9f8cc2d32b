// Idempotency-keyed writes: replays, conflicts, stale records, batches
// against a model, and keyed replacement.
#include "atoms_fixture.hpp"

#include <cstdlib>
#include <string>
#include <map>
#include <set>
#include <random>

#include "core/file_ops.hpp"
#include "json/json_reader.hpp"
#include "mem/engine/memory_sql.hpp"

namespace dz::mem::testing {
namespace {

json::JsonValue doc(std::string_view text) { return *json::json_from_str(text); }

TEST_F(AtomWritesTest, KeyedRememberReplaysAndConflicts) {
  for (const char* region : {"r", "e"}) {
    SCOPED_TRACE(region);
    auto a = atom("keyed");
    a.payload = doc("{\"v\":1}");
    auto first = remember_if_absent_keyed(*engine_, region, a, {}, nullptr, "k");
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_TRUE(first->inserted);
    EXPECT_EQ(*remember_if_absent_keyed(*engine_, region, a, {}, nullptr, "k"), (RememberOutcome{first->id, false}));
    auto changed = a;
    changed.payload = doc("{\"v\":2}");
    EXPECT_EQ(error_of(remember_if_absent_keyed(*engine_, region, changed, {}, nullptr, "k")),
              "idempotency key is already bound to atom " + std::to_string(first->id) + " with a different request");
    // Another kind binds the key anew.
    auto other_kind = a;
    other_kind.kind = "g";
    EXPECT_TRUE(remember_if_absent_keyed(*engine_, region, other_kind, {}, nullptr, "k")->inserted);
  }
  EXPECT_EQ(error_of(remember_if_absent_keyed(*engine_, "missing", atom("x"), {}, nullptr, "")),
            "empty idempotency key");
  // Sources in any order and with repeats make the same request.
  const int64_t base = *remember(*engine_, "r", atom("s1"), {}, nullptr);
  const int64_t other = *remember(*engine_, "r", atom("s2"), {}, nullptr);
  const int64_t s1[] = {other, base, other};
  const int64_t s2[] = {base, other};
  auto with_sources = remember_if_absent_keyed(*engine_, "r", atom("d"), s1, nullptr, "src");
  ASSERT_TRUE(with_sources);
  EXPECT_EQ(*remember_if_absent_keyed(*engine_, "r", atom("d"), s2, nullptr, "src"),
            (RememberOutcome{with_sources->id, false}));
}

TEST_F(AtomWritesTest, ExpiredBindingIsReplacedByANewAtom) {
  auto a = atom("short lived");
  a.expires_at = 1;
  auto first = remember_if_absent_keyed(*engine_, "r", a, {}, nullptr, "k");
  ASSERT_TRUE(first && first->inserted);
  auto second = remember_if_absent_keyed(*engine_, "r", a, {}, nullptr, "k");
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->inserted);
  EXPECT_NE(second->id, first->id);
  EXPECT_EQ(count("SELECT atom_id FROM memory_idempotency"), second->id);
}

TEST_F(AtomWritesTest, KeyedBatches) {
  std::vector<KeyedEntry> dup{{atom("a"), "k"}, {atom("b", "g"), "k"}};
  EXPECT_EQ(error_of(remember_if_absent_keyed_batch(*engine_, "r", dup)),
            "idempotency key \"k\" appears twice in one batch");
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_atoms_d8_cosine"), 0);
  EXPECT_TRUE(remember_if_absent_keyed_batch(*engine_, "missing", {})->empty());
  auto first = remember_if_absent_keyed_batch(*engine_, "r", {{atom("a"), "k1"}});
  ASSERT_TRUE(first);
  auto mixed = remember_if_absent_keyed_batch(*engine_, "r", {{atom("a"), "k1"}, {atom("b"), "k2"}});
  ASSERT_TRUE(mixed);
  EXPECT_EQ(*mixed, (std::vector<RememberOutcome>{{(*first)[0].id, false}, {(*first)[0].id + 1, true}}));
  auto conflict = remember_if_absent_keyed_batch(*engine_, "r", {{atom("changed"), "k1"}, {atom("c"), "k3"}});
  EXPECT_FALSE(conflict);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_atoms_d8_cosine"), 2);
}

// A batch whose keys are all new looks them up in one statement and writes
// the atoms' rows and the records' rows a chunk of rows per statement.
TEST_F(AtomWritesTest, KeyedBatchOfNewEntriesRunsAStatementPerChunk) {
  constexpr int64_t kEntries = 40;
  for (const char* region : {"r", "e"}) {
    SCOPED_TRACE(region);
    std::vector<KeyedEntry> entries;
    for (int64_t i = 0; i < kEntries; ++i) entries.push_back({atom("n" + std::to_string(i)), "new" + std::to_string(i)});
    const uint64_t before = memory_statements_run();
    auto out = remember_if_absent_keyed_batch(*engine_, region, entries);
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_LE(memory_statements_run() - before, 16u);
    for (const RememberOutcome& o : *out) EXPECT_TRUE(o.inserted);
  }
}

// Replays, stale records and new keys in one batch: the stale record (its
// atom expired) is replaced, the live one replayed.
TEST_F(AtomWritesTest, KeyedBatchReplacesStaleRecordsAndReplaysLiveOnes) {
  for (const char* region : {"r", "e"}) {
    SCOPED_TRACE(region);
    auto expiring = atom("old");
    expiring.expires_at = 1;
    auto seeded = remember_if_absent_keyed_batch(*engine_, region, {{expiring, "stale"}, {atom("kept"), "live"}});
    ASSERT_TRUE(seeded) << seeded.error().display();
    auto out =
        remember_if_absent_keyed_batch(*engine_, region, {{atom("kept"), "live"}, {expiring, "stale"}, {atom("x"), "new"}});
    ASSERT_TRUE(out) << out.error().display();
    ASSERT_EQ(out->size(), 3u);
    EXPECT_EQ((*out)[0], (RememberOutcome{(*seeded)[1].id, false}));
    EXPECT_TRUE((*out)[1].inserted);
    EXPECT_NE((*out)[1].id, (*seeded)[0].id);
    EXPECT_TRUE((*out)[2].inserted);
    EXPECT_EQ(count("SELECT COUNT(*) FROM memory_idempotency WHERE atom_id = " + std::to_string((*seeded)[0].id)), 0);
  }
}

// What the read-only pass found no longer holds when a commit or a key
// erasure lands while the batch embeds: the write looks again.
TEST_F(AtomWritesTest, KeyedBatchLooksAgainAfterAWriteDuringItsEmbedding) {
  for (const char* region : {"r", "e"}) {
    SCOPED_TRACE(region);
    const std::string k = std::string("bound-meanwhile-") + region;
    bool once = false;
    int64_t bound = 0;
    embedder_->answer = [&](std::span<const std::string_view> texts) -> Result<std::vector<Embedding>, EmbedError> {
      if (!once) {
        once = true;
        auto other = remember_if_absent_keyed(*engine_, region, atom("b"), {}, nullptr, k);
        EXPECT_TRUE(other && other->inserted);
        if (other) bound = other->id;
      }
      return MockEmbedder(8, EmbeddingMetric::Cosine).embed_with_cancel(texts, CancelFlag());
    };
    auto out = remember_if_absent_keyed_batch(*engine_, region, {{atom("a"), k + "-a"}, {atom("b"), k}});
    embedder_->answer = nullptr;
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_TRUE((*out)[0].inserted);
    EXPECT_EQ((*out)[1], (RememberOutcome{bound, false}));
  }
  // A key erased meanwhile makes its record stale: a new atom is bound.
  auto first = remember_if_absent_keyed_batch(*engine_, "e", {{atom("c"), "erased"}});
  ASSERT_TRUE(first) << first.error().display();
  bool once = false;
  embedder_->answer = [&](std::span<const std::string_view> texts) -> Result<std::vector<Embedding>, EmbedError> {
    if (!once) {
      once = true;
      erase_key((*first)[0].id);
    }
    return MockEmbedder(8, EmbeddingMetric::Cosine).embed_with_cancel(texts, CancelFlag());
  };
  auto out = remember_if_absent_keyed_batch(*engine_, "e", {{atom("c"), "erased"}, {atom("d"), "fresh"}});
  embedder_->answer = nullptr;
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_TRUE((*out)[0].inserted);
  EXPECT_NE((*out)[0].id, (*first)[0].id);
}

// Seeded: random keyed batches, single calls and replacements against a map
// from (kind, key) to the bound request and atom.
TEST_F(AtomWritesTest, KeyedWritesFollowAModel) {
  const uint32_t seed = (std::getenv("DZ_SEED") ? std::stoul(std::getenv("DZ_SEED")) : 20261215u);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  struct Bound {
    std::string text;
    int64_t id;
  };
  std::map<std::pair<std::string, std::string>, Bound> model;
  for (int round = 0; round < 40; ++round) {
    const bool replacing = rng() % 3 == 0;
    std::vector<KeyedEntry> entries;
    std::set<std::string> used;
    for (uint32_t i = 0, n = 1 + rng() % 3; i < n; ++i) {
      std::string key = "k" + std::to_string(rng() % 5);
      if (!used.insert(key).second) continue;
      entries.push_back({atom("v" + std::to_string(rng() % 2), rng() % 2 ? "f" : "g"), key});
    }
    bool conflict = false;
    for (const auto& e : entries) {
      auto it = model.find({e.atom.kind, e.key});
      if (it != model.end() && it->second.text != e.atom.text) conflict = true;
    }
    auto out = replacing ? remember_replacing_keyed_batch(*engine_, "r", entries)
                         : remember_if_absent_keyed_batch(*engine_, "r", entries);
    if (!replacing && conflict) {
      ASSERT_FALSE(out) << round;
      continue;
    }
    ASSERT_TRUE(out) << round << ": " << out.error().display();
    for (size_t i = 0; i < entries.size(); ++i) {
      auto k = std::make_pair(entries[i].atom.kind, entries[i].key);
      auto it = model.find(k);
      const bool replay = it != model.end() && it->second.text == entries[i].atom.text;
      EXPECT_EQ((*out)[i].inserted, !replay) << round;
      if (replay) EXPECT_EQ((*out)[i].id, it->second.id) << round;
      model[k] = Bound{entries[i].atom.text, (*out)[i].id};
    }
  }
  // Exactly the bound atoms remain (replacement deleted the others; the
  // if-absent writes never left an unbound atom).
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_idempotency"), static_cast<int64_t>(model.size()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_atoms_d8_cosine"), static_cast<int64_t>(model.size()));
}

TEST_F(AtomWritesTest, ReplacementDeletesTheOldAtomAndErasesItsKey) {
  for (const char* region : {"r", "e"}) {
    SCOPED_TRACE(region);
    auto a = atom("v1");
    auto first = remember_replacing_keyed(*engine_, region, a, "key");
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(*remember_replacing_keyed(*engine_, region, a, "key"), (RememberOutcome{first->id, false}));
    const int64_t neighbour = *remember(*engine_, region, atom("n"), {}, nullptr);
    ASSERT_TRUE(link(*engine_, region, neighbour, first->id, EdgeKind::Causes, 1.0f, nullptr));
    ASSERT_TRUE(link(*engine_, region, first->id, neighbour, EdgeKind::Refines, 1.0f, nullptr));
    std::string slot_of_old;
    if (std::string_view(region) == "e") {
      slot_of_old = std::to_string(
          rows("SELECT key_slot FROM memory_atoms_d8_cosine_enc WHERE id = " + std::to_string(first->id)).rows[0][0].as_integer());
    }
    auto replaced = remember_replacing_keyed(*engine_, region, atom("v2"), "key");
    ASSERT_TRUE(replaced) << replaced.error().display();
    EXPECT_TRUE(replaced->inserted);
    EXPECT_FALSE(*fetch_one(*engine_, region, first->id));
    EXPECT_EQ(count("SELECT COUNT(*) FROM memory_edges WHERE src_id = " + std::to_string(first->id) +
                    " OR dst_id = " + std::to_string(first->id)),
              0);
    if (!slot_of_old.empty()) {
      const uint32_t slots[] = {static_cast<uint32_t>(std::stoul(slot_of_old))};
      auto read = db_->read_atom_key_slots(slots);
      ASSERT_TRUE(read && (*read)[0]);
      EXPECT_FALSE((*read)[0]->state == core::SlotState::Live && (*read)[0]->owner == static_cast<uint64_t>(first->id));
    }
  }
}

TEST_F(AtomWritesTest, ReplacementRefusesAPinnedAtom) {
  auto first = remember_replacing_keyed(*engine_, "e", atom("v1"), "key");
  ASSERT_TRUE(first);
  {
    core::AtomPinGuard pin = db_->pin_atoms(std::vector<int64_t>{first->id});
    EXPECT_EQ(error_of(remember_replacing_keyed(*engine_, "e", atom("v2"), "key")),
              "memory atom " + std::to_string(first->id) + " is in use by an external callback");
    EXPECT_TRUE(*fetch_one(*engine_, "e", first->id));
  }
  EXPECT_TRUE(remember_replacing_keyed(*engine_, "e", atom("v2"), "key"));
}

TEST_F(AtomWritesTest, ReplacementWhoseKeyErasureFailsKeepsTheCommit) {
  auto first = remember_replacing_keyed(*engine_, "e", atom("v1"), "key");
  ASSERT_TRUE(first);
  // File operations of a keyed write that replaces nothing; in the failing
  // call the new atom's key write passes and the old key's erasure fails.
  const uint64_t before = core::counted_file_operations();
  ASSERT_TRUE(remember_replacing_keyed(*engine_, "e", atom("other"), "other key"));
  const uint64_t per_write = core::counted_file_operations() - before;
  core::arm_file_fault(core::FaultAction::FailWithEio, per_write + 1, 1000);
  auto replaced = remember_replacing_keyed(*engine_, "e", atom("v2"), "key");
  core::disarm_file_fault();
  ASSERT_FALSE(replaced);
  EXPECT_TRUE(replaced.error().display().starts_with(
      "keyed replacement completed, but erasing the keys of its replaced atoms failed: "))
      << replaced.error().display();
  EXPECT_FALSE(*fetch_one(*engine_, "e", first->id));
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_idempotency"), 2);
  // The owed erasure is done by the next write to an encrypted region.
  EXPECT_TRUE(remember(*engine_, "e", atom("next"), {}, nullptr));
}

}  // namespace
}  // namespace dz::mem::testing
