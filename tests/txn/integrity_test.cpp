// The integrity check over damaged files: every fixture damages one thing
// through the page I/O (re-sealing frames and slots with the test keys) and
// compares the whole rendered findings.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <iterator>

#include "base/le.hpp"
#include "damage.hpp"
#include "fixture.hpp"
#include "storage/crypto/page_cipher.hpp"
#include "storage/io/file_header.hpp"
#include "storage/page/branch_node.hpp"
#include "storage/page/leaf_node.hpp"
#include "txn/integrity/issue.hpp"
#include "txn/merkle.hpp"

namespace dz::txn::test {
namespace {

namespace page = storage::page;
using storage::BodyMut;
using storage::CommitRecord;

std::vector<std::string> rendered(Db& db) {
  auto report = db.mgr->integrity_check();
  EXPECT_TRUE(report.has_value()) << report.error().display();
  std::vector<std::string> out;
  if (report) {
    for (const IntegrityIssue& i : report->findings) out.push_back(i.display());
  }
  return out;
}

std::string pg(PageId id) { return "page:" + std::to_string(id); }

std::string hex(const Digest28& d) {
  std::string s;
  static const char* k = "0123456789abcdef";
  for (uint8_t b : d) {
    s += k[b >> 4];
    s += k[b & 15];
  }
  return s;
}

std::string hash_text(uint32_t h) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", h);
  return buf;
}

uint16_t cell_offset_of(Db& db, PageId id, size_t i) { return page::cell_offset(body_of(db, id).bytes(), i); }

TEST(Integrity, CleanFileHasNoFindings) {
  for (SyncMode mode : {SyncMode::Full, SyncMode::Off}) {
    Layout l = build(mode);
    auto report = l.db.mgr->integrity_check();
    ASSERT_TRUE(report.has_value());
    EXPECT_TRUE(report->findings.empty()) << report->findings.front().display();
    EXPECT_GT(report->pages_checked, 8u);
    EXPECT_FALSE(l.db.mgr->writer_active());
  }
}

TEST(Integrity, FlippedCiphertextBitInANamedLeaf) {
  Layout l = build(SyncMode::Full);
  const PageId leaf = l.u_children[0];
  const size_t lost = page::cell_count(body_of(l.db, leaf).bytes());
  auto frame = read_raw(l.db, leaf);
  frame[100] ^= 0x04;
  ASSERT_TRUE(l.db.io->write_at(storage::frame_offset(leaf), frame).has_value());
  std::vector<std::string> want = {
      pg(leaf) + " failed its authentication tag; contents were altered",
      "named table `u` (hash " + hash_text(storage::named_table_hash("u")) +
          ") records 200 entries but its tree holds " + std::to_string(200 - lost)};
  EXPECT_EQ(rendered(l.db), want);
}

TEST(Integrity, SeveralDamagedLeavesAreReportedInWalkOrder) {
  Layout l = build(SyncMode::Full);
  const size_t n = l.u_children.size();
  ASSERT_GE(n, 3u);
  // Leaves are read ahead together; the findings still follow the walk,
  // which takes the right child first.
  const std::vector<PageId> damaged = {l.u_children[0], l.u_children[1], l.u_children[n - 1]};
  size_t lost = 0;
  for (PageId leaf : damaged) lost += page::cell_count(body_of(l.db, leaf).bytes());
  patch_page(l.db, l.u_children[1], [](BodyMut b) { b[5000] ^= 1; }, true);
  for (PageId leaf : {l.u_children[0], l.u_children[n - 1]}) {
    auto frame = read_raw(l.db, leaf);
    frame[300] ^= 0x80;
    ASSERT_TRUE(l.db.io->write_at(storage::frame_offset(leaf), frame).has_value());
  }
  std::vector<std::string> want = {
      pg(l.u_children[n - 1]) + " failed its authentication tag; contents were altered",
      pg(l.u_children[1]) + " failed its checksum; contents were altered or a write was torn",
      pg(l.u_children[0]) + " failed its authentication tag; contents were altered",
      "named table `u` (hash " + hash_text(storage::named_table_hash("u")) + ") records 200 entries but its tree holds " +
          std::to_string(200 - lost)};
  EXPECT_EQ(rendered(l.db), want);
}

struct Fixture {
  const char* what;
  SyncMode mode;
  // Damages the file and answers the findings expected.
  std::function<std::vector<std::string>(Layout&)> damage;
};

std::vector<Fixture> fixtures() {
  const std::string u_hash = hash_text(storage::named_table_hash("u"));
  return {
      {"0: slot checksum (its MAC covers the same bytes)", SyncMode::Off, [](Layout& l) {
         const size_t other = 1 - active_slot(l.db);
         auto h = header_of(l.db);
         storage::SlotImage image;
         std::copy_n(&h[storage::commit_slot_offset(other)], 240, image.begin());
         image[20] ^= 1;
         write_slot_image(l.db, other, image);
         std::string s = std::to_string(other);
         return std::vector<std::string>{
             "commit slot " + s + " failed its checksum; its write was torn or altered",
             "commit slot " + s + " failed its authentication tag; its contents were altered"};
       }},
      {"1: slot MAC", SyncMode::Off, [](Layout& l) {
         const size_t other = 1 - active_slot(l.db);
         auto h = header_of(l.db);
         storage::SlotImage image;
         std::copy_n(&h[storage::commit_slot_offset(other)], 240, image.begin());
         image[230] ^= 1;
         write_slot_image(l.db, other, image);
         return std::vector<std::string>{"commit slot " + std::to_string(other) +
                                         " failed its authentication tag; its contents were altered"};
       }},
      {"2: legacy slot in a file that requires sealed slots", SyncMode::Off, [](Layout& l) {
         const size_t other = 1 - active_slot(l.db);
         CommitRecord r = l.record;
         r.seal_state = storage::SealState::Legacy;
         write_slot_image(l.db, other, storage::CommitSlot::encode(r));
         return std::vector<std::string>{"commit slot " + std::to_string(other) +
                                         " uses the legacy format after V1 became mandatory"};
       }},
      {"3: unknown slot format", SyncMode::Off, [](Layout& l) {
         const size_t other = 1 - active_slot(l.db);
         uint8_t marker[2] = {0x34, 0x12};
         EXPECT_TRUE(l.db.io->write_at(storage::commit_slot_offset(other) + 222, marker).has_value());
         return std::vector<std::string>{"commit slot " + std::to_string(other) +
                                         " has an unrecognized format marker"};
       }},
      {"4: unknown Merkle scheme", SyncMode::Off, [](Layout& l) {
         const size_t other = 1 - active_slot(l.db);
         uint8_t scheme[2] = {9, 0};
         EXPECT_TRUE(l.db.io->write_at(storage::commit_slot_offset(other) + 14, scheme).has_value());
         return std::vector<std::string>{"commit slot " + std::to_string(other) +
                                         " has an unrecognized Merkle-scheme marker"};
       }},
      {"7: body checksum", SyncMode::Off, [](Layout& l) {
         const size_t lost = page::cell_count(body_of(l.db, l.u_children[1]).bytes());
         patch_page(l.db, l.u_children[1], [](BodyMut b) { b[63] ^= 1; }, true);
         return std::vector<std::string>{
             pg(l.u_children[1]) + " failed its checksum; contents were altered or a write was torn",
             "named table `u` (hash " + hash_text(storage::named_table_hash("u")) + ") records 200 entries but its tree holds " +
                 std::to_string(200 - lost)};
       }},
      {"8: embedded page id", SyncMode::Off, [](Layout& l) {
         patch_page(l.db, l.t_leaf, [](BodyMut b) { page::set_page_id(b, 77777); });
         return std::vector<std::string>{"physical " + pg(l.t_leaf) + " embeds the different id page:77777"};
       }},
      {"9: owner stamp beyond the commit", SyncMode::Off, [](Layout& l) {
         patch_page(l.db, l.t_leaf, [&](BodyMut b) { page::set_owner_stamp(b, l.record.txn_id + 5); });
         return std::vector<std::string>{pg(l.t_leaf) + " belongs to future txn:" +
                                         std::to_string(l.record.txn_id + 5) + ", beyond commit txn:" +
                                         std::to_string(l.record.txn_id)};
       }},
      {"10 and 26: child beyond the high-water mark", SyncMode::Off, [u_hash](Layout& l) {
         const PageId lost = l.u_children[0];
         const size_t lost_cells = page::cell_count(body_of(l.db, lost).bytes());
         const uint16_t at = cell_offset_of(l.db, l.u_root, 0);
         const uint32_t far = l.record.high_water_mark + 3;
         patch_page(l.db, l.u_root, [&](BodyMut b) { store_u32(&b[at], far); });
         return std::vector<std::string>{
             "reachable " + pg(far) + " lies beyond commit high-water mark " + std::to_string(l.record.high_water_mark),
             "named table `u` (hash " + u_hash + ") records 200 entries but its tree holds " +
                 std::to_string(200 - lost_cells)};
       }},
      {"11: depth recorded too small", SyncMode::Off, [](Layout& l) {
         const uint32_t h = storage::named_table_hash("u");
         patch_slots(l.db, [&](CommitRecord& r) {
           for (auto& e : r.named_tables) {
             if (e.name_hash == h) {
               e.tree_depth = 1;
               e.root_page = l.u_root;
             }
           }
         });
         return std::vector<std::string>{"tree at " + pg(l.u_root) + " records walk capacity 1, but " +
                                         pg(l.u_children.back()) + " requires depth 2"};
       }},
      {"12: stored page digest", SyncMode::Full, [](Layout& l) {
         const PageId leaf = l.u_children[1];
         Digest28 before = stored_digest_of(body_of(l.db, leaf).bytes());
         Digest28 after = before;
         after[0] ^= 0xFF;
         patch_page(l.db, leaf, [&](BodyMut b) { b[kDigestOffset] ^= 0xFF; });
         return std::vector<std::string>{pg(leaf) + " stores Merkle hash " + hex(after) +
                                         ", but its contents recompute to " + hex(before)};
       }},
      {"13: slot Merkle root", SyncMode::Full, [](Layout& l) {
         Digest28 root = l.record.merkle_root;
         Digest28 bad = root;
         bad[27] ^= 1;
         patch_slots(l.db, [&](CommitRecord& r) { r.merkle_root = bad; });
         return std::vector<std::string>{"commit slot stores Merkle root " + hex(bad) +
                                         ", but the default tree recomputes to " + hex(root)};
       }},
      {"14: total pages, once per slot although the slots are equal", SyncMode::Off, [](Layout& l) {
         patch_slots(l.db, [&](CommitRecord& r) { r.total_pages = r.high_water_mark + 1; });
         std::string m = "commit slot records total_pages " + std::to_string(l.record.high_water_mark + 1) +
                         ", but high_water_mark is " + std::to_string(l.record.high_water_mark);
         return std::vector<std::string>{m, m};
       }},
      {"15: keys out of order", SyncMode::Off, [](Layout& l) {
         patch_page(l.db, l.u_children[0], [](BodyMut b) {
           uint16_t p0 = load_u16(&b[64]), p1 = load_u16(&b[66]);
           store_u16(&b[64], p1);
           store_u16(&b[66], p0);
         });
         return std::vector<std::string>{pg(l.u_children[0]) + " has keys out of order at index 1"};
       }},
      {"16: key beyond the parent range", SyncMode::Off, [](Layout& l) {
         const PageId leaf = l.u_children[0];
         const size_t n = page::cell_count(body_of(l.db, leaf).bytes());
         const uint16_t at = cell_offset_of(l.db, leaf, n - 1);
         patch_page(l.db, leaf, [&](BodyMut b) { b[at + 6] = 0xFF; });
         return std::vector<std::string>{pg(leaf) + " has a key outside its parent range at index " +
                                         std::to_string(n - 1)};
       }},
      {"17: cell count beyond the page", SyncMode::Off, [u_hash](Layout& l) {
         const PageId leaf = l.u_children[0];
         const size_t n = page::cell_count(body_of(l.db, leaf).bytes());
         patch_page(l.db, leaf, [](BodyMut b) { page::set_cell_count(b, 5000); });
         return std::vector<std::string>{
             pg(leaf) + " has malformed cell metadata: cell pointer array exceeds the page body",
             "named table `u` (hash " + u_hash + ") records 200 entries but its tree holds " + std::to_string(200 - n)};
       }},
      {"18: seven-byte overflow reference", SyncMode::Off, [](Layout& l) {
         const uint16_t at = cell_offset_of(l.db, l.t_leaf, l.chain_cell);
         patch_page(l.db, l.t_leaf, [&](BodyMut b) {
           store_u32(&b[at + 2], 7);
           page::set_free_bytes(b, page::free_bytes(b) + 1);
         });
         return std::vector<std::string>{pg(l.t_leaf) + " cell " + std::to_string(l.chain_cell) +
                                         " stores 7 overflow-reference bytes; exactly 8 are required"};
       }},
      {"20: overflow page declaring too much data", SyncMode::Off, [](Layout& l) {
         patch_page(l.db, l.chain[1], [](BodyMut b) { store_u32(&b[64], 9000); });
         return std::vector<std::string>{pg(l.chain[1]) + " declares 9000 overflow-data bytes; at most 8092 fit in one page"};
       }},
      {"21 and 23: chain one byte short", SyncMode::Off, [](Layout& l) {
         patch_page(l.db, l.chain[2], [](BodyMut b) { store_u32(&b[64], load_u32(&b[64]) - 1); });
         std::vector<uint8_t> v = pattern(20000, 7);
         Blake3 h = overflow_payload_digest(20000);
         h.update(v.data(), 19999);
         Digest28 stored = stored_digest_of(body_of(l.db, l.chain[0]).bytes());
         return std::vector<std::string>{
             "overflow chain at " + pg(l.chain[0]) + " declares 20000 bytes but contains 19999",
             "overflow chain at " + pg(l.chain[0]) + " stores payload digest " + hex(stored) +
                 ", but its payload recomputes to " + hex(first_28(h))};
       }},
      {"19, 21 and 23: declared length beyond 1 GiB", SyncMode::Off, [](Layout& l) {
         const uint16_t at = cell_offset_of(l.db, l.t_leaf, l.chain_cell);
         const size_t key_len = 8;
         patch_page(l.db, l.t_leaf, [&](BodyMut b) { store_u32(&b[at + 7 + key_len + 4], 0x40000001); });
         std::vector<uint8_t> v = pattern(20000, 7);
         Blake3 h = overflow_payload_digest(0x40000001);
         h.update(v.data(), v.size());
         Digest28 stored = stored_digest_of(body_of(l.db, l.chain[0]).bytes());
         std::string c = std::to_string(l.chain_cell);
         return std::vector<std::string>{
             pg(l.t_leaf) + " cell " + c + " declares an overflow value of 1073741825 bytes; the maximum is 1073741824",
             "overflow chain at " + pg(l.chain[0]) + " declares 1073741825 bytes but contains 20000",
             "overflow chain at " + pg(l.chain[0]) + " stores payload digest " + hex(stored) +
                 ", but its payload recomputes to " + hex(first_28(h))};
       }},
      {"22, 21 and 23: too many chain pages", SyncMode::Off, [](Layout& l) {
         const uint16_t at = cell_offset_of(l.db, l.t_leaf, l.chain_cell);
         patch_page(l.db, l.t_leaf, [&](BodyMut b) { store_u32(&b[at + 7 + 8 + 4], 16184); });
         std::vector<uint8_t> v = pattern(20000, 7);
         Blake3 h = overflow_payload_digest(16184);
         h.update(v.data(), v.size());
         Digest28 stored = stored_digest_of(body_of(l.db, l.chain[0]).bytes());
         return std::vector<std::string>{
             "overflow chain at " + pg(l.chain[0]) + " uses 3 pages; at most 2 are valid for its declared length",
             "overflow chain at " + pg(l.chain[0]) + " declares 16184 bytes but contains 20000",
             "overflow chain at " + pg(l.chain[0]) + " stores payload digest " + hex(stored) +
                 ", but its payload recomputes to " + hex(first_28(h))};
       }},
      {"23: chain without a payload digest", SyncMode::Off, [](Layout& l) {
         Digest28 computed = stored_digest_of(body_of(l.db, l.chain[0]).bytes());
         patch_page(l.db, l.chain[0], [](BodyMut b) { std::fill_n(&b[kDigestOffset], 28, 0); });
         return std::vector<std::string>{"overflow chain at " + pg(l.chain[0]) +
                                         " has no payload digest; its payload recomputes to " + hex(computed)};
       }},
      {"24 and 26: one leaf reached twice", SyncMode::Off, [u_hash](Layout& l) {
         const PageId lost = l.u_children[0];
         const size_t lost_cells = page::cell_count(body_of(l.db, lost).bytes());
         const uint16_t at = cell_offset_of(l.db, l.u_root, 0);
         patch_page(l.db, l.u_root, [&](BodyMut b) { store_u32(&b[at], l.u_children[1]); });
         return std::vector<std::string>{
             pg(l.u_children[1]) + " is reachable by more than one path",
             "named table `u` (hash " + u_hash + ") records 200 entries but its tree holds " +
                 std::to_string(200 - lost_cells)};
       }},
      {"25: default tree entry count", SyncMode::Off, [](Layout& l) {
         patch_slots(l.db, [](CommitRecord& r) { r.entry_count += 3; });
         return std::vector<std::string>{"the commit slot records " + std::to_string(l.record.entry_count + 3) +
                                         " entries but the tree holds " + std::to_string(l.record.entry_count)};
       }},
      {"30: slot entries repeating a hash", SyncMode::Full, [](Layout& l) {
         const uint32_t h = storage::named_table_hash("u");
         size_t first = 0;
         patch_slots(l.db, [&](CommitRecord& r) {
           for (size_t j = 0; j < r.named_tables.size(); ++j) {
             if (r.named_tables[j].name_hash == h) first = j;
           }
           r.named_tables.push_back(r.named_tables[first]);
         });
         return std::vector<std::string>{"named-table slot entries " + std::to_string(first) + " and " +
                                         std::to_string(l.record.named_tables.size()) + " repeat hash " +
                                         hash_text(h)};
       }},
      {"31, 26 and 24: a tree reaching the pending-free chain", SyncMode::Off, [u_hash](Layout& l) {
         const PageId head = l.record.pending_free_head;
         const PageId lost = l.u_children[0];
         const size_t lost_cells = page::cell_count(body_of(l.db, lost).bytes());
         const uint16_t at = cell_offset_of(l.db, l.u_root, 0);
         patch_page(l.db, l.u_root, [&](BodyMut b) { store_u32(&b[at], head); });
         return std::vector<std::string>{
             pg(head) + " is not a Leaf or Branch page",
             "named table `u` (hash " + u_hash + ") records 200 entries but its tree holds " +
                 std::to_string(200 - lost_cells),
             pg(head) + " is reachable by more than one path"};
       }},
      {"32: pending-free entry count", SyncMode::Off, [](Layout& l) {
         patch_page(l.db, l.record.pending_free_head, [](BodyMut b) { store_u32(&b[64], 675); });
         return std::vector<std::string>{pg(l.record.pending_free_head) +
                                         " records 675 pending-free entries, but at most 674 fit in one page"};
       }},
      {"33: pending-free head beyond the mark", SyncMode::Off, [](Layout& l) {
         const uint32_t far = l.record.high_water_mark + 3;
         patch_slots(l.db, [&](CommitRecord& r) { r.pending_free_head = far; });
         return std::vector<std::string>{"pending-free chain page " + pg(far) + " lies beyond high-water mark " +
                                         std::to_string(l.record.high_water_mark)};
       }},
      {"34: pending-free entry beyond the mark", SyncMode::Off, [](Layout& l) {
         const uint32_t far = l.record.high_water_mark + 1;
         patch_page(l.db, l.record.pending_free_head, [&](BodyMut b) { store_u32(&b[68], far); });
         return std::vector<std::string>{pg(l.record.pending_free_head) + " pending-free entry 0 names " + pg(far) +
                                         ", beyond high-water mark " + std::to_string(l.record.high_water_mark)};
       }},
      {"35: pending-free entry freed by transaction 0", SyncMode::Off, [](Layout& l) {
         patch_page(l.db, l.record.pending_free_head, [](BodyMut b) { store_u64(&b[72], 0); });
         return std::vector<std::string>{pg(l.record.pending_free_head) +
                                         " pending-free entry 0 was freed at txn:0, outside committed range txn:1..=txn:" +
                                         std::to_string(l.record.txn_id)};
       }},
      {"36: page listed twice", SyncMode::Off, [](Layout& l) {
         const PageId head = l.record.pending_free_head;
         const PageId listed = load_u32(&body_of(l.db, head).body[68]);
         patch_page(l.db, head, [&](BodyMut b) { store_u32(&b[80], listed); });
         return std::vector<std::string>{"pending-free page " + pg(listed) + " is listed by both " + pg(head) +
                                         " and " + pg(head)};
       }},
      {"37: pending-free entry naming a live page", SyncMode::Off, [](Layout& l) {
         patch_page(l.db, l.record.pending_free_head, [&](BodyMut b) { store_u32(&b[68], l.u_root); });
         return std::vector<std::string>{"pending-free page " + pg(l.u_root) +
                                         " is still reachable in the same commit"};
       }},
  };
}

TEST(Integrity, EachDamageGivesItsFindings) {
  for (const Fixture& f : fixtures()) {
    SCOPED_TRACE(f.what);
    Layout l = build(f.mode);
    ASSERT_NE(l.record.pending_free_head, 0xFFFFFFFFu);
    ASSERT_EQ(l.chain.size(), 3u);
    ASSERT_EQ(l.u_children.size(), 3u);
    std::vector<std::string> want = f.damage(l);
    EXPECT_EQ(rendered(l.db), want);
  }
}

TEST(Integrity, ReadFailureBecomesAFinding) {
  Layout l = build(SyncMode::Off);
  ASSERT_TRUE(l.db.io->set_len(storage::kFileHeaderSize + 100).has_value());  // every frame cut off
  std::array<uint8_t, storage::kFrameSize> frame{};
  auto cut = l.db.io->read_at(storage::frame_offset(l.record.root_page), frame);
  ASSERT_FALSE(cut.has_value());
  auto report = l.db.mgr->integrity_check();
  ASSERT_TRUE(report.has_value());
  ASSERT_FALSE(report->findings.empty());
  EXPECT_EQ(report->findings[0].display(),
            pg(l.record.root_page) + " could not be read: " + cut.error().display());
  EXPECT_EQ(report->findings[0].display(), "page:0 could not be read: I/O error: read past end");
  EXPECT_EQ(report->pages_checked, 0u);
}

TEST(Integrity, CatalogDescriptorFindings) {
  struct Case {
    std::function<void(BodyMut, uint16_t)> damage;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](BodyMut b, uint16_t at) {
         store_u32(&b[at + 2], 19);
         page::set_free_bytes(b, page::free_bytes(b) + 1);
       },
       " uses Inline with 19 bytes for table descriptor `t`; an Inline value of exactly 20 bytes is required"},
      {[](BodyMut b, uint16_t at) { store_u32(&b[at + 8], 0xFFFFFFFF); },
       " has an invalid descriptor for table `t`: root page is invalid"},
      {[](BodyMut b, uint16_t at) { store_u32(&b[at + 8], 0x7FFFFFFF); },
       " has an invalid descriptor for table `t`: root page lies beyond the commit high-water mark"},
      {[](BodyMut b, uint16_t at) { store_u16(&b[at + 8 + 12], 0); },
       " has an invalid descriptor for table `t`: tree depth is zero"},
  };
  for (const Case& c : cases) {
    Layout l = build(SyncMode::Off);
    const PageId cat = l.record.catalog_root;
    // The catalog is one leaf: "t" is its first cell (key length 1).
    const uint16_t at = cell_offset_of(l.db, cat, 0);
    patch_page(l.db, cat, [&](BodyMut b) { c.damage(b, at); });
    std::vector<std::string> got = rendered(l.db);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], pg(cat) + c.message);
  }
}

