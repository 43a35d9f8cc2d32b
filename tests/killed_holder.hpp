// Waiting out a killed child's file locks. When a process with several
// threads and a shared mapping of a file is killed, the kernel may drop its
// last reference to the file, and with it the file's lock, tens of
// milliseconds after the parent reaped it. A test that reopens a database
// right after killing a child that had it open waits here first, or it would
// read "database file is locked by another process".
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace dz::test_files {

// Returns once no process holds a lock on `path` (a file, or every regular
// file directly in a directory), or after ten seconds, when the reopen that
// follows reports the lock.
inline void wait_until_unlocked(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    for (const auto& entry : std::filesystem::directory_iterator(path, ec)) {
      if (entry.is_regular_file(ec)) wait_until_unlocked(entry.path());
    }
    return;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

}  // namespace dz::test_files
