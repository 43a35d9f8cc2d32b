// The key columns the engine open keeps of an encrypted atom table answer a
// count only while the table stays as the open read it: a key erased
// meanwhile still takes its atom out (the key store is asked every time),
// and any committed change to the table's rows (a forget, a remember, an
// UPDATE through SQL) sends the count back to the rows. Checked on a seeded
// region against a map of what it holds; a count from the kept columns
// reads no row page.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include <fmt/format.h>

#include "mem/api/memory_api.hpp"
#include "mem/atoms/atom_operations.hpp"
#include "mem/engine/open_key_rows.hpp"
#include "mem/sealed/forget.hpp"
#include "mem_fixture.hpp"
#include "storage/buffer/pool.hpp"

namespace dz::mem::testing {
namespace {

using M = EmbeddingMetric;

constexpr uint16_t kDim = 16;
constexpr int64_t kExpired = 1'000;
constexpr int64_t kFarFuture = 4'000'000'000'000'000;
const char* const kKinds[] = {"note", "fact", "plan", "none"};

struct Atom {
  std::string kind;
  bool expired = false;
  bool key_erased = false;
};

class OpenKeyRowsTest : public MemTest {
 protected:
  // Remembers `count` seeded atoms in "s" (and, beside them, in the
  // plaintext region "p") and records the sealed ones.
  void fill(MemoryEngine& e, std::mt19937_64& rng, int count) {
    for (const char* region : {"s", "p"}) {
      std::vector<AtomInput> batch;
      std::vector<Atom> planned;
      for (int i = 0; i < count; ++i) {
        AtomInput a;
        const uint64_t pick = rng();
        a.kind = kKinds[pick % 3];
        a.text = fmt::format("{} atom {}", region, pick % 1000);
        std::vector<float> v(kDim);
        for (float& x : v) x = static_cast<float>(static_cast<int64_t>(rng() >> 40) - (1 << 23)) / float(1 << 23);
        a.embedding = std::move(v);
        if ((pick >> 8) % 7 == 1) a.expires_at = kExpired;
        if ((pick >> 8) % 7 == 2) a.expires_at = kFarFuture;
        planned.push_back({a.kind, (pick >> 8) % 7 == 1});
        batch.push_back(std::move(a));
      }
      auto ids = remember_batch(e, region, batch);
      ASSERT_TRUE(ids) << outcome(ids);
      if (std::string_view(region) == "s")
        for (size_t i = 0; i < ids->size(); ++i) atoms_[(*ids)[i]] = planned[i];
    }
  }

  uint64_t expected(std::string_view kind) const {
    uint64_t n = 0;
    for (const auto& [id, a] : atoms_) n += a.kind == kind && !a.expired && !a.key_erased;
    return n;
  }

  // Counts every kind of "s"; whether the kept rows answered each count,
  // and the frames the counts read.
  void check_counts(MemoryEngine& e, std::string_view stage, bool from_kept_rows) {
    SCOPED_TRACE(stage);
    const uint64_t answered = counts_from_open_key_rows();
    const uint64_t frames = storage::BufferPool::frames_read();
    for (const char* kind : kKinds) {
      auto n = api::count_atoms(e, "s", kind);
      ASSERT_TRUE(n) << outcome(n);
      EXPECT_EQ(*n, expected(kind)) << kind;
    }
    const uint64_t read = storage::BufferPool::frames_read() - frames;
    if (from_kept_rows) {
      EXPECT_EQ(counts_from_open_key_rows() - answered, std::size(kKinds));
      // The table's root, at most, for its state: no row page.
      EXPECT_LE(read, 2u);
    } else {
      EXPECT_EQ(counts_from_open_key_rows(), answered);
    }
  }

  std::shared_ptr<MemoryEngine> reopened() {
    reopen();
    auto e = engine();
    for (const char* region : {"s", "p"})
      EXPECT_TRUE(e->attach_existing_region(region, E(kDim, M::Cosine, "kept"), CancelFlag(), false));
    return e;
  }

  void erase_key_keeping_row(MemoryEngine& e, int64_t id) {
    auto c = conn();
    std::vector<sql::Value> params{sql::Value::integer(id)};
    auto bound = c->query("SELECT key_slot, key_gen FROM memory_atoms_d16_cosine_enc WHERE id = $1", params);
    ASSERT_TRUE(bound && bound->rows.size() == 1);
    EngineLockGuard guard = e.lock_engine();
    core::CallerContext ctx = guard.context();
    const core::KeyBinding keys[] = {
        {id, static_cast<uint32_t>(bound->rows[0][0].as_integer()), bound->rows[0][1].as_integer()}};
    ASSERT_TRUE(db_->tombstone_atom_keys(ctx, keys));
    atoms_[id].key_erased = true;
  }

  int64_t pick_live(std::mt19937_64& rng) const {
    std::vector<int64_t> ids;
    for (const auto& [id, a] : atoms_)
      if (!a.key_erased) ids.push_back(id);
    return ids[rng() % ids.size()];
  }

  std::map<int64_t, Atom> atoms_;
};

TEST_F(OpenKeyRowsTest, KeptKeyColumnsAnswerOnlyWhileTheTableIsUnchanged) {
  std::mt19937_64 rng(20261217);
  {
    auto e = engine();
    ASSERT_TRUE(e->create_encrypted_region("s", E(kDim, M::Cosine, "kept")));
    ASSERT_TRUE(e->create_region("p", E(kDim, M::Cosine, "kept")));
    fill(*e, rng, 1500);
  }
  {
    auto e = reopened();
    check_counts(*e, "opened", true);
    // Keys erased with their rows left in place: the rows are unchanged,
    // their liveness is not.
    for (int i = 0; i < 5; ++i) erase_key_keeping_row(*e, pick_live(rng));
    check_counts(*e, "keys erased", true);
    // A forget deletes rows: the table moves on.
    const int64_t forgotten[] = {pick_live(rng), pick_live(rng)};
    ASSERT_TRUE(forget(*e, "s", forgotten, true));
    for (int64_t id : forgotten) atoms_.erase(id);
    check_counts(*e, "forgotten", false);
    check_counts(*e, "forgotten, again", false);
  }
  {
    // The rows whose keys went are removed by this open: none is kept.
    auto e = reopened();
    std::erase_if(atoms_, [](const auto& a) { return a.second.key_erased; });
    check_counts(*e, "orphans removed", false);
  }
  {
    auto e = reopened();
    check_counts(*e, "reopened", true);
    fill(*e, rng, 40);
    check_counts(*e, "remembered", false);
  }
  {
    auto e = reopened();
    check_counts(*e, "reopened again", true);
    // A kind changed behind the engine's back.
    const int64_t id = pick_live(rng);
    ASSERT_TRUE(conn()->execute(fmt::format("UPDATE memory_atoms_d16_cosine_enc SET kind = 'none' WHERE id = {}", id)));
    atoms_[id].kind = "none";
    check_counts(*e, "updated", false);
  }
}

}  // namespace
}  // namespace dz::mem::testing