TEST(Integrity, NamesRenderEscaped) {
  IntegrityIssue i = IntegrityIssue::of(IntegrityKind::NamedTableEntryCountMismatch, {0x00ab12, 3, 4});
  i.name = NameBytes{'a', 0x60, 0x5C, 0x1F, 0xC3};
  EXPECT_EQ(i.display(), "named table `a\\`\\\\\\x1f\\xc3` (hash 0x0000ab12) records 3 entries but its tree holds 4");
  i.name.reset();
  EXPECT_EQ(i.display(), "named table with no catalog name (hash 0x0000ab12) records 3 entries but its tree holds 4");
  EXPECT_STREQ(i.code(), "named_table_entry_count_mismatch");
  IntegrityIssue c = IntegrityIssue::of(IntegrityKind::NamedTableHashCollision, {0xdeadbeef});
  c.name = NameBytes{'x'};
  c.second_name = NameBytes{'y'};
  EXPECT_EQ(c.display(), "named tables `x` and `y` share slot hash 0xdeadbeef");
}

TEST(Integrity, WriterHeldAndCancellation) {
  Layout l = build(SyncMode::Off);
  {
    WriteTxn w = l.db.write();
    auto r = l.db.mgr->integrity_check();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "a write transaction is already active");
  }
  EXPECT_FALSE(l.db.mgr->writer_active());
  CancelFlag flag = CancelFlag::make();
  flag.cancel();
  auto r = l.db.mgr->integrity_check(flag);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "the operation was cancelled");
  EXPECT_FALSE(l.db.mgr->writer_active());
}

}  // namespace
}  // namespace dz::txn::test

