// Backup and compaction writers: verified copies of the current commit.
#include <gtest/gtest.h>

#include <cstring>

#include "base/le.hpp"
#include "damage.hpp"
#include "fixture.hpp"
#include "txn/integrity/issue.hpp"
#include "txn/merkle.hpp"

namespace dz::txn::test {
namespace {

namespace page = storage::page;
using storage::CommitRecord;

const char* kBusy = "a write transaction is already active";

// Opens a copy's bytes and checks it: clean integrity report, same tables.
void expect_equal_contents(const std::vector<uint8_t>& copy, TxnManager& source) {
  auto opened = Db::open(copy);
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  auto report = opened->mgr->integrity_check();
  ASSERT_TRUE(report.has_value()) << report.error().display();
  EXPECT_TRUE(report->findings.empty()) << report->findings.front().display();
  FileCheck a = check_file(source);
  FileCheck b = check_file(*opened->mgr);
  ASSERT_TRUE(b.problems.empty()) << b.problems.front();
  EXPECT_EQ(a.tables, b.tables);
}

std::vector<PageId> pending_entries(Db& db, PageId head) {
  std::vector<PageId> out;
  for (PageId p = head; p != 0xFFFFFFFF;) {
    Page b = body_of(db, p);
    const uint32_t n = load_u32(&b.body[64]);
    for (uint32_t i = 0; i < n; ++i) out.push_back(load_u32(&b.body[68 + 12 * i]));
    p = page::link(b.bytes());
  }
  return out;
}

void backup_of(SyncMode mode) {
  Layout l = build(mode);
  std::vector<uint8_t> source = l.db.io->image();
  ImageIo target;
  auto r = l.db.mgr->write_backup_copy(target);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  std::vector<uint8_t> copy = target.image();
  ASSERT_GE(copy.size(), 512u + 8208u);
  ASSERT_EQ((copy.size() - 512) % 8208, 0u);
  const size_t frames = (copy.size() - 512) / 8208;
  const std::array<uint8_t, 8208> zero{};
  size_t copied = 0;
  for (size_t n = 0; n < frames; ++n) {
    const uint8_t* c = copy.data() + 512 + n * 8208;
    if (std::memcmp(c, zero.data(), 8208) == 0) continue;
    ++copied;
    ASSERT_EQ(std::memcmp(c, source.data() + 512 + n * 8208, 8208), 0) << "frame " << n;
  }
  // The last frame is a copied one; waiting pages are zero or past the end.
  EXPECT_NE(std::memcmp(copy.data() + copy.size() - 8208, zero.data(), 8208), 0);
  for (PageId p : pending_entries(l.db, l.record.pending_free_head)) {
    if (p < frames) {
      EXPECT_EQ(std::memcmp(copy.data() + 512 + uint64_t{p} * 8208, zero.data(), 8208), 0) << p;
    }
  }
  EXPECT_GT(copied, 8u);
  EXPECT_EQ(copy[20], 0);
  EXPECT_EQ(copy[21], source[21]);
  auto header = storage::FileHeader::decode(std::span<const uint8_t, 512>(copy.data(), 512));
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->slots[0], header->slots[1]);
  EXPECT_EQ(header->slots[0].high_water_mark, l.record.high_water_mark);
  EXPECT_EQ(header->slots[0].pending_free_head, l.record.pending_free_head);
  expect_equal_contents(copy, *l.db.mgr);
  EXPECT_FALSE(l.db.mgr->writer_active());
}

TEST(Backup, CopiesEveryLiveFrameVerbatim) {
  backup_of(SyncMode::Full);
  // Mode off leaves catalog descriptors behind their tables' slot entries.
  backup_of(SyncMode::Off);
}

TEST(Backup, PendingFreePageThatIsLiveIsCorruption) {
  Layout l = build(SyncMode::Off);
  patch_slots(l.db, [&](CommitRecord& r) { r.pending_free_head = l.u_root; });
  // The manager works from its own copy of the record; reopen over the image.
  auto db = Db::open(l.db.io->image(), SyncMode::Off);
  ASSERT_TRUE(db.has_value());
  ImageIo target;
  auto r = db->mgr->write_backup_copy(target);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "database file is corrupted");
  EXPECT_EQ(target.image().size(), 0u);
  EXPECT_FALSE(db->mgr->writer_active());
}

