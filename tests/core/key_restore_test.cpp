// Restoring a key file from a key backup: the new passphrase opens the
// database with its rows and the old one no longer does; every refusal
// leaves the key file as it was; a failure or a kill at any file operation
// leaves a key file that the old or the new passphrase opens.
#include "core/key_restore.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/builder.hpp"
#include "core/file_ops.hpp"
#include "core_test_util.hpp"
#include "killed_holder.hpp"

namespace dz::core {
namespace {

using namespace testing;
using storage::StorageErrorKind;

std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

class KeyRestoreTest : public ::testing::Test {
 protected:
  void TearDown() override { disarm_file_fault(); }

  std::string db(const std::string& name = "notes.db") const { return (dir_ / name).string(); }
  std::string escrow(const std::string& name = "notes.escrow") const { return (dir_ / name).string(); }

  // The cheapest Argon2id profile keeps the tests quick.
  static DatabaseBuilder builder(const std::string& path, std::string_view pass) {
    DatabaseBuilder b(path);
    b.argon2_profile(storage::Argon2Profile::Iot).passphrase(bytes_of(pass));
    return b;
  }

  // A database holding one row, closed, with a key backup under "bp".
  void make_database(const std::string& path, const std::string& backup) {
    auto h = std::move(builder(path, "old")).create();
    ASSERT_TRUE(h) << h.error().display();
    auto w = (*h)->begin_write();
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->create_table("t"));
    ASSERT_TRUE(w->table_insert("t", bytes_of("k"), bytes_of("v")));
    ASSERT_TRUE(std::move(*w).commit());
    ASSERT_TRUE((*h)->export_key_backup(bytes_of("old"), bytes_of("bp"), backup));
  }

  static Result<void, StorageError> restore(const std::string& backup, std::string_view backup_pass,
                                            const std::string& database) {
    return restore_key_from_backup(backup, bytes_of(backup_pass), bytes_of("new"), database);
  }

  // Which passphrase opens the database now: "old", "new" or "" for none;
  // the row must be there whenever one does.
  std::string opener(const std::string& path) {
    for (std::string_view pass : {"old", "new"}) {
      auto h = std::move(builder(path, pass)).open();
      if (!h) continue;
      auto r = (*h)->begin_read();
      auto v = r.table_get("t", bytes_of("k"));
      EXPECT_TRUE(v && *v);
      return std::string(pass);
    }
    return "";
  }

  ScratchDir dir_;
};

TEST_F(KeyRestoreTest, NewPassphraseReplacesALostKeyFile) {
  make_database(db(), escrow());
  fs::remove(db() + ".vantrel-keys");
  ASSERT_TRUE(restore(escrow(), "bp", db()));
  EXPECT_EQ(fs::file_size(db() + ".vantrel-keys"), 172u);
  EXPECT_EQ(opener(db()), "new");
  auto old = std::move(builder(db(), "old")).open();
  ASSERT_FALSE(old);
  EXPECT_TRUE(old.error().is(StorageErrorKind::BadPassphrase)) << old.error().display();
  // The database's audit log carries on under the restored keys.
  auto h = std::move(builder(db(), "new")).open();
  ASSERT_TRUE(h);
  auto chain = (*h)->verify_audit_log();
  ASSERT_TRUE(chain) << chain.error().display();
  EXPECT_TRUE(chain->chain_valid);
}

TEST_F(KeyRestoreTest, RefusalsLeaveTheKeyFileUnchanged) {
  make_database(db(), escrow());
  make_database(db("other.db"), escrow("other.escrow"));
  const auto bytes = read_all(escrow());
  write_all_bytes(dir_ / "short.escrow", {bytes.begin(), bytes.end() - 1});
  auto longer = bytes;
  longer.push_back(0);
  write_all_bytes(dir_ / "long.escrow", longer);
  const std::string missing = db("missing.db");

  struct Case {
    const char* what;
    std::string backup;
    const char* backup_pass;
    std::string database;
    StorageErrorKind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      // The size is checked before the (wrong) passphrase is tried.
      {"123 bytes", escrow("short.escrow"), "wrong", db(), StorageErrorKind::Io,
       "I/O error: " + escrow("short.escrow") + " has incorrect size: expected 124 bytes, found 123"},
      {"125 bytes", escrow("long.escrow"), "wrong", db(), StorageErrorKind::Io,
       "I/O error: " + escrow("long.escrow") + " has incorrect size: expected 124 bytes, found 125"},
      {"wrong backup passphrase", escrow(), "wrong", db(), StorageErrorKind::KeyFileIntegrity,
       "key file integrity check failed (HMAC mismatch)"},
      {"another database's escrow", escrow("other.escrow"), "bp", db(), StorageErrorKind::KeyFileMismatch,
       "key file does not match data file (file_id mismatch)"},
      {"no database", escrow(), "bp", missing, StorageErrorKind::Io,
       "I/O error: database file " + missing + ": No such file or directory (os error 2)"},
  };
  const auto keys = read_all(db() + ".vantrel-keys");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = restore(c.backup, c.backup_pass, c.database);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(c.kind));
    EXPECT_EQ(r.error().display(), c.text);
    EXPECT_EQ(read_all(db() + ".vantrel-keys"), keys);
  }
  EXPECT_FALSE(fs::exists(missing + ".vantrel-keys"));
  EXPECT_EQ(opener(db()), "old");
}