namespace dz::txn::test {
namespace {

// Two table names of one length whose slot hashes are equal.
std::pair<std::string, std::string> colliding_names() {
  absl::flat_hash_map<uint32_t, std::string> seen;
  char buf[16];
  for (uint32_t i = 0;; ++i) {
    std::snprintf(buf, sizeof buf, "tbl%08x", i);
    auto [it, fresh] = seen.emplace(storage::named_table_hash(buf), buf);
    if (!fresh) return {it->second, buf};
  }
}

TEST(Integrity, CatalogNamesSharingASlotHash) {
  auto [first, second] = colliding_names();
  const uint32_t h = storage::named_table_hash(first);
  // A stand-in for the second name that sorts on the same side of the first.
  std::string stand_in = second;
  stand_in.back() = second > first ? '~' : '!';
  Db db = Db::create(SyncMode::Off);
  {
    WriteTxn w = db.write();
    for (const std::string& name : {first, stand_in}) {
      ASSERT_TRUE(w.create_table(name).has_value());
      ASSERT_TRUE(w.table_insert(name, be64(1), pattern(10, 1)).has_value());
    }
    ASSERT_TRUE(std::move(w).commit().has_value());
  }
  const CommitRecord rec = db.mgr->commit_record();
  ReadTxn snap = db.mgr->begin_read();
  const PageId stand_in_root = snap.resolve_table(stand_in)->root_page;
  const size_t cell = second > first ? 1 : 0;
  const uint16_t at = cell_offset_of(db, rec.catalog_root, cell);
  patch_page(db, rec.catalog_root, [&](BodyMut b) { std::copy(second.begin(), second.end(), &b[at + 6]); });
  const std::string& earlier = second > first ? first : second;
  const std::string& later = second > first ? second : first;
  std::vector<std::string> want = {
      "named tables `" + earlier + "` and `" + later + "` share slot hash " + hash_text(h),
      // The stand-in's slot entry no longer matches a catalog name: its tree
      // is walked once more as a nameless table.
      pg(stand_in_root) + " is reachable by more than one path",
      "named table with no catalog name (hash " + hash_text(storage::named_table_hash(stand_in)) +
          ") records 1 entries but its tree holds 0"};
  EXPECT_EQ(rendered(db), want);
}

}  // namespace
}  // namespace dz::txn::test

