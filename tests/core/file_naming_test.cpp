#include "core/file_naming.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "core/audit/format.hpp"
#include "core/builder.hpp"
#include "core_test_util.hpp"

namespace dz::core {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using testing::write_all_bytes;

std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

DatabaseBuilder builder_for(const std::string& path) {
  DatabaseBuilder b(path);
  b.argon2_profile(Argon2Profile::Iot);
  b.passphrase(bytes_of("secret"));
  return b;
}

TEST(FileNamingTest, OnlyABareSystemErrorGetsTheFileNamed) {
  const StorageError bare(storage::IoError::from_errno(ENOENT));
  const StorageError named = naming_file(bare, "key file", "/d/x.db.vantrel-keys");
  EXPECT_EQ(named.display(), "I/O error: key file /d/x.db.vantrel-keys: No such file or directory (os error 2)");
  // The kind and the code stay, for callers that decide by them.
  ASSERT_NE(named.io_error(), nullptr);
  EXPECT_EQ(named.io_error()->kind, IoErrorKind::NotFound);
  EXPECT_EQ(named.io_error()->os_code, ENOENT);
  const StorageError kept[] = {
      StorageError(io_message(IoErrorKind::InvalidData, "/d/x.db is not a regular file")),
      StorageError(storage::StorageErrorKind::BadPassphrase),
      named,
  };
  for (const StorageError& e : kept) EXPECT_EQ(naming_file(e, "database file", "/d/x.db").display(), e.display());
}

// Each failure to open or create names the file it concerns; only a missing
// database (in a directory that exists) is one that creating would mend.
TEST(FileNamingTest, OpenAndCreateFailuresNameTheirFile) {
  ScratchDir dir;
  const std::string db = (dir / "notes.db").string();
  const std::string kf = db + ".vantrel-keys";
  const std::string nokey = (dir / "nokey.db").string();
  ASSERT_TRUE(builder_for(db).create());
  ASSERT_TRUE(builder_for(nokey).create());
  fs::remove(nokey + ".vantrel-keys");
  write_all_bytes(dir / "plain", {1});
  const std::string under_file = (dir / "plain" / "x.db").string();
  const std::string in_missing_dir = (dir / "nodir" / "x.db").string();
  const std::string looped = (dir / "looped.db").string();
  ASSERT_TRUE(builder_for(looped).create());
  const std::string looped_audit = audit::audit_log_path(looped).string();
  fs::remove(looped_audit);
  fs::create_symlink(looped_audit, looped_audit);
  const std::string nul_path = db + std::string("\0x", 2);

  struct Case {
    const char* what;
    std::function<Result<std::shared_ptr<DatabaseHandle>, StorageError>()> run;
    std::string path;
    std::string said;
    bool missing;
  };
  const std::string enoent = "No such file or directory (os error 2)";
  const std::string fresh = (dir / "fresh.db").string();
  const Case cases[] = {
      {"missing database", [&] { return builder_for(fresh).open(); }, fresh,
       "I/O error: database file " + fresh + ": " + enoent, true},
      {"missing key file", [&] { return builder_for(nokey).open(); }, nokey,
       "I/O error: key file " + nokey + ".vantrel-keys: " + enoent, false},
      {"database in a missing directory", [&] { return builder_for(in_missing_dir).open(); }, in_missing_dir,
       "I/O error: database file " + in_missing_dir + ": " + enoent, false},
      {"database under a file", [&] { return builder_for(under_file).open(); }, under_file,
       "I/O error: database file " + under_file + ": Not a directory (os error 20)", false},
      {"create under a file", [&] { return builder_for(under_file).create(); }, under_file,
       "I/O error: database file " + under_file + ": Not a directory (os error 20)", false},
      {"create over a database", [&] { return builder_for(db).create(); }, db,
       "I/O error: database file " + db + ": File exists (os error 17)", false},
      {"audit log that cannot be opened", [&] { return builder_for(looped).open(); }, looped,
       "I/O error: audit log " + looped_audit + ": Too many levels of symbolic links (os error 40)", false},
      {"open with a NUL in the path", [&] { return builder_for(nul_path).open(); }, nul_path,
       "I/O error: path contains a NUL character: " + db + "\\0x", false},
      {"create with a NUL in the path", [&] { return builder_for(nul_path).create(); }, nul_path,
       "I/O error: path contains a NUL character: " + db + "\\0x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = c.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.said);
    EXPECT_EQ(database_file_missing(r.error(), c.path), c.missing);
  }
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_FALSE(fs::exists(dir / "nodir"));
  EXPECT_TRUE(builder_for(db).open());
}

// A process started with its standard streams closed: no database, key file
// or audit log may take their places, or the process's output would land in
// them.
TEST(FileNamingTest, DatabaseFilesNeverTakeAClosedStreamsPlace) {
  ScratchDir dir;
  const std::string db = (dir / "notes.db").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (int fd = 0; fd < 3; ++fd) ::close(fd);
    auto closed = [] {
      for (int fd = 0; fd < 3; ++fd)
        if (::fcntl(fd, F_GETFD) != -1) return false;
      return true;
    };
    {
      auto made = builder_for(db).create();
      if (!made || !closed()) ::_exit(1);
      auto w = (*made)->begin_write();
      if (!w || !w->create_table("t") || !w->table_insert("t", bytes_of("k"), bytes_of("v")) ||
          !std::move(*w).commit())
        ::_exit(2);
    }
    auto opened = builder_for(db).open();
    ::_exit(opened && closed() ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto reopened = builder_for(db).open();
  ASSERT_TRUE(reopened) << reopened.error().display();
  auto read = (*reopened)->begin_read();
  auto value = read.table_get("t", bytes_of("k"));
  ASSERT_TRUE(value && *value);
  EXPECT_EQ(std::string((*value)->begin(), (*value)->end()), "v");
}

}  // namespace
}  // namespace dz::core
