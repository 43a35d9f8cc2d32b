// Reading the 172-byte key file from disk, exactly as every key operation
// does: a regular file of exactly 172 bytes that does not change size while
// it is read.
#pragma once

#include <string>

#include "base/result.hpp"
#include "storage/crypto/key_file.hpp"
#include "storage/error.hpp"

namespace dz::core {

Result<storage::KeyFileImage, storage::StorageError> read_key_file_image(const std::string& path);

}  // namespace dz::core