namespace dz::txn::test {
namespace {

// Sets a cancellation flag when the n-th frame is read.
class CancellingIo : public ImageIo {
 public:
  CancellingIo(std::vector<uint8_t> image, CancelFlag flag) : ImageIo(std::move(image)), flag_(std::move(flag)) {}
  void cancel_at(uint64_t n) {
    cancel_at_ = n;
    frames_ = 0;
  }
  uint64_t frames() const { return frames_; }
  // Frames are read from the pool's threads as well as the caller's.
  Result<void, StorageError> read_at(uint64_t offset, std::span<uint8_t> dst) override {
    if (dst.size() == storage::kFrameSize && ++frames_ == cancel_at_.load()) flag_.cancel();
    return ImageIo::read_at(offset, dst);
  }
  Result<void, StorageError> read_frame_in_place(uint64_t offset, storage::MappedFrameReader& reader) override {
    if (++frames_ == cancel_at_.load()) flag_.cancel();
    return ImageIo::read_frame_in_place(offset, reader);
  }

 private:
  CancelFlag flag_;
  std::atomic<uint64_t> cancel_at_{0};
  std::atomic<uint64_t> frames_{0};
};

// The two slots' walks run side by side; the findings still come slot by
// slot, the newer commit's first.
TEST(Integrity, FindingsOfBothSlotsComeInSlotOrder) {
  Layout l = build(SyncMode::Full);
  auto leaves = [&] {
    ReadTxn r = l.db.mgr->begin_read();
    auto pages = r.collect_leaf_pages("u");
    EXPECT_TRUE(pages.has_value());
    std::vector<PageId> out;
    if (pages) {
      for (const auto& p : *pages) out.push_back(page::stored_page_id(p->bytes()));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<PageId> before = leaves();
  {
    WriteTxn w = l.db.write();
    ASSERT_TRUE(w.table_insert("u", l.u_keys.front(), pattern(10, 1)).has_value());
    ASSERT_TRUE(std::move(w).commit().has_value());
  }
  ASSERT_NE(slot_record(l.db, 0), slot_record(l.db, 1));
  const std::vector<PageId> after = leaves();
  std::vector<PageId> old_only, new_only;
  std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(old_only));
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(new_only));
  ASSERT_EQ(old_only.size(), 1u);
  ASSERT_EQ(new_only.size(), 1u);
  for (PageId leaf : {old_only[0], new_only[0]}) {
    auto frame = read_raw(l.db, leaf);
    frame[200] ^= 0x01;
    ASSERT_TRUE(l.db.io->write_at(storage::frame_offset(leaf), frame).has_value());
  }
  for (int round = 0; round < 3; ++round) {
    const std::vector<std::string> got = rendered(l.db);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], pg(new_only[0]) + " failed its authentication tag; contents were altered");
    EXPECT_EQ(got[1].rfind("named table `u`", 0), 0u) << got[1];
    EXPECT_EQ(got[2], pg(old_only[0]) + " failed its authentication tag; contents were altered");
    EXPECT_EQ(got[3].rfind("named table `u`", 0), 0u) << got[3];
  }
}

