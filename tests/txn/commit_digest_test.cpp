// The commit's digests of clean pages come from the writer's remembered
// digests or through the buffer pool: they must equal what the page's own
// frame holds, a damaged clean page must still fail the commit (and later
// reads) exactly as a direct read does, and neither a pooled page nor a
// remembered digest may ever lend its digest to a reused page id.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <map>
#include <optional>
#include <random>

#include "damage.hpp"
#include "fixture.hpp"
#include "storage/page/page.hpp"
#include "txn/integrity/issue.hpp"
#include "txn/merkle.hpp"

namespace dz::txn::test {
namespace {

namespace page = storage::page;
using storage::PageType;

// Table "t" over several leaves under one branch, and a 20000-byte value.
Db three_level_db() {
  Db db = Db::create(SyncMode::Full, 256);
  WriteTxn w = db.write();
  EXPECT_TRUE(w.create_table("t").has_value());
  for (uint64_t i = 0; i < 3000; ++i) EXPECT_TRUE(w.table_insert("t", be64(i), pattern(100, i)).has_value());
  EXPECT_TRUE(w.table_insert("t", be64(5000), pattern(20000, 1)).has_value());
  EXPECT_TRUE(std::move(w).commit().has_value());
  return db;
}

std::vector<PageId> leaves_of(Db& db, std::string_view table) {
  ReadTxn r = db.mgr->begin_read();
  auto pages = r.collect_leaf_pages(table);
  EXPECT_TRUE(pages.has_value()) << pages.error().display();
  std::vector<PageId> out;
  if (pages) {
    for (const auto& p : *pages) out.push_back(page::stored_page_id(p->bytes()));
  }
  return out;
}

TEST(CommitDigests, PooledDigestEqualsTheFramesOwn) {
  Db db = three_level_db();
  db.reopen();
  const CommitRecord rec = db.mgr->commit_record();
  size_t compared = 0;
  for (int pass = 0; pass < 2; ++pass) {  // a cold pool, then the pages it kept
    SCOPED_TRACE(pass == 0 ? "cold pool" : "warm pool");
    for (PageId id = 0; id < rec.high_water_mark; ++id) {
      auto direct = db.mgr->read_frame(id);
      ASSERT_TRUE(direct.has_value()) << direct.error().display();
      const uint16_t type = page::page_type((*direct)->bytes());
      if (type != static_cast<uint16_t>(PageType::Leaf) && type != static_cast<uint16_t>(PageType::Branch) &&
          type != static_cast<uint16_t>(PageType::Overflow)) {
        continue;
      }
      auto pooled = db.mgr->stored_digest(id, rec.txn_id);
      ASSERT_TRUE(pooled.has_value()) << "page " << id << ": " << pooled.error().display();
      EXPECT_EQ(*pooled, stored_digest_of((*direct)->bytes())) << "page " << id;
      compared += pass == 0;
    }
  }
  EXPECT_GT(compared, 30u);
}

struct Damage {
  const char* name;
  std::function<void(Db&, PageId)> apply;
  StorageErrorKind kind;
};

const std::vector<Damage>& damages() {
  static const std::vector<Damage> all = {
      {"flipped ciphertext bit",
       [](Db& db, PageId id) {
         auto frame = read_raw(db, id);
         frame[700] ^= 0x10;
         ASSERT_TRUE(db.io->write_at(storage::frame_offset(id), frame).has_value());
       },
       StorageErrorKind::PageTampered},
      {"stale body checksum",
       [](Db& db, PageId id) { patch_page(db, id, [](storage::BodyMut b) { b[4000] ^= 1; }, true); },
       StorageErrorKind::ChecksumMismatch},
  };
  return all;
}

TEST(CommitDigests, DamagedCleanSiblingFailsTheCommitAndTheRead) {
  for (const Damage& d : damages()) {
    SCOPED_TRACE(d.name);
    Db db = three_level_db();
    const std::vector<PageId> leaves = leaves_of(db, "t");
    ASSERT_GT(leaves.size(), 3u);
    const PageId sibling = leaves.front();
    db.reopen();  // nothing of the table in the pool
    const CommitRecord before = db.mgr->commit_record();
    d.apply(db, sibling);

    // The insert lands in the last leaf; the first is a clean sibling whose
    // digest the commit needs.
    WriteTxn w = db.write();
    ASSERT_TRUE(w.table_insert("t", be64(9000), pattern(100, 9)).has_value());
    auto committed = std::move(w).commit();
    ASSERT_FALSE(committed.has_value());
    EXPECT_TRUE(committed.error().is(d.kind)) << committed.error().display();
    EXPECT_EQ(committed.error().page(), sibling);
    EXPECT_EQ(db.mgr->commit_record().txn_id, before.txn_id);

    // Nothing bad was pooled: a read of the damaged page fails the same way.
    ReadTxn r = db.mgr->begin_read();
    auto got = r.table_get("t", be64(0));
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().is(d.kind)) << got.error().display();
    auto again = db.mgr->stored_digest(sibling, before.txn_id);
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(again.error().is(d.kind));
  }
}

// Many small commits over a pool of a few pages (so sibling digests come
// from the remembered ones, not the pool), with snapshots held and dropped
// so freed ids come back into use: every commit's digests must
// match what the integrity check recomputes from the frames, and the rows
// must match an ordered map.
TEST(CommitDigests, RandomCommitsWithReusedPagesKeepEveryDigestTrue) {
  const uint64_t seed = (std::getenv("DZ_SEED") ? std::stoul(std::getenv("DZ_SEED")) : 20261215u);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  Db db = Db::create(SyncMode::Full, 12);
  {
    WriteTxn w = db.write();
    ASSERT_TRUE(w.create_table("t").has_value());
    ASSERT_TRUE(std::move(w).commit().has_value());
  }
  std::map<uint64_t, std::vector<uint8_t>> model;
  std::optional<ReadTxn> held;
  for (int round = 0; round < 60; ++round) {
    WriteTxn w = db.write();
    const int ops = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < ops; ++i) {
      const uint64_t key = rng() % 600;
      if (rng() % 4 == 0) {
        ASSERT_TRUE(w.table_delete("t", be64(key)).has_value());
        model.erase(key);
      } else {
        const size_t len = rng() % 16 == 0 ? 9000 + rng() % 12000 : 20 + rng() % 200;
        std::vector<uint8_t> value = pattern(len, rng());
        ASSERT_TRUE(w.table_insert("t", be64(key), value).has_value());
        model[key] = std::move(value);
      }
    }
    auto committed = std::move(w).commit();
    ASSERT_TRUE(committed.has_value()) << "round " << round << ": " << committed.error().display();
    if (rng() % 3 == 0) {
      held.reset();
      if (rng() % 2 == 0) held.emplace(db.mgr->begin_read());
    }
    auto report = db.mgr->integrity_check();
    ASSERT_TRUE(report.has_value()) << report.error().display();
    ASSERT_TRUE(report->findings.empty()) << "round " << round << ": " << report->findings.front().display();
  }
  held.reset();
  ReadTxn r = db.mgr->begin_read();
  for (uint64_t key = 0; key < 600; ++key) {
    auto got = r.table_get("t", be64(key));
    ASSERT_TRUE(got.has_value()) << got.error().display();
    auto it = model.find(key);
    ASSERT_EQ(got->has_value(), it != model.end()) << "key " << key;
    if (it != model.end()) EXPECT_EQ(**got, it->second) << "key " << key;
  }
}

}  // namespace
}  // namespace dz::txn::test