TEST(Copies, RefusedWhileAWriterIsOpen) {
  Layout l = build(SyncMode::Off);
  {
    WriteTxn w = l.db.write();
    ImageIo a, b;
    auto r1 = l.db.mgr->write_backup_copy(a);
    auto r2 = l.db.mgr->write_compacted_copy(b);
    EXPECT_EQ(r1.error().display(), kBusy);
    EXPECT_EQ(r2.error().display(), kBusy);
    EXPECT_TRUE(a.calls().empty());
    EXPECT_TRUE(b.calls().empty());
  }
  EXPECT_FALSE(l.db.mgr->writer_active());
}

TEST(Copies, FailingTargetLeavesTheSourceWritable) {
  Layout l = build(SyncMode::Full);
  for (int which = 0; which < 2; ++which) {
    for (uint64_t k : {0, 1, 3}) {
      ImageIo target;
      target.crash_after(k);
      auto r = which == 0 ? l.db.mgr->write_backup_copy(target) : l.db.mgr->write_compacted_copy(target);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().display(), "I/O error: simulated crash");
      EXPECT_FALSE(l.db.mgr->writer_active());
    }
  }
  WriteTxn w = l.db.write();
  ASSERT_TRUE(w.table_insert("t", be64(5000), pattern(10, 1)).has_value());
  ASSERT_TRUE(std::move(w).commit().has_value());
  auto report = l.db.mgr->integrity_check();
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(report->findings.empty());
}

TEST(Compaction, DenseRenumberedCopyWithTheSameContents) {
  for (SyncMode mode : {SyncMode::Full, SyncMode::Off}) {
    Layout l = build(mode);
    ImageIo target;
    auto r = l.db.mgr->write_compacted_copy(target);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    std::vector<uint8_t> copy = target.image();
    auto header = storage::FileHeader::decode(std::span<const uint8_t, 512>(copy.data(), 512));
    ASSERT_TRUE(header.has_value());
    const CommitRecord& rec = header->slots[0];
    EXPECT_EQ(header->slots[1], rec);
    EXPECT_EQ(copy[20], 0);
    EXPECT_EQ(rec.root_page, 0u);
    EXPECT_EQ(rec.pending_free_head, 0xFFFFFFFFu);
    EXPECT_EQ(rec.total_pages, rec.high_water_mark);
    EXPECT_EQ(copy.size(), 512u + 8208u * rec.total_pages);
    EXPECT_LT(rec.total_pages, l.record.high_water_mark);
    EXPECT_EQ(rec.txn_id, l.record.txn_id);
    EXPECT_EQ(rec.merkle_scheme, storage::MerkleScheme::Blake3);
    for (const storage::NamedTableEntry& e : rec.named_tables) {
      EXPECT_EQ(e.entry_count & storage::kNamedTableFlagBit, 0u);
      EXPECT_EQ(e.root_page, 0u);
    }
    // Every page is reached, authenticates under its new id and verifies.
    auto opened = Db::open(copy);
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    auto report = opened->mgr->integrity_check();
    ASSERT_TRUE(report.has_value());
    EXPECT_TRUE(report->findings.empty()) << report->findings.front().display();
    EXPECT_EQ(report->pages_checked, rec.total_pages);
    expect_equal_contents(copy, *l.db.mgr);
  }
}