TEST_F(KeyRestoreTest, AnOpenDatabaseIsLocked) {
  make_database(db(), escrow());
  auto h = std::move(builder(db(), "old")).open();
  ASSERT_TRUE(h);
  auto r = restore(escrow(), "bp", db());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "database file is locked by another process");
  h->reset();
  EXPECT_TRUE(restore(escrow(), "bp", db()));
  EXPECT_EQ(opener(db()), "new");
}

// Runs a restore with the n-th counted file operation (1-based) failing;
// returns the result and whether the failure was reached.
std::pair<Result<void, StorageError>, bool> restore_failing_at(const std::string& backup, const std::string& database,
                                                               uint64_t n) {
  arm_file_fault(FaultAction::FailWithEio, n);
  auto r = restore_key_from_backup(backup, bytes_of("bp"), bytes_of("new"), database);
  const bool reached = file_fault_reached();
  disarm_file_fault();
  return {std::move(r), reached};
}

TEST_F(KeyRestoreTest, FailureAtEachFileOperationKeepsAWorkingKeyFile) {
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE("failing file operation " + std::to_string(n));
    ASSERT_LT(n, 100u);
    const std::string name = "f" + std::to_string(n);
    make_database(db(name + ".db"), escrow(name + ".escrow"));
    auto [r, reached] = restore_failing_at(escrow(name + ".escrow"), db(name + ".db"), n);
    if (!reached) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(opener(db(name + ".db")), "new");
      break;
    }
    ASSERT_FALSE(r) << "an injected failure was reported as success";
    if (r.error().is(StorageErrorKind::DurabilityFailureAfterOperation)) {
      // Only the directory sync after the rename ends this way.
      EXPECT_EQ(r.error().display(),
                "key-file restore completed, but its directory entry could not be confirmed durable: "
                "Input/output error (os error 5)");
      EXPECT_EQ(opener(db(name + ".db")), "new");
    } else {
      EXPECT_EQ(opener(db(name + ".db")), "old") << r.error().display();
    }
  }
}

TEST_F(KeyRestoreTest, KillAtEachFileOperationKeepsAWorkingKeyFile) {
  for (FaultAction action : {FaultAction::KillBefore, FaultAction::KillAfter}) {
    for (uint64_t n = 1;; ++n) {
      SCOPED_TRACE(std::string(action == FaultAction::KillBefore ? "killed before" : "killed after") +
                   " file operation " + std::to_string(n));
      ASSERT_LT(n, 100u);
      const std::string name = std::string(action == FaultAction::KillBefore ? "b" : "a") + std::to_string(n);
      make_database(db(name + ".db"), escrow(name + ".escrow"));
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        arm_file_fault(action, n);
        auto r = restore_key_from_backup(escrow(name + ".escrow"), bytes_of("bp"), bytes_of("new"), db(name + ".db"));
        ::_exit(r ? 0 : 1);
      }
      int status = 0;
      ::waitpid(pid, &status, 0);
      test_files::wait_until_unlocked(dir_.path());
      const std::string who = opener(db(name + ".db"));
      if (WIFEXITED(status)) {
        // The restore ran to its end without reaching the n-th operation.
        ASSERT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(who, "new");
        break;
      }
      ASSERT_TRUE(WIFSIGNALED(status));
      EXPECT_TRUE(who == "old" || who == "new") << "no passphrase opens the database";
    }
  }
}

}  // namespace
}  // namespace dz::core
