#include <gtest/gtest.h>

#include "base/chacha.hpp"
#include "base/le.hpp"
#include "fixture.hpp"
#include "storage/page/page.hpp"
#include "txn/pending_free/pending_frees.hpp"

namespace dz::txn::test {
namespace {

namespace page = storage::page;

uint32_t entry_count(const Page& p) { return load_u32(&p.body[64]); }

struct ChainRun {
  PrepareOutput out;
  DirtyPageMap dirty;
};

// Prepares `frees` freed pages against an empty chain with nothing reusable.
ChainRun append_frees(uint32_t frees) {
  CommittedPendingFrees state;
  state.txn_id = 5;
  state.high_water_mark = 10000;
  storage::PageAllocator alloc(10000);
  for (uint32_t i = 0; i < frees; ++i) alloc.freed().push_back(100 + i);
  ChainRun run;
  PrepareInput in{&alloc, &run.dirty, 6, 5, kChainEnd, 10000, UINT64_MAX};
  auto out = prepare_pending_frees(state, in);
  EXPECT_TRUE(out.has_value());
  run.out = std::move(*out);
  return run;
}

TEST(PendingFree, AppendPageSizes) {
  ChainRun one = append_frees(674);
  EXPECT_EQ(one.out.strategy, ChainStrategy::Append);
  ASSERT_EQ(one.dirty.size(), 1u);
  const Page& only = *one.dirty.at(one.out.new_head);
  EXPECT_EQ(entry_count(only), 674u);
  EXPECT_EQ(page::link(only.bytes()), 0xFFFFFFFFu);
  EXPECT_EQ(page::page_type(only.bytes()), 4);

  ChainRun two = append_frees(675);
  ASSERT_EQ(two.dirty.size(), 2u);
  const Page& head = *two.dirty.at(two.out.new_head);
  EXPECT_EQ(entry_count(head), 1u);
  const Page& tail = *two.dirty.at(page::link(head.bytes()));
  EXPECT_EQ(entry_count(tail), 674u);
  EXPECT_EQ(page::link(tail.bytes()), 0xFFFFFFFFu);
}

TEST(PendingFree, FirstPageTakesTheReusableGroup) {
  std::vector<PendingFreeEntry> entries;
  for (uint32_t i = 0; i < 1000; ++i) entries.push_back({i + 10, 3});
  for (size_t split : {700u, 100u}) {
    DirtyPageMap dirty;
    auto written = write_chain_pages(entries, {1, 2}, kChainEnd, split, 9, dirty);
    ASSERT_EQ(written.size(), 2u);
    size_t first = split == 700 ? 674 : 326;
    EXPECT_EQ(written[0].second.entries.size(), first);
    EXPECT_EQ(written[1].second.entries.size(), 1000 - first);
  }
}

TEST(PendingFree, CorruptChainsAreRefused) {
  // A chain page whose entry names a page beyond the high-water mark.
  storage::CommitRecord base;
  base.txn_id = 4;
  base.high_water_mark = 10;
  base.pending_free_head = 3;
  auto make = [](uint32_t id, uint32_t next, std::vector<PendingFreeEntry> entries) {
    auto p = std::make_shared<Page>(Page::create(id, storage::PageType::PendingFree, 2));
    page::set_link(p->bytes(), next);
    store_u32(&p->body[64], static_cast<uint32_t>(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
      store_u32(&p->body[68 + 12 * i], entries[i].page);
      store_u64(&p->body[72 + 12 * i], entries[i].freeing_id);
    }
    return storage::PageRef(p);
  };
  struct Case {
    const char* name;
    std::vector<storage::PageRef> pages;
  };
  const Case cases[] = {
      {"entry beyond the mark", {make(3, kChainEnd, {{12, 2}})}},
      {"freeing id zero", {make(3, kChainEnd, {{5, 0}})}},
      {"freeing id newer than the base", {make(3, kChainEnd, {{5, 9}})}},
      {"loop back to the head", {make(3, 4, {{5, 2}}), make(4, 3, {{6, 2}})}},
      {"chain page listed as an entry", {make(3, 4, {{4, 2}}), make(4, kChainEnd, {{6, 2}})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto load = [&](PageId id) -> Result<storage::PageRef, StorageError> {
      for (const auto& p : c.pages) {
        if (page::stored_page_id(p->bytes()) == id) return p;
      }
      return fail(StorageError::page_out_of_bounds(id));
    };
    auto r = obtain_pending_frees(nullptr, base, load);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(StorageErrorKind::DatabaseCorrupted));
  }
}

// The chain loaded at open hands out only what neither a snapshot nor the
// other commit slot can reach: the base commit (4) freed page 7, which the
// commit before it, in the other slot, may still use.
TEST(PendingFree, LoadedChainWaitsForTheOtherSlot) {
  storage::CommitRecord base;
  base.txn_id = 4;
  base.high_water_mark = 20;
  base.pending_free_head = 3;
  auto chain = std::make_shared<Page>(Page::create(3, storage::PageType::PendingFree, 4));
  page::set_link(chain->bytes(), kChainEnd);
  const std::vector<PendingFreeEntry> entries = {{7, 4}, {6, 3}, {5, 2}};
  store_u32(&chain->body[64], static_cast<uint32_t>(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i) {
    store_u32(&chain->body[68 + 12 * i], entries[i].page);
    store_u64(&chain->body[72 + 12 * i], entries[i].freeing_id);
  }
  auto load = [&](PageId id) -> Result<storage::PageRef, StorageError> {
    if (id == 3) return storage::PageRef(chain);
    return fail(StorageError::page_out_of_bounds(id));
  };
  auto state = obtain_pending_frees(nullptr, base, load);
  ASSERT_TRUE(state.has_value()) << state.error().display();
  struct Case {
    const char* name;
    uint64_t oldest_reader;
    std::optional<uint64_t> other_slot_txn;
    std::vector<PageId> handed_out;
  };
  const Case cases[] = {
      {"other slot unusable", UINT64_MAX, std::nullopt, {7, 6, 5}},
      {"other slot holds the commit before", UINT64_MAX, 3, {6, 5}},
      {"other slot older still", UINT64_MAX, 2, {5}},
      {"both slots hold the base", UINT64_MAX, 4, {7, 6, 5}},
      {"a snapshot older than the other slot", 2, 3, {5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    storage::PageAllocator alloc = hand_out_loaded(**state, c.oldest_reader, c.other_slot_txn);
    std::vector<PageId> got;
    while (std::optional<PageId> id = alloc.pop_free()) got.push_back(*id);
    EXPECT_EQ(got, c.handed_out);
    EXPECT_EQ(alloc.next_id(), 20u);
  }
}

// Frames written by the commits run so far.
size_t frames_written(const ImageIo& io) {
  size_t n = 0;
  for (const auto& c : io.calls()) {
    if (c.op == ImageIo::Op::WritePageRefs) n += c.count;
    if (c.op == ImageIo::Op::WriteAt && c.count == storage::kFrameSize) ++n;
  }
  return n;
}

TEST(PendingFree, PagesAreReallyReused) {
  Db db = Db::create();
  {
    WriteTxn w = db.write();
    ASSERT_TRUE(w.create_table("t").has_value());
    ASSERT_TRUE(std::move(w).commit().has_value());
  }
  db.io->clear_calls();
  size_t written = 0;
  for (uint64_t round = 1; round <= 1000; ++round) {
    WriteTxn w = db.write();
    for (uint64_t i = 0; i < 2000; ++i) {
      ASSERT_TRUE(w.table_insert("t", be64(i), pattern(24, i + round)).has_value());
    }
    auto r = std::move(w).commit();
    ASSERT_TRUE(r.has_value()) << round << ": " << r.error().display();
    if (round == 500) {
      written += frames_written(*db.io);
      db.reopen();
    }
  }
  written += frames_written(*db.io);
  const uint32_t hwm = db.mgr->commit_record().high_water_mark;
  EXPECT_LT(hwm * 10, written) << "high-water mark " << hwm << " after " << written << " frames";
  FileCheck check = check_file(*db.mgr);
  ASSERT_TRUE(check.problems.empty()) << check.problems.front();
  ASSERT_EQ(check.tables["t"].size(), 2000u);
  EXPECT_EQ(check.tables["t"][be64(17)], pattern(24, 17 + 1000));
}

// A writer that opens the file, commits once and closes (a tool call, say)
// must get the pages earlier sessions freed back: the file grows no more
// than under the same commits in one session.
struct Rounds {
  std::vector<uint32_t> high_water;  // after each round
  Db db;
  Rows model;
};

Rounds update_rounds(bool reopen_each) {
  Rounds run{{}, Db::create(), {}};
  ChaCha12Rng rng = ChaCha12Rng::from_u64(58);
  auto value = [&](uint64_t key) { return pattern(40 + rng.next_below(400), key * 977 + rng.next_u64()); };
  WriteTxn first = run.db.write();
  EXPECT_TRUE(first.create_table("t").has_value());
  for (uint64_t key = 0; key < 3000; ++key) {
    std::vector<uint8_t> v = value(key);
    EXPECT_TRUE(first.table_insert("t", be64(key), v).has_value());
    run.model[be64(key)] = v;
  }
  EXPECT_TRUE(std::move(first).commit().has_value());
  for (int round = 1; round <= 16; ++round) {
    if (reopen_each) run.db.reopen();
    WriteTxn w = run.db.write();
    for (int i = 0; i < 150; ++i) {
      uint64_t key = rng.next_below(3000);
      std::vector<uint8_t> v = value(key);
      EXPECT_TRUE(w.table_insert("t", be64(key), v).has_value());
      run.model[be64(key)] = v;
    }
    auto r = std::move(w).commit();
    EXPECT_TRUE(r.has_value()) << round << ": " << r.error().display();
    run.high_water.push_back(run.db.mgr->commit_record().high_water_mark);
    FileCheck check = check_file(*run.db.mgr);
    EXPECT_TRUE(check.problems.empty()) << round << ": " << check.problems.front();
    std::vector<std::string> alloc = check_allocator(*run.db.mgr, check);
    EXPECT_TRUE(alloc.empty()) << round << ": " << alloc.front();
  }
  return run;
}

TEST(PendingFree, OneCommitPerOpenReusesFreedPages) {
  Rounds session = update_rounds(false);
  Rounds reopened = update_rounds(true);
  for (size_t r = 0; r < reopened.high_water.size(); ++r) {
    EXPECT_LE(reopened.high_water[r], session.high_water[r] + 8) << "round " << r + 1;
  }
  EXPECT_EQ(check_file(*reopened.db.mgr).tables["t"], reopened.model);
}

}  // namespace
}  // namespace dz::txn::test
