#include "storage/io/mmap_io.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "storage/io/durable_file.hpp"
#include "storage/io/syscalls.hpp"

namespace dz::storage {

using page_io_detail::batch_end;
using page_io_detail::checked_end;

namespace {

StorageError os_error() { return StorageError(IoError::last_os_error()); }

// The file's size from its descriptor: statx with an empty path, else fstat.
Result<uint64_t, StorageError> file_size(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_SIZE, &sx) == 0 && (sx.stx_mask & STATX_SIZE)) {
    return static_cast<uint64_t>(sx.stx_size);
  }
  struct ::stat st {};
  if (sys::fstat(fd, &st) < 0) return fail(os_error());
  return static_cast<uint64_t>(st.st_size);
}

Result<void, StorageError> truncate_fd(int fd, uint64_t length) {
  for (;;) {
    if (sys::ftruncate(fd, static_cast<off_t>(length)) == 0) return {};
    if (errno != EINTR) return fail(os_error());
  }
}

}  // namespace

Result<std::unique_ptr<MmapIo>, StorageError> MmapIo::open(UniqueFd fd) {
  std::unique_ptr<MmapIo> io(new MmapIo(std::move(fd)));
  // On failure `io` goes away, closing the descriptor.
  uint64_t size = DZ_TRY(file_size(io->fd_.get()));
  uint64_t target = std::max(size, kMinMappedFileSize);
  if (size < target) DZ_CHECK(truncate_fd(io->fd_.get(), target));
  void* p = sys::mmap(static_cast<size_t>(target), io->fd_.get());
  if (p == MAP_FAILED) return fail(os_error());
  io->map_ = static_cast<uint8_t*>(p);
  io->mapped_len_ = io->logical_len_ = target;
  return io;
}

MmapIo::~MmapIo() { unmap(); }

void MmapIo::unmap() {
  if (map_ != nullptr) ::munmap(map_, static_cast<size_t>(mapped_len_));
  map_ = nullptr;
  mapped_len_ = 0;
}

template <class Copy>
Result<void, StorageError> MmapIo::read_mapped(uint64_t offset, uint64_t length, Copy copy) {
  uint64_t end = DZ_TRY(checked_end(offset, length));
  std::shared_lock lock(lock_);
  if (end > logical_len_) {
    return fail(StorageError::io_message(IoErrorKind::UnexpectedEof, "read past end of mapping"));
  }
  copy(static_cast<const uint8_t*>(map_ + offset));
  return {};
}

Result<void, StorageError> MmapIo::read_at(uint64_t offset, std::span<uint8_t> dst) {
  return read_mapped(offset, dst.size(), [&](const uint8_t* src) {
    if (!dst.empty()) std::memcpy(dst.data(), src, dst.size());
  });
}

Result<void, StorageError> MmapIo::read_page_in_pieces(uint64_t offset, FrameMut frame,
                                                       FramePieces& pieces) {
  // A frame usually comes from memory the CPU has not touched: copied in one
  // go it stalls on every line, and the hashing after it waits for all of it.
  // Piece by piece, the next piece is fetched while the last one is hashed.
  constexpr size_t kPiece = 1024;
  return read_mapped(offset, frame.size(), [&](const uint8_t* src) {
    for (size_t at = 0; at < frame.size(); at += kPiece) {
      const size_t n = std::min(kPiece, frame.size() - at);
      const size_t ahead_end = std::min(at + n + kPiece, frame.size());
      for (size_t line = at + n; line < ahead_end; line += 64) __builtin_prefetch(src + line);
      std::memcpy(frame.data() + at, src + at, n);
      pieces.take(std::span<const uint8_t>(frame.data() + at, n));
    }
  });
}

Result<void, StorageError> MmapIo::read_frame_in_place(uint64_t offset, MappedFrameReader& reader) {
  return read_mapped(offset, kFrameSize, [&](const uint8_t* src) { reader.read(src); });
}

Result<void, StorageError> MmapIo::pwrite_all(uint64_t offset, const uint8_t* data, size_t n) {
  while (n > 0) {
    ssize_t put = sys::pwrite(fd_.get(), data, n, static_cast<off_t>(offset));
    if (put < 0) {
      if (errno == EINTR) continue;
      return fail(os_error());
    }
    if (put == 0) return fail(StorageError(IoError::from_errno(EIO)));
    data += put;
    offset += static_cast<uint64_t>(put);
    n -= static_cast<size_t>(put);
  }
  return {};
}

template <class Write>
Result<void, StorageError> MmapIo::write_with_growth(uint64_t required, Write write) {
  for (;;) {
    {
      std::unique_lock lock(lock_);
      if (logical_len_ >= required) return write();
    }
    // Growth takes the locks itself; the write lock is never held while
    // waiting for the growth mutex.
    DZ_CHECK(grow_to(required));
  }
}

Result<void, StorageError> MmapIo::grow_to(uint64_t required) {
  {
    std::shared_lock lock(lock_);
    if (logical_len_ >= required) return {};
  }
  std::lock_guard growth(growth_);
  std::unique_lock lock(lock_);
  if (logical_len_ >= required) return {};
  uint64_t size = DZ_TRY(file_size(fd_.get()));
  return remap(std::max(required, size));
}

