// Verification verdicts: what can be proven about each atom from its stored
// bytes, with the slot and generation each verdict reports.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/scoped_cancel.hpp"
#include "forget_fixture.hpp"
#include "mem/sealed/forget.hpp"

namespace dz::mem::testing {
namespace {

class VerifyTest : public ForgetTest {
 protected:
  std::string slot_gen(int64_t id) {
    auto [slot, gen] = binding_of(id);
    return std::to_string(slot) + " " + std::to_string(gen);
  }
  // A sealed row whose key is wrapped under another region's wrap key.
  int64_t seed_foreign_key(int64_t id) {
    const storage::Key32 other = storage::random_key32();
    SealedPayload sealed = seal_atom(other, id, std::vector<float>(8, 0.5f), "t", "null");
    auto slot = db_->store_atom_key(static_cast<uint64_t>(id), sealed.wrapped_key);
    EXPECT_TRUE(slot);
    const sql::Value params[] = {sql::Value::integer(id), sql::Value::blob(sealed.sealed),
                                 sql::Value::integer(slot->first),
                                 sql::Value::integer(static_cast<int64_t>(slot->second))};
    auto r = sql()->execute_params("INSERT INTO " + kSealedTable +
                                       " (id, region_id, kind, sealed, key_slot, key_gen, score, confidence, "
                                       "access_count, immutable, created_at, accessed_at) VALUES ($1, 2, 'f', $2, $3, "
                                       "$4, 0.5, 1, 0, 0, 1000, 1000)",
                                   params);
    EXPECT_TRUE(r) << r.error().display();
    return id;
  }
};

TEST_F(VerifyTest, SealedVerdicts) {
  const std::vector<int64_t> ids = remember_n("e", 5);
  const int64_t authentic = ids[0], copied = ids[1], bad_gen = ids[2], bad_slot = ids[3], erased = ids[4];
  const int64_t foreign = seed_foreign_key(9001);
  const int64_t plain_id = remember_n("r", 1)[0];
  ASSERT_EQ(exec("UPDATE " + kSealedTable + " SET sealed = (SELECT sealed FROM " + kSealedTable + " WHERE id = " +
                 std::to_string(authentic) + ") WHERE id = " + std::to_string(copied)),
            "ok");
  ASSERT_EQ(exec("UPDATE " + kSealedTable + " SET key_gen = -1 WHERE id = " + std::to_string(bad_gen)), "ok");
  ASSERT_EQ(exec("UPDATE " + kSealedTable + " SET key_slot = 4294967296 WHERE id = " + std::to_string(bad_slot)), "ok");
  erase_key(erased);
  const uint32_t erased_slot = binding_of(erased).first;

  EXPECT_EQ(verdicts("E", {authentic, copied, bad_gen, bad_slot, erased, foreign, plain_id, 424242, authentic}),
            (std::vector<std::string>{
                "authentic+ " + slot_gen(authentic),
                "tampered+ " + slot_gen(copied),
                "tampered - -",
                "tampered - -",
                "key_erased " + std::to_string(erased_slot) + " " + std::to_string(binding_of(erased).second + 1),
                "tampered " + slot_gen(foreign),
                "missing - -",
                "missing - -",
                "authentic+ " + slot_gen(authentic),
            }));

  // Without the key store file every usable row reads as erased, with no
  // generation.
  std::filesystem::remove(db_->key_stores().atom_store_path());
  EXPECT_EQ(verdicts("e", {authentic, bad_gen, 424242}),
            (std::vector<std::string>{"key_erased " + std::to_string(binding_of(authentic).first) + " -",
                                      "tampered - -", "missing - -"}));
}

TEST_F(VerifyTest, PlaintextRowsAreUnattested) {
  const std::vector<int64_t> ids = remember_n("r", 2);
  const int64_t sealed = remember_n("e", 1)[0];
  ASSERT_TRUE(forget(*engine_, "r", std::vector<int64_t>{ids[1]}, false));
  EXPECT_EQ(verdicts("r", {ids[0], ids[1], sealed}),
            (std::vector<std::string>{"plaintext_unattested - -", "missing - -", "missing - -"}));
}

TEST_F(VerifyTest, LongListsComeBackInInputOrder) {
  const std::vector<int64_t> ids = remember_n("e", 2);
  // 5000 ids: two chunks, the real atoms at the end of the second.
  std::vector<int64_t> request;
  for (int64_t i = 0; i < 4998; ++i) request.push_back(100000 + i);
  request.push_back(ids[1]);
  request.push_back(ids[0]);
  auto r = verify(*engine_, "e", request);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->size(), 5000u);
  for (size_t i = 0; i < 4998; ++i) ASSERT_EQ((*r)[i].verdict, AttestationVerdict::Missing) << i;
  EXPECT_EQ((*r)[4998].atom_id, ids[1]);
  EXPECT_EQ((*r)[4998].verdict, AttestationVerdict::Authentic);
  EXPECT_EQ((*r)[4999].atom_id, ids[0]);
  EXPECT_EQ((*r)[4999].verdict, AttestationVerdict::Authentic);
}

TEST_F(VerifyTest, EntryChecks) {
  EXPECT_EQ(verify(*engine_, "nowhere", std::vector<int64_t>{}).value().size(), 0u);
  EXPECT_TRUE(verify(*engine_, "nowhere", std::vector<int64_t>{1}).error().is(MemoryErrorKind::RegionNotFound));
  CancelFlag cancel = CancelFlag::make();
  cancel.cancel();
  core::ScopedCancel scoped(db_.get(), cancel);
  for (const char* region : {"e", "r"}) {
    EXPECT_EQ(error_of(verify(*engine_, region, std::vector<int64_t>{1})), MemoryError::interrupted().display());
  }
}

TEST_F(VerifyTest, MaintenanceVerifyPicksItsCoreByTheKey) {
  const int64_t sealed = remember_n("e", 1)[0];
  const int64_t plain = remember_n("r", 1)[0];
  auto region = engine_->resolve_region("e");
  ASSERT_TRUE(region);
  EngineLockGuard guard(db_);
  auto conn = sql();
  auto keyed = maintenance_verify(*db_, *conn, 2, kSealedTable, region->atom_wrap_key.get(),
                                  std::vector<int64_t>{sealed}, CancelFlag());
  ASSERT_TRUE(keyed) << keyed.error().display();
  EXPECT_EQ(keyed->front().verdict, AttestationVerdict::Authentic);
  auto unkeyed = maintenance_verify(*db_, *conn, 1, kPlainTable, nullptr, std::vector<int64_t>{plain, sealed},
                                    CancelFlag());
  ASSERT_TRUE(unkeyed) << unkeyed.error().display();
  EXPECT_EQ(unkeyed->at(0).verdict, AttestationVerdict::PlaintextUnattested);
  EXPECT_EQ(unkeyed->at(1).verdict, AttestationVerdict::Missing);
}

}  // namespace
}  // namespace dz::mem::testing
