#include "storage/io/memory_io.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace dz::storage {

using page_io_detail::batch_end;
using page_io_detail::checked_end;

Result<void, StorageError> MemoryIo::grow_to(uint64_t length) {
  if (length <= bytes_.size()) return {};
  try {
    if (length > bytes_.capacity()) {
      uint64_t doubled = 2 * static_cast<uint64_t>(bytes_.capacity());
      bytes_.reserve(static_cast<size_t>(std::max<uint64_t>({length, doubled, 8})));
    }
    bytes_.resize(static_cast<size_t>(length), 0);
  } catch (const std::bad_alloc&) {
    return fail(StorageError::io_message(
        IoErrorKind::OutOfMemory,
        "memory allocation of " + std::to_string(length) + " bytes failed"));
  } catch (const std::length_error&) {
    return fail(StorageError::io_message(
        IoErrorKind::OutOfMemory,
        "memory allocation of " + std::to_string(length) + " bytes failed"));
  }
  return {};
}

Result<void, StorageError> MemoryIo::read_at(uint64_t offset, std::span<uint8_t> dst) {
  uint64_t end = DZ_TRY(checked_end(offset, dst.size()));
  std::lock_guard lock(mu_);
  if (end > bytes_.size()) {
    return fail(StorageError::io_message(IoErrorKind::UnexpectedEof, "read past end of memory"));
  }
  if (!dst.empty()) std::memcpy(dst.data(), bytes_.data() + offset, dst.size());
  return {};
}

Result<void, StorageError> MemoryIo::read_frame_in_place(uint64_t offset, MappedFrameReader& reader) {
  uint64_t end = DZ_TRY(checked_end(offset, kFrameSize));
  std::lock_guard lock(mu_);
  if (end > bytes_.size()) {
    return fail(StorageError::io_message(IoErrorKind::UnexpectedEof, "read past end of memory"));
  }
  reader.read(bytes_.data() + offset);
  return {};
}

Result<void, StorageError> MemoryIo::write_at(uint64_t offset, std::span<const uint8_t> data) {
  uint64_t end = DZ_TRY(checked_end(offset, data.size()));
  std::lock_guard lock(mu_);
  DZ_CHECK(grow_to(end));
  if (!data.empty()) std::memcpy(bytes_.data() + offset, data.data(), data.size());
  return {};
}

Result<uint64_t, StorageError> MemoryIo::len() {
  std::lock_guard lock(mu_);
  return static_cast<uint64_t>(bytes_.size());
}

Result<void, StorageError> MemoryIo::set_len(uint64_t length) {
  if (length > kMaxFileOffset) return fail(page_io_detail::range_error());
  std::lock_guard lock(mu_);
  if (length < bytes_.size()) {
    bytes_.resize(static_cast<size_t>(length));
    return {};
  }
  return grow_to(length);
}

template <class Item>
Result<void, StorageError> MemoryIo::write_batch(std::span<const Item> items) {
  uint64_t end = DZ_TRY(batch_end(items));
  std::lock_guard lock(mu_);
  DZ_CHECK(grow_to(end));
  for (const Item& it : items) {
    std::memcpy(bytes_.data() + it.offset, page_io_detail::frame_bytes(it), kFrameSize);
  }
  return {};
}

Result<void, StorageError> MemoryIo::write_pages(std::span<const FrameItem> items) {
  return write_batch(items);
}

Result<void, StorageError> MemoryIo::write_page_refs(std::span<const FrameRefItem> items) {
  return write_batch(items);
}

Result<void, StorageError> MemoryIo::write_at_and_set_byte(uint64_t byte_offset, uint8_t byte,
                                                           uint64_t offset,
                                                           std::span<const uint8_t> data) {
  uint64_t end = DZ_TRY(checked_end(offset, data.size()));
  if (byte_offset >= kMaxFileOffset) return fail(page_io_detail::range_error());
  std::lock_guard lock(mu_);
  DZ_CHECK(grow_to(std::max(end, byte_offset + 1)));
  if (!data.empty()) std::memcpy(bytes_.data() + offset, data.data(), data.size());
  bytes_[byte_offset] = byte;
  return {};
}

}  // namespace dz::storage
