#include <gtest/gtest.h>

#include "base/hash.hpp"
#include "base/le.hpp"
#include "storage/io/file_header.hpp"
#include "storage/io/memory_io.hpp"

namespace dz::storage {
namespace {

CommitRecord sample_record(size_t tables) {
  CommitRecord r;
  r.txn_id = 42;
  r.root_page = 7;
  r.tree_depth = 2;
  r.merkle_scheme = MerkleScheme::Blake3;
  r.entry_count = 1000;
  r.catalog_root = 9;
  r.total_pages = r.high_water_mark = 64;
  r.pending_free_head = 0xFFFFFFFF;
  r.key_check.fill(0xAB);
  r.merkle_root.fill(0x11);
  for (size_t i = 0; i < tables; ++i) {
    r.named_tables.push_back({(i + 1) | kNamedTableFlagBit, named_table_hash("t" + std::to_string(i)),
                              static_cast<uint32_t>(100 + i), 1});
  }
  return r;
}

Key32 mac_key() {
  Key32 k;
  k.data()[0] = 1;
  return k;
}

TEST(CommitSlotTest, SealingDependsOnTheNumberOfNamedTables) {
  CommitRecord six = sample_record(6);
  CommitSlot::seal(six, mac_key());
  EXPECT_EQ(six.seal_state, SealState::Sealed);
  SlotImage image = CommitSlot::encode(six);
  EXPECT_EQ(load_u16(&image[222]), 0x7B3E);
  CommitRecord back = CommitSlot::decode(image);
  EXPECT_EQ(back, six);
  EXPECT_TRUE(CommitSlot::checksum_ok(back));
  EXPECT_TRUE(CommitSlot::verify_mac(back, mac_key()));
  EXPECT_TRUE(back.named_tables[0].entry_count & kNamedTableFlagBit);  // kept when sealed
  Key32 other = mac_key();
  other.data()[1] = 1;
  EXPECT_FALSE(CommitSlot::verify_mac(back, other));

  for (size_t tables : {7, 9}) {
    CommitRecord many = sample_record(tables);
    CommitSlot::seal(many, mac_key());
    EXPECT_EQ(many.seal_state, SealState::Legacy);
    CommitRecord decoded = CommitSlot::decode(CommitSlot::encode(many));
    EXPECT_EQ(decoded.seal_state, SealState::Legacy);
    ASSERT_EQ(decoded.named_tables.size(), 7u);
    EXPECT_EQ(decoded.named_tables[6].root_page, 106u);
    EXPECT_EQ(decoded.named_tables[0].entry_count, 1u);  // marker cleared in legacy slots
    EXPECT_TRUE(CommitSlot::checksum_ok(decoded));
    EXPECT_TRUE(CommitSlot::verify_mac(decoded, mac_key()));
  }
}

TEST(CommitSlotTest, SevenEntriesAreLegacyEvenWhenTheyLookLikeAMarker) {
  CommitRecord seven = sample_record(7);
  seven.named_tables[6].name_hash = 0x12347B3E;  // the seventh entry starts at byte 222
  SlotImage image = CommitSlot::encode(seven);
  EXPECT_EQ(load_u16(&image[222]), 0x7B3E);
  EXPECT_EQ(CommitSlot::decode(image).seal_state, SealState::Legacy);
  store_u16(&image[112], 8);
  CommitRecord eight = CommitSlot::decode(image);
  EXPECT_EQ(eight.seal_state, SealState::UnknownFormat);
  EXPECT_EQ(eight.named_tables.size(), 6u);
  EXPECT_FALSE(CommitSlot::checksum_ok(eight));
  EXPECT_FALSE(CommitSlot::verify_mac(eight, mac_key()));
}

TEST(CommitSlotTest, EveryCoveredByteOfASealedSlotIsAuthenticated) {
  CommitRecord r = sample_record(3);
  CommitSlot::seal(r, mac_key());
  SlotImage good = CommitSlot::encode(r);
  const size_t unused_start = 114 + 3 * kNamedTableEntrySize;
  for (size_t i = 0; i < 224; ++i) {
    SlotImage bad = good;
    bad[i] ^= 0x10;
    CommitRecord d = CommitSlot::decode(bad);
    if (i >= 76 && i < 84) {
      // Only the checksum changed: the MAC (over the re-encoding) still holds.
      EXPECT_TRUE(CommitSlot::verify_mac(d, mac_key())) << i;
      EXPECT_FALSE(CommitSlot::checksum_ok(d)) << i;
    } else if (i >= unused_start && i < 222) {
      // Unused entry space is not part of the decoded record, so the
      // canonical re-encoding (and its MAC) does not see it.
      EXPECT_TRUE(CommitSlot::verify_mac(d, mac_key())) << i;
    } else {
      EXPECT_FALSE(CommitSlot::verify_mac(d, mac_key())) << i;
    }
  }
}

TEST(CommitSlotTest, LegacyAndUnknownSlots) {
  CommitRecord legacy = sample_record(2);
  legacy.seal_state = SealState::Legacy;
  SlotImage image = CommitSlot::encode(legacy);
  CommitRecord d = CommitSlot::decode(image);
  d.checksum = load_u64(&image[76]);
  image[90] ^= 0xFF;  // merkle_root is outside the checksum and legacy slots have no MAC
  CommitRecord changed = CommitSlot::decode(image);
  EXPECT_TRUE(CommitSlot::checksum_ok(changed));
  EXPECT_TRUE(CommitSlot::verify_mac(changed, mac_key()));
  image[5] ^= 1;
  EXPECT_FALSE(CommitSlot::checksum_ok(CommitSlot::decode(image)));

  SlotImage scheme = CommitSlot::encode(legacy);
  store_u16(&scheme[14], 2);
  CommitRecord unknown = CommitSlot::decode(scheme);
  EXPECT_EQ(unknown.merkle_scheme, MerkleScheme::Unknown);
  EXPECT_FALSE(CommitSlot::checksum_ok(unknown));
  EXPECT_FALSE(CommitSlot::verify_mac(unknown, mac_key()));
  EXPECT_EQ(load_u16(&CommitSlot::encode(unknown)[14]), 0xFFFF);

  SlotImage odd_marker = CommitSlot::encode(legacy);
  store_u16(&odd_marker[222], 0x1234);
  EXPECT_EQ(CommitSlot::decode(odd_marker).seal_state, SealState::UnknownFormat);
}

// The one slot test every reader of the header applies, with and without
// the sealed-slots policy, and which slots are evidence of a downgrade.
TEST(CommitSlotTest, UsableSlotsAndDowngradeEvidence) {
  const Key32 right = mac_key();
  Key32 wrong = mac_key();
  wrong.data()[3] = 4;
  struct Case {
    const char* what;
    bool legacy;
    const Key32* sealed_under;
    size_t flip;           // image byte whose bit 0 is flipped (0: none)
    uint16_t scheme_code;  // written at bytes 14..16 when nonzero
    uint16_t marker;       // written at bytes 222..224 when nonzero
    bool usable, usable_when_sealed_required, downgrade;
  } cases[] = {
      {"sealed", false, &right, 0, 0, 0, true, true, false},
      {"sealed under another key", false, &wrong, 0, 0, 0, false, false, false},
      {"sealed, stored checksum changed", false, &right, 77, 0, 0, false, false, false},
      {"sealed, covered byte changed", false, &right, 20, 0, 0, false, false, false},
      {"sealed, unknown scheme", false, &right, 0, 2, 0, false, false, false},
      {"legacy", true, nullptr, 0, 0, 0, true, false, true},
      {"legacy, torn", true, nullptr, 5, 0, 0, false, false, false},
      {"legacy, merkle root changed", true, nullptr, 90, 0, 0, true, false, true},
      {"legacy, unknown scheme", true, nullptr, 0, 2, 0, false, false, false},
      {"unknown format", true, nullptr, 0, 0, 0x1234, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CommitRecord r = sample_record(2);
    if (c.legacy) {
      r.seal_state = SealState::Legacy;
    } else {
      CommitSlot::seal(r, *c.sealed_under);
    }
    SlotImage image = CommitSlot::encode(r);
    if (c.flip != 0) image[c.flip] ^= 1;
    if (c.scheme_code != 0) store_u16(&image[14], c.scheme_code);
    if (c.marker != 0) store_u16(&image[222], c.marker);
    const CommitRecord d = CommitSlot::decode(image);
    EXPECT_EQ(CommitSlot::usable(d, mac_key(), false), c.usable);
    EXPECT_EQ(CommitSlot::usable(d, mac_key(), true), c.usable_when_sealed_required);
    EXPECT_EQ(CommitSlot::downgrade_evidence(d), c.downgrade);
  }
}

TEST(NamedTableTest, LookupsUseTheFirstEntryWithTheHash) {
  std::vector<NamedTableEntry> entries = {
      {5 | kNamedTableFlagBit, named_table_hash("users"), 12, 3},
      {0, named_table_hash("empty"), 0, 0},
      {8, named_table_hash("users"), 99, 9},
  };
  EXPECT_EQ(named_table_hash("users"), static_cast<uint32_t>(xxh64(std::string_view("users"), 0x7461626C)));
  auto tree = find_named_table_tree(entries, "users");
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->first, 12u);
  EXPECT_EQ(tree->second, 3);
  EXPECT_EQ(find_named_table_entry(entries, "users"), 5u);
  EXPECT_FALSE(find_named_table_tree(entries, "empty"));
  EXPECT_EQ(find_named_table_entry(entries, "empty"), 0u);
  EXPECT_FALSE(find_named_table_entry(entries, "missing"));
}

FileHeader sample_header() {
  FileHeader h;
  h.file_id = 0x0102030405060708;
  h.active_slot_byte = 1;
  h.slots[0] = sample_record(1);
  h.slots[1] = sample_record(2);
  CommitSlot::seal(h.slots[0], mac_key());
  CommitSlot::seal(h.slots[1], mac_key());
  return h;
}

TEST(FileHeaderTest, RoundTripAndRefusals) {
  FileHeader h = sample_header();
  HeaderImage image = h.encode();
  EXPECT_EQ(load_u32(&image[0]), kFileMagic);
  EXPECT_EQ(load_u32(&image[8]), 8208u);
  auto back = FileHeader::decode(image);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->file_id, h.file_id);
  EXPECT_EQ(back->active_slot_byte, 1);
  EXPECT_EQ(back->slots[1], h.slots[1]);
  EXPECT_EQ(back->encode(), image);

