// A table's name as the key of the transaction's per-table maps, looked up
// without building a string of it.
#pragma once

#include <string_view>

#include <absl/strings/string_view.h>

namespace dz::txn {

inline absl::string_view table_key(std::string_view name) { return absl::string_view(name.data(), name.size()); }

}  // namespace dz::txn
