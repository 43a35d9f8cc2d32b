#include "storage/io/durable_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "storage/error.hpp"
#include "storage/io/path_text.hpp"
#include "storage/io/syscalls.hpp"

namespace dz::storage {
namespace {

constexpr int kMaxTempCollisions = 1024;
constexpr mode_t kNewFileMode = 0666;

std::atomic<uint64_t> g_temp_counter{0};

IoError os_error() { return IoError::last_os_error(); }

template <class F>
auto retry_eintr(F f) {
  for (;;) {
    auto r = f();
    if (r >= 0 || errno != EINTR) return r;
  }
}

Result<UniqueFd, IoError> open_fd(const std::string& path, int flags, mode_t mode = 0) {
  DZ_CHECK(refuse_nul_in_path(path));
  int fd = retry_eintr([&] { return sys::open(path.c_str(), flags, mode); });
  if (fd < 0) return fail(os_error());
  return UniqueFd(fd);
}

IoError not_regular(const std::string& path) {
  return IoError::custom(IoErrorKind::InvalidInput, path + " is not a regular file");
}

// The directory that holds `path`; "." for a bare name.
std::string parent_directory(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  std::string parent = p.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  if (parent.empty()) return p == "/" ? "." : "/";
  return parent;
}

Result<void, IoError> close_checked(UniqueFd& fd) {
  // The data is already flushed; a failing close changes nothing on disk.
  fd.reset();
  return {};
}

}  // namespace

Result<void, IoError> write_all_fd(int fd, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = sys::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error());
    }
    if (n == 0) return fail(IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer"));
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<void, IoError> fsync_fd(int fd) {
  if (retry_eintr([&] { return sys::fsync(fd); }) < 0) return fail(os_error());
  return {};
}

Result<void, IoError> fdatasync_fd(int fd) {
  if (retry_eintr([&] { return sys::fdatasync(fd); }) < 0) return fail(os_error());
  return {};
}

uint64_t atomic_write_next_counter() { return g_temp_counter.load(); }

std::string atomic_write_temp_path(const std::string& target, uint64_t n) {
  return target + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(n);
}

Result<void, IoError> sync_directory(const std::string& path) {
  auto dir = DZ_TRY(open_fd(parent_directory(path), O_RDONLY | O_DIRECTORY));
  DZ_CHECK(fdatasync_fd(dir.get()));
  return close_checked(dir);
}

Result<AtomicReplace, IoError> write_file_atomic(const std::string& path,
                                                 std::span<const uint8_t> bytes) {
  DZ_CHECK(refuse_nul_in_path(path));
  std::string temp;
  UniqueFd fd;
  for (int collisions = 0;; ++collisions) {
    if (collisions == kMaxTempCollisions) {
      return fail(IoError::custom(IoErrorKind::AlreadyExists,
                                  "could not reserve a unique atomic-write temporary path"));
    }
    temp = atomic_write_temp_path(path, g_temp_counter.fetch_add(1));
    int raw = retry_eintr(
        [&] { return sys::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, kNewFileMode); });
    if (raw >= 0) {
      fd = UniqueFd(raw);
      break;
    }
    if (errno != EEXIST) return fail(os_error());
  }

  // Steps after creation: any failure removes the temporary file again.
  auto replace = [&]() -> Result<void, IoError> {
    struct ::stat st {};
    bool target_exists = true;
    if (retry_eintr([&] { return sys::stat(path.c_str(), &st); }) < 0) {
      if (errno != ENOENT) return fail(os_error());
      target_exists = false;
    } else if (!S_ISREG(st.st_mode)) {
      return fail(not_regular(path));
    }
    DZ_CHECK(write_all_fd(fd.get(), bytes));
    if (target_exists &&
        retry_eintr([&] { return sys::fchmod(fd.get(), st.st_mode & 07777); }) < 0) {
      return fail(os_error());
    }
    DZ_CHECK(fsync_fd(fd.get()));
    fd.reset();
    if (retry_eintr([&] { return sys::rename(temp.c_str(), path.c_str()); }) < 0) {
      return fail(os_error());
    }
    return {};
  };

  if (auto done = replace(); !done) {
    fd.reset();
    if (retry_eintr([&] { return sys::unlink(temp.c_str()); }) < 0 && errno != ENOENT) {
      IoError cleanup = os_error();
      return fail(IoError::custom(done.error().kind, "atomic replacement failed (" +
                                                         done.error().display() +
                                                         "); temporary-file cleanup also failed (" +
                                                         cleanup.display() + ")"));
    }
    return fail(std::move(done).error());
  }
  AtomicReplace out;
  if (auto dir = sync_directory(path); !dir) out.directory_error = std::move(dir).error();
  return out;
}

