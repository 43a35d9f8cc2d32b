#include "storage/io/path_text.hpp"

#include <string>

namespace dz::storage {

Result<void, IoError> refuse_nul_in_path(std::string_view path) {
  if (path.find('\0') == std::string_view::npos) return {};
  std::string shown;
  for (char c : path) {
    if (c == '\0') {
      shown += "\\0";
    } else {
      shown += c;
    }
  }
  return fail(IoError::custom(IoErrorKind::InvalidInput, "path contains a NUL character: " + shown));
}

}  // namespace dz::storage
