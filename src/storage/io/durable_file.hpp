// Durable writes of the small side files (key file, key backups, key stores,
// audit log) and the exclusive lock of the database file. After a crash each
// file is wholly old or wholly new and its directory entry is on disk; nothing
// but plain files is followed or written.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/result.hpp"
#include "storage/error.hpp"
#include "storage/io/unique_fd.hpp"
#include "storage/io_error.hpp"

namespace dz::storage {

inline constexpr size_t kStoreRecordSize = 512;
inline constexpr size_t kKeyFileSize = 172;

// The outcome of a completed atomic replacement. The file was replaced; when
// `directory_error` is set, its directory entry could not be made durable and
// the caller reports a durability failure after the completed operation.
struct AtomicReplace {
  std::optional<IoError> directory_error;
  bool durable() const { return !directory_error.has_value(); }
};

// Writes the bytes to a unique temporary file beside the target, flushes it,
// gives it the target's permissions, renames it over the target and flushes
// the directory. On failure the target is unchanged and no temporary remains.
Result<AtomicReplace, IoError> write_file_atomic(const std::string& path,
                                                 std::span<const uint8_t> bytes);

// Flushes the directory holding `path` ("." for a bare file name).
Result<void, IoError> sync_directory(const std::string& path);

// Opens a plain file without following a symbolic link or blocking on a FIFO.
Result<UniqueFd, IoError> open_regular_file(const std::string& path, bool writable);

// Creates or truncates the file, writes the bytes, flushes, syncs the directory.
Result<void, IoError> write_file_synced(const std::string& path, std::span<const uint8_t> bytes);

// Appends the bytes to an existing file and flushes it.
Result<void, IoError> write_file_synced_at_open(const std::string& path,
                                                std::span<const uint8_t> bytes);

// Writes one 512-byte record at the offset of an existing file and flushes it.
Result<void, IoError> write_store_record_at(const std::string& path, uint64_t offset,
                                            std::span<const uint8_t, kStoreRecordSize> record);

// Sets the length of an existing file (growing with zeros) and flushes it.
Result<void, IoError> set_file_len_synced(const std::string& path, uint64_t length);

// Creates a new key file (never replacing one), flushes it and its directory;
// on failure no half-written file remains.
Result<void, IoError> write_key_file_new(const std::string& path,
                                         std::span<const uint8_t, kKeyFileSize> bytes);

// Copies a plain file to a new target with the source's permissions and
// flushes the target; the caller flushes the target's directory.
Result<void, IoError> copy_file_durable(const std::string& source, const std::string& target);

// True when the path exists (following links), false when it does not.
Result<bool, IoError> path_exists(const std::string& path);

// Takes the exclusive advisory lock without waiting: `DatabaseLocked` when
// another open file description holds it, else `Io`.
Result<void, StorageError> lock_file_exclusive(int fd);

// The value the next atomic write will try first for its temporary name, and
// that name for a target: "{target}.tmp.{pid}.{n}".
uint64_t atomic_write_next_counter();
std::string atomic_write_temp_path(const std::string& target, uint64_t n);

// Retrying wrappers shared by the page I/O back ends.
Result<void, IoError> write_all_fd(int fd, std::span<const uint8_t> bytes);
Result<void, IoError> fsync_fd(int fd);
Result<void, IoError> fdatasync_fd(int fd);

}  // namespace dz::storage
