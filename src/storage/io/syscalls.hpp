// Thin wrappers over the system calls the storage layer makes on files. Each
// first consults a process-wide fault hook, so tests can fail a chosen call
// and observe the order of calls; production code never installs one.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace dz::storage::sys {

// Called with the call's name ("open", "write", "fsync", ...) before the call;
// returns 0 to let it run, or an errno value to fail it with.
using FaultHook = int (*)(const char* call);
void set_fault_hook(FaultHook hook);

// Each returns what the system call returns (and sets errno); none retries.
// `open` never returns a standard stream's descriptor (0, 1 or 2).
int open(const char* path, int flags, mode_t mode = 0);
int close(int fd);
ssize_t write(int fd, const void* buf, size_t n);
ssize_t read(int fd, void* buf, size_t n);
ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset);
int fsync(int fd);
int fdatasync(int fd);
int fchmod(int fd, mode_t mode);
int ftruncate(int fd, off_t length);
int rename(const char* from, const char* to);
int unlink(const char* path);
int stat(const char* path, struct ::stat* st);
int fstat(int fd, struct ::stat* st);
ssize_t copy_file_range(int in, int out, size_t n);
int flock(int fd, int op);
void* mmap(size_t length, int fd);  // shared, read-write, from offset 0; MAP_FAILED on error
int msync(void* addr, size_t length, int flags);

}  // namespace dz::storage::sys
