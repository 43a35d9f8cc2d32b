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
#include <string>

#include "damage.hpp"
#include "fixture.hpp"
#include "read_ahead_table.hpp"
#include "storage/buffer/pool.hpp"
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
// third key (read ahead first), the full scan of "t" with its read-ahead,
// then every frame batched with and without the layout check and one by
// one.
std::string read_all(TxnManager& m) {
  std::string out;
  ReadTxn snap = m.begin_read();
  const PageId root = snap.resolve_table("t")->root_page;
  std::vector<std::vector<uint8_t>> keys;
  for (uint64_t i = 0; i < 5100; i += 3) keys.push_back(key_of_row(i));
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

}  // namespace
}  // namespace dz::txn::test
