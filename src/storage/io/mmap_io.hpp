// The file-backed back end: the whole database file mapped shared. Reads
// copy out of the mapping under a shared lock; writes go through the
// descriptor (no page faults, and a flush that costs what was written, not
// the size of the file) under the exclusive lock, and growth (always exactly
// to what a write needs) remaps the file under the growth mutex and the
// exclusive lock, so no reader ever sees a half-written frame or a
// half-replaced mapping.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "storage/io/frames_in_place.hpp"
#include "storage/io/page_io.hpp"
#include "storage/io/unique_fd.hpp"

namespace dz::storage {

inline constexpr uint64_t kMinMappedFileSize = 1048576;

class MmapIo final : public PageIo, public FramesInPlace {
 public:
  // Takes over the descriptor of a file opened for reading and writing;
  // extends a file shorter than 1 MiB to exactly 1 MiB and maps it.
  static Result<std::unique_ptr<MmapIo>, StorageError> open(UniqueFd fd);
  ~MmapIo() override;
  MmapIo(const MmapIo&) = delete;
  MmapIo& operator=(const MmapIo&) = delete;

  Result<void, StorageError> read_at(uint64_t offset, std::span<uint8_t> dst) override;
  Result<void, StorageError> read_page_in_pieces(uint64_t offset, FrameMut frame,
                                                 FramePieces& pieces) override;
  Result<void, StorageError> read_frame_in_place(uint64_t offset, MappedFrameReader& reader) override;
  Result<void, StorageError> write_at(uint64_t offset, std::span<const uint8_t> data) override;
  Result<void, StorageError> sync() override;
  // `sync` made ahead, while writes go on: the descriptor's flush alone,
  // without the mapping's lock, which would hold off every write for as
  // long as the flush takes. A later `sync` then waits only for what came
  // after. Its error must fail whatever that `sync` would vouch for, since
  // the system reports a lost write only once.
  Result<void, StorageError> sync_ahead() { return flush_data(); }
  void start_write_back(uint64_t offset, uint64_t length) override;
  Result<uint64_t, StorageError> len() override;
  Result<void, StorageError> set_len(uint64_t length) override;
  Result<void, StorageError> write_pages(std::span<const FrameItem> items) override;
  Result<void, StorageError> write_page_refs(std::span<const FrameRefItem> items) override;
  Result<void, StorageError> write_pages_and_sync(std::span<const FrameItem> items) override;
  Result<void, StorageError> write_at_and_set_byte(uint64_t byte_offset, uint8_t byte,
                                                   uint64_t offset,
                                                   std::span<const uint8_t> data) override;

 private:
  explicit MmapIo(UniqueFd fd) : fd_(std::move(fd)) {}

  // Runs `copy` on the mapped bytes from `offset` under the shared lock, or
  // fails when [offset, offset + length) is not all in the file.
  template <class Copy>
  Result<void, StorageError> read_mapped(uint64_t offset, uint64_t length, Copy copy);
  // Runs `write` under the exclusive lock once the file reaches `required`.
  template <class Write>
  Result<void, StorageError> write_with_growth(uint64_t required, Write write);
  Result<void, StorageError> pwrite_all(uint64_t offset, const uint8_t* data, size_t n);
  Result<void, StorageError> flush_data();
  Result<void, StorageError> grow_to(uint64_t required);
  // Replaces the mapping with one of `length` bytes (growth mutex and
  // exclusive lock held).
  Result<void, StorageError> remap(uint64_t length);
  void unmap();
  template <class Item>
  Result<void, StorageError> write_batch(std::span<const Item> items);

  std::shared_mutex lock_;   // guards the mapping state below
  std::mutex growth_;        // serialises growth and resizing; taken before lock_
  uint8_t* map_ = nullptr;
  uint64_t mapped_len_ = 0;
  uint64_t logical_len_ = 0;
  UniqueFd fd_;
};

}  // namespace dz::storage
