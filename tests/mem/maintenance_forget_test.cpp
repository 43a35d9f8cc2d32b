// Forget through the maintenance handle: the table checks and their
// messages, the optional similarity tables, and the same receipt as the
// engine's forget on a region no engine attached.
#include <gtest/gtest.h>

#include "forget_fixture.hpp"
#include "mem/sealed/maintenance_forget.hpp"

namespace dz::mem::testing {
namespace {

class MaintenanceForgetTest : public ForgetTest {
 protected:
  Result<ErasureReceipt, MemoryError> maintain(bool encrypted, std::vector<int64_t> ids, bool force = false,
                                               std::string table = "") {
    if (table.empty()) table = encrypted ? kSealedTable : kPlainTable;
    EngineLockGuard guard(db_);
    auto conn = sql();
    return maintenance_forget(*db_, *conn, MaintenanceRegion{encrypted ? 2 : 1, encrypted}, table, ids, force,
                              CancelFlag(), guard);
  }
};

TEST_F(MaintenanceForgetTest, ErasesLikeTheEngineWithoutAnAttachment) {
  const std::vector<int64_t> ids = remember_n("e", 3);
  ASSERT_EQ(exec("UPDATE " + kSealedTable + " SET immutable = 1 WHERE id = " + std::to_string(ids[2])), "ok");
  const std::vector<SlotErasure> expected = {erasure_of(ids[0]), erasure_of(ids[1])};
  engine_->shared()->detach_attached_region("e", std::nullopt).reset();
  auto receipt = maintain(true, {ids[2], ids[1], ids[0]});
  ASSERT_TRUE(receipt) << receipt.error().display();
  EXPECT_EQ(by_atom(receipt->slots_erased), expected);
  EXPECT_EQ(receipt->immutable_skipped, std::vector<int64_t>{ids[2]});
  EXPECT_EQ(receipt->rows_deleted, 2u);
  EXPECT_EQ(receipt->algorithm, "AES-256-KW(RFC3394)");
  EXPECT_TRUE(receipt->readback_confirmed && receipt->fsync);
  for (const SlotErasure& e : expected) EXPECT_EQ(slot_record(e.slot).state, core::SlotState::Tombstone);

  const std::vector<int64_t> plain = remember_n("r", 2);
  auto plain_receipt = maintain(false, plain);
  ASSERT_TRUE(plain_receipt) << plain_receipt.error().display();
  EXPECT_EQ(plain_receipt->rows_deleted, 2u);
  EXPECT_FALSE(plain_receipt->cryptographic_erasure);
  EXPECT_EQ(plain_receipt->algorithm, "");
}

TEST_F(MaintenanceForgetTest, SimilarityTablesAreOptional) {
  const std::vector<int64_t> ids = remember_n("r", 2);
  ASSERT_TRUE(link(*engine_, "r", ids[0], ids[1], EdgeKind::Causes, 1.0f, nullptr));
  ASSERT_EQ(exec("DROP TABLE memory_similarity_edges"), "ok");
  ASSERT_EQ(exec("DROP TABLE memory_similarity_policies"), "ok");
  auto receipt = maintain(false, {ids[0]});
  ASSERT_TRUE(receipt) << receipt.error().display();
  EXPECT_EQ(receipt->rows_deleted, 1u);
  EXPECT_EQ(count("SELECT count(*) FROM memory_edges"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM " + kPlainTable), 1);
}

TEST_F(MaintenanceForgetTest, MissingTablesAndColumnsAreRefusedBeforeAnyChange) {
  const std::vector<int64_t> ids = remember_n("e", 1);
  const std::vector<uint32_t> slots = {binding_of(ids[0]).first};
  const std::string refused = "memory maintenance cannot safely erase atoms: ";
  struct Case {
    std::string setup;  // undone by dropping `made` and running the schema script again
    std::string made;
    std::string table;  // the atom table passed in; empty for the real one
    std::string error;
    bool force = false;  // the immutable filter reads the atom table first
  };
  const Case cases[] = {
      {"DROP TABLE memory_idempotency", "", "", refused + "required table 'memory_idempotency' is missing"},
      {"DROP TABLE memory_edges", "", "", refused + "required table 'memory_edges' is missing"},
      {"DROP TABLE memory_similarity_edges; CREATE TABLE memory_similarity_edges (src_id INTEGER)",
       "memory_similarity_edges", "", refused + "table 'memory_similarity_edges' lacks dst_id"},
      {"DROP TABLE memory_similarity_policies; CREATE TABLE memory_similarity_policies (x INTEGER)",
       "memory_similarity_policies", "", refused + "table 'memory_similarity_policies' lacks src_id"},
      {"CREATE TABLE memory_atoms_d8_l2_enc (id INTEGER PRIMARY KEY, region_id INTEGER)", "memory_atoms_d8_l2_enc",
       "memory_atoms_d8_l2_enc", refused + "table 'memory_atoms_d8_l2_enc' lacks key_slot, key_gen", true},
      {"", "", "memory_atoms_d9_l2_enc", refused + "required table 'memory_atoms_d9_l2_enc' is missing", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setup);
    auto conn = sql();
    if (!c.setup.empty()) {
      ASSERT_FALSE(conn->execute_script(c.setup).error);
    }
    auto atoms = [&] {
      return rows("SELECT id, key_slot, key_gen FROM " + kSealedTable).rows.size() * 1000 +
             static_cast<size_t>(slot_record(slots[0]).state);
    };
    const size_t before = atoms();
    EXPECT_EQ(error_of(maintain(true, ids, c.force, c.table)), c.error);
    // With no id left, no table is looked at.
    EXPECT_EQ(error_of(maintain(true, {}, c.force, c.table)), "ok");
    EXPECT_EQ(atoms(), before);
    if (!c.made.empty()) {
      ASSERT_EQ(exec("DROP TABLE " + c.made, *conn), "ok");
    }
    ASSERT_FALSE(conn->execute_script(kMemorySchemaScript).error);
  }
  ASSERT_EQ(exec("UPDATE " + kSealedTable + " SET immutable = 1"), "ok");
  ASSERT_EQ(exec("DROP TABLE memory_idempotency"), "ok");
  auto skipped = maintain(true, ids);
  ASSERT_TRUE(skipped) << skipped.error().display();
  EXPECT_EQ(skipped->immutable_skipped, ids);
  EXPECT_EQ(slot_record(slots[0]).state, core::SlotState::Live);
}

}  // namespace
}  // namespace dz::mem::testing
