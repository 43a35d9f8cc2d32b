#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/le.hpp"
#include "core/audit/audit_log.hpp"
#include "core/audit/audit_test_util.hpp"

namespace dz::core::audit {
namespace {

using namespace testing;

class AuditUpgrade : public ::testing::Test {
 protected:
  fs::path a() const { return dir_.path() / "db.vantrel-audit"; }
  TempDir dir_;
};

TEST_F(AuditUpgrade, VersionOneLogBecomesVersionTwoAndKeepsItsTags) {
  {
    auto log = open_log(a(), {}, 1);
    append_n(*log, 4, 9);
  }
  ::chmod(a().c_str(), 0640);
  const auto before = read_file(a());
  auto log = open_log(a());
  ASSERT_TRUE(log);
  ASSERT_EQ(log->version(), 1u);
  auto r = log->upgrade_to_v2();
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(log->version(), 2u);
  EXPECT_FALSE(fs::exists(upgrade_image_path(a())));
  const auto after = read_file(a());
  EXPECT_EQ(load_u32(after.data() + 4), 2u);
  EXPECT_EQ(load_u64(after.data() + 16), load_u64(before.data() + 16));
  EXPECT_EQ(load_u64(after.data() + 24), 4u);
  EXPECT_TRUE(std::equal(before.begin() + kHeaderSize, before.end(), after.begin() + kHeaderSize));
  EXPECT_EQ(fs::status(a()).permissions() & fs::perms::all, fs::perms(0640));
  ASSERT_TRUE(log->append(2, {}));
  auto v = AuditLog::verify_chain(a(), test_key());
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->chain_valid);
  EXPECT_EQ(v->entries_verified, 5u);
  auto again = log->upgrade_to_v2();
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  log.reset();
  // Once version 2 is required, a version-1 header is a downgrade.
  write_file(a(), before);
  EXPECT_EQ(error_of(AuditLog::load_generations(a(), kFileId, test_key(), {}, true)),
            "I/O error: audit-log downgrade detected: this database requires a v2 audit header");
}

TEST_F(AuditUpgrade, StaleImageIsRemovedAndOrphanImageRefused) {
  {
    auto log = open_log(a(), {}, 1);
    append_n(*log, 2);
  }
  const auto live = read_file(a());
  write_file(upgrade_image_path(a()), {9, 9, 9});
  {
    auto log = open_log(a());
    ASSERT_TRUE(log);
    EXPECT_EQ(log->version(), 1u);
  }
  EXPECT_FALSE(fs::exists(upgrade_image_path(a())));
  EXPECT_EQ(mask_count(read_file(a())), mask_count(live));

  write_file(upgrade_image_path(a()), {9, 9, 9});
  fs::remove(a());
  EXPECT_EQ(error_of(AuditLog::load_generations(a(), kFileId, test_key(), {}, false)),
            "I/O error: audit upgrade image exists without a live audit log");
  EXPECT_EQ(error_of(AuditLog::discard_upgrade_image(a())),
            "I/O error: audit upgrade image exists without a live audit log");
}

TEST_F(AuditUpgrade, PendingRecoveryBlocksTheUpgrade) {
  auto log = open_log(a(), {}, 1);
  fs::create_directory(rotation_work_path(a()));
  EXPECT_EQ(error_of(log->upgrade_to_v2()),
            "I/O error: audit rotation recovery is pending; reopen the database before verification");
  EXPECT_FALSE(log->unusable());
}

}  // namespace
}  // namespace dz::core::audit
