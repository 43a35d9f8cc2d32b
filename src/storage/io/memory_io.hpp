// The in-memory back end: one growable byte buffer under one mutex.
#pragma once

#include <mutex>
#include <vector>

#include "storage/io/frames_in_place.hpp"
#include "storage/io/page_io.hpp"

namespace dz::storage {

class MemoryIo final : public PageIo, public FramesInPlace {
 public:
  MemoryIo() = default;

  Result<void, StorageError> read_at(uint64_t offset, std::span<uint8_t> dst) override;
  Result<void, StorageError> read_frame_in_place(uint64_t offset, MappedFrameReader& reader) override;
  Result<void, StorageError> write_at(uint64_t offset, std::span<const uint8_t> data) override;
  Result<void, StorageError> sync() override { return {}; }
  Result<uint64_t, StorageError> len() override;
  Result<void, StorageError> set_len(uint64_t length) override;
  Result<void, StorageError> write_pages(std::span<const FrameItem> items) override;
  Result<void, StorageError> write_page_refs(std::span<const FrameRefItem> items) override;
  Result<void, StorageError> write_pages_and_sync(std::span<const FrameItem> items) override {
    return write_pages(items);
  }
  Result<void, StorageError> write_at_and_set_byte(uint64_t byte_offset, uint8_t byte,
                                                   uint64_t offset,
                                                   std::span<const uint8_t> data) override;

 private:
  // Zero-extends the buffer to `length` (mutex held).
  Result<void, StorageError> grow_to(uint64_t length);
  template <class Item>
  Result<void, StorageError> write_batch(std::span<const Item> items);

  std::mutex mu_;
  std::vector<uint8_t> bytes_;
};

}  // namespace dz::storage
