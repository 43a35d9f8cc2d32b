// The copy choice of a whole store image at once must be the one-slot
// choice of every slot: random records in either copy (equal generations
// among them), copies with a flipped byte (tag or body), a generation
// raised without its tag, an unknown state with and without a sound tag
// and blank copies, for slot counts on both sides of a group of lanes. A
// sound store costs one tag per slot. Records encoded together
// must be the records encoded one by one.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/slot_copies.hpp"
#include "core_test_util.hpp"

namespace dz::core {
namespace {

using namespace testing;

TEST(SlotCopies, ManyAtOnceChooseWhatOneByOneChooses) {
  const Key32 mac = filled_key(0x5A);
  std::mt19937_64 rng(0xC0B1E5);
  for (uint32_t count : {0u, 1u, 7u, 16u, 33u, 300u, 1100u}) {
    SCOPED_TRACE("slots " + std::to_string(count));
    std::vector<uint8_t> image(slot_copy_offset(count, 0) + 64, 0);
    for (uint32_t slot = 0; slot < count; ++slot) {
      for (uint8_t copy = 0; copy < 2; ++copy) {
        SlotRecord r;
        r.state = static_cast<SlotState>(rng() % 3);
        r.owner = rng() % 50;
        r.generation = rng() % 4;
        for (auto& b : r.wrapped_key) b = static_cast<uint8_t>(rng());
        const uint64_t damage = rng() % 8;
        if (damage == 4) r.state = static_cast<SlotState>(3);  // unknown state under a sound tag
        StoreBlock block = encode_slot_record(mac, r);
        switch (damage) {
          case 0: block[rng() % 92] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;  // body or tag
          case 1: block.fill(0); break;                                                  // never written
          case 2: block[0] = 3; break;                                                   // unknown state
          case 3: block[19] ^= 0x40; break;  // a forged high generation: the copy tried first, and failing
          default: break;
        }
        std::copy(block.begin(), block.end(), image.begin() + slot_copy_offset(slot, copy));
      }
    }
    const auto many = pick_valid_copies(mac, image, count);
    ASSERT_EQ(many.size(), count);
    // The same slots read as a run, without the header area before them.
    const auto from_run = pick_valid_run_copies(mac, std::span(image).subspan(kStoreHeaderArea), count);
    ASSERT_EQ(from_run.size(), count);
    for (uint32_t slot = 0; slot < count; ++slot) {
      const auto one = pick_valid_copy(mac, std::span(image).subspan(slot_copy_offset(slot, 0), kStoreBlockSize),
                                       std::span(image).subspan(slot_copy_offset(slot, 1), kStoreBlockSize));
      ASSERT_EQ(many[slot].has_value(), one.has_value()) << slot;
      ASSERT_EQ(from_run[slot].has_value(), one.has_value()) << slot;
      if (!one) continue;
      EXPECT_EQ(from_run[slot]->copy, one->copy) << slot;
      EXPECT_EQ(from_run[slot]->record.generation, one->record.generation) << slot;
      EXPECT_EQ(many[slot]->copy, one->copy) << slot;
      EXPECT_EQ(many[slot]->record.state, one->record.state) << slot;
      EXPECT_EQ(many[slot]->record.owner, one->record.owner) << slot;
      EXPECT_EQ(many[slot]->record.generation, one->record.generation) << slot;
      EXPECT_EQ(many[slot]->record.wrapped_key, one->record.wrapped_key) << slot;
    }
  }
}

TEST(SlotCopies, SecondCopyIsCheckedOnlyWhereTheFirstFails) {
  const Key32 mac = filled_key(0x6B);
  // Small stores and one of several stretches, damaged in more than one.
  for (uint32_t slots : {100u, 1100u}) {
    SCOPED_TRACE("slots " + std::to_string(slots));
    std::vector<uint8_t> image(slot_copy_offset(slots, 0), 0);
    for (uint32_t slot = 0; slot < slots; ++slot) {
      for (uint8_t copy = 0; copy < 2; ++copy) {
        // Odd slots hold their newer record in copy B.
        SlotRecord r{slot, 10 + ((slot % 2) == copy ? 1u : 0u), {}, SlotState::Live};
        const StoreBlock block = encode_slot_record(mac, r);
        std::copy(block.begin(), block.end(), image.begin() + slot_copy_offset(slot, copy));
      }
    }
    auto tags_for = [&] {
      const uint64_t before = slot_copy_tags_checked();
      const auto chosen = pick_valid_copies(mac, image, slots);
      for (uint32_t slot = 0; slot < slots; ++slot) EXPECT_TRUE(chosen[slot].has_value()) << slot;
      return slot_copy_tags_checked() - before;
    };
    EXPECT_EQ(tags_for(), slots);
    // Damaged newer copies: each costs the other copy's tag as well.
    std::vector<uint32_t> damaged = {3u, 40u, 41u};
    if (slots > 1000) damaged.insert(damaged.end(), {300u, 999u});
    for (uint32_t slot : damaged) image[slot_copy_offset(slot, slot % 2) + 70] ^= 1;
    EXPECT_EQ(tags_for(), slots + damaged.size());
  }
}

TEST(SlotCopies, ManyRecordsEncodeAsOneByOne) {
  const Key32 mac = filled_key(0x3C);
  std::mt19937_64 rng(0xE4C0DE);
  for (size_t count : {0u, 1u, 15u, 16u, 17u, 1000u}) {
    SCOPED_TRACE("records " + std::to_string(count));
    std::vector<SlotRecord> records(count);
    for (auto& r : records) {
      r.state = static_cast<SlotState>(rng() % 3);
      r.owner = rng();
      r.generation = rng();
      for (auto& b : r.wrapped_key) b = static_cast<uint8_t>(rng());
    }
    const auto many = encode_slot_records(mac, records);
    ASSERT_EQ(many.size(), count);
    for (size_t i = 0; i < count; ++i) ASSERT_EQ(many[i], encode_slot_record(mac, records[i])) << i;
  }
}

}  // namespace
}  // namespace dz::core