Result<UniqueFd, IoError> open_regular_file(const std::string& path, bool writable) {
  int flags = (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK;
  auto fd = DZ_TRY(open_fd(path, flags));
  struct ::stat st {};
  if (sys::fstat(fd.get(), &st) < 0) return fail(os_error());
  if (!S_ISREG(st.st_mode)) return fail(not_regular(path));
  return fd;
}

Result<void, IoError> write_file_synced(const std::string& path, std::span<const uint8_t> bytes) {
  auto fd = DZ_TRY(open_fd(path, O_WRONLY | O_CREAT | O_TRUNC, kNewFileMode));
  DZ_CHECK(write_all_fd(fd.get(), bytes));
  DZ_CHECK(fdatasync_fd(fd.get()));
  DZ_CHECK(close_checked(fd));
  return sync_directory(path);
}

Result<void, IoError> write_file_synced_at_open(const std::string& path,
                                                std::span<const uint8_t> bytes) {
  auto fd = DZ_TRY(open_fd(path, O_WRONLY | O_APPEND));
  DZ_CHECK(write_all_fd(fd.get(), bytes));
  DZ_CHECK(fdatasync_fd(fd.get()));
  return close_checked(fd);
}

Result<void, IoError> write_store_record_at(const std::string& path, uint64_t offset,
                                            std::span<const uint8_t, kStoreRecordSize> record) {
  if (offset > static_cast<uint64_t>(INT64_MAX) - kStoreRecordSize) {
    return fail(IoError::custom(IoErrorKind::InvalidInput,
                                "I/O range exceeds the addressable byte range"));
  }
  auto fd = DZ_TRY(open_fd(path, O_WRONLY));
  size_t done = 0;
  while (done < record.size()) {
    ssize_t n = sys::pwrite(fd.get(), record.data() + done, record.size() - done,
                            static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error());
    }
    if (n == 0) return fail(IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer"));
    done += static_cast<size_t>(n);
  }
  DZ_CHECK(fdatasync_fd(fd.get()));
  return close_checked(fd);
}

Result<void, IoError> set_file_len_synced(const std::string& path, uint64_t length) {
  if (length > static_cast<uint64_t>(INT64_MAX)) {
    return fail(IoError::custom(IoErrorKind::InvalidInput,
                                "I/O range exceeds the addressable byte range"));
  }
  auto fd = DZ_TRY(open_fd(path, O_WRONLY));
  if (retry_eintr([&] { return sys::ftruncate(fd.get(), static_cast<off_t>(length)); }) < 0) {
    return fail(os_error());
  }
  DZ_CHECK(fsync_fd(fd.get()));
  return close_checked(fd);
}

Result<void, IoError> write_key_file_new(const std::string& path,
                                         std::span<const uint8_t, kKeyFileSize> bytes) {
  auto fd = DZ_TRY(open_fd(path, O_WRONLY | O_CREAT | O_EXCL, kNewFileMode));
  auto written = [&]() -> Result<void, IoError> {
    DZ_CHECK(write_all_fd(fd.get(), bytes));
    DZ_CHECK(fdatasync_fd(fd.get()));
    return close_checked(fd);
  }();
  if (!written) {
    fd.reset();
    retry_eintr([&] { return sys::unlink(path.c_str()); });
    return written;
  }
  if (auto dir = sync_directory(path); !dir) {
    retry_eintr([&] { return sys::unlink(path.c_str()); });
    (void)sync_directory(path);
    return dir;
  }
  return {};
}

Result<void, IoError> copy_file_durable(const std::string& source, const std::string& target) {
  auto in = DZ_TRY(open_regular_file(source, false));
  struct ::stat st {};
  if (sys::fstat(in.get(), &st) < 0) return fail(os_error());
  auto out = DZ_TRY(open_fd(target, O_WRONLY | O_CREAT | O_EXCL, kNewFileMode));

  auto copy = [&]() -> Result<void, IoError> {
    bool kernel_copy = true;
    for (;;) {
      if (kernel_copy) {
        ssize_t n = sys::copy_file_range(in.get(), out.get(), size_t{1} << 30);
        if (n > 0) continue;
        if (n == 0) break;
        if (errno == EINTR) continue;
        // Filesystems or kernels without in-kernel copies: fall back to plain
        // reads and writes from where the kernel stopped.
        if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL ||
            errno == EBADF || errno == EPERM) {
          kernel_copy = false;
          continue;
        }
        return fail(os_error());
      }
      uint8_t buf[8192];
      ssize_t n = sys::read(in.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(os_error());
      }
      if (n == 0) break;
      DZ_CHECK(write_all_fd(out.get(), std::span<const uint8_t>(buf, static_cast<size_t>(n))));
    }
    if (retry_eintr([&] { return sys::fchmod(out.get(), st.st_mode & 07777); }) < 0) {
      return fail(os_error());
    }
    DZ_CHECK(fsync_fd(out.get()));
    return {};
  };
  if (auto done = copy(); !done) {
    out.reset();
    retry_eintr([&] { return sys::unlink(target.c_str()); });
    return done;
  }
  out.reset();
  return {};
}

Result<bool, IoError> path_exists(const std::string& path) {
  DZ_CHECK(refuse_nul_in_path(path));
  struct ::stat st {};
  if (retry_eintr([&] { return sys::stat(path.c_str(), &st); }) == 0) return true;
  if (errno == ENOENT) return false;
  return fail(os_error());
}

Result<void, StorageError> lock_file_exclusive(int fd) {
  if (retry_eintr([&] { return sys::flock(fd, LOCK_EX | LOCK_NB); }) == 0) return {};
  if (errno == EWOULDBLOCK) return fail(StorageError(StorageErrorKind::DatabaseLocked));
  return fail(StorageError(os_error()));
}

}  // namespace dz::storage
