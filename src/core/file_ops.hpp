// The file operations of the database core (audit log, key stores, builder),
// one function per system-level step. Every operation that changes the file system (create, write, sync,
// directory sync, rename, unlink, mkdir, rmdir, truncate) is counted, so that
// tests can stop or fail the process exactly at the N-th change and check that
// recovery copes with whatever state the disk was left in.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "storage/io/unique_fd.hpp"
#include "storage/io_error.hpp"

namespace dz::core {

using storage::IoError;
using storage::IoErrorKind;
template <class T>
using IoResult = Result<T, IoError>;

using FileDesc = storage::UniqueFd;

IoError io_message(IoErrorKind kind, std::string message);
inline IoError invalid_data(std::string message) { return io_message(IoErrorKind::InvalidData, std::move(message)); }

// --- Operations that change nothing (not counted) ---

// Opens an existing path refusing symbolic links and anything that is not a
// regular file.
IoResult<FileDesc> open_regular(const std::filesystem::path& path, bool writable);
// Whether the path exists, without following a final symbolic link (a
// dangling link exists).
IoResult<bool> path_present(const std::filesystem::path& path);
enum class EntryType { Missing, Regular, Directory, Other };
// The type of the path itself (a symbolic link is Other).
IoResult<EntryType> entry_type(const std::filesystem::path& path);
// Names in a directory, without "." and "..", in the order the system gives.
IoResult<std::vector<std::string>> list_directory(const std::filesystem::path& dir);
IoResult<uint64_t> file_size(const FileDesc& f);
IoResult<mode_t> file_mode(const FileDesc& f);
// Moves the file position; returns the new position.
IoResult<uint64_t> seek_to(const FileDesc& f, uint64_t offset);
IoResult<uint64_t> seek_end(const FileDesc& f);
// Reads up to out.size() bytes at the offset; fewer only at the end of file.
IoResult<size_t> read_at(const FileDesc& f, uint64_t offset, std::span<uint8_t> out);
// Reads from the current position until the buffer is full or the file ends.
IoResult<size_t> read_some_all(const FileDesc& f, std::span<uint8_t> out);
IoResult<void> set_mode(const FileDesc& f, mode_t mode);

// --- Counted operations ---

// Creates a new file (fails when the path exists), read-write or write-only,
// with permission bits 0666 before the umask.
IoResult<FileDesc> create_new(const std::filesystem::path& path, bool readable);
// Writes all bytes at the current position.
IoResult<void> write_all(const FileDesc& f, std::span<const uint8_t> bytes);
// Writes all bytes at the offset without moving the file position.
IoResult<void> write_all_at(const FileDesc& f, uint64_t offset, std::span<const uint8_t> bytes);
IoResult<void> sync_data(const FileDesc& f);
IoResult<void> sync_all(const FileDesc& f);
// Makes the entries of the path's parent directory durable.
IoResult<void> sync_parent_directory(const std::filesystem::path& path);
IoResult<void> rename_path(const std::filesystem::path& from, const std::filesystem::path& to);
// Moves `from` to `to` only when `to` does not exist (AlreadyExists otherwise).
IoResult<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// Whether the path exists, as `path_present`, but counted: callers whose
// decision on absence destroys or creates data let tests fail the lookup.
IoResult<bool> lookup_present(const std::filesystem::path& path);
// Whether the path names something, following symbolic links; counted for
// the same reason. Only "not found" answers false: any other failure (a
// link loop, an I/O error) is returned, so that a caller deciding between
// opening and creating never creates over a file it merely could not read.
IoResult<bool> lookup_metadata(const std::filesystem::path& path);
IoResult<void> remove_file(const std::filesystem::path& path);
IoResult<void> make_directory(const std::filesystem::path& path);
IoResult<void> remove_directory(const std::filesystem::path& path);
IoResult<void> truncate_to(const FileDesc& f, uint64_t length);

// --- Fault injection for tests ---

enum class FaultAction {
  None,
  KillBefore,  // the process dies just before the N-th counted operation
  KillAfter,   // ... just after it
  FailWithEio, // the N-th counted operation fails with EIO and does nothing
};

// Arms the plan for the N-th counted operation from now (1-based); a failure
// plan fails `repeat` operations from the N-th on.
void arm_file_fault(FaultAction action, uint64_t n, uint64_t repeat = 1);
void disarm_file_fault();
// Counted operations since the last arm (or process start).
uint64_t counted_file_operations();
// Data and file syncs (directory syncs aside) since the process started;
// never reset, so that tests can bound the flushes of a call.
uint64_t file_syncs();
// Whether the armed operation was reached.
bool file_fault_reached();

}  // namespace dz::core
