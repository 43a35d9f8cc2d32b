// What attaching a region reads from the file: its highest atom id comes
// from its table's last row when the region owns it, else from the
// region's index entries, never from every full row (a row holds its
// whole embedding, so a full read costs about a page per few atoms). What
// counting a region reads: a plaintext region's every row page, most of them
// verified in groups (vector lanes or interleaved pairs) rather than one at
// a time; an encrypted region's none, right after the engine open read its
// key columns. What
// the engine open reads of the key stores, and that it reads an encrypted
// table's key columns in runs of leaves on the pool. Which recalls of an
// encrypted region segment its texts: the first one with query text, none
// by vector. That the engine open finds a sealed segment's chunks without
// reading them.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include <fmt/format.h>

#include "base/le.hpp"
#include "core/store_io.hpp"
#include "mem/annseg/annseg_record.hpp"
#include "mem/annseg/segment_format.hpp"
#include "mem/api/memory_api.hpp"
#include "mem/atoms/atom_operations.hpp"
#include "mem/recall/recall.hpp"
#include "mem/engine/open_key_rows.hpp"
#include "mem/recall/term_count_cache.hpp"
#include "mem_fixture.hpp"
#include "storage/buffer/pool.hpp"
#include "sql/select/plain_projection.hpp"
#include "storage/crypto/sha256_batch.hpp"
#include "txn/frame_read_ahead.hpp"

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
    bool owns_table_end;  // its highest id is its atom table's
  };
  // Two plaintext regions share one atom table and are filled in turns, so
  // the first region's highest id is not the table's; the second wrote the
  // table's last row and the encrypted region has its table alone.
  const Plan plans[] = {{"a", false, false}, {"b", false, true}, {"s", true, true}};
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
    // A region that owns its table's last row reads that row from the end
    // of the tree and none of its index entries.
    if (p.owns_table_end) EXPECT_LE(read, 6u) << read << " frames read by attach";
  }
}

// The live "note" atoms `fill` leaves in a region of `count` (expired ones
// excluded).
uint64_t live_notes(int count) {
  uint64_t n = 0;
  for (int i = 0; i < count; ++i) n += i % 3 == 0 && i % 17 != 5;
  return n;
}

TEST_F(OpenReads, CountVerifiesTheRowPagesInLanes) {
  std::mt19937_64 rng(61);
  {
    auto e = engine();
    ASSERT_TRUE(e->create_region("a", E(kDim, M::Cosine, "reads")));
    ASSERT_TRUE(e->create_encrypted_region("s", E(kDim, M::Cosine, "reads")));
    for (int round = 0; round < 2; ++round) {
      fill(*e, "a", rng, 900);
      fill(*e, "s", rng, 900);
    }
  }
  const uint64_t expected = 2 * live_notes(900);
  for (const char* region : {"a", "s"}) {
    SCOPED_TRACE(region);
    struct Counted {
      uint64_t count = 0, frames = 0, in_lanes = 0;
    };
    // Each count on a freshly opened file, so that every row page misses.
    auto counted = [&](bool read_ahead) {
      reopen();
      auto e = engine();
      EXPECT_TRUE(e->attach_existing_region(region, E(kDim, M::Cosine, "reads"), CancelFlag(), false));
      txn::FrameReadAhead::set_enabled(read_ahead);
      const uint64_t frames = storage::BufferPool::frames_read();
      const uint64_t lanes = txn::FrameReadAhead::frames_in_batches();
      auto n = api::count_atoms(*e, region, "note");
      Counted out{n.value_or(0), storage::BufferPool::frames_read() - frames,
                  txn::FrameReadAhead::frames_in_batches() - lanes};
      txn::FrameReadAhead::set_enabled(true);
      EXPECT_TRUE(n) << outcome(n);
      return out;
    };
    const Counted direct = counted(false);
    const Counted ahead = counted(true);
    EXPECT_EQ(direct.count, expected);
    EXPECT_EQ(ahead.count, expected);
    if (std::string_view(region) == "s") {
      // The key columns the engine open read answer the count: no row page.
      EXPECT_LE(direct.frames, 2u);
      EXPECT_LE(ahead.frames, 2u);
      continue;
    }
    EXPECT_EQ(direct.in_lanes, 0u);
    // 1,800 rows of 384 floats: a few hundred pages.
    EXPECT_GT(direct.frames, 200u);
    EXPECT_EQ(ahead.frames, direct.frames);
    if (storage::sha256_batch::widest_for(2) != 0) {
      // All but the pages a scan reads while its window grows to its full
      // size (by one a page taken, from 4 up to 128) and the tree's branches.
      EXPECT_GE(ahead.in_lanes + 224, direct.frames) << ahead.in_lanes << " of " << direct.frames;
    } else {
      EXPECT_EQ(ahead.in_lanes, 0u);
    }
  }
}

TEST_F(OpenReads, EngineOpenReadsEachKeyStoreOnceAfterOpeningIt) {
  std::mt19937_64 rng(67);
  {
    auto e = engine();
    ASSERT_TRUE(e->create_encrypted_region("s", E(kDim, M::Cosine, "reads")));
    fill(*e, "s", rng, 300);
  }
  reopen();
  const uint64_t before = core::store_file_reads();
  auto e = engine();
  ASSERT_NE(e, nullptr);
  // The region store: opened, then its live slots listed by the bindings'
  // check and by the reconciliation. The atom store: opened once, its live
  // slots collected from the image its open reconciled.
  EXPECT_EQ(core::store_file_reads() - before, 4u);
  ASSERT_TRUE(e->attach_existing_region("s", E(kDim, M::Cosine, "reads"), CancelFlag(), false));
  auto n = api::count_atoms(*e, "s", "note");
  ASSERT_TRUE(n) << outcome(n);
  EXPECT_EQ(*n, live_notes(300));
}