Result<void, StorageError> MmapIo::remap(uint64_t length) {
  if (length != 0 && length == logical_len_) return {};
  // The mapping is only read: it holds nothing the file does not.
  unmap();
  logical_len_ = 0;
  auto done = truncate_fd(fd_.get(), length);
  if (done && length > 0) {
    void* p = sys::mmap(static_cast<size_t>(length), fd_.get());
    if (p == MAP_FAILED) {
      done = fail(os_error());
    } else {
      map_ = static_cast<uint8_t*>(p);
      mapped_len_ = logical_len_ = length;
    }
  }
  if (done) return {};
  // Keep the back end usable at whatever length the file really has.
  auto actual = file_size(fd_.get());
  if (actual && *actual > 0) {
    void* p = sys::mmap(static_cast<size_t>(*actual), fd_.get());
    if (p != MAP_FAILED) {
      map_ = static_cast<uint8_t*>(p);
      mapped_len_ = logical_len_ = *actual;
    }
  }
  return done;
}

Result<void, StorageError> MmapIo::flush_data() {
  // Every write went through the descriptor, so flushing the descriptor's
  // data covers them all at a cost that follows the bytes written rather
  // than the size of the mapping.
  auto synced = fdatasync_fd(fd_.get());
  if (!synced) return fail(StorageError(std::move(synced).error()));
  return {};
}

Result<void, StorageError> MmapIo::sync() {
  {
    std::shared_lock lock(lock_);
    if (logical_len_ > 0) return flush_data();
  }
  std::lock_guard growth(growth_);
  std::shared_lock lock(lock_);
  if (logical_len_ > 0) return flush_data();
  auto synced = fsync_fd(fd_.get());
  if (!synced) return fail(StorageError(std::move(synced).error()));
  return {};
}

void MmapIo::start_write_back(uint64_t offset, uint64_t length) {
  // Writes went through the descriptor, so their dirty pages are the file's.
  ::sync_file_range(fd_.get(), static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

Result<uint64_t, StorageError> MmapIo::len() {
  std::lock_guard growth(growth_);
  return file_size(fd_.get());
}

Result<void, StorageError> MmapIo::set_len(uint64_t length) {
  if (length > kMaxFileOffset) return fail(page_io_detail::range_error());
  std::lock_guard growth(growth_);
  std::unique_lock lock(lock_);
  return remap(length);
}

Result<void, StorageError> MmapIo::write_at(uint64_t offset, std::span<const uint8_t> data) {
  uint64_t end = DZ_TRY(checked_end(offset, data.size()));
  return write_with_growth(end, [&]() -> Result<void, StorageError> {
    return pwrite_all(offset, data.data(), data.size());
  });
}

namespace {

// Frames written together at the least: below that the system calls saved
// are few, and a small commit keeps one write per page.
constexpr size_t kMinJoinedFrames = 16;

// Whether `next` lies right after `run`'s `frames` frames both in the file
// and in memory.
template <class Item>
bool continues_run(const Item& run, size_t frames, const Item& next) {
  const auto at = [](const Item& it) { return reinterpret_cast<uintptr_t>(page_io_detail::frame_bytes(it)); };
  return next.offset == run.offset + frames * kFrameSize && at(next) == at(run) + frames * kFrameSize;
}

}  // namespace

// A run of frames next to each other in the file and in memory (a commit
// stages a batch of pages in one buffer, in page order) goes out in one
// write when it is long enough: a commit of many new pages makes a few
// large writes rather than one system call per frame. The bytes and their
// order in the file are the same either way, and nothing of the batch
// counts before the commit record that follows it.
template <class Item>
Result<void, StorageError> MmapIo::write_batch(std::span<const Item> items) {
  uint64_t end = DZ_TRY(batch_end(items));
  if (items.empty()) return {};
  return write_with_growth(end, [&]() -> Result<void, StorageError> {
    for (size_t i = 0; i < items.size();) {
      size_t frames = 1;
      while (i + frames < items.size() && continues_run(items[i], frames, items[i + frames])) ++frames;
      if (frames >= kMinJoinedFrames) {
        DZ_CHECK(pwrite_all(items[i].offset, page_io_detail::frame_bytes(items[i]), frames * kFrameSize));
      } else {
        for (size_t k = i; k < i + frames; ++k)
          DZ_CHECK(pwrite_all(items[k].offset, page_io_detail::frame_bytes(items[k]), kFrameSize));
      }
      i += frames;
    }
    return {};
  });
}

Result<void, StorageError> MmapIo::write_pages(std::span<const FrameItem> items) {
  return write_batch(items);
}

Result<void, StorageError> MmapIo::write_page_refs(std::span<const FrameRefItem> items) {
  return write_batch(items);
}

Result<void, StorageError> MmapIo::write_pages_and_sync(std::span<const FrameItem> items) {
  DZ_CHECK(write_pages(items));
  return sync();
}

Result<void, StorageError> MmapIo::write_at_and_set_byte(uint64_t byte_offset, uint8_t byte,
                                                         uint64_t offset,
                                                         std::span<const uint8_t> data) {
  uint64_t end = DZ_TRY(checked_end(offset, data.size()));
  if (byte_offset >= kMaxFileOffset) return fail(page_io_detail::range_error());
  return write_with_growth(std::max(end, byte_offset + 1), [&]() -> Result<void, StorageError> {
    DZ_CHECK(pwrite_all(offset, data.data(), data.size()));
    return pwrite_all(byte_offset, &byte, 1);
  });
}

}  // namespace dz::storage
