// Finding a log's generation files by listing the directory beside `A`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/file_ops.hpp"

namespace dz::core::audit {

struct Generation {
  std::filesystem::path path;
  uint32_t number = 0;
};

struct GenerationListing {
  std::vector<Generation> generations;  // ascending by number
  bool malformed = false;

  // Not malformed, not empty, starting at 0 and without gaps: the only shape
  // the writer continues from.
  bool well_formed_for_writer() const;
};

IoResult<GenerationListing> list_generations(const std::filesystem::path& audit_path);

}  // namespace dz::core::audit
