// The editor's in-memory history and its file. At most 100 entries, the
// oldest dropped first; empty texts and a repeat of the newest entry are not
// stored. The file holds one entry per line with backslash, line feed and
// carriage return escaped, and is replaced whole (temporary file, then
// rename) with permission bits 0600.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace dz::cli {

class History {
 public:
  static constexpr size_t kMaxEntries = 100;

  void add(std::string_view text);
  const std::vector<std::string>& entries() const { return entries_; }

  Result<void, std::string> load(const std::string& path);
  Result<void, std::string> save(const std::string& path) const;

 private:
  std::vector<std::string> entries_;
};

std::string escape_history_entry(std::string_view text);
std::string unescape_history_entry(std::string_view line);

// Whether a text may be kept in the history: a sync command carries its
// key, so it is never stored.
bool history_may_keep(std::string_view text);

}  // namespace dz::cli
