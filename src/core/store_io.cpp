#include "core/store_io.hpp"

#include <unistd.h>

#include <atomic>
#include <string>

namespace dz::core {

namespace fs = std::filesystem;

namespace {

StorageError short_read() {
  return StorageError(IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
}

std::atomic<uint64_t> g_temp_counter{0};
std::atomic<uint64_t> g_whole_reads{0};
std::atomic<uint64_t> g_partial_reads{0};

}  // namespace

uint64_t store_file_reads() { return g_whole_reads.load(std::memory_order_relaxed); }

Result<StoreFileBytes, StorageError> read_store_file(const fs::path& path) {
  g_whole_reads.fetch_add(1, std::memory_order_relaxed);
  auto f = DZ_TRY(open_regular(path, false));
  auto size = DZ_TRY(file_size(f));
  StoreFileBytes bytes(size);
  auto n = DZ_TRY(read_at(f, 0, std::span<uint8_t>(bytes.data(), bytes.size())));
  bytes.shorten(n);
  return bytes;
}

uint64_t store_partial_reads() { return g_partial_reads.load(std::memory_order_relaxed); }

IoResult<size_t> read_run_at(const FileDesc& f, uint64_t offset, std::span<uint8_t> out) {
  g_partial_reads.fetch_add(1, std::memory_order_relaxed);
  return read_at(f, offset, out);
}

Result<StoreBlock, StorageError> read_block_at(const FileDesc& f, uint64_t offset) {
  StoreBlock b{};
  auto n = DZ_TRY(read_run_at(f, offset, b));
  if (n != b.size()) return fail(short_read());
  return b;
}

Result<StoreBlock, StorageError> read_block(const fs::path& path, uint64_t offset) {
  auto f = DZ_TRY(open_regular(path, false));
  return read_block_at(f, offset);
}

StoreResult write_records(const fs::path& path, std::span<const std::pair<uint64_t, StoreBlock>> records) {
  auto f = DZ_TRY(open_regular(path, true));
  for (const auto& [offset, block] : records) DZ_CHECK(write_all_at(f, offset, block));
  DZ_CHECK(sync_data(f));
  return {};
}

StoreResult write_runs_unsynced(const fs::path& path, std::span<const StoreRun> runs) {
  auto f = DZ_TRY(open_regular(path, true));
  for (const auto& run : runs) DZ_CHECK(write_all_at(f, run.offset, run.bytes));
  return {};
}

StoreResult sync_store_file(const fs::path& path) {
  auto f = DZ_TRY(open_regular(path, true));
  DZ_CHECK(sync_data(f));
  return {};
}

StoreResult write_record_at(const fs::path& path, uint64_t offset, const StoreBlock& record) {
  std::pair<uint64_t, StoreBlock> one{offset, record};
  return write_records(path, std::span(&one, 1));
}

StoreResult write_growth_at(const fs::path& path, uint64_t offset, std::span<const uint8_t> bytes) {
  auto f = DZ_TRY(open_regular(path, true));
  DZ_CHECK(write_all_at(f, offset, bytes));
  DZ_CHECK(sync_data(f));
  return {};
}

StoreResult set_length_synced(const fs::path& path, uint64_t length) {
  auto f = DZ_TRY(open_regular(path, true));
  DZ_CHECK(truncate_to(f, length));
  DZ_CHECK(sync_all(f));
  return {};
}

StoreResult create_store_file(const fs::path& path, std::span<const uint8_t> image) {
  const fs::path temp = path.string() + ".tmp." + std::to_string(::getpid()) + "." +
                        std::to_string(g_temp_counter.fetch_add(1));
  auto written = [&]() -> StoreResult {
    auto f = DZ_TRY(create_new(temp, false));
    DZ_CHECK(write_all(f, image));
    DZ_CHECK(sync_data(f));
    return {};
  }();
  if (written) {
    auto moved = rename_no_replace(temp, path);
    if (!moved) written = fail(StorageError(std::move(moved).error()));
  }
  if (!written) {
    (void)remove_file(temp);
    return written;
  }
  DZ_CHECK(sync_parent_directory(path));
  return {};
}

Result<bool, StorageError> store_exists(const fs::path& path) {
  auto present = DZ_TRY(lookup_present(path));
  return present;
}

}  // namespace dz::core
