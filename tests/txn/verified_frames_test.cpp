// A page read that misses the buffer pool may skip the frame's tag when the
// manager has seen exactly these frame bytes pass it for this page before.
// Whatever happens to the file after that (bits flipped, another page's
// valid frame swapped in, an older valid frame of the page put back, a newer
// one written), every read road (point reads with their read-ahead, scans
// with theirs, the batched and the single frame reads) must give exactly
// what a fresh manager, which has seen nothing, gives: the same rows, the
// same errors at the same pages.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include "damage.hpp"
#include "fixture.hpp"
#include "read_ahead_table.hpp"
#include "storage/buffer/pool.hpp"
#include "storage/crypto/frame_open_wide.hpp"
#include "storage/page/branch_node.hpp"
#include "storage/page/leaf_node.hpp"
#include "txn/page_reader.hpp"

namespace dz::txn::test {
namespace {

namespace page = storage::page;

// Every frame read misses: nothing a read before served decides a later one.
constexpr size_t kNoCache = 0;

void add(std::string& out, const Result<std::optional<std::vector<uint8_t>>, StorageError>& v) {
  if (!v) {
    out += "E:" + v.error().display() + "\n";
  } else if (!*v) {
    out += "-\n";
  } else {
    out += std::to_string((*v)->size()) + ":" + std::to_string((*v)->empty() ? 0 : (*v)->back()) + "\n";
  }
}

// Rows, values and errors of every road, as text: point reads of every
// `key_step`th key (read ahead first), the full scan of "t" with its read-ahead,
// then every frame batched with and without the layout check and one by
// one.
std::string read_all(TxnManager& m, uint64_t key_step = 3) {
  std::string out;
  ReadTxn snap = m.begin_read();
  const PageId root = snap.resolve_table("t")->root_page;
  std::vector<std::vector<uint8_t>> keys;
  for (uint64_t i = 0; i < 5100; i += key_step) keys.push_back(key_of_row(i));
  std::vector<ByteView> views(keys.begin(), keys.end());
  snap.read_ahead_points(root, views);
  out += "points\n";
  for (const auto& k : keys) add(out, snap.tree_get(root, k));

  out += "scan\n";
  PageCursorPath path(m, snap.page_cache(), ReaderBounds{snap.txn_id(), snap.record().high_water_mark});
  std::vector<PageId> stack{root};
  size_t entries = 0;
  while (!stack.empty()) {
    const PageId id = stack.back();
    stack.pop_back();
    auto pg = path.fetch_page(id, stack);
    if (!pg) {
      out += "E:" + pg.error().display() + "\n";
      break;
    }
    storage::BodyView b = (*pg)->bytes();
    if (page::page_type(b) == static_cast<uint16_t>(storage::PageType::Branch)) {
      stack.push_back(page::link(b));
      for (size_t i = page::cell_count(b); i-- > 0;) stack.push_back(storage::branch_node::read_cell(b, i).child);
      continue;
    }
    for (size_t i = 0; i < page::cell_count(b); ++i) {
      const storage::LeafCell c = storage::leaf_node::read_cell(b, i);
      if (c.kind == storage::ValueKind::Tombstone) continue;
      ++entries;
      out += std::to_string(c.value.empty() ? 0 : c.value.back()) + ",";
    }
    out += "|" + std::to_string(id) + "\n";
  }
  out += "entries " + std::to_string(entries) + "\n";

  const PageId pages = snap.record().high_water_mark;
  std::vector<PageId> ids;
  for (PageId id = 1; id < pages; ++id) ids.push_back(id);
  for (bool layout : {true, false}) {
    out += layout ? "batched pages\n" : "batched frames\n";
    std::vector<std::optional<Result<std::shared_ptr<Page>, StorageError>>> got(ids.size());
    m.load_pages(ids, layout, got);
    for (auto& g : got) out += *g ? "ok " + std::to_string(page::checksum((**g)->bytes())) + "\n"
                                  : "E:" + g->error().display() + "\n";
  }
  out += "single\n";
  for (PageId id : ids) {
    auto g = m.read_frame(id);
    out += g ? "ok\n" : "E:" + g.error().display() + "\n";
  }
  return out;
}

uint64_t fnv64(const std::string& s) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

TEST(VerifiedFrames, ReadsOfASeededTableStayAsPinned) {
  const auto [image, rows] = read_ahead_table_image(16);
  std::mt19937_64 rng(0x51ed);
  std::string all;
  std::vector<uint8_t> current = image;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    auto db = Db::open(current, SyncMode::Off, 16);
    ASSERT_TRUE(db.has_value());
    // Twice through the same manager: the second pass finds every frame
    // read before.
    const std::string first = read_all(*db->mgr);
    EXPECT_EQ(first, read_all(*db->mgr));
    all += first;
    const PageId pages = db->mgr->begin_read().record().high_water_mark;
    current = image_with_damaged_frame(current, static_cast<PageId>(1 + rng() % (pages - 1)), 16, rng);
  }
  // Each damaged round fails somewhere on every road.
  size_t failures = 0;
  for (size_t at = all.find("MAC verification"); at != std::string::npos; at = all.find("MAC verification", at + 1)) {
    ++failures;
  }
  EXPECT_GE(failures, 3u * 4u);
  EXPECT_EQ(fnv64(all), 3261960165882167275ull);
}

enum class Change { FlipBit, OtherPagesFrame, OlderFrame, NewerFrame, NewerBody };

// Changes page `id`'s frame in the open file behind `db`'s manager, after
// the manager has read it.
void change_frame(Db& db, PageId id, PageId other, Change how, std::mt19937_64& rng) {
  auto frame = read_raw(db, id);
  switch (how) {
    case Change::FlipBit:
      frame[rng() % frame.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
      break;
    case Change::OtherPagesFrame:
      frame = read_raw(db, other);
      break;
    case Change::OlderFrame:
      // A newer frame of the page (same body, fresh IV) read by the
      // manager, then the one before it put back.
      patch_page(db, id, [](storage::BodyMut) {});
      EXPECT_TRUE(db.mgr->read_frame(id).has_value());
      break;
    case Change::NewerFrame:
      patch_page(db, id, [](storage::BodyMut) {});
      return;
    case Change::NewerBody: {
      const size_t at = 64 + rng() % (storage::kPageBodySize - 64);
      patch_page(db, id, [&](storage::BodyMut b) { b[at] ^= 0x01; });
      return;
    }
  }
  ASSERT_TRUE(db.io->write_at(storage::frame_offset(id), frame).has_value());
}

TEST(VerifiedFrames, ChangedFramesReadAsAFreshManagerReadsThem) {
  const auto [image, rows] = read_ahead_table_image(16);
  std::mt19937_64 rng(0xfa17);
  constexpr Change kChanges[] = {Change::FlipBit, Change::OtherPagesFrame, Change::OlderFrame, Change::NewerFrame,
                                 Change::NewerBody};
  int changed_reads = 0;
  int failed_reads = 0;
  for (int trial = 0; trial < 6; ++trial) {
    SCOPED_TRACE(trial);
    auto db = Db::open(image, SyncMode::Off, kNoCache);
    ASSERT_TRUE(db.has_value());
    const std::string clean = read_all(*db->mgr, 7);
    const PageId pages = db->mgr->begin_read().record().high_water_mark;
    std::set<PageId> changed;
    while (changed.size() < 3) changed.insert(static_cast<PageId>(1 + rng() % (pages - 1)));
    for (PageId id : changed) {
      const Change how = kChanges[rng() % std::size(kChanges)];
      SCOPED_TRACE(static_cast<int>(how));
      change_frame(*db, id, static_cast<PageId>(1 + rng() % (pages - 1)), how, rng);
    }
    const std::string after = read_all(*db->mgr, 7);
    auto fresh = Db::open(db->io->image(), SyncMode::Off, kNoCache);
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(after, read_all(*fresh->mgr, 7));
    changed_reads += after != clean;
    failed_reads += after.find("E:") != std::string::npos;
  }
  // The changes reached what the roads read, failing some.
  EXPECT_GE(changed_reads, 4);
  EXPECT_GE(failed_reads, 3);
}

// Reading a page the pool does not hold computes its tag once per frame a
// manager has not yet seen; another manager over the same file starts over.
TEST(VerifiedFrames, AFrameReadAgainComputesNoTag) {
  const auto [image, rows] = read_ahead_table_image(16);
  auto db = Db::open(image, SyncMode::Off, kNoCache);
  ASSERT_TRUE(db.has_value());
  ReadTxn snap = db->mgr->begin_read();
  const PageId root = snap.resolve_table("t")->root_page;
  const PageId pages = snap.record().high_water_mark;
  auto tags = [] { return storage::BufferPool::read_tags_computed(); };

  uint64_t before = tags();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(snap.tree_get(root, key_of_row(77)).has_value());
  EXPECT_EQ(tags() - before, 3u);  // the root, a branch, the leaf: once each

  std::vector<PageId> ids;
  for (PageId id = 1; id < pages; ++id) ids.push_back(id);
  std::vector<std::optional<Result<std::shared_ptr<Page>, StorageError>>> got(ids.size());
  auto batched = Db::open(image, SyncMode::Off, kNoCache);
  ASSERT_TRUE(batched.has_value());
  before = tags();
  batched->mgr->load_pages(ids, true, got);
  EXPECT_EQ(tags() - before, ids.size());
  before = tags();
  const uint64_t wide = storage::frame_open_wide::available() ? 1 : 0;
  uint64_t in_place = storage::BufferPool::frames_opened_in_place();
  // A frame opened where it lies takes one lookup of the table, before it
  // is read; one read into a copy takes a second, after.
  const uint64_t lookups_per_frame = wide ? 1 : 2;
  uint64_t lookups = storage::VerifiedFrames::lookups();
  batched->mgr->load_pages(ids, false, got);
  EXPECT_EQ(storage::BufferPool::frames_opened_in_place() - in_place, wide * ids.size());
  EXPECT_EQ(storage::VerifiedFrames::lookups() - lookups, lookups_per_frame * ids.size());
  lookups = storage::VerifiedFrames::lookups();
  for (PageId id : ids) EXPECT_TRUE(batched->mgr->read_frame(id).has_value());
  EXPECT_EQ(storage::VerifiedFrames::lookups() - lookups, lookups_per_frame * ids.size());
  EXPECT_EQ(tags() - before, 0u);
  EXPECT_EQ(storage::BufferPool::frames_opened_in_place() - in_place, wide * 2 * ids.size());

  // A frame rewritten (same body, fresh IV) is checked again, once; read
  // again, it is opened where it lies, with no copy, where the processor
  // runs the one pass.
  patch_page(*db, root, [](storage::BodyMut) {});
  before = tags();
  in_place = storage::BufferPool::frames_opened_in_place();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(db->mgr->load_page(root).has_value());
  EXPECT_EQ(tags() - before, 1u);
  EXPECT_EQ(storage::BufferPool::frames_opened_in_place() - in_place, wide * 2);

  // The frames a commit seals are known good: read back, none is tagged.
  {
    WriteTxn w = db->write();
    for (uint64_t i = 0; i < 300; ++i) EXPECT_TRUE(w.table_insert("t", key_of_row(i * 17), pattern(50, i)).has_value());
    EXPECT_TRUE(std::move(w).commit().has_value());
  }
  ReadTxn later = db->mgr->begin_read();
  const PageId later_root = later.resolve_table("t")->root_page;
  before = tags();
  for (uint64_t i = 0; i < 300; ++i) EXPECT_EQ(later.tree_get(later_root, key_of_row(i * 17)).value(), pattern(50, i));
  EXPECT_EQ(tags() - before, 0u);

  auto other = Db::open(db->io->image(), SyncMode::Off, kNoCache);
  ASSERT_TRUE(other.has_value());
  before = tags();
  in_place = storage::BufferPool::frames_opened_in_place();
  EXPECT_TRUE(other->mgr->load_page(root).has_value());
  EXPECT_EQ(tags() - before, 1u);
  EXPECT_EQ(storage::BufferPool::frames_opened_in_place(), in_place);
}

// A page read that misses the pool checks its body's layout once per frame
// a manager has read and found good; frames a commit sealed, and frames whose
// layout failed, are checked at every read until one passes.
TEST(VerifiedFrames, AFrameReadAgainChecksItsLayoutOnce) {
  const auto [image, rows] = read_ahead_table_image(16);
  auto db = Db::open(image, SyncMode::Off, kNoCache);
  ASSERT_TRUE(db.has_value());
  auto layouts = [] { return storage::BufferPool::layouts_checked(); };
  const PageId root = db->mgr->begin_read().resolve_table("t")->root_page;
  const PageId leaf = storage::branch_node::child_at((*db->mgr->load_page(root))->bytes(), 0);
  uint64_t before = layouts();
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(db->mgr->load_page(root).has_value());
    EXPECT_TRUE(db->mgr->load_page(leaf).has_value());
  }
  EXPECT_EQ(layouts() - before, 1u);  // the leaf's first read; the root's came before

  // A leaf whose layout breaks (checksum and tag valid) fails every read,
  // with the same error.
  patch_page(*db, leaf, [](storage::BodyMut b) { page::set_free_bytes(b, page::free_bytes(b) + 1); });
  std::string first;
  for (int i = 0; i < 3; ++i) {
    auto r = db->mgr->load_page(leaf);
    ASSERT_FALSE(r.has_value());
    if (i == 0) first = r.error().display();
    EXPECT_EQ(r.error().display(), first);
  }
  // Put right again (a fresh frame), it is checked once more, then trusted.
  patch_page(*db, leaf, [](storage::BodyMut b) { page::set_free_bytes(b, page::free_bytes(b) - 1); });
  before = layouts();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(db->mgr->load_page(leaf).has_value());
  EXPECT_EQ(layouts() - before, 1u);

  // The frames a commit seals skip their tags, never their first layout check.
  {
    WriteTxn w = db->write();
    for (uint64_t i = 0; i < 300; ++i) EXPECT_TRUE(w.table_insert("t", key_of_row(i * 17), pattern(50, i)).has_value());
    EXPECT_TRUE(std::move(w).commit().has_value());
  }
  const PageId later_root = db->mgr->begin_read().resolve_table("t")->root_page;
  before = layouts();
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(db->mgr->load_page(later_root).has_value());
  EXPECT_EQ(layouts() - before, 1u);
}

}  // namespace
}  // namespace dz::txn::test
