#include "storage/io/standard_streams.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "storage/io/durable_file.hpp"
#include "storage/io/path_text.hpp"
#include "storage/io/syscalls.hpp"
#include "temp_dir.hpp"

namespace dz::storage {
namespace {

using testing::TempDir;

bool is_closed(int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

bool all_standard_streams_closed() { return is_closed(0) && is_closed(1) && is_closed(2); }

// Runs `body` in a child process whose descriptors in `closed` are closed
// first; the child's exit status is what `body` returns (0 when every check
// held, else the number of the check that failed).
int in_child_without(std::initializer_list<int> closed, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (int fd : closed) ::close(fd);
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

TEST(StandardStreamsTest, FileOpensNeverTakeAClosedStreamsPlace) {
  TempDir dir;
  const std::string side = dir.file("side");
  const std::string copy = dir.file("copy");
  const int status = in_child_without({0, 1, 2}, [&] {
    const int raw = sys::open(side.c_str(), O_RDWR | O_CREAT, 0600);
    if (raw < kFirstFileDescriptor) return 1;
    ::close(raw);
    if (!write_file_synced(side, bytes_of("side bytes"))) return 2;
    auto opened = open_regular_file(side, true);
    if (!opened || opened->get() < kFirstFileDescriptor) return 3;
    if (!write_file_atomic(side, bytes_of("replaced"))) return 4;
    if (!copy_file_durable(side, copy)) return 5;
    // Every descriptor went above the streams and was closed there: the
    // streams' places are as free as before.
    opened->reset();
    return all_standard_streams_closed() ? 0 : 6;
  });
  EXPECT_EQ(status, 0);
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 8);
}

TEST(StandardStreamsTest, KeepOffMovesALowDescriptorAndClosesIt) {
  const int status = in_child_without({0, 1, 2}, [] {
    const int low = ::open("/dev/null", O_RDONLY);
    if (low != 0) return 1;
    const int moved = keep_off_standard_streams(low);
    if (moved < kFirstFileDescriptor) return 2;
    if ((::fcntl(moved, F_GETFD) & FD_CLOEXEC) == 0) return 3;
    if (!is_closed(0)) return 4;
    // Failed opens and descriptors already above the streams pass through.
    if (keep_off_standard_streams(-1) != -1) return 5;
    return keep_off_standard_streams(moved) == moved ? 0 : 6;
  });
  EXPECT_EQ(status, 0);
}

TEST(StandardStreamsTest, FillOpensNullOntoTheClosedStreamsOnly) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const int status = in_child_without({0, 2}, [&] {
    // Standard output is the pipe to the parent, and must stay so.
    if (::dup2(pipe_ends[1], 1) != 1) return 1;
    fill_closed_standard_streams();
    char c;
    if (::read(0, &c, 1) != 0) return 2;  // end of input
    if (::write(2, "x", 1) != 1) return 3;
    struct stat err {}, null {};
    if (::fstat(2, &err) != 0 || ::stat("/dev/null", &null) != 0 || err.st_rdev != null.st_rdev) return 4;
    if (::write(1, "kept", 4) != 4) return 5;
    // Filled streams are inherited by children, as streams are.
    return (::fcntl(0, F_GETFD) & FD_CLOEXEC) == 0 ? 0 : 6;
  });
  ::close(pipe_ends[1]);
  char got[8] = {};
  EXPECT_EQ(::read(pipe_ends[0], got, sizeof got), 4);
  ::close(pipe_ends[0]);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(std::string(got), "kept");
}

TEST(PathTextTest, ANulInAPathIsRefusedAsSuch) {
  TempDir dir;
  const std::string existing = dir.file("a");
  ASSERT_TRUE(write_file_synced(existing, bytes_of("a")));
  // The text before the NUL names a file that exists: without the check
  // each call would act on it.
  const std::string with_nul = existing + std::string("\0b", 2);
  const std::string said = "path contains a NUL character: " + existing + "\\0b";
  EXPECT_TRUE(refuse_nul_in_path(existing));
  EXPECT_EQ(refuse_nul_in_path(with_nul).error().display(), said);
  EXPECT_EQ(refuse_nul_in_path(with_nul).error().kind, IoErrorKind::InvalidInput);
  EXPECT_EQ(path_exists(with_nul).error().display(), said);
  EXPECT_EQ(open_regular_file(with_nul, false).error().display(), said);
  EXPECT_EQ(write_file_synced(with_nul, bytes_of("x")).error().display(), said);
  EXPECT_EQ(write_file_atomic(with_nul, bytes_of("x")).error().display(), said);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace dz::storage
