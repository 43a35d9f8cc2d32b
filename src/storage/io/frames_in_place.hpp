// The back ends that hold the file's frames in memory (the file's mapping,
// the in-memory image) lend a frame where it lies, for a reader that needs
// no copy of it. The bytes may change under the reader (another process
// writing the file), so a reader reads each byte only once.
#pragma once

#include <cstdint>

#include "base/result.hpp"
#include "storage/error.hpp"

namespace dz::storage {

class MappedFrameReader {
 public:
  virtual void read(const uint8_t* frame) = 0;

 protected:
  ~MappedFrameReader() = default;
};

class FramesInPlace {
 public:
  // Hands `reader` the kFrameSize bytes at `offset`, held in place for the
  // call; fails as `PageIo::read_page` at that offset would.
  virtual Result<void, StorageError> read_frame_in_place(uint64_t offset, MappedFrameReader& reader) = 0;

 protected:
  ~FramesInPlace() = default;
};

}  // namespace dz::storage
