// What attaching a region reads from the file: its highest atom id comes
// from the region's index entries, not from every full row (a row holds its
// whole embedding, so a full read costs about a page per few atoms).
#include <gtest/gtest.h>

#include <map>
#include <random>

#include <fmt/format.h>

#include "mem/atoms/atom_operations.hpp"
#include "mem_fixture.hpp"
#include "storage/buffer/pool.hpp"

namespace dz::mem::testing {
namespace {

using M = EmbeddingMetric;

constexpr uint16_t kDim = 384;

class OpenReads : public MemTest {
 protected:
  // Remembers `count` atoms in the region; returns the highest id given.
  int64_t fill(MemoryEngine& e, std::string_view region, std::mt19937_64& rng, int count) {
    std::normal_distribution<float> g;
    std::vector<AtomInput> batch;
    int64_t highest = 0;
    for (int i = 0; i < count; ++i) {
      AtomInput a;
      a.kind = i % 3 == 0 ? "note" : "fact";
      a.text = fmt::format("{} atom {}", region, i);
      std::vector<float> v(kDim);
      for (float& x : v) x = g(rng);
      a.embedding = std::move(v);
      if (i % 17 == 5) a.expires_at = 1'000;  // expired atoms still hold their ids
      batch.push_back(std::move(a));
      if (batch.size() == 250 || i + 1 == count) {
        auto ids = remember_batch(e, region, batch);
        EXPECT_TRUE(ids) << outcome(ids);
        if (ids)
          for (int64_t id : *ids) highest = std::max(highest, id);
        batch.clear();
      }
    }
    return highest;
  }
};

TEST_F(OpenReads, AttachReadsTheRegionsIndexNotItsRows) {
  struct Plan {
    const char* name;
    bool encrypted;
  };
  // Two plaintext regions share one atom table and are filled in turns, so
  // each region's highest id is not the table's.
  const Plan plans[] = {{"a", false}, {"b", false}, {"s", true}};
  std::map<std::string, int64_t> highest;
  std::mt19937_64 rng(59);
  {
    auto e = engine();
    for (const Plan& p : plans) {
      auto id = p.encrypted ? e->create_encrypted_region(p.name, E(kDim, M::Cosine, "reads"))
                            : e->create_region(p.name, E(kDim, M::Cosine, "reads"));
      ASSERT_TRUE(id) << outcome(id);
    }
    for (int round = 0; round < 3; ++round) {
      for (const Plan& p : plans) highest[p.name] = std::max(highest[p.name], fill(*e, p.name, rng, 400));
    }
  }
  reopen();
  // A full read of one region's rows, for scale.
  const uint64_t before_scan = storage::BufferPool::frames_read();
  {
    auto c = conn();
    auto rows = c->query("SELECT COUNT(*) FROM memory_atoms_d384_cosine WHERE text_content IS NOT NULL", {});
    ASSERT_TRUE(rows) << rows.error().display();
  }
  const uint64_t full_read = storage::BufferPool::frames_read() - before_scan;
  reopen();
  auto e = engine();
  for (const Plan& p : plans) {
    SCOPED_TRACE(p.name);
    const uint64_t before = storage::BufferPool::frames_read();
    auto id = e->attach_existing_region(p.name, E(kDim, M::Cosine, "reads"), CancelFlag(), false);
    ASSERT_TRUE(id) << outcome(id);
    const uint64_t read = storage::BufferPool::frames_read() - before;
    auto handle = e->resolve_region(p.name);
    ASSERT_TRUE(handle) << outcome(handle);
    EXPECT_EQ(handle->max_atom_id->load(), highest[p.name]);
    // The plaintext table holds 2,400 rows of 384 floats: several hundred
    // pages, of which the index entries of one region fill a few.
    EXPECT_GT(full_read, 300u);
    EXPECT_LT(read * 8, full_read) << read << " frames read by attach, " << full_read << " by a full read";
  }
}

}  // namespace
}  // namespace dz::mem::testing