TEST(Compaction, TableKnownOnlyFromASlotEntryKeepsAMarkedEntry) {
  Layout l = build(SyncMode::Full);
  const uint32_t stray = 0x5EED1234;
  // A tree only the slot knows: a second reference to table t's leaf.
  patch_slots(l.db, [&](CommitRecord& r) {
    r.named_tables.insert(r.named_tables.begin(), storage::NamedTableEntry{21, stray, l.t_leaf, 1});
    while (r.named_tables.size() > 6) r.named_tables.pop_back();
  });
  auto db = Db::open(l.db.io->image());
  ASSERT_TRUE(db.has_value()) << db.error().display();
  ImageIo target;
  ASSERT_TRUE(db->mgr->write_compacted_copy(target).has_value());
  std::vector<uint8_t> copy = target.image();
  auto header = storage::FileHeader::decode(std::span<const uint8_t, 512>(copy.data(), 512));
  ASSERT_TRUE(header.has_value());
  const storage::NamedTableEntry& e = header->slots[0].named_tables.at(0);
  EXPECT_EQ(e.name_hash, stray);
  EXPECT_EQ(e.entry_count, 21u | storage::kNamedTableFlagBit);
  EXPECT_EQ(e.tree_depth, 1);
  // Its root is the renumbered leaf of t, which the catalog also names.
  auto opened = Db::open(copy);
  ASSERT_TRUE(opened.has_value());
  ReadTxn snap = opened->mgr->begin_read();
  EXPECT_EQ(snap.resolve_table("t")->root_page, e.root_page);
}

}  // namespace
}  // namespace dz::txn::test

