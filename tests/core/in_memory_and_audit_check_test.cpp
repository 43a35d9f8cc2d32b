// The in-memory database, the audit-chain check of an open database and the
// metadata lookup that decides between opening and creating.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "core/audit/format.hpp"
#include "core/builder.hpp"
#include "core/file_ops.hpp"
#include "core/in_memory.hpp"
#include "core_test_util.hpp"
#include "txn/integrity/issue.hpp"

namespace dz::core {
namespace {

using namespace testing;
using storage::StorageErrorKind;

std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

DatabaseBuilder memory_builder() {
  DatabaseBuilder b("");
  b.argon2_profile(storage::Argon2Profile::Iot).passphrase(bytes_of("secret"));
  return b;
}

TEST(InMemory, EachDatabaseIsNewAndKeepsNoFiles) {
  ScratchDir dir;
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  auto a = create_in_memory(memory_builder());
  auto b = create_in_memory(memory_builder());
  fs::current_path(before);
  ASSERT_TRUE(a) << a.error().display();
  ASSERT_TRUE(b) << b.error().display();
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_EQ((*a)->path(), "");
  EXPECT_FALSE((*a)->has_audit_log());
  EXPECT_EQ((*a)->audit_log_path(), std::nullopt);

  auto w = (*a)->begin_write();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->create_table("t"));
  ASSERT_TRUE(w->table_insert("t", bytes_of("k"), bytes_of("v")));
  ASSERT_TRUE(std::move(*w).commit());
  auto seen = (*a)->begin_read().table_get("t", bytes_of("k"));
  ASSERT_TRUE(seen && *seen);
  EXPECT_FALSE((*b)->begin_read().table_get("t", bytes_of("k")).has_value());

  auto report = (*a)->manager().integrity_check();
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->findings.empty());
  EXPECT_GT(report->pages_checked, 0u);
}

TEST(InMemory, Refusals) {
  struct Case {
    const char* what;
    DatabaseBuilder builder;
    StorageErrorKind kind;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({"cache size 0", memory_builder(), StorageErrorKind::Io, "I/O error: cache_size must be at least 1 page"});
  cases.back().builder.cache_size(0);
  cases.push_back({"region keys", memory_builder(), StorageErrorKind::RegionKeysRequireFile,
                   "per-region cryptographic erasure requires a file-backed database (not in-memory)"});
  cases.back().builder.region_keys(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto h = create_in_memory(c.builder);
    ASSERT_FALSE(h);
    EXPECT_TRUE(h.error().is(c.kind));
    EXPECT_EQ(h.error().display(), c.text);
  }
}

TEST(InMemory, KeyOperationsAndAuditCheckAreRefused) {
  auto h = create_in_memory(memory_builder());
  ASSERT_TRUE(h);
  auto verified = (*h)->verify_passphrase(bytes_of("secret"));
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().display(), "I/O error: an in-memory database has no key file to verify against");
  auto chain = (*h)->verify_audit_log();
  ASSERT_FALSE(chain);
  EXPECT_EQ(chain.error().display(), "I/O error: audit logging is not enabled");
}

class AuditCheck : public ::testing::Test {
 protected:
  std::shared_ptr<DatabaseHandle> create() {
    DatabaseBuilder b(db());
    b.argon2_profile(storage::Argon2Profile::Iot).passphrase(bytes_of("secret"));
    auto h = std::move(b).create();
    EXPECT_TRUE(h) << h.error().display();
    return h ? *h : nullptr;
  }
  std::string db() const { return (dir_ / "notes.db").string(); }
  ScratchDir dir_;
};

TEST_F(AuditCheck, CountsEveryEntryAndFindsTheFirstAlteredOne) {
  auto h = create();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->audit_log_path(), db() + ".vantrel-audit");
  const std::array<uint8_t, 4> zero{};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(h->append_audit(AuditEvent::IntegrityCheckPerformed, zero));
  auto chain = h->verify_audit_log();
  ASSERT_TRUE(chain) << chain.error().display();
  EXPECT_EQ(chain->entries_verified, 4u);  // created + three checks
  EXPECT_TRUE(chain->chain_valid);
  EXPECT_EQ(chain->break_at, std::nullopt);

  // Alter a byte of the fifth entry's detail.
  ASSERT_TRUE(h->append_audit_path(AuditEvent::BackupCreated, "/some/where/copy.db"));
  auto log = read_all(db() + ".vantrel-audit");
  const std::string needle = "/some/where/copy.db";
  auto at = std::search(log.begin(), log.end(), needle.begin(), needle.end());
  ASSERT_NE(at, log.end());
  at[5] ^= 0x01;
  write_all_bytes(db() + ".vantrel-audit", log);
  chain = h->verify_audit_log();
  ASSERT_TRUE(chain) << chain.error().display();
  EXPECT_FALSE(chain->chain_valid);
  EXPECT_EQ(chain->break_at, std::optional<uint64_t>(5));
  EXPECT_EQ(chain->entries_verified, 4u);
}

TEST(LookupMetadata, OnlyAMissingPathIsAbsent) {
  ScratchDir dir;
  const fs::path file = dir / "f";
  write_all_bytes(file, {1});
  fs::create_symlink(file, dir / "link");
  fs::create_symlink(dir / "loop", dir / "loop");
  fs::create_symlink(dir / "nowhere", dir / "dangling");

  EXPECT_EQ(lookup_metadata(file), IoResult<bool>(true));
  EXPECT_EQ(lookup_metadata(dir / "link"), IoResult<bool>(true));
  EXPECT_EQ(lookup_metadata(dir / "missing"), IoResult<bool>(false));
  EXPECT_EQ(lookup_metadata(dir / "dangling"), IoResult<bool>(false));
  auto loop = lookup_metadata(dir / "loop");
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().display(), "Too many levels of symbolic links (os error 40)");

  arm_file_fault(FaultAction::FailWithEio, 1);
  auto failed = lookup_metadata(file);
  disarm_file_fault();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "Input/output error (os error 5)");
}

}  // namespace
}  // namespace dz::core
