#include "storage/io/syscalls.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "storage/io/standard_streams.hpp"
#include "storage/io/unique_fd.hpp"

namespace dz::storage {

void UniqueFd::reset() {
  if (fd_ >= 0) sys::close(std::exchange(fd_, -1));
}

namespace sys {
namespace {

std::atomic<FaultHook> g_hook{nullptr};

// True when the hook asks this call to fail (errno is then set).
bool injected(const char* call) {
  FaultHook hook = g_hook.load(std::memory_order_acquire);
  if (hook == nullptr) return false;
  int err = hook(call);
  if (err == 0) return false;
  errno = err;
  return true;
}

}  // namespace

void set_fault_hook(FaultHook hook) { g_hook.store(hook, std::memory_order_release); }

int open(const char* path, int flags, mode_t mode) {
  if (injected("open")) return -1;
  return keep_off_standard_streams(::open(path, flags | O_CLOEXEC, mode));
}
int close(int fd) {
  // A close is never failed on purpose: the descriptor must go either way.
  return ::close(fd);
}
ssize_t write(int fd, const void* buf, size_t n) {
  if (injected("write")) return -1;
  return ::write(fd, buf, n);
}
ssize_t read(int fd, void* buf, size_t n) {
  if (injected("read")) return -1;
  return ::read(fd, buf, n);
}
ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) {
  if (injected("pwrite")) return -1;
  return ::pwrite(fd, buf, n, offset);
}
int fsync(int fd) {
  if (injected("fsync")) return -1;
  return ::fsync(fd);
}
int fdatasync(int fd) {
  if (injected("fdatasync")) return -1;
  return ::fdatasync(fd);
}
int fchmod(int fd, mode_t mode) {
  if (injected("fchmod")) return -1;
  return ::fchmod(fd, mode);
}
int ftruncate(int fd, off_t length) {
  if (injected("ftruncate")) return -1;
  return ::ftruncate(fd, length);
}
int rename(const char* from, const char* to) {
  if (injected("rename")) return -1;
  return ::rename(from, to);
}
int unlink(const char* path) {
  if (injected("unlink")) return -1;
  return ::unlink(path);
}
int stat(const char* path, struct ::stat* st) {
  if (injected("stat")) return -1;
  return ::stat(path, st);
}
int fstat(int fd, struct ::stat* st) {
  if (injected("fstat")) return -1;
  return ::fstat(fd, st);
}
ssize_t copy_file_range(int in, int out, size_t n) {
  if (injected("copy_file_range")) return -1;
  return ::copy_file_range(in, nullptr, out, nullptr, n, 0);
}
int flock(int fd, int op) {
  if (injected("flock")) return -1;
  return ::flock(fd, op);
}

void* mmap(size_t length, int fd) {
  if (injected("mmap")) return MAP_FAILED;
  return ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
}
int msync(void* addr, size_t length, int flags) {
  if (injected("msync")) return -1;
  return ::msync(addr, length, flags);
}

}  // namespace sys
}  // namespace dz::storage