namespace dz::txn::test {
namespace {

// Each damage makes both writers fail before the first target write.
TEST(Copies, VerifiedReadsRefuseDamagedFiles) {
  struct Case {
    const char* what;
    std::function<std::string(Layout&)> damage;  // answers the error text
  };
  const std::vector<Case> cases = {
      {"tampered frame", [](Layout& l) {
         auto frame = read_raw(l.db, l.u_children[0]);
         frame[500] ^= 1;
         EXPECT_TRUE(l.db.io->write_at(storage::frame_offset(l.u_children[0]), frame).has_value());
         return StorageError::page_tampered(l.u_children[0]).display();
       }},
      {"two tampered frames: the one the walk reaches first", [](Layout& l) {
         // Children are read ahead together; the walk takes the right child first.
         const size_t n = l.u_children.size();
         for (PageId id : {l.u_children[0], l.u_children[n - 1]}) {
           auto frame = read_raw(l.db, id);
           frame[900] ^= 2;
           EXPECT_TRUE(l.db.io->write_at(storage::frame_offset(id), frame).has_value());
         }
         return StorageError::page_tampered(l.u_children[n - 1]).display();
       }},
      {"right child invalid", [](Layout& l) {
         patch_page(l.db, l.u_root, [](storage::BodyMut b) { page::set_link(b, 0xFFFFFFFF); });
         return std::string("database file is corrupted");
       }},
      {"overlapping cells", [](Layout& l) {
         patch_page(l.db, l.u_children[0], [](storage::BodyMut b) { store_u16(&b[66], load_u16(&b[64]) + 1); });
         return std::string("database file is corrupted");
       }},
      {"chain cycle", [](Layout& l) {
         patch_page(l.db, l.chain[2], [&](storage::BodyMut b) { page::set_link(b, l.chain[0]); });
         return "corrupted overflow chain: overflow chain beginning at " + std::to_string(l.chain[0]) +
                " contains a cycle";
       }},
      {"chain payload digest", [](Layout& l) {
         patch_page(l.db, l.chain[0], [](storage::BodyMut b) { b[40] ^= 1; });
         return "corrupted overflow chain: overflow head " + std::to_string(l.chain[0]) +
                " payload digest does not match its contents";
       }},
      {"chain one byte short", [](Layout& l) {
         patch_page(l.db, l.chain[2], [](storage::BodyMut b) { store_u32(&b[64], load_u32(&b[64]) - 1); });
         return "corrupted overflow chain: overflow chain beginning at " + std::to_string(l.chain[0]) +
                " stores 19999 bytes, expected 20000";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int which = 0; which < 2; ++which) {
      Layout l = build(SyncMode::Off);
      const std::string want = c.damage(l);
      auto db = Db::open(l.db.io->image(), SyncMode::Off);
      ASSERT_TRUE(db.has_value());
      ImageIo target;
      auto r = which == 0 ? db->mgr->write_backup_copy(target) : db->mgr->write_compacted_copy(target);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().display(), want);
      EXPECT_TRUE(target.calls().empty());
    }
  }
}

// A chain page swapped for an authentic frame of the same page id with other
// bytes (an older frame) passes every page check; the payload digest catches
// it on every road that reads the value, so no road can hand the spliced
// bytes to a writer that would commit them with a fresh digest.
TEST(Copies, SplicedChainPageFailsOnEveryRoad) {
  using Road = std::function<Result<void, StorageError>(Db&)>;
  auto as_void = [](auto r) -> Result<void, StorageError> {
    if (!r) return fail(r.error());
    return {};
  };
  const struct {
    const char* road;
    Road read;
  } roads[] = {
      {"snapshot", [&](Db& db) { return as_void(db.mgr->begin_read().table_get("t", be64(100))); }},
      {"write transaction get", [&](Db& db) { return as_void(db.write().table_get("t", be64(100))); }},
      {"write transaction for each",
       [&](Db& db) {
         WriteTxn w = db.write();
         return w.table_for_each("t", [](ByteView, ByteView) -> Result<void, StorageError> { return {}; });
       }},
      {"write transaction scan",
       [&](Db& db) {
         WriteTxn w = db.write();
         return w.table_scan_from("t", be64(50), [](ByteView, ByteView) -> Result<bool, StorageError> { return true; });
       }},
      {"range modification",
       [&](Db& db) {
         WriteTxn w = db.write();
         return as_void(w.table_modify_range(
             "t", {}, [](ByteView, std::span<uint8_t> v) -> Result<ModifyDecision, StorageError> {
               if (!v.empty()) v[0] ^= 1;
               return ModifyDecision::Changed;
             }));
       }},
      {"backup", [&](Db& db) { ImageIo target; return db.mgr->write_backup_copy(target); }},
      {"compaction", [&](Db& db) { ImageIo target; return db.mgr->write_compacted_copy(target); }},
  };
  for (SyncMode mode : {SyncMode::Full, SyncMode::Off}) {
    for (const auto& r : roads) {
      SCOPED_TRACE(std::string(r.road) + (mode == SyncMode::Full ? ", mode full" : ", mode off"));
      Layout l = build(mode);
      patch_page(l.db, l.chain[1], [](storage::BodyMut b) { b[68 + 4000] ^= 0x40; });
      auto db = Db::open(l.db.io->image(), mode);
      ASSERT_TRUE(db.has_value());
      auto got = r.read(*db);
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().display(), "corrupted overflow chain: overflow head " + std::to_string(l.chain[0]) +
                                           " payload digest does not match its contents");
    }
  }
}

// Without a payload digest a chain is only acceptable in a file that keeps
// no Merkle digests at all; there compaction gives it one.
TEST(Copies, ChainWithoutADigestIsAcceptedOnlyWithoutMerkleDigests) {
  Layout l = build(SyncMode::Off);
  patch_page(l.db, l.chain[0], [](storage::BodyMut b) { std::fill_n(&b[kDigestOffset], 28, 0); });
  {
    auto db = Db::open(l.db.io->image(), SyncMode::Off);
    ASSERT_TRUE(db.has_value());
    const std::string want = "corrupted overflow chain: overflow head " + std::to_string(l.chain[0]) +
                             " is missing its logical payload digest";
    ImageIo target;
    EXPECT_EQ(db->mgr->write_compacted_copy(target).error().display(), want);
    ImageIo backup;
    EXPECT_EQ(db->mgr->write_backup_copy(backup).error().display(), want);
    EXPECT_EQ(db->write().table_get("t", be64(100)).error().display(), want);
  }
  patch_slots(l.db, [](CommitRecord& r) {
    r.merkle_scheme = storage::MerkleScheme::None;
    r.merkle_root = {};
  });
  auto db = Db::open(l.db.io->image(), SyncMode::Off);
  ASSERT_TRUE(db.has_value());
  ImageIo target;
  ASSERT_TRUE(db->mgr->write_compacted_copy(target).has_value());
  auto copy = Db::open(target.image(), SyncMode::Off);
  ASSERT_TRUE(copy.has_value());
  auto report = copy->mgr->integrity_check();
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(report->findings.empty()) << report->findings.front().display();
  ImageIo backup;
  EXPECT_TRUE(db->mgr->write_backup_copy(backup).has_value());
}

}  // namespace
}  // namespace dz::txn::test
