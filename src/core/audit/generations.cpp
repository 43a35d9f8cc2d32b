#include "core/audit/generations.hpp"

#include "core/audit/format.hpp"

#include <algorithm>
#include <limits>

namespace dz::core::audit {

namespace fs = std::filesystem;

bool GenerationListing::well_formed_for_writer() const {
  if (malformed || generations.empty()) return false;
  for (size_t i = 0; i < generations.size(); ++i)
    if (generations[i].number != i) return false;
  return true;
}

namespace {

// The number a rotated generation's suffix names, when it is the canonical
// decimal form of 1..4294967295.
std::optional<uint32_t> canonical_generation_number(const std::string& digits) {
  if (digits[0] == '0' || digits.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : digits) v = v * 10 + static_cast<uint64_t>(c - '0');
  if (v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(v);
}

}  // namespace

IoResult<GenerationListing> list_generations(const fs::path& audit_path) {
  const fs::path name = audit_path.filename();
  if (name.empty()) return fail(invalid_data("audit log path has no file name"));
  fs::path dir = audit_path.parent_path();
  if (dir.empty()) dir = ".";

  GenerationListing out;
  auto live = path_present(audit_path);
  if (!live) return fail(std::move(live).error());
  if (*live) out.generations.push_back({audit_path, 0});

  auto names = list_directory(dir);
  // A directory that is not there holds no generations: a database about to
  // be made in it fails at its own file, which the error then names.
  if (!names && names.error().kind == IoErrorKind::NotFound && out.generations.empty()) return out;
  if (!names) return fail(std::move(names).error());
  const std::string prefix = name.string() + ".";
  for (const std::string& entry : *names) {
    if (entry.size() <= prefix.size() || entry.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string suffix = entry.substr(prefix.size());
    if (!std::all_of(suffix.begin(), suffix.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const fs::path path = dir / entry;
    const auto number = canonical_generation_number(suffix);
    auto type = entry_type(path);
    if (!type) return fail(std::move(type).error());
    if (!number || *type != EntryType::Regular) {
      out.malformed = true;
      continue;
    }
    out.generations.push_back({generation_path(audit_path, *number), *number});
  }
  std::sort(out.generations.begin(), out.generations.end(),
            [](const Generation& a, const Generation& b) { return a.number < b.number; });
  return out;
}

}  // namespace dz::core::audit
