// Page numbers of the database file.
#pragma once

#include <cstdint>
#include <string>

namespace dz::storage {

// A page number; the frame of page N lies at 512 + N * 8208 in the file.
using PageId = uint32_t;

// The form every message uses for a page: "page:7".
inline std::string page_id_display(PageId id) { return "page:" + std::to_string(id); }

}  // namespace dz::storage
