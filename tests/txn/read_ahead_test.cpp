// The whole-file walks read ahead on the thread pool and prepare leaves
// there; page by page (read-ahead switched off) they must give exactly the
// same outcome: the same integrity findings in the same order with the same
// page count, the same backup bytes, the same compacted pages, the same
// error for a damaged file. Damage lands on random pages of a three-level
// tree with overflow chains and two differing commit slots. The copies
// write one chunk while they read or seal the next: a target failing at
// any write holds exactly what was written before it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>

#include "base/le.hpp"
#include "damage.hpp"
#include "fixture.hpp"
#include "storage/crypto/page_cipher.hpp"
#include "txn/frame_read_ahead.hpp"
#include "txn/integrity/issue.hpp"

namespace dz::txn::test {
namespace {

std::vector<uint8_t> long_key(uint64_t i) {
  // Long keys keep branches narrow, so the tree grows a third level.
  std::vector<uint8_t> k = be64(i);
  k.resize(250, static_cast<uint8_t>(i));
  return k;
}

// Table "big": `rows` rows, every 40th with a two-page overflow value, then
// a second commit rewrites and deletes some; table "small" one leaf; table
// "blobs": leaves full of references to one- and two-page chains.
std::vector<uint8_t> source_image(uint64_t rows = 1500) {
  Db db = Db::create(SyncMode::Off, 256);
  for (int round = 0; round < 2; ++round) {
    WriteTxn w = db.write();
    if (round == 0) {
      EXPECT_TRUE(w.create_table("big").has_value());
      EXPECT_TRUE(w.create_table("small").has_value());
      for (uint64_t i = 0; i < 30; ++i) EXPECT_TRUE(w.table_insert("small", be64(i), pattern(40, i)).has_value());
      EXPECT_TRUE(w.create_table("blobs").has_value());
      for (uint64_t i = 0; i < 400; ++i) {
        EXPECT_TRUE(w.table_insert("blobs", be64(i), pattern(i % 3 == 0 ? 9000 : 3000, i)).has_value());
      }
    }
    for (uint64_t i = 0; i < rows; ++i) {
      if (round == 1 && i % 7 == 3) {
        EXPECT_TRUE(w.table_delete("big", long_key(i)).has_value());
      } else if (round == 0 || i % 11 == 0) {
        const size_t n = i % 40 == 0 ? 9000 : 100;
        EXPECT_TRUE(w.table_insert("big", long_key(i), pattern(n, i + 17 * round)).has_value());
      }
    }
    EXPECT_TRUE(std::move(w).commit().has_value());
  }
  return db.io->image();
}

struct Outcome {
  std::vector<std::string> findings;
  uint64_t pages_checked = 0;
  std::string backup_error;
  std::vector<uint8_t> backup;
  std::string compaction_error;
  std::vector<uint8_t> compacted_header;
  std::vector<Page> compacted_pages;  // decrypted: frames carry fresh IVs
};

Outcome run_all(const std::vector<uint8_t>& image, bool read_ahead) {
  FrameReadAhead::set_enabled(read_ahead);
  Outcome o;
  auto db = Db::open(image, SyncMode::Off);
  EXPECT_TRUE(db.has_value());
  if (!db) return o;
  auto report = db->mgr->integrity_check();
  EXPECT_TRUE(report.has_value());
  if (report) {
    for (const IntegrityIssue& i : report->findings) o.findings.push_back(i.display());
    o.pages_checked = report->pages_checked;
  }
  ImageIo backup;
  if (auto r = db->mgr->write_backup_copy(backup); !r) o.backup_error = r.error().display();
  o.backup = backup.image();
  ImageIo compacted;
  if (auto r = db->mgr->write_compacted_copy(compacted); !r) {
    o.compaction_error = r.error().display();
  } else {
    std::vector<uint8_t> c = compacted.image();
    o.compacted_header.assign(c.begin(), c.begin() + storage::kFileHeaderSize);
    auto state = storage::hmac_sha256_begin_with_u32(mac_key(), kMacDomain);
    for (PageId id = 0; storage::frame_offset(id) + storage::kFrameSize <= c.size(); ++id) {
      std::array<uint8_t, storage::kFrameSize> frame;
      std::memcpy(frame.data(), c.data() + storage::frame_offset(id), frame.size());
      Page body;
      EXPECT_TRUE(storage::PageCipher::decrypt_page(data_key(), state, id, frame, body.bytes()).has_value()) << id;
      o.compacted_pages.push_back(body);
    }
  }
  FrameReadAhead::set_enabled(true);
  return o;
}

// Damages `pages` random pages: a flipped ciphertext bit, a body byte
// changed under a stale checksum, or a body byte changed and sealed again
// (half of these in the page header: type, counts, links, digest).
void damage(Db& db, std::mt19937_64& rng, int pages) {
  const uint32_t hwm = db.mgr->commit_record().high_water_mark;
  for (int k = 0; k < pages; ++k) {
    const PageId id = static_cast<PageId>(rng() % hwm);
    const uint8_t bit = static_cast<uint8_t>(1u << (rng() % 8));
    // A page damaged before (or never written) only takes another flip.
    const bool readable = db.mgr->read_frame(id).has_value();
    switch (readable ? rng() % 3 : 0) {
      case 0: {
        auto frame = read_raw(db, id);
        frame[rng() % frame.size()] ^= bit;
        ASSERT_TRUE(db.io->write_at(storage::frame_offset(id), frame).has_value());
        break;
      }
      case 1:
        patch_page(db, id, [&](storage::BodyMut b) { b[8 + rng() % (storage::kPageBodySize - 8)] ^= bit; }, true);
        break;
      default: {
        const size_t at = rng() % 2 == 0 ? 8 + rng() % 56 : 8 + rng() % (storage::kPageBodySize - 8);
        patch_page(db, id, [&](storage::BodyMut b) { b[at] ^= bit; });
        break;
      }
    }
  }
}

void expect_same(const Outcome& on, const Outcome& off) {
  EXPECT_EQ(on.findings, off.findings);
  EXPECT_EQ(on.pages_checked, off.pages_checked);
  EXPECT_EQ(on.backup_error, off.backup_error);
  EXPECT_EQ(on.backup, off.backup);
  EXPECT_EQ(on.compaction_error, off.compaction_error);
  EXPECT_EQ(on.compacted_header, off.compacted_header);
  ASSERT_EQ(on.compacted_pages.size(), off.compacted_pages.size());
  for (size_t i = 0; i < on.compacted_pages.size(); ++i) {
    EXPECT_EQ(on.compacted_pages[i].body, off.compacted_pages[i].body) << "page " << i;
  }
}

TEST(ReadAhead, WalksGiveWhatTheyGivePageByPage) {
  const std::vector<uint8_t> clean = source_image();
  {
    const Outcome on = run_all(clean, true);
    EXPECT_TRUE(on.findings.empty()) << on.findings.front();
    EXPECT_EQ(on.backup_error, "");
    EXPECT_EQ(on.compaction_error, "");
    expect_same(on, run_all(clean, false));
  }
  for (uint64_t seed : {0x5EEDull, 7ull, 11ull}) {
    std::mt19937_64 rng(seed);
    for (int round = 0; round < 8; ++round) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
      auto db = Db::open(clean, SyncMode::Off);
      ASSERT_TRUE(db.has_value());
      damage(*db, rng, 1 + static_cast<int>(rng() % 3));
      const std::vector<uint8_t> damaged = db->io->image();
      expect_same(run_all(damaged, true), run_all(damaged, false));
    }
  }
}

bool zero_frame(const std::vector<uint8_t>& image, PageId id) {
  const uint8_t* f = image.data() + storage::frame_offset(id);
  return std::all_of(f, f + storage::kFrameSize, [](uint8_t b) { return b == 0; });
}

// The frames of `id` in both images decrypt to the same body.
bool same_body(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, PageId id) {
  auto state = storage::hmac_sha256_begin_with_u32(mac_key(), kMacDomain);
  std::array<Page, 2> bodies;
  for (int i = 0; i < 2; ++i) {
    const std::vector<uint8_t>& image = i == 0 ? a : b;
    std::array<uint8_t, storage::kFrameSize> frame;
    std::memcpy(frame.data(), image.data() + storage::frame_offset(id), frame.size());
    if (!storage::PageCipher::decrypt_page(data_key(), state, id, frame, bodies[i].bytes())) return false;
  }
  return bodies[0].body == bodies[1].body;
}

TEST(ReadAhead, CopiesFailingAtAWriteHoldExactlyWhatCameBefore) {
  // Enough pages for several chunks of frames on both roads.
  auto db = Db::open(source_image(9000), SyncMode::Off);
  ASSERT_TRUE(db.has_value());
  TxnManager& m = *db->mgr;
  for (bool compaction : {false, true}) {
    SCOPED_TRACE(compaction ? "compaction" : "backup");
    auto copy = [&](ImageIo& target) { return compaction ? m.write_compacted_copy(target) : m.write_backup_copy(target); };
    ImageIo whole;
    ASSERT_TRUE(copy(whole).has_value());
    const std::vector<uint8_t> full = whole.image();
    const size_t calls = whole.calls().size();
    std::vector<PageId> written;  // in the order the copy writes them
    for (PageId id = 0; storage::frame_offset(id) + storage::kFrameSize <= full.size(); ++id) {
      if (!zero_frame(full, id)) written.push_back(id);
    }
    ASSERT_GT(written.size(), 600u);
    // The first calls, then failures spread over the rest.
    std::set<size_t> failing_after = {1, 2, 3, 4, calls - 2, calls - 1};
    for (size_t j = 1; j < 12; ++j) failing_after.insert(std::max<size_t>(1, calls * j / 12));
    for (size_t k : failing_after) {
      SCOPED_TRACE("call failing after " + std::to_string(k));
      ImageIo target;
      target.fail_once_after(k);
      ASSERT_FALSE(copy(target).has_value());
      std::vector<uint8_t> got = target.image();
      got.resize(full.size());
      size_t present = 0;
      while (present < written.size() && !zero_frame(got, written[present])) ++present;
      for (size_t i = 0; i < written.size(); ++i) {
        const PageId id = written[i];
        if (i >= present) {
          ASSERT_TRUE(zero_frame(got, id)) << "page " << id << " written after the failed call";
        } else if (compaction) {
          ASSERT_TRUE(same_body(got, full, id)) << "page " << id;
        } else {
          ASSERT_EQ(std::memcmp(got.data() + storage::frame_offset(id), full.data() + storage::frame_offset(id),
                                storage::kFrameSize),
                    0)
              << "page " << id;
        }
      }
    }
  }
}

}  // namespace
}  // namespace dz::txn::test
