// File operations of the key stores, built on the counted file layer so that
// tests can fail or kill any write, truncate or sync. Every call opens and
// closes its own descriptor; nothing survives between calls.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "core/file_ops.hpp"
#include "core/store_record.hpp"

namespace dz::core {

using StoreResult = Result<void, StorageError>;

// A whole store file's bytes. The buffer is not zeroed before the read
// fills it: an atom store runs to megabytes and is read whole at every open.
class StoreFileBytes {
 public:
  explicit StoreFileBytes(size_t size) : bytes_(std::make_unique_for_overwrite<uint8_t[]>(size)), size_(size) {}

  uint8_t* data() { return bytes_.get(); }
  const uint8_t* data() const { return bytes_.get(); }
  size_t size() const { return size_; }
  uint8_t* begin() { return bytes_.get(); }
  uint8_t* end() { return bytes_.get() + size_; }
  const uint8_t* begin() const { return bytes_.get(); }
  const uint8_t* end() const { return bytes_.get() + size_; }
  // Keeps the first `n` bytes (a read that found the file shorter).
  void shorten(size_t n) { size_ = std::min(size_, n); }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  size_t size_;
};

// The whole file.
Result<StoreFileBytes, StorageError> read_store_file(const std::filesystem::path& path);
// Whole-file reads by this process so far: tests bound how often an
// operation reads (and checks) a store by the difference.
uint64_t store_file_reads();
// Exactly 512 bytes at the offset of an already open descriptor.
Result<StoreBlock, StorageError> read_block_at(const FileDesc& f, uint64_t offset);
// As many bytes at the offset as the file holds, up to the buffer's size.
IoResult<size_t> read_run_at(const FileDesc& f, uint64_t offset, std::span<uint8_t> out);
// Partial reads (of a record or a run of slots) by this process so far, for
// tests that bound how many read calls an operation makes.
uint64_t store_partial_reads();
// Opens the file read-only and reads exactly 512 bytes at the offset.
Result<StoreBlock, StorageError> read_block(const std::filesystem::path& path, uint64_t offset);
// Writes each record at its offset in list order, then one data sync.
StoreResult write_records(const std::filesystem::path& path,
                          std::span<const std::pair<uint64_t, StoreBlock>> records);
// A stretch of bytes to write at a file offset.
struct StoreRun {
  uint64_t offset = 0;
  std::span<const uint8_t> bytes;
};
// Writes each run at its offset in list order; nothing is durable before a
// sync_store_file of the path.
StoreResult write_runs_unsynced(const std::filesystem::path& path, std::span<const StoreRun> runs);
// One data sync of the file: every write made to it so far is durable after.
StoreResult sync_store_file(const std::filesystem::path& path);
// One record at its offset, then a data sync.
StoreResult write_record_at(const std::filesystem::path& path, uint64_t offset, const StoreBlock& record);
// Writes new slots at the offset where the published slots end (not at the
// file's end, which a torn earlier growth may have moved), then a data sync.
StoreResult write_growth_at(const std::filesystem::path& path, uint64_t offset,
                            std::span<const uint8_t> bytes);
// Truncates (or zero-extends) the file to the length and syncs it.
StoreResult set_length_synced(const std::filesystem::path& path, uint64_t length);
// Publishes a complete new store: a temporary sibling is written and synced,
// then moved into place only if nothing exists there, and the directory is
// synced. An existing store is never truncated or replaced.
StoreResult create_store_file(const std::filesystem::path& path, std::span<const uint8_t> image);
// Whether the store exists. Only "not found" counts as absence; any other
// failure of the lookup is an error, so a transient fault never makes an
// existing store look absent.
Result<bool, StorageError> store_exists(const std::filesystem::path& path);

}  // namespace dz::core