TEST(Integrity, CancellingDuringTheSecondSlotGivesNoReport) {
  Layout l = build(SyncMode::Full);
  {
    // A last commit that leaves the two slots on different commits.
    WriteTxn w = l.db.write();
    ASSERT_TRUE(w.table_insert("u", be64(7), pattern(10, 1)).has_value());
    ASSERT_TRUE(std::move(w).commit().has_value());
  }
  ASSERT_NE(slot_record(l.db, 0), slot_record(l.db, 1));
  CancelFlag flag = CancelFlag::make();
  auto owned = std::make_unique<CancellingIo>(l.db.io->image(), flag);
  CancellingIo* io = owned.get();
  auto mgr = TxnManager::open(std::move(owned), data_key(), mac_key(), kMacDomain, 64, SyncMode::Full, false);
  ASSERT_TRUE(mgr.has_value());
  io->cancel_at(0);
  auto clean = (*mgr)->integrity_check(flag);
  ASSERT_TRUE(clean.has_value());
  ASSERT_TRUE(clean->findings.empty());
  const uint64_t reads = io->frames();
  ASSERT_GT(clean->pages_checked, 2u);
  io->cancel_at(reads - 1);  // within the second slot's walk
  auto r = (*mgr)->integrity_check(flag);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "the operation was cancelled");
  EXPECT_FALSE((*mgr)->writer_active());
}

}  // namespace
}  // namespace dz::txn::test
