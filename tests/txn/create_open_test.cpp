#include <gtest/gtest.h>

#include "base/hash.hpp"
#include "base/le.hpp"
#include "fixture.hpp"
#include "storage/io/commit_slot.hpp"
#include "storage/io/file_header.hpp"

namespace dz::txn::test {
namespace {

namespace CommitSlot = storage::CommitSlot;

storage::CommitRecord slot_of(const std::vector<uint8_t>& image, size_t i) {
  return CommitSlot::decode(std::span<const uint8_t, 240>(image.data() + 32 + 240 * i, 240));
}

void put_slot(std::vector<uint8_t>& image, size_t i, const storage::CommitRecord& r) {
  storage::SlotImage s = CommitSlot::encode(r);
  std::copy(s.begin(), s.end(), image.begin() + 32 + 240 * i);
}

TEST(CreateOpen, NewFileLayout) {
  Db db = Db::create();
  std::vector<uint8_t> image = db.io->image();
  EXPECT_EQ(image[0], 0xD5);
  EXPECT_EQ(image[1], 0x91);
  EXPECT_EQ(image[2], 0x3E);
  EXPECT_EQ(image[3], 0x7B);
  EXPECT_EQ(image[20], 0);
  EXPECT_EQ(image[21], 1);
  storage::CommitRecord r = slot_of(image, 0);
  EXPECT_EQ(r.seal_state, storage::SealState::Sealed);
  EXPECT_TRUE(CommitSlot::verify_mac(r, mac_key()));
  EXPECT_EQ(r.txn_id, 1u);
  EXPECT_EQ(r.root_page, 0u);
  EXPECT_EQ(r.tree_depth, 1);
  EXPECT_EQ(r.high_water_mark, 1u);
  EXPECT_EQ(r.total_pages, 1u);
  EXPECT_EQ(r.catalog_root, 0xFFFFFFFFu);
  EXPECT_EQ(r.pending_free_head, 0xFFFFFFFFu);
  const uint8_t want[28] = {0xaf, 0x13, 0x49, 0xb9, 0xf5, 0xf9, 0xa1, 0xa6, 0xa0, 0x40,
                            0x4d, 0xea, 0x36, 0xdc, 0xc9, 0x49, 0x9b, 0xcb, 0x25, 0xc9,
                            0xad, 0xc1, 0x12, 0xb7, 0xcc, 0x9a, 0x93, 0xca};
  EXPECT_TRUE(std::equal(r.merkle_root.begin(), r.merkle_root.end(), want));

  db.reopen();
  EXPECT_EQ(db.mgr->next_txn_id(), 2u);
  EXPECT_EQ(db.mgr->generation(), 0u);
  auto tables = db.mgr->list_named_tables();
  ASSERT_TRUE(tables.has_value());
  EXPECT_TRUE(tables->empty());
}

// A file with two real commits: slot 0 holds txn 2 (older), slot 1 txn 3.
std::vector<uint8_t> two_commit_image() {
  Db db = Db::create();
  for (int i = 0; i < 2; ++i) {
    WriteTxn w = db.write();
    if (i == 0) {
      EXPECT_TRUE(w.create_table("t").has_value());
    }
    EXPECT_TRUE(w.table_insert("t", be64(i), bytes_of("v")).has_value());
    EXPECT_TRUE(std::move(w).commit().has_value());
  }
  return db.io->image();
}

TEST(CreateOpen, SlotChoice) {
  const std::vector<uint8_t> base = two_commit_image();
  ASSERT_EQ(base[20], 0);  // two commits: slot 1, then slot 0 again
  const uint64_t newer = slot_of(base, 0).txn_id;
  const uint64_t older = slot_of(base, 1).txn_id;
  ASSERT_GT(newer, older);

  struct Case {
    const char* name;
    uint8_t byte20;
    bool damage_active;
    uint64_t want_txn;
    uint8_t want_byte20_after;
    bool other_overwritten;
  };
  const Case cases[] = {
      {"active slot verifies", 0, false, newer, 0, false},
      {"damaged active slot falls back", 0, true, older, 0, false},
      {"byte names the older slot", 1, false, older, 1, false},
      {"in progress, newer other slot is overwritten", 1 | 2, false, older, 1, true},
      {"in progress, damaged active slot", 0 | 2, true, older, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> image = base;
    image[20] = c.byte20;
    size_t active = c.byte20 & 1;
    if (c.damage_active) image[32 + 240 * active + 3] ^= 0x40;
    auto db = Db::open(image);
    ASSERT_TRUE(db.has_value()) << db.error().display();
    EXPECT_EQ(db->mgr->commit_record().txn_id, c.want_txn);
    std::vector<uint8_t> after = db->io->image();
    EXPECT_EQ(after[20], c.want_byte20_after);
    if (c.other_overwritten) {
      EXPECT_EQ(slot_of(after, 1 - active).txn_id, c.want_txn);
    } else if (!(c.byte20 & 2)) {
      EXPECT_EQ(after, image);  // nothing written at open
    }
  }
}

TEST(CreateOpen, LegacySlotOnSealedFileIsDowngrade) {
  std::vector<uint8_t> image = two_commit_image();
  storage::CommitRecord legacy = slot_of(image, 1);
  legacy.seal_state = storage::SealState::Legacy;
  legacy.slot_mac = {};
  put_slot(image, 1, legacy);
  auto db = Db::open(image);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().display(),
            "commit-slot downgrade detected: this file requires authenticated (V1) slots but holds "
            "a valid legacy slot; a pre-v1 binary or a rollback wrote to it - reopen with the "
            "binary that wrote it or restore from a trusted backup");
  // A torn legacy slot (bad checksum) is no evidence: the file opens.
  image[32 + 240 + 2] ^= 1;
  EXPECT_TRUE(Db::open(image).has_value());
}

TEST(CreateOpen, InspectAndUpgradeSlots) {
  std::vector<uint8_t> image = two_commit_image();
  {
    auto db = Db::open(image);
    ASSERT_TRUE(db.has_value());
    EXPECT_TRUE(db->mgr->inspect_commit_slots().has_value());
    EXPECT_TRUE(*db->mgr->upgrade_legacy_slots());
  }
  // A file without the policy bit whose slot 1 is legacy stays legacy-capable.
  storage::CommitRecord legacy = slot_of(image, 1);
  legacy.seal_state = storage::SealState::Legacy;
  legacy.slot_mac = {};
  put_slot(image, 1, legacy);
  image[21] = 0;
  auto db = Db::open(image);
  ASSERT_TRUE(db.has_value()) << db.error().display();
  EXPECT_FALSE(db->mgr->sealed_slots_required());
  EXPECT_TRUE(db->mgr->inspect_commit_slots().error().is(StorageErrorKind::DatabaseCorrupted));
  EXPECT_FALSE(*db->mgr->upgrade_legacy_slots());
}

TEST(CreateOpen, HeaderErrors) {
  std::vector<uint8_t> image = two_commit_image();
  std::vector<uint8_t> bad = image;
  bad[0] ^= 1;
  EXPECT_TRUE(Db::open(bad).error().is(StorageErrorKind::InvalidMagic));
  bad = image;
  bad[32 + 3] ^= 1;
  bad[32 + 240 + 3] ^= 1;
  EXPECT_TRUE(Db::open(bad).error().is(StorageErrorKind::DatabaseCorrupted));
}

}  // namespace
}  // namespace dz::txn::test
