// All reads and writes of the database file go through `PageIo`, in absolute
// byte offsets: the 512-byte header at 0 and the frame of page N at
// 512 + N * 8208. Every operation may run on several threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/result.hpp"
#include "storage/frame.hpp"
#include "storage/error.hpp"

namespace dz::storage {

// A frame to write, held inline.
struct FrameItem {
  uint64_t offset = 0;
  std::array<uint8_t, kFrameSize> frame{};
};

// A frame to write, held by the caller.
struct FrameRefItem {
  uint64_t offset = 0;
  const std::array<uint8_t, kFrameSize>* frame = nullptr;
};

inline constexpr uint64_t kMaxFileOffset = 0x7FFFFFFFFFFFFFFF;         // 2^63 - 1
inline constexpr uint64_t kMaxFrameOffset = kMaxFileOffset - kFrameSize;  // 0x7FFFFFFFFFFFDFEF

// Takes a frame's bytes in file order, piece after piece, as a read lands
// them in the caller's frame.
class FramePieces {
 public:
  virtual void take(std::span<const uint8_t> piece) = 0;

 protected:
  ~FramePieces() = default;
};

class PageIo {
 public:
  virtual ~PageIo() = default;

  Result<void, StorageError> read_page(uint64_t offset, FrameMut frame) {
    return read_at(offset, frame);
  }
  // `read_page`, handing each piece of `frame` to `pieces` once it is there,
  // so that a reader hashing the frame does so while the piece is in cache.
  // On failure some pieces may have been handed over already.
  virtual Result<void, StorageError> read_page_in_pieces(uint64_t offset, FrameMut frame,
                                                         FramePieces& pieces) {
    DZ_CHECK(read_page(offset, frame));
    pieces.take(frame);
    return {};
  }
  Result<void, StorageError> write_page(uint64_t offset, FrameView frame) {
    return write_at(offset, frame);
  }
  virtual Result<void, StorageError> read_at(uint64_t offset, std::span<uint8_t> dst) = 0;
  // Grows the file when the end lies beyond it.
  virtual Result<void, StorageError> write_at(uint64_t offset, std::span<const uint8_t> data) = 0;
  // Makes every completed write durable.
  virtual Result<void, StorageError> sync() = 0;
  // Lets the device start writing [offset, offset + length) now, so that a
  // long copy's final `sync` waits only for its tail. Only a hint: any
  // failure shows at that `sync`.
  virtual void start_write_back(uint64_t /*offset*/, uint64_t /*length*/) {}
  virtual Result<uint64_t, StorageError> len() = 0;
  // Makes the file exactly that long (zero-extending or truncating).
  virtual Result<void, StorageError> set_len(uint64_t length) = 0;
  // Writes every frame; the file grows once, to the largest end, first.
  virtual Result<void, StorageError> write_pages(std::span<const FrameItem> items) = 0;
  virtual Result<void, StorageError> write_page_refs(std::span<const FrameRefItem> items) = 0;
  virtual Result<void, StorageError> write_pages_and_sync(std::span<const FrameItem> items) = 0;
  // In one exclusive section: the data at `offset`, then the single byte at
  // `byte_offset` (a commit slot, then the active-slot byte).
  virtual Result<void, StorageError> write_at_and_set_byte(uint64_t byte_offset, uint8_t byte,
                                                           uint64_t offset,
                                                           std::span<const uint8_t> data) = 0;
};

namespace page_io_detail {

StorageError range_error();
// The end of [offset, offset + length), or the range error.
Result<uint64_t, StorageError> checked_end(uint64_t offset, uint64_t length);
// The largest frame end of a batch, or the range error; 0 for an empty batch.
template <class Item>
Result<uint64_t, StorageError> batch_end(std::span<const Item> items) {
  uint64_t end = 0;
  for (const Item& it : items) {
    if (it.offset > kMaxFrameOffset) return fail(range_error());
    end = std::max(end, it.offset + kFrameSize);
  }
  return end;
}
inline const uint8_t* frame_bytes(const FrameItem& it) { return it.frame.data(); }
inline const uint8_t* frame_bytes(const FrameRefItem& it) { return it.frame->data(); }

}  // namespace page_io_detail

}  // namespace dz::storage
