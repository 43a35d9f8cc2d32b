#include "storage/io/durable_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "fault_hook.hpp"
#include "temp_dir.hpp"

namespace dz::storage {
namespace {

using testing::FaultRecorder;
using testing::TempDir;

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

mode_t current_umask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

TEST(WriteFileAtomicTest, CreatesOrReplacesKeepingPermissions) {
  TempDir dir;
  std::string target = dir.file("side");
  auto created = write_file_atomic(target, bytes_of("first"));
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_TRUE(created->durable());
  EXPECT_EQ(read_text(target), "first");
  EXPECT_EQ(mode_of(target), 0666 & ~current_umask());

  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  ASSERT_TRUE(write_file_atomic(target, bytes_of("second")));
  EXPECT_EQ(read_text(target), "second");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"side"});
}

TEST(WriteFileAtomicTest, RefusesADirectoryAndLeavesNoTemporary) {
  TempDir dir;
  std::string target = dir.file("sub");
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  auto r = write_file_atomic(target, bytes_of("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), target + " is not a regular file");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"sub"});
}

TEST(WriteFileAtomicTest, SkipsOccupiedTemporaryNamesUpToTheLimit) {
  TempDir dir;
  std::string target = dir.file("t");
  // One occupied name: the next counter value is used instead.
  write_text(atomic_write_temp_path(target, atomic_write_next_counter()), "squatter");
  ASSERT_TRUE(write_file_atomic(target, bytes_of("ok")));
  EXPECT_EQ(read_text(target), "ok");

  uint64_t next = atomic_write_next_counter();
  for (uint64_t n = next; n < next + 1024; ++n) write_text(atomic_write_temp_path(target, n), "");
  auto r = write_file_atomic(target, bytes_of("never"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "could not reserve a unique atomic-write temporary path");
  EXPECT_EQ(read_text(target), "ok");
}

TEST(WriteFileAtomicTest, BareFileNameSyncsTheCurrentDirectory) {
  TempDir dir;
  char old_cwd[4096];
  ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  auto r = write_file_atomic("bare", bytes_of("b"));
  ASSERT_EQ(::chdir(old_cwd), 0);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r->durable());
  EXPECT_EQ(read_text(dir.file("bare")), "b");
}

TEST(WriteFileAtomicTest, CallsHappenInDurableOrder) {
  TempDir dir;
  std::string target = dir.file("t");
  write_text(target, "old");
  FaultRecorder rec;
  ASSERT_TRUE(write_file_atomic(target, bytes_of("new")));
  EXPECT_EQ(rec.calls(), (std::vector<std::string>{"open", "stat", "write", "fchmod", "fsync",
                                                   "rename", "open", "fdatasync"}));
}

TEST(WriteFileAtomicTest, AFailingStepLeavesTargetAndNoTemporary) {
  for (const char* call : {"stat", "write", "fchmod", "fsync", "rename"}) {
    SCOPED_TRACE(call);
    TempDir dir;
    std::string target = dir.file("t");
    write_text(target, "old");
    FaultRecorder rec;
    rec.fail(call, EIO);
    auto r = write_file_atomic(target, bytes_of("new"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Input/output error (os error 5)");
    EXPECT_EQ(read_text(target), "old");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"t"});
  }
}

TEST(WriteFileAtomicTest, InterruptedCallsAreRetried) {
  TempDir dir;
  std::string target = dir.file("t");
  for (const char* call : {"open", "fsync", "rename", "fdatasync"}) {
    FaultRecorder rec;
    rec.fail(call, EINTR, 0, 2);
    auto r = write_file_atomic(target, bytes_of(call));
    ASSERT_TRUE(r) << call;
    EXPECT_TRUE(r->durable());
    EXPECT_EQ(read_text(target), call);
  }
}

TEST(WriteFileAtomicTest, ReportsAnUnconfirmedDirectoryAndAFailedCleanup) {
  TempDir dir;
  std::string target = dir.file("t");
  {
    FaultRecorder rec;
    rec.fail("fdatasync", EIO);
    auto r = write_file_atomic(target, bytes_of("new"));
    ASSERT_TRUE(r);
    ASSERT_FALSE(r->durable());
    EXPECT_EQ(r->directory_error->display(), "Input/output error (os error 5)");
    EXPECT_EQ(read_text(target), "new");
  }
  {
    FaultRecorder rec;
    rec.fail("unlink", EACCES);
    // A refused write (target turned into a directory) followed by a failed
    // cleanup names both errors.
    std::string d = dir.file("d");
    ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
    auto r = write_file_atomic(d, bytes_of("x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "atomic replacement failed (" + d +
                                       " is not a regular file); temporary-file cleanup also "
                                       "failed (Permission denied (os error 13))");
  }
}

TEST(OpenRegularFileTest, RefusesLinksFifosAndDirectories) {
  TempDir dir;
  std::string file = dir.file("f");
  write_text(file, "x");
  EXPECT_TRUE(open_regular_file(file, true));
  std::string link = dir.file("link");
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  auto via_link = open_regular_file(link, false);
  ASSERT_FALSE(via_link);
  EXPECT_EQ(via_link.error().os_code, ELOOP);
  std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto via_fifo = open_regular_file(fifo, false);
  ASSERT_FALSE(via_fifo);
  EXPECT_EQ(via_fifo.error().display(), fifo + " is not a regular file");
  auto missing = open_regular_file(dir.file("none"), false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);
}

TEST(WriteKeyFileNewTest, NeverReplacesAndNeverLeavesHalfAFile) {
  TempDir dir;
  std::string path = dir.file("k");
  std::array<uint8_t, kKeyFileSize> key{};
  key.fill(0xAB);
  ASSERT_TRUE(write_key_file_new(path, key));
  EXPECT_EQ(read_text(path), std::string(kKeyFileSize, '\xAB'));

  key.fill(0x01);
  auto again = write_key_file_new(path, key);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, IoErrorKind::AlreadyExists);
  EXPECT_EQ(read_text(path), std::string(kKeyFileSize, '\xAB'));

  for (const char* call : {"write", "fdatasync"}) {
    std::string fresh = dir.file(std::string("k_") + call);
    FaultRecorder rec;
    rec.fail(call, EIO);
    ASSERT_FALSE(write_key_file_new(fresh, key));
    EXPECT_FALSE(*path_exists(fresh)) << call;
  }
  {
    // The directory sync is the second fdatasync; it fails, the file goes.
    std::string fresh = dir.file("k_dir");
    FaultRecorder rec;
    rec.fail("fdatasync", EIO, 1);
    auto r = write_key_file_new(fresh, key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_code, EIO);
    EXPECT_FALSE(*path_exists(fresh));
  }
}

TEST(SmallWritesTest, SyncedWritesAppendsRecordsAndLengths) {
  TempDir dir;
  std::string path = dir.file("s");
  ASSERT_TRUE(write_file_synced(path, bytes_of("abc")));
  ASSERT_TRUE(write_file_synced(path, bytes_of("xy")));
  EXPECT_EQ(read_text(path), "xy");
  ASSERT_TRUE(write_file_synced_at_open(path, bytes_of("z")));
  EXPECT_EQ(read_text(path), "xyz");
  EXPECT_FALSE(write_file_synced_at_open(dir.file("missing"), bytes_of("z")));

  std::array<uint8_t, kStoreRecordSize> record{};
  record.fill('r');
  ASSERT_TRUE(write_store_record_at(path, 1024, record));
  std::string text = read_text(path);
  ASSERT_EQ(text.size(), 1024 + kStoreRecordSize);
  EXPECT_EQ(text.substr(0, 3), "xyz");
  EXPECT_EQ(text[3], '\0');
  EXPECT_EQ(text.substr(1024), std::string(kStoreRecordSize, 'r'));

  ASSERT_TRUE(set_file_len_synced(path, 2));
  EXPECT_EQ(read_text(path), "xy");
  ASSERT_TRUE(set_file_len_synced(path, 4));
  EXPECT_EQ(read_text(path), std::string("xy\0\0", 4));
}

TEST(CopyFileDurableTest, CopiesBytesAndModeAndCleansUpOnFailure) {
  TempDir dir;
  std::string src = dir.file("src");
  std::string big(100000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  write_text(src, big);
  ASSERT_EQ(::chmod(src.c_str(), 0640), 0);
  ASSERT_TRUE(copy_file_durable(src, dir.file("dst")));
  EXPECT_EQ(read_text(dir.file("dst")), big);
  EXPECT_EQ(mode_of(dir.file("dst")), 0640u);
  EXPECT_FALSE(copy_file_durable(src, dir.file("dst")));  // never overwrites

  {
    // Without in-kernel copies the plain read/write loop copies the same bytes.
    FaultRecorder rec;
    rec.fail("copy_file_range", EXDEV);
    ASSERT_TRUE(copy_file_durable(src, dir.file("dst2")));
    EXPECT_EQ(read_text(dir.file("dst2")), big);
  }
  {
    FaultRecorder rec;
    rec.fail("fsync", EIO);
    ASSERT_FALSE(copy_file_durable(src, dir.file("dst3")));
    EXPECT_FALSE(*path_exists(dir.file("dst3")));
  }
}

TEST(PathExistsTest, DistinguishesMissingFromErrors) {
  TempDir dir;
  write_text(dir.file("f"), "");
  EXPECT_TRUE(*path_exists(dir.file("f")));
  EXPECT_FALSE(*path_exists(dir.file("g")));
  auto through_file = path_exists(dir.file("f") + "/x");
  ASSERT_FALSE(through_file);
  EXPECT_EQ(through_file.error().os_code, ENOTDIR);
}

TEST(LockFileExclusiveTest, SecondOpenerFailsAtOnce) {
  TempDir dir;
  std::string path = dir.file("db");
  write_text(path, "");
  auto a = open_regular_file(path, true);
  auto b = open_regular_file(path, true);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(lock_file_exclusive(a->get()));
  auto second = lock_file_exclusive(b->get());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), "database file is locked by another process");
  a->reset();  // closing releases the lock
  EXPECT_TRUE(lock_file_exclusive(b->get()));
  auto bad = lock_file_exclusive(-1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), StorageErrorKind::Io);
}

}  // namespace
}  // namespace dz::storage
