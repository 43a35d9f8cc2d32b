#include "core/file_ops.hpp"

#include "storage/io/durable_file.hpp"
#include "storage/io/path_text.hpp"
#include "storage/io/standard_streams.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace dz::core {

namespace fs = std::filesystem;

namespace {

std::atomic<uint64_t> g_count{0};
std::atomic<uint64_t> g_syncs{0};
std::atomic<uint64_t> g_target{0};
std::atomic<uint64_t> g_repeat{1};
std::atomic<FaultAction> g_action{FaultAction::None};
std::atomic<bool> g_reached{false};

[[noreturn]] void die_now() {
  ::kill(::getpid(), SIGKILL);
  ::_exit(137);
}

// Runs one counted operation under the armed fault plan.
template <class Op>
auto counted(Op&& op) -> decltype(op()) {
  const uint64_t n = g_count.fetch_add(1) + 1;
  const uint64_t target = g_target.load();
  const bool hit = g_action.load() != FaultAction::None && n >= target &&
                   (n == target || (g_action == FaultAction::FailWithEio && n - target < g_repeat.load()));
  if (hit) {
    g_reached = true;
    if (g_action == FaultAction::KillBefore) die_now();
    if (g_action == FaultAction::FailWithEio) return fail(IoError::from_errno(EIO));
  }
  auto result = op();
  if (hit && g_action == FaultAction::KillAfter) die_now();
  return result;
}

IoError last_error() { return IoError::last_os_error(); }

// Retries a system call returning -1 while it is interrupted by a signal.
template <class Call>
auto retry(Call&& call) {
  for (;;) {
    auto r = call();
    if (r != -1 || errno != EINTR) return r;
  }
}

}  // namespace

IoError io_message(IoErrorKind kind, std::string message) { return IoError::custom(kind, std::move(message)); }

IoResult<FileDesc> open_regular(const fs::path& path, bool writable) {
  return storage::open_regular_file(path.string(), writable);
}

IoResult<bool> path_present(const fs::path& path) {
  auto type = entry_type(path);
  if (!type) return fail(std::move(type).error());
  return *type != EntryType::Missing;
}

IoResult<EntryType> entry_type(const fs::path& path) {
  DZ_CHECK(storage::refuse_nul_in_path(path.native()));
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return EntryType::Missing;
    return fail(last_error());
  }
  if (S_ISREG(st.st_mode)) return EntryType::Regular;
  if (S_ISDIR(st.st_mode)) return EntryType::Directory;
  return EntryType::Other;
}

IoResult<std::vector<std::string>> list_directory(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fail(last_error());
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      const int err = errno;
      ::closedir(d);
      if (err != 0) return fail(IoError::from_errno(err));
      return names;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
}

IoResult<uint64_t> file_size(const FileDesc& f) {
  struct stat st{};
  if (::fstat(f.get(), &st) != 0) return fail(last_error());
  return static_cast<uint64_t>(st.st_size);
}

IoResult<mode_t> file_mode(const FileDesc& f) {
  struct stat st{};
  if (::fstat(f.get(), &st) != 0) return fail(last_error());
  return st.st_mode & 07777;
}

IoResult<uint64_t> seek_to(const FileDesc& f, uint64_t offset) {
  const off_t r = ::lseek(f.get(), static_cast<off_t>(offset), SEEK_SET);
  if (r < 0) return fail(last_error());
  return static_cast<uint64_t>(r);
}

IoResult<uint64_t> seek_end(const FileDesc& f) {
  const off_t r = ::lseek(f.get(), 0, SEEK_END);
  if (r < 0) return fail(last_error());
  return static_cast<uint64_t>(r);
}

