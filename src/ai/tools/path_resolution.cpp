#include "ai/tools/path_resolution.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fmt/format.h>

#include "ai/tools/tool_text.hpp"
#include "base/utf8.hpp"

namespace dz::ai {

namespace {

struct Components {
  bool absolute = false;
  std::vector<std::string_view> pieces;  // "." dropped except first of a relative path
};

Components components_of(std::string_view path) {
  Components c;
  c.absolute = path.starts_with('/');
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view piece = path.substr(i, j - i);
    if (!piece.empty() && !(piece == "." && (c.absolute || !c.pieces.empty() || i != 0))) {
      c.pieces.push_back(piece);
    }
    i = j + 1;
  }
  return c;
}

bool is_normal(std::string_view piece) { return piece != "." && piece != ".."; }

bool is_symlink(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The candidate's parent path and last component, or false when the last
// component is not a name.
bool split_parent(const std::string& candidate, std::string& parent, std::string& name) {
  Components c = components_of(candidate);
  if (c.pieces.empty() || !is_normal(c.pieces.back())) return false;
  name = std::string(c.pieces.back());
  parent = c.absolute ? "/" : "";
  for (size_t k = 0; k + 1 < c.pieces.size(); ++k) {
    if (!parent.empty() && parent.back() != '/') parent += '/';
    parent += c.pieces[k];
  }
  if (parent.empty()) parent = ".";
  return true;
}

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

std::optional<size_t> first_root_holding(std::string_view path, const std::vector<std::string>& roots) {
  for (size_t k = 0; k < roots.size(); ++k) {
    if (lies_under(path, roots[k])) return k;
  }
  return std::nullopt;
}

}  // namespace

Result<std::string, int> canonicalize(const std::string& path) {
  // The system would read the path only up to its first NUL: another file.
  if (path.find('\0') != std::string::npos) return fail(EINVAL);
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return fail(errno);
  std::string out(resolved);
  free(resolved);
  return out;
}

bool lies_under(std::string_view path, std::string_view root) {
  while (root.size() > 1 && root.ends_with('/')) root.remove_suffix(1);
  if (root == "/") return path.starts_with('/');
  if (!path.starts_with(root)) return false;
  return path.size() == root.size() || path[root.size()] == '/';
}

std::string_view path_below(std::string_view path, std::string_view root) {
  while (root.size() > 1 && root.ends_with('/')) root.remove_suffix(1);
  path.remove_prefix(root.size());
  while (path.starts_with('/')) path.remove_prefix(1);
  return path;
}

Result<void, ToolError> require_named_path(std::string_view tool, std::string_view requested) {
  if (requested.find('\0') != std::string_view::npos) {
    return fail(ToolError::bad_arguments(std::string(tool), std::string(kNulPathRefusal)));
  }
  for (std::string_view piece : components_of(requested).pieces) {
    if (is_normal(piece)) return {};
  }
  return fail(ToolError::bad_arguments(std::string(tool), "path must name a file (it was empty or only '.'/'..')"));
}

std::vector<std::string> candidate_paths(std::string_view requested, const std::vector<std::string>& roots) {
  if (requested.starts_with('/')) return {std::string(requested)};
  std::vector<std::string> out;
  for (const std::string& root : roots) out.push_back(root + "/" + std::string(requested));
  return out;
}

Result<ResolvedPath, ToolError> resolve_read_path(std::string_view tool, std::string_view requested,
                                                  const std::vector<std::string>& roots) {
  DZ_CHECK(require_named_path(tool, requested));
  bool outside = false;
  for (const std::string& candidate : candidate_paths(requested, roots)) {
    auto canonical = canonicalize(candidate);
    if (!canonical) continue;
    if (auto root = first_root_holding(*canonical, roots)) return ResolvedPath{std::move(*canonical), *root};
    outside = true;
  }
  return fail(unresolved_path_error(tool, requested, roots, outside));
}

Result<ResolvedPath, ToolError> resolve_write_path(std::string_view tool, std::string_view requested,
                                                   const std::vector<std::string>& roots) {
  DZ_CHECK(require_named_path(tool, requested));
  Components req = components_of(requested);
  if (req.pieces.empty() || !is_normal(req.pieces.back())) {
    return fail(ToolError::bad_arguments(std::string(tool), "path must end in a normal file name"));
  }
  bool outside = false;
  for (const std::string& candidate : candidate_paths(requested, roots)) {
    std::string parent, name;
    if (!split_parent(candidate, parent, name)) continue;
    auto canonical_parent = canonicalize(parent);
    if (!canonical_parent) continue;
    std::string target = join(*canonical_parent, name);
    if (is_symlink(target)) {
      auto followed = canonicalize(target);
      if (!followed) continue;  // a dangling link
      target = std::move(*followed);
    }
    if (auto root = first_root_holding(target, roots)) return ResolvedPath{std::move(target), *root};
    outside = true;
  }
  return fail(unresolved_path_error(tool, requested, roots, outside));
}

ToolError unresolved_path_error(std::string_view tool, std::string_view requested,
                                const std::vector<std::string>& roots, bool some_candidate_outside) {
  if (some_candidate_outside) return ToolError::failed(std::string(tool), "path outside allowed roots");
  return ToolError::failed(
      std::string(tool),
      fmt::format("{} did not resolve inside an allowed root; give an absolute path or one relative to {}",
                  utf8_lossy(requested), quoted_list(roots)));
}

std::string root_label(const std::vector<std::string>& roots) {
  if (roots.empty()) return "an allowed directory";
  return utf8_lossy(roots.front());
}

Result<std::vector<std::string>, ToolError> canonical_roots(std::string_view tool,
                                                            const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const std::string& p : paths) {
    auto canonical = canonicalize(p);
    if (!canonical) {
      return fail(ToolError::failed(std::string(tool), fmt::format("allowed root {} is not resolvable: {}",
                                                                   utf8_lossy(p), os_error_text(canonical.error()))));
    }
    out.push_back(std::move(*canonical));
  }
  return out;
}

}  // namespace dz::ai