TEST_F(OpenReads, EngineOpenReadsAnEncryptedTablesKeyColumnsInRuns) {
  std::mt19937_64 rng(71);
  {
    auto e = engine();
    ASSERT_TRUE(e->create_encrypted_region("s", E(kDim, M::Cosine, "reads")));
    for (int round = 0; round < 2; ++round) fill(*e, "s", rng, 900);
  }
  reopen();
  const uint64_t in_runs = sql::plain_projections_in_runs();
  const uint64_t kept_counts = counts_from_open_key_rows();
  auto e = engine();
  ASSERT_NE(e, nullptr);
  // Each row holds its sealed blob: its key columns are read from a few
  // hundred leaves, in runs on the pool rather than in one walk.
  EXPECT_EQ(sql::plain_projections_in_runs() - in_runs, 1u);
  ASSERT_TRUE(e->attach_existing_region("s", E(kDim, M::Cosine, "reads"), CancelFlag(), false));
  auto n = api::count_atoms(*e, "s", "note");
  ASSERT_TRUE(n) << outcome(n);
  EXPECT_EQ(*n, 2 * live_notes(900));
  EXPECT_EQ(counts_from_open_key_rows() - kept_counts, 1u);
}

TEST_F(OpenReads, OnlyTheFirstRecallWithTextSegmentsTheTexts) {
  std::mt19937_64 rng(71);
  {
    auto e = engine();
    ASSERT_TRUE(e->create_encrypted_region("s", E(kDim, M::Cosine, "reads")));
    fill(*e, "s", rng, 400);
  }
  reopen();
  auto e = engine();
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(e->attach_existing_region("s", E(kDim, M::Cosine, "reads"), CancelFlag(), false));
  std::normal_distribution<float> g;
  auto query = [&](std::optional<std::string> text) {
    RecallQuery q = RecallQuery::standard(std::move(text), 3);
    std::vector<float> v(kDim);
    for (float& x : v) x = g(rng);
    q.embedding = std::move(v);
    auto hits = recall(*e, "s", std::move(q));
    EXPECT_TRUE(hits) << outcome(hits);
    return hits ? *hits : std::vector<AtomHit>{};
  };
  const uint64_t before = TermCountCache::texts_segmented();
  auto n = api::count_atoms(*e, "s", "note");
  ASSERT_TRUE(n) << outcome(n);
  EXPECT_EQ(query(std::nullopt).size(), 3u);
  EXPECT_EQ(query(std::nullopt).size(), 3u);
  EXPECT_EQ(TermCountCache::texts_segmented(), before);
  // The first query with words counts every cached text once; later ones
  // reuse the counts.
  const auto worded = query("s atom 12");
  ASSERT_EQ(worded.size(), 3u);
  const uint64_t counted = TermCountCache::texts_segmented() - before;
  EXPECT_GT(counted, 0u);
  EXPECT_LE(counted, 400u);
  EXPECT_EQ(query("atom 7").size(), 3u);
  EXPECT_EQ(TermCountCache::texts_segmented() - before, counted);
}

TEST_F(OpenReads, EngineOpenFindsASealedSegmentsChunksWithoutReadingThem) {
  std::mt19937_64 rng(73);
  {
    auto e = engine();
    ASSERT_TRUE(e->create_encrypted_region("s", E(kDim, M::Cosine, "reads")));
    fill(*e, "s", rng, 1200);
  }
  // The engine open's reads without a segment, then with one.
  auto open_frames = [&] {
    reopen();
    const uint64_t before = storage::BufferPool::frames_read();
    auto e = engine();
    EXPECT_NE(e, nullptr);
    return storage::BufferPool::frames_read() - before;
  };
  const uint64_t without = open_frames();
  std::string table;
  {
    auto e = engine();
    ASSERT_TRUE(e->attach_existing_region("s", E(kDim, M::Cosine, "reads"), CancelFlag(), false));
    auto manifest = api::persist_ann_index(*e, "s");
    ASSERT_TRUE(manifest) << outcome(manifest);
    auto handle = e->resolve_region("s");
    ASSERT_TRUE(handle) << outcome(handle);
    table = annseg_table_name(handle->region_id, handle->atom_table);
  }
  const uint64_t with = open_frames();
  // What reading the segment's chunks costs, on a freshly opened file.
  reopen();
  const uint64_t before_chunks = storage::BufferPool::frames_read();
  {
    txn::ReadTxn read = db_->begin_read();
    auto count = read.table_get(table, annseg_count_key());
    ASSERT_TRUE(count && *count && (*count)->size() == 4);
    for (uint32_t i = 1; i <= load_u32((*count)->data()); ++i) {
      auto chunk = read.table_get(table, annseg_chunk_key(i));
      ASSERT_TRUE(chunk && *chunk) << i;
    }
  }
  const uint64_t chunk_frames = storage::BufferPool::frames_read() - before_chunks;
  EXPECT_GT(chunk_frames, 100u);
  // The segment's record and its table's leaf and branch pages, not its
  // chunks' pages.
  EXPECT_LE(with, without + 8) << with << " frames with the segment, " << without << " without, " << chunk_frames
                               << " in its chunks";
}

}  // namespace
}  // namespace dz::mem::testing
