// The sealed ANN segment record and its invalidation over a real atom key
// store.
#include <gtest/gtest.h>

#include "mem/annseg/annseg_record.hpp"
#include "mem_builder.hpp"
#include "mem_fixture.hpp"

namespace dz::mem::testing {
namespace {

using M = EmbeddingMetric;
const std::string kTable = "memory_atoms_d4_l2_enc";

class AnnSegment : public MemTest {
 protected:
  void SetUp() override {
    MemTest::SetUp();
    e_ = engine();
    ASSERT_EQ(e_->create_encrypted_region("s", E(4, M::L2, "m")).value(), 1);
    b_ = std::make_unique<StateBuilder>(db_);
    b_->sealed_atom(kTable, 1, 1);  // the atom store exists from here on
  }
  void TearDown() override {
    b_.reset();
    e_.reset();
    MemTest::TearDown();
  }
  std::string invalidate() {
    EngineLockGuard guard = e_->lock_engine();
    return outcome(invalidate_sealed_ann_segment(*db_, b_->conn(), 1, kTable, guard));
  }
  core::SlotState slot_state(uint32_t slot) {
    return db_->read_atom_key_slot_map(std::vector<uint32_t>{slot}).value()[0].state;
  }
  bool table_exists(const std::string& name) {
    auto names = db_->table_names().value();
    return std::find(names.begin(), names.end(), name) != names.end();
  }
  std::string record() { return rows("SELECT key, value FROM memory_meta WHERE key LIKE 'annseg_1:%' ORDER BY key"); }

  std::shared_ptr<MemoryEngine> e_;
  std::unique_ptr<StateBuilder> b_;
};

TEST_F(AnnSegment, InvalidationErasesTheKeyDropsTheTableAndDeletesTheRecord) {
  auto [slot, gen] = b_->segment_record(1, 500);
  b_->segment_table(annseg_table_name(1, kTable), 2);
  EXPECT_EQ(read_annseg_record(b_->conn(), 1).value(),
            (AnnSegmentRecord{slot, static_cast<int64_t>(gen), 500}));
  EXPECT_EQ(invalidate(), "ok");
  EXPECT_EQ(slot_state(slot), core::SlotState::Tombstone);
  EXPECT_FALSE(table_exists(annseg_table_name(1, kTable)));
  EXPECT_EQ(record(), "");
  EXPECT_EQ(invalidate(), "ok");  // idempotent
}

TEST_F(AnnSegment, WithoutARecordNothingIsTouched) {
  b_->segment_table(annseg_table_name(1, kTable), 1);
  b_->exec("INSERT INTO memory_meta (key, value) VALUES ('annseg_1:slot', 0), ('annseg_1:gen', 1)");
  EXPECT_EQ(invalidate(), "ok");
  EXPECT_TRUE(table_exists(annseg_table_name(1, kTable)));
  EXPECT_EQ(record(), "annseg_1:gen|1;annseg_1:slot|0");
}

TEST_F(AnnSegment, ASlotThatIsNotTheSegmentsStaysLive) {
  // Reused by another owner: the record names atom 1's slot.
  const std::string slot1 = rows("SELECT key_slot FROM " + kTable + " WHERE id = 1");
  const std::string gen1 = rows("SELECT key_gen FROM " + kTable + " WHERE id = 1");
  b_->exec("INSERT INTO memory_meta (key, value) VALUES ('annseg_1:slot', " + slot1 + "), ('annseg_1:gen', " + gen1 +
           "), ('annseg_1:id', 77)");
  b_->segment_table(annseg_table_name(1, kTable), 1);
  EXPECT_EQ(invalidate(), "ok");
  EXPECT_EQ(slot_state(static_cast<uint32_t>(std::stoul(slot1))), core::SlotState::Live);
  EXPECT_FALSE(table_exists(annseg_table_name(1, kTable)));
  EXPECT_EQ(record(), "");
  // Owned by the "segment id" but that id is an atom's: not erased either.
  b_->exec("INSERT INTO memory_meta (key, value) VALUES ('annseg_1:slot', " + slot1 + "), ('annseg_1:gen', " + gen1 +
           "), ('annseg_1:id', 1)");
  EXPECT_EQ(invalidate(), "ok");
  EXPECT_EQ(slot_state(static_cast<uint32_t>(std::stoul(slot1))), core::SlotState::Live);
}

TEST_F(AnnSegment, OutOfRangeRecordsAndPinnedSegmentsAreRefused) {
  struct Case {
    std::string slot, gen, id, expected;
  };
  const Case cases[] = {
      {"4294967296", "-1", "-1", "sealed ANN slot is out of range"},
      {"0", "-1", "-1", "sealed ANN key generation is out of range"},
      {"0", "0", "-1", "sealed ANN id is out of range"},
  };
  for (const Case& c : cases) {
    b_->exec("DELETE FROM memory_meta WHERE key LIKE 'annseg_%'");
    b_->exec("INSERT INTO memory_meta (key, value) VALUES ('annseg_1:slot', " + c.slot + "), ('annseg_1:gen', " +
             c.gen + "), ('annseg_1:id', " + c.id + ")");
    EXPECT_EQ(invalidate(), c.expected);
  }
  b_->exec("DELETE FROM memory_meta WHERE key LIKE 'annseg_%'");
  auto [slot, gen] = b_->segment_record(1, 500);
  b_->segment_table(annseg_table_name(1, kTable), 1);
  {
    const int64_t ids[] = {500};
    auto pin = db_->pin_atoms(ids);
    EXPECT_EQ(invalidate(), "memory atom 500 is in use by an external callback");
  }
  EXPECT_EQ(slot_state(slot), core::SlotState::Live);
  EXPECT_TRUE(table_exists(annseg_table_name(1, kTable)));
  EXPECT_EQ(invalidate(), "ok");
}

}  // namespace
}  // namespace dz::mem::testing
