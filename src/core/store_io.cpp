#include "core/store_io.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "base/thread_pool.hpp"

namespace dz::core {

namespace fs = std::filesystem;

namespace {

StorageError short_read() {
  return StorageError(IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
}

std::atomic<uint64_t> g_temp_counter{0};
std::atomic<uint64_t> g_whole_reads{0};
std::atomic<uint64_t> g_partial_reads{0};

// The bytes of a whole-file read one pool index reads: a multi-megabyte
// store's pages are copied in (and first touched) by several threads.
constexpr size_t kStoreFilePiece = size_t{1} << 20;

}  // namespace

uint64_t store_file_reads() { return g_whole_reads.load(std::memory_order_relaxed); }

Result<StoreFileBytes, StorageError> read_store_file(const fs::path& path) {
  g_whole_reads.fetch_add(1, std::memory_order_relaxed);
  auto f = DZ_TRY(open_regular(path, false));
  auto size = DZ_TRY(file_size(f));
  StoreFileBytes bytes(size);
  // The pieces are read side by side on the pool when it is free (the key
  // stores read under their locks, which must never wait behind another
  // job), each into its own part of the buffer. The bytes kept are those a
  // read from the start gives: up to the first piece cut short, and the
  // error of the first piece that failed before it.
  const size_t pieces = (bytes.size() + kStoreFilePiece - 1) / kStoreFilePiece;
  std::vector<std::optional<IoResult<size_t>>> got(pieces);
  auto read_piece = [&](size_t i) {
    const size_t at = i * kStoreFilePiece;
    const size_t length = std::min(kStoreFilePiece, bytes.size() - at);
    got[i] = read_at(f, at, std::span<uint8_t>(bytes.data() + at, length));
  };
  if (pieces >= 2) {
    ThreadPool::global().run_if_free(pieces, read_piece);
  } else if (pieces == 1) {
    read_piece(0);
  }
  size_t n = 0;
  for (size_t i = 0; i < pieces; ++i) {
    const size_t done = DZ_TRY(std::move(*got[i]));
    n += done;
    if (done < std::min(kStoreFilePiece, bytes.size() - i * kStoreFilePiece)) break;
  }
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
