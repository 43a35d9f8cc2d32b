#include "core/key_file_io.hpp"

#include "core/file_ops.hpp"

namespace dz::core {

using storage::StorageError;

Result<storage::KeyFileImage, StorageError> read_key_file_image(const std::string& path) {
  auto f = DZ_TRY(open_regular(path, false));
  auto size = DZ_TRY(file_size(f));
  if (size != storage::kKeyFileImageSize)
    return fail(StorageError(invalid_data(path + " has incorrect size: expected " +
                                          std::to_string(storage::kKeyFileImageSize) + " bytes, found " +
                                          std::to_string(size))));
  storage::KeyFileImage image{};
  auto n = DZ_TRY(read_some_all(f, image));
  if (n != image.size())
    return fail(StorageError(IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer")));
  uint8_t extra = 0;
  auto more = DZ_TRY(read_some_all(f, std::span(&extra, 1)));
  if (more != 0) return fail(StorageError(invalid_data(path + " changed size while it was being read")));
  return image;
}

}  // namespace dz::core