  struct Case {
    size_t offset;
    uint32_t value;
    const char* text;
  };
  for (const Case& c : {Case{0, 0, "invalid magic number: expected 0x7B3E91D5, found 0x00000000"},
                        Case{4, 2, "unsupported format version: 2"},
                        Case{8, 8192, "database file is corrupted"},
                        Case{12, 8192, "database file is corrupted"}}) {
    HeaderImage bad = image;
    store_u32(&bad[c.offset], c.value);
    EXPECT_EQ(FileHeader::decode(bad).error().display(), c.text);
  }
  HeaderImage tag = image;
  store_u16(&tag[18], 2);
  EXPECT_EQ(FileHeader::decode(tag).error().kind(), StorageErrorKind::DatabaseCorrupted);
}

TEST(FileHeaderTest, SealedSlotPolicyIsRaisedOnlyOverTwoValidSealedSlots) {
  MemoryIo io;
  FileHeader h = sample_header();
  h.slots[1].seal_state = SealState::Legacy;
  ASSERT_TRUE(io.write_at(0, h.encode()));
  EXPECT_EQ(FileHeader::mark_sealed_slots_required(io, mac_key()), false);
  uint8_t policy = 0xEE;
  ASSERT_TRUE(io.read_at(21, std::span<uint8_t>(&policy, 1)));
  EXPECT_EQ(policy, 0);

  h = sample_header();
  ASSERT_TRUE(io.write_at(0, h.encode()));
  Key32 wrong = mac_key();
  wrong.data()[5] = 9;
  EXPECT_EQ(FileHeader::mark_sealed_slots_required(io, wrong), false);
  EXPECT_EQ(FileHeader::mark_sealed_slots_required(io, mac_key()), true);
  ASSERT_TRUE(io.read_at(21, std::span<uint8_t>(&policy, 1)));
  EXPECT_EQ(policy, 1);
  EXPECT_EQ(FileHeader::mark_sealed_slots_required(io, wrong), true);  // already in force

  MemoryIo empty;
  EXPECT_EQ(FileHeader::mark_sealed_slots_required(empty, mac_key()).error().display(),
            "I/O error: read past end of memory");
}

// Records what the growth asks of the back end.
class FakeLengthIo : public PageIo {
 public:
  explicit FakeLengthIo(uint64_t length) : length_(length) {}
  Result<void, StorageError> read_at(uint64_t, std::span<uint8_t>) override { return {}; }
  Result<void, StorageError> write_at(uint64_t, std::span<const uint8_t>) override { return {}; }
  Result<void, StorageError> sync() override { return {}; }
  Result<uint64_t, StorageError> len() override { return length_; }
  Result<void, StorageError> set_len(uint64_t length) override {
    set_calls.push_back(length);
    length_ = length;
    return {};
  }
  Result<void, StorageError> write_pages(std::span<const FrameItem>) override { return {}; }
  Result<void, StorageError> write_page_refs(std::span<const FrameRefItem>) override { return {}; }
  Result<void, StorageError> write_pages_and_sync(std::span<const FrameItem>) override { return {}; }
  Result<void, StorageError> write_at_and_set_byte(uint64_t, uint8_t, uint64_t,
                                                   std::span<const uint8_t>) override {
    return {};
  }
  std::vector<uint64_t> set_calls;

 private:
  uint64_t length_;
};

TEST(EnsureFileLengthTest, GrowsInSteps) {
  constexpr uint64_t MiB = 1048576;
  struct Case {
    uint64_t length;
    uint64_t needed_end;
    uint64_t grown;
  };
  const Case cases[] = {
      {3 * MiB, 3 * MiB + 10, 4 * MiB},
      {2048 * MiB, 2048 * MiB + 1, 2048 * MiB + 21474836},
      {10 * MiB, 10 * MiB + 1, 14 * MiB},
      {100 * MiB, 100 * MiB + 1, 116 * MiB},
      {MiB, 40 * MiB, 40 * MiB},  // a far frame: exactly what it needs
  };
  for (const Case& c : cases) {
    FakeLengthIo io(c.length);
    ASSERT_TRUE(ensure_file_length(io, c.needed_end - kFrameSize));
    EXPECT_EQ(io.set_calls, std::vector<uint64_t>{c.grown}) << c.length;
  }
  FakeLengthIo enough(5 * MiB);
  ASSERT_TRUE(ensure_file_length(enough, 5 * MiB - kFrameSize));
  EXPECT_TRUE(enough.set_calls.empty());
}

}  // namespace
}  // namespace dz::storage