IoResult<size_t> read_at(const FileDesc& f, uint64_t offset, std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = retry([&] {
      return ::pread(f.get(), out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    });
    if (n < 0) return fail(last_error());
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

IoResult<size_t> read_some_all(const FileDesc& f, std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = retry([&] { return ::read(f.get(), out.data() + done, out.size() - done); });
    if (n < 0) return fail(last_error());
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

IoResult<void> set_mode(const FileDesc& f, mode_t mode) {
  if (retry([&] { return ::fchmod(f.get(), mode); }) != 0) return fail(last_error());
  return {};
}

// A path holding a NUL is refused before the system could act on the text
// before it, and the new file never takes a closed standard stream's place.
IoResult<FileDesc> create_new(const fs::path& path, bool readable) {
  DZ_CHECK(storage::refuse_nul_in_path(path.native()));
  return counted([&]() -> IoResult<FileDesc> {
    const int flags = (readable ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    FileDesc f(storage::keep_off_standard_streams(retry([&] { return ::open(path.c_str(), flags, 0666); })));
    if (!f.valid()) return fail(last_error());
    return f;
  });
}

namespace {
IoResult<void> write_loop(const FileDesc& f, std::optional<uint64_t> offset, std::span<const uint8_t> b) {
  size_t done = 0;
  while (done < b.size()) {
    const ssize_t n = retry([&] {
      return offset ? ::pwrite(f.get(), b.data() + done, b.size() - done, static_cast<off_t>(*offset + done))
                    : ::write(f.get(), b.data() + done, b.size() - done);
    });
    if (n < 0) return fail(last_error());
    if (n == 0) return fail(io_message(IoErrorKind::WriteZero, "failed to write whole buffer"));
    done += static_cast<size_t>(n);
  }
  return {};
}
}  // namespace

IoResult<void> write_all(const FileDesc& f, std::span<const uint8_t> bytes) {
  return counted([&] { return write_loop(f, std::nullopt, bytes); });
}

IoResult<void> write_all_at(const FileDesc& f, uint64_t offset, std::span<const uint8_t> bytes) {
  return counted([&] { return write_loop(f, offset, bytes); });
}

IoResult<void> sync_data(const FileDesc& f) {
  g_syncs.fetch_add(1, std::memory_order_relaxed);
  return counted([&]() -> IoResult<void> {
    if (retry([&] { return ::fdatasync(f.get()); }) != 0) return fail(last_error());
    return {};
  });
}

IoResult<void> sync_all(const FileDesc& f) {
  g_syncs.fetch_add(1, std::memory_order_relaxed);
  return counted([&]() -> IoResult<void> {
    if (retry([&] { return ::fsync(f.get()); }) != 0) return fail(last_error());
    return {};
  });
}

IoResult<void> sync_parent_directory(const fs::path& path) {
  return counted([&] { return storage::sync_directory(path.string()); });
}

IoResult<void> rename_path(const fs::path& from, const fs::path& to) {
  return counted([&]() -> IoResult<void> {
    if (::renameat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str()) != 0) return fail(last_error());
    return {};
  });
}

IoResult<void> rename_no_replace(const fs::path& from, const fs::path& to) {
  return counted([&]() -> IoResult<void> {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) return fail(last_error());
    return {};
  });
}

IoResult<bool> lookup_present(const fs::path& path) {
  return counted([&] { return path_present(path); });
}

IoResult<bool> lookup_metadata(const fs::path& path) {
  DZ_CHECK(storage::refuse_nul_in_path(path.native()));
  return counted([&]() -> IoResult<bool> {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return fail(last_error());
  });
}

IoResult<void> remove_file(const fs::path& path) {
  return counted([&]() -> IoResult<void> {
    if (::unlinkat(AT_FDCWD, path.c_str(), 0) != 0) return fail(last_error());
    return {};
  });
}

IoResult<void> make_directory(const fs::path& path) {
  return counted([&]() -> IoResult<void> {
    if (::mkdirat(AT_FDCWD, path.c_str(), 0777) != 0) return fail(last_error());
    return {};
  });
}

IoResult<void> remove_directory(const fs::path& path) {
  return counted([&]() -> IoResult<void> {
    if (::unlinkat(AT_FDCWD, path.c_str(), AT_REMOVEDIR) != 0) return fail(last_error());
    return {};
  });
}

IoResult<void> truncate_to(const FileDesc& f, uint64_t length) {
  return counted([&]() -> IoResult<void> {
    if (retry([&] { return ::ftruncate(f.get(), static_cast<off_t>(length)); }) != 0) return fail(last_error());
    return {};
  });
}

void arm_file_fault(FaultAction action, uint64_t n, uint64_t repeat) {
  g_action = FaultAction::None;
  g_count = 0;
  g_reached = false;
  g_target = n;
  g_repeat = repeat;
  g_action = action;
}

void disarm_file_fault() {
  g_action = FaultAction::None;
  g_target = 0;
}

uint64_t counted_file_operations() { return g_count.load(); }
uint64_t file_syncs() { return g_syncs.load(std::memory_order_relaxed); }
bool file_fault_reached() { return g_reached.load(); }

}  // namespace dz::core
