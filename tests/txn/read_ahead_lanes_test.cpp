// The read-ahead reads and verifies frames in groups whose tags are computed
// side by side; every frame must still get exactly the outcome a direct read
// gives: tampered frames (a flipped byte, a stale checksum, a damaged
// layout), frames beyond the file and never-written frames fail alone with
// the same error, and the frames around them come back whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "damage.hpp"
#include "fixture.hpp"
#include "storage/crypto/sha256_batch.hpp"
#include "txn/frame_read_ahead.hpp"

namespace dz::txn::test {
namespace {

std::string outcome_text(const Result<std::shared_ptr<Page>, StorageError>& r) {
  if (!r) return "error: " + r.error().display();
  return std::string(reinterpret_cast<const char*>((*r)->bytes().data()), (*r)->bytes().size());
}

TEST(ReadAheadLanes, GroupedReadsGiveWhatDirectReadsGive) {
  if (storage::sha256_batch::widest_for(2) == 0) {
    GTEST_SKIP() << "neither vector lanes nor SHA instructions on this processor: frames are read one by one";
  }
  Db db = Db::create(SyncMode::Off, 256);
  {
    WriteTxn w = db.write();
    ASSERT_TRUE(w.create_table("t").has_value());
    for (uint64_t i = 0; i < 400; ++i) ASSERT_TRUE(w.table_insert("t", be64(i), pattern(2500, i)).has_value());
    ASSERT_TRUE(std::move(w).commit().has_value());
  }
  const uint32_t hwm = db.mgr->commit_record().high_water_mark;
  ASSERT_GT(hwm, 120u);
  std::mt19937_64 rng(0x1A9E5);
  size_t failing = 0;
  for (int k = 0; k < 24; ++k) {
    const PageId id = static_cast<PageId>(rng() % hwm);
    if (!db.mgr->read_frame(id)) continue;
    switch (k % 3) {
      case 0: {
        auto frame = read_raw(db, id);
        frame[rng() % frame.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        ASSERT_TRUE(db.io->write_at(storage::frame_offset(id), frame).has_value());
        break;
      }
      case 1:
        patch_page(db, id, [&](storage::BodyMut b) { b[100 + rng() % 8000] ^= 1; }, true);
        break;
      default:  // the page header, sealed again: only the layout check sees it
        patch_page(db, id, [&](storage::BodyMut b) { b[8 + rng() % 24] ^= 0x40; });
        break;
    }
  }
  const uint64_t batched = FrameReadAhead::frames_in_batches();
  for (auto yield : {FrameReadAhead::Yield::Frame, FrameReadAhead::Yield::PoolPage}) {
    const bool layout = yield == FrameReadAhead::Yield::PoolPage;
    for (int round = 0; round < 30; ++round) {
      SCOPED_TRACE("layout " + std::to_string(layout) + " round " + std::to_string(round));
      // Distinct ids, a few beyond the file, in random order.
      std::vector<PageId> all(hwm + 6);
      std::iota(all.begin(), all.end(), 0);
      std::shuffle(all.begin(), all.end(), rng);
      all.resize(2 + rng() % 60);
      FrameReadAhead ahead(*db.mgr, {}, yield);
      ASSERT_TRUE(round % 2 == 0 ? ahead.read_now(all) : ahead.prefetch(all));
      for (PageId id : all) {
        auto direct = layout ? db.mgr->load_page(id) : db.mgr->read_frame(id);
        if (!direct) ++failing;
        EXPECT_EQ(outcome_text(ahead.read(id)), outcome_text(direct)) << "page " << id;
      }
    }
  }
  EXPECT_GT(failing, 50u);
  // The groups were read: most of the frames went side by side.
  EXPECT_GT(FrameReadAhead::frames_in_batches() - batched, 500u);
}

}  // namespace
}  // namespace dz::txn::test
