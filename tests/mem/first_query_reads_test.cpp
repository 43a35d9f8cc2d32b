// What opening a store, counting a region and its first k=1 recall read
// from the file, bounded against one full read of the atom table, with the
// region's index built from the rows and loaded from its persisted segment:
// the count reads every row page once, the build reads them once more (the
// buffer pool holds far fewer pages than the table), and the recall's
// candidate pool reads the rows the buffer pool no longer holds; a
// persisted segment's pages are read once each, in place of the build's
// read of the rows (an encrypted region's, beside another walk of them).
// Plaintext and encrypted regions alike. A plaintext region's build reads
// the rows in runs of leaves on the pool; an encrypted region's load reads
// them by its index in stretches on the pool.
#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include "mem/api/memory_api.hpp"
#include "mem/atoms/atom_operations.hpp"
#include "mem/recall/recall.hpp"
#include "mem_fixture.hpp"
#include "sql/access/ann/ann_build_rows.hpp"
#include "sql/access/ann/ann_segment_header.hpp"
#include "sql/access/index_rows_in_runs.hpp"
#include "storage/buffer/pool.hpp"
#include "storage/page/overflow.hpp"

namespace dz::mem::testing {
namespace {

using M = EmbeddingMetric;

constexpr uint16_t kDim = 384;
constexpr int kAtoms = 1'800;

class FirstQueryReads : public MemTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FirstQueryReads, OpenCountAndFirstRecallReadEachPageABoundedNumberOfTimes) {
  const bool encrypted = GetParam();
  const std::string table = encrypted ? "memory_atoms_d384_cosine_enc" : "memory_atoms_d384_cosine";
  std::mt19937_64 rng(71);
  std::normal_distribution<float> g;
  std::vector<float> query(kDim);
  for (float& x : query) x = g(rng);
  {
    auto e = engine();
    ASSERT_TRUE(encrypted ? e->create_encrypted_region("a", E(kDim, M::Cosine, "reads"))
                          : e->create_region("a", E(kDim, M::Cosine, "reads")));
    std::vector<AtomInput> batch;
    for (int i = 0; i < kAtoms; ++i) {
      AtomInput a;
      a.kind = i % 3 == 0 ? "note" : "fact";
      a.text = fmt::format("atom {}", i);
      std::vector<float> v(kDim);
      for (float& x : v) x = g(rng);
      a.embedding = std::move(v);
      batch.push_back(std::move(a));
      if (batch.size() == 300) {
        auto ids = remember_batch(*e, "a", batch);
        ASSERT_TRUE(ids) << outcome(ids);
        batch.clear();
      }
    }
  }
  {
    // The writer's close persisted the index; the first query below takes
    // the build.
    auto e = engine();
    ASSERT_TRUE(e->attach_existing_region("a", E(kDim, M::Cosine, "reads"), CancelFlag(), false));
    drop_persisted_index(*e, "a");
  }
  reopen();
  uint64_t full_read = storage::BufferPool::frames_read();
  {
    auto c = conn();
    const std::string full_row = encrypted ? "sealed IS NOT NULL" : "text_content IS NOT NULL";
    auto rows = c->query("SELECT COUNT(*) FROM " + table + " WHERE " + full_row, {});
    ASSERT_TRUE(rows) << rows.error().display();
  }
  full_read = storage::BufferPool::frames_read() - full_read;
  ASSERT_GT(full_read, 300u);

  // Frames read by an engine open, attach, count and k=1 recall on a
  // freshly opened file; the status of the index the recall used.
  uint64_t collections_in_runs = 0;
  uint64_t index_reads_in_runs = 0;
  auto first_query = [&]() -> std::pair<uint64_t, bool> {
    reopen();
    const uint64_t before = storage::BufferPool::frames_read();
    const uint64_t runs_before = sql::ann_build_collections_in_runs();
    const uint64_t index_runs_before = sql::index_rows_read_in_runs();
    auto e = engine();
    EXPECT_TRUE(e->attach_existing_region("a", E(kDim, M::Cosine, "reads"), CancelFlag(), false));
    auto n = api::count_atoms(*e, "a", "note");
    EXPECT_TRUE(n) << outcome(n);
    EXPECT_EQ(n.value_or(0), uint64_t(kAtoms / 3));
    RecallQuery q = RecallQuery::standard(std::nullopt, 1);
    q.embedding = query;
    auto hits = recall(*e, "a", std::move(q));
    EXPECT_TRUE(hits) << outcome(hits);
    EXPECT_EQ(hits ? hits->size() : 0u, 1u);
    const uint64_t read = storage::BufferPool::frames_read() - before;
    collections_in_runs = sql::ann_build_collections_in_runs() - runs_before;
    index_reads_in_runs = sql::index_rows_read_in_runs() - index_runs_before;
    auto source = api::ann_cache_status(*e, "a");
    EXPECT_TRUE(source && *source);
    return {read, source && *source && (*source)->loaded};
  };

  const auto [built_reads, built_loaded] = first_query();
  EXPECT_FALSE(built_loaded);
  // A plaintext region's index is built from the rows, which the build reads
  // in runs of leaves on the pool rather than in one walk; an encrypted
  // region's is built from the atoms its load opens.
  EXPECT_EQ(collections_in_runs, encrypted ? 0u : 1u);
  // An encrypted region's load reads its rows by its index, in stretches
  // on the pool.
  if (encrypted) EXPECT_EQ(index_reads_in_runs, 1u);
  EXPECT_LE(built_reads, 2 * full_read + full_read / 2 + 96) << built_reads << " frames; a full read takes " << full_read;

  uint32_t chunks = 0;
  {
    auto e = engine();
    ASSERT_TRUE(e->attach_existing_region("a", E(kDim, M::Cosine, "reads"), CancelFlag(), false));
    auto m = api::persist_ann_index(*e, "a");
    ASSERT_TRUE(m) << outcome(m);
    chunks = m->chunk_count;
  }
  const uint64_t chunk_pages =
      (sql::kAnnSegmentChunkBytes + storage::overflow::kPayloadCapacity - 1) / storage::overflow::kPayloadCapacity;
  const auto [loaded_reads, loaded] = first_query();
  EXPECT_TRUE(loaded);
  // A sealed segment's load proves it current by a walk of the region's rows
  // that also opens every atom for its vector, and the atoms its recall
  // opens are read from the rows once more: up to two reads of the rows
  // beyond a plaintext load's one (1,800 atoms: 2.85 reads measured).
  const uint64_t row_reads = encrypted ? 3 * full_read : full_read;
  EXPECT_LE(loaded_reads, row_reads + chunks * chunk_pages + full_read / 2 + 96)
      << loaded_reads << " frames; a full read takes " << full_read << ", the segment has " << chunks << " chunks";
}


INSTANTIATE_TEST_SUITE_P(Regions, FirstQueryReads, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Encrypted" : "Plaintext";
                         });

}  // namespace
}  // namespace dz::mem::testing
