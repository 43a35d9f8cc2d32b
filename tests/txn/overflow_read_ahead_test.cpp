// A long overflow chain reads the pages after the one it stands on ahead,
// guessing they follow one another. What the read returns must not depend
// on the guess: the same value for a chain on consecutive pages and for one
// scattered over reused pages, the same error for a damaged page of the
// chain, and no page read beyond the chain when the guess holds.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "damage.hpp"
#include "fixture.hpp"
#include "storage/buffer/pool.hpp"
#include "storage/page/overflow.hpp"
#include "storage/page/page.hpp"
#include "txn/frame_read_ahead.hpp"

namespace dz::txn::test {
namespace {

namespace page = storage::page;
using storage::PageType;

constexpr size_t kCache = 16;
constexpr size_t kLong = 400'000;  // about fifty overflow pages

// Every overflow chain of the committed file, each as its pages in link order.
std::vector<std::vector<PageId>> chains(Db& db) {
  const CommitRecord rec = db.mgr->commit_record();
  std::map<PageId, PageId> links;
  std::set<PageId> targets;
  for (PageId id = 1; id < rec.high_water_mark; ++id) {
    auto frame = db.mgr->read_frame(id);
    if (!frame || page::page_type((*frame)->bytes()) != static_cast<uint16_t>(PageType::Overflow)) continue;
    links[id] = page::link((*frame)->bytes());
    targets.insert(page::link((*frame)->bytes()));
  }
  std::vector<std::vector<PageId>> out;
  for (const auto& [id, next] : links) {
    if (targets.contains(id)) continue;
    std::vector<PageId> chain{id};
    for (PageId p = next; p != 0 && links.contains(p) && chain.size() <= links.size(); p = links[p]) chain.push_back(p);
    out.push_back(std::move(chain));
  }
  return out;
}

// The chain of key 1's value (the only chain of its length).
std::vector<PageId> chain_of_long(Db& db) {
  const size_t pages = (kLong + storage::overflow::kPayloadCapacity - 1) / storage::overflow::kPayloadCapacity;
  for (auto& c : chains(db))
    if (c.size() == pages) return c;
  return {};
}

bool consecutive(const std::vector<PageId>& chain) {
  for (size_t i = 1; i < chain.size(); ++i)
    if (chain[i] != chain[i - 1] + 1) return false;
  return true;
}

struct Read {
  std::string outcome;  // the value's bytes, or the error's display text
  uint64_t frames = 0;
};

// Reads key 1 of "t" from a cold open of `image`, with or without read-ahead.
Read read_long(const std::vector<uint8_t>& image, bool ahead) {
  FrameReadAhead::set_enabled(ahead);
  auto db = Db::open(image, SyncMode::Off, kCache);
  EXPECT_TRUE(db.has_value());
  ReadTxn snap = db->mgr->begin_read();
  const uint64_t start = storage::BufferPool::frames_read();
  auto v = snap.table_get("t", be64(1));
  Read out;
  out.frames = storage::BufferPool::frames_read() - start;
  if (!v) {
    out.outcome = "error: " + v.error().display();
  } else if (!*v) {
    out.outcome = "missing";
  } else {
    out.outcome.assign((*v)->begin(), (*v)->end());
  }
  FrameReadAhead::set_enabled(true);
  return out;
}

TEST(OverflowReadAhead, LongChainsReadTheSameWithAndWithoutTheGuess) {
  // One chain written in one go: consecutive pages.
  Db fresh = Db::create(SyncMode::Off, kCache);
  {
    WriteTxn w = fresh.write();
    ASSERT_TRUE(w.create_table("t").has_value());
    ASSERT_TRUE(w.table_insert("t", be64(1), pattern(kLong, 1)).has_value());
    // Pages after the chain, so that a read past its end would show.
    ASSERT_TRUE(w.table_insert("t", be64(2), pattern(2 * kLong, 2)).has_value());
    ASSERT_TRUE(std::move(w).commit().has_value());
  }
  const std::vector<PageId> straight = chain_of_long(fresh);
  ASSERT_GE(straight.size(), 40u);
  ASSERT_TRUE(consecutive(straight));

  // One chain written over the pages that deleted values left behind,
  // among others still in use: its links jump.
  Db reused = Db::create(SyncMode::Off, kCache);
  {
    WriteTxn w = reused.write();
    ASSERT_TRUE(w.create_table("t").has_value());
    for (uint64_t k = 10; k < 90; ++k) ASSERT_TRUE(w.table_insert("t", be64(k), pattern(9'000, k)).has_value());
    ASSERT_TRUE(std::move(w).commit().has_value());
  }
  for (int round = 0; round < 3; ++round) {  // freed pages become reusable after later commits
    WriteTxn w = reused.write();
    if (round == 0)
      for (uint64_t k = 10; k < 90; k += 2) ASSERT_TRUE(w.table_delete("t", be64(k)).has_value());
    ASSERT_TRUE(w.table_insert("t", be64(1000 + round), bytes_of("x")).has_value());
    ASSERT_TRUE(std::move(w).commit().has_value());
  }
  {
    WriteTxn w = reused.write();
    ASSERT_TRUE(w.table_insert("t", be64(1), pattern(kLong, 1)).has_value());
    ASSERT_TRUE(std::move(w).commit().has_value());
  }
  const std::vector<PageId> scattered = chain_of_long(reused);
  ASSERT_GE(scattered.size(), 40u);
  ASSERT_FALSE(consecutive(scattered)) << "the long value did not land on reused pages";

  const std::vector<uint8_t> value = pattern(kLong, 1);
  const std::string expected(value.begin(), value.end());
  struct Case {
    const char* name;
    Db* db;
    const std::vector<PageId>* chain;
  };
  for (const Case& c : {Case{"consecutive", &fresh, &straight}, Case{"scattered", &reused, &scattered}}) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> image = c.db->io->image();
    const Read plain = read_long(image, false);
    const Read ahead = read_long(image, true);
    EXPECT_EQ(plain.outcome, expected);
    EXPECT_EQ(ahead.outcome, expected);
    // Holding the guess reads only the chain's pages; a broken guess at
    // most a window of others per break.
    if (consecutive(*c.chain)) EXPECT_EQ(ahead.frames, plain.frames);

    // A damaged page in the middle of the chain fails the read the same way.
    for (const bool keep_checksum : {true, false}) {
      Db damaged = *Db::open(image, SyncMode::Off, kCache);
      patch_page(damaged, (*c.chain)[c.chain->size() / 2], [](storage::BodyMut b) { b[100] ^= 0x5a; },
                 keep_checksum);
      const std::vector<uint8_t> bad = damaged.io->image();
      const Read bad_plain = read_long(bad, false);
      const Read bad_ahead = read_long(bad, true);
      EXPECT_EQ(bad_plain.outcome.rfind("error: ", 0), 0u) << bad_plain.outcome.substr(0, 40);
      EXPECT_EQ(bad_ahead.outcome, bad_plain.outcome);
    }
  }
}

}  // namespace
}  // namespace dz::txn::test
