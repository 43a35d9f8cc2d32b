// Forget through the engine: the receipt of each kind of region, immutable
// atoms skipped unless forced, refusals that change nothing, and a forget
// whose row deletion fails after the keys went, finished by a second one.
#include <gtest/gtest.h>

#include "core/file_ops.hpp"
#include "core/scoped_cancel.hpp"
#include "forget_fixture.hpp"
#include "mem/engine/memory_schema_check.hpp"
#include "mem/sealed/forget.hpp"
#include "mem_builder.hpp"

namespace dz::mem::testing {
namespace {

TEST_F(ForgetTest, SealedReceiptNamesExactlyTheBindingsReadBefore) {
  const std::vector<int64_t> ids = remember_n("e", 3);
  ASSERT_TRUE(link(*engine_, "e", ids[0], ids[1], EdgeKind::Causes, 1.0f, nullptr));
  ASSERT_TRUE(link(*engine_, "e", ids[1], ids[2], EdgeKind::Refines, 1.0f, nullptr));
  // A persisted segment with its own key: retired, but never in the receipt.
  StateBuilder b(db_);
  const auto segment = b.segment_record(2, 500);
  b.segment_table(annseg_table_name(2, kSealedTable), 1);
  const std::vector<SlotErasure> expected = {erasure_of(ids[0]), erasure_of(ids[2])};

  auto receipt = forget(*engine_, "E", std::vector<int64_t>{ids[2], ids[0]}, false);
  ASSERT_TRUE(receipt) << receipt.error().display();
  EXPECT_EQ(by_atom(receipt->slots_erased), expected);
  EXPECT_EQ(receipt->algorithm, "AES-256-KW(RFC3394)");
  EXPECT_EQ(receipt->wrapped_key_size, 40u);
  EXPECT_EQ(receipt->erased_count, 2u);
  EXPECT_EQ(receipt->rows_deleted, 2u);
  EXPECT_TRUE(receipt->cryptographic_erasure);
  EXPECT_TRUE(receipt->readback_confirmed);
  EXPECT_TRUE(receipt->fsync);
  EXPECT_TRUE(receipt->immutable_skipped.empty());
  EXPECT_EQ(receipt->scope_caveat.size(), 585u);
  EXPECT_TRUE(receipt->scope_caveat.ends_with("so no edge holds atom content."));
  EXPECT_EQ(receipt->repr(), "ErasureReceipt(cryptographic_erasure=true, erased_count=2, rows_deleted=2)");

  for (const SlotErasure& e : expected) {
    core::SlotRecord r = slot_record(e.slot);
    EXPECT_EQ(r.state, core::SlotState::Tombstone);
    EXPECT_EQ(r.generation, e.new_gen);
  }
  EXPECT_EQ(slot_record(segment.first).state, core::SlotState::Tombstone);
  EXPECT_EQ(rows("SELECT key FROM memory_meta WHERE key LIKE 'annseg_%'").rows.size(), 0u);
  EXPECT_EQ(count("SELECT count(*) FROM memory_edges"), 0);
  auto erased = [](const SlotErasure& e) { return "key_erased " + std::to_string(e.slot) + " " + std::to_string(e.new_gen); };
  EXPECT_EQ(verdicts("e", ids), (std::vector<std::string>{erased(expected[0]), "authentic+ " +
                                                              std::to_string(binding_of(ids[1]).first) + " " +
                                                              std::to_string(binding_of(ids[1]).second),
                                                          erased(expected[1])}));
}

TEST_F(ForgetTest, ReceiptsOfEmptyListsAndPlaintextRegions) {
  const std::vector<int64_t> plain = remember_n("r", 2);
  struct Case {
    std::string region;
    std::vector<int64_t> ids;
    std::string algorithm;
    uint32_t key_size;
    bool cryptographic;
    uint64_t rows;
  };
  const Case cases[] = {
      {"e", {}, "AES-256-KW(RFC3394)", 40, true, 0},
      {"e", {12345}, "AES-256-KW(RFC3394)", 40, true, 0},
      {"r", {}, "", 0, false, 0},
      {"r", {plain[0], plain[1], plain[0]}, "", 0, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.region + " " + std::to_string(c.ids.size()));
    auto receipt = forget(*engine_, c.region, c.ids, false);
    ASSERT_TRUE(receipt) << receipt.error().display();
    EXPECT_EQ(receipt->algorithm, c.algorithm);
    EXPECT_EQ(receipt->wrapped_key_size, c.key_size);
    EXPECT_EQ(receipt->cryptographic_erasure, c.cryptographic);
    EXPECT_EQ(receipt->rows_deleted, c.rows);
    EXPECT_EQ(receipt->erased_count, 0u);
    EXPECT_TRUE(receipt->slots_erased.empty());
    EXPECT_FALSE(receipt->readback_confirmed);
    EXPECT_FALSE(receipt->fsync);
    EXPECT_EQ(receipt->scope_caveat.size(), 585u);
  }
  EXPECT_EQ(count("SELECT count(*) FROM " + kPlainTable), 0);
}

TEST_F(ForgetTest, ImmutableAtomsAreSkippedUnlessForced) {
  for (const char* region : {"r", "e"}) {
    SCOPED_TRACE(region);
    const std::vector<int64_t> ids = remember_n(region, 4);
    const std::string table = std::string(region) == "e" ? kSealedTable : kPlainTable;
    ASSERT_EQ(exec("UPDATE " + table + " SET immutable = 1 WHERE id IN (" + std::to_string(ids[3]) + ", " +
                   std::to_string(ids[1]) + ")"),
              "ok");
    // Only immutable ids: nothing happens.
    auto only = forget(*engine_, region, std::vector<int64_t>{ids[3], ids[1], ids[3]}, false);
    ASSERT_TRUE(only) << only.error().display();
    EXPECT_EQ(only->immutable_skipped, (std::vector<int64_t>{ids[1], ids[3]}));
    EXPECT_EQ(only->rows_deleted, 0u);

    auto mixed = forget(*engine_, region, std::vector<int64_t>{ids[3], ids[0], ids[1], ids[0]}, false);
    ASSERT_TRUE(mixed) << mixed.error().display();
    EXPECT_EQ(mixed->immutable_skipped, (std::vector<int64_t>{ids[1], ids[3]}));
    EXPECT_EQ(mixed->rows_deleted, 1u);
    EXPECT_EQ(mixed->erased_count, std::string(region) == "e" ? 1u : 0u);
    EXPECT_EQ(count("SELECT count(*) FROM " + table + " WHERE immutable = 1"), 2);

    auto forced = forget(*engine_, region, ids, true);
    ASSERT_TRUE(forced) << forced.error().display();
    EXPECT_TRUE(forced->immutable_skipped.empty());
    EXPECT_EQ(forced->rows_deleted, 3u);
    EXPECT_EQ(count("SELECT count(*) FROM " + table), 0);
  }
}

TEST_F(ForgetTest, RefusalsChangeNothing) {
  const std::vector<int64_t> ids = remember_n("e", 2);
  ASSERT_TRUE(link(*engine_, "e", ids[0], ids[1], EdgeKind::Causes, 1.0f, nullptr));
  const std::vector<uint32_t> slots = {binding_of(ids[0]).first, binding_of(ids[1]).first};
  const std::string before = state(slots);
  {
    core::AtomPinGuard pin = db_->pin_atoms(std::span(&ids[1], 1));
    EXPECT_EQ(error_of(forget(*engine_, "e", ids, false)),
              "memory atom " + std::to_string(ids[1]) + " is in use by an external callback");
  }
  EXPECT_EQ(state(slots), before);
  {
    CancelFlag cancel = CancelFlag::make();
    cancel.cancel();
    core::ScopedCancel scoped(db_.get(), cancel);
    EXPECT_EQ(error_of(forget(*engine_, "e", ids, false)), MemoryError::interrupted().display());
  }
  EXPECT_EQ(state(slots), before);
  engine_->shared()->detach_attached_region("e", std::nullopt).reset();
  auto detached = forget(*engine_, "e", ids, false);
  ASSERT_FALSE(detached);
  EXPECT_TRUE(detached.error().is(MemoryErrorKind::RegionNotAttached));
  EXPECT_EQ(state(slots), before);
}

// The row deletion fails once, after the keys went: the atoms read as
// erased until a second forget deletes the rows and still names their keys.
TEST_F(ForgetTest, FailedRowDeletionIsFinishedByASecondForget) {
  const std::vector<int64_t> ids = remember_n("e", 3);
  const std::vector<SlotErasure> expected = {erasure_of(ids[0]), erasure_of(ids[1])};
  ASSERT_EQ(exec("ALTER TABLE memory_idempotency RENAME TO idempotency_away"), "ok");
  auto failed = forget(*engine_, "e", std::vector<int64_t>{ids[0], ids[1]}, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(count("SELECT count(*) FROM " + kSealedTable), 3);
  for (const SlotErasure& e : expected) {
    EXPECT_EQ(verdicts("e", {e.atom_id}),
              std::vector<std::string>{"key_erased " + std::to_string(e.slot) + " " + std::to_string(e.new_gen)});
  }
  EXPECT_EQ(fetch_one(*engine_, "e", ids[0]).value(), std::nullopt);
  ASSERT_EQ(exec("ALTER TABLE idempotency_away RENAME TO memory_idempotency"), "ok");

  auto again = forget(*engine_, "e", std::vector<int64_t>{ids[0], ids[1]}, false);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(by_atom(again->slots_erased), expected);
  EXPECT_EQ(again->rows_deleted, 2u);
  EXPECT_TRUE(again->readback_confirmed);
  EXPECT_EQ(verdicts("e", ids)[0], "key_erased " + std::to_string(expected[0].slot) + " " +
                                        std::to_string(expected[0].new_gen));
  EXPECT_EQ(count("SELECT count(*) FROM " + kSealedTable), 1);
  // A third forget finds nothing left to report.
  auto third = forget(*engine_, "e", std::vector<int64_t>{ids[0], ids[1]}, false);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->erased_count, 0u);
  EXPECT_EQ(third->rows_deleted, 0u);
}

// A keyed replacement whose key erasure failed leaves the replaced atom's
// key live and owed; the next forget, of any region, erases it first.
TEST_F(ForgetTest, OwedKeysAreErasedBeforeAnyForget) {
  auto first = remember_replacing_keyed(*engine_, "e", atom("v1"), "key");
  ASSERT_TRUE(first);
  const auto [slot, gen] = binding_of(first->id);
  const uint64_t before = core::counted_file_operations();
  ASSERT_TRUE(remember_replacing_keyed(*engine_, "e", atom("other"), "other key"));
  const uint64_t per_write = core::counted_file_operations() - before;
  core::arm_file_fault(core::FaultAction::FailWithEio, per_write + 1, 1000);
  auto replaced = remember_replacing_keyed(*engine_, "e", atom("v2"), "key");
  core::disarm_file_fault();
  ASSERT_FALSE(replaced);
  EXPECT_EQ(slot_record(slot).state, core::SlotState::Live);

  const int64_t plain = remember_n("r", 1)[0];
  auto receipt = forget(*engine_, "r", std::vector<int64_t>{plain}, false);
  ASSERT_TRUE(receipt) << receipt.error().display();
  EXPECT_EQ(receipt->rows_deleted, 1u);
  const core::SlotRecord after = slot_record(slot);
  EXPECT_EQ(after.state, core::SlotState::Tombstone);
  EXPECT_EQ(after.generation, gen + 1);
}

}  // namespace
}  // namespace dz::mem::testing
