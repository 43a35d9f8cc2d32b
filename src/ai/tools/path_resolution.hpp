// How a path the model asks for becomes a real path under one of a tool's
// allowed roots. Resolution canonicalises through the operating system, so
// symbolic links and ".." cannot lead outside a root unnoticed; the tools
// then open the result with open_beneath (fs_beneath.hpp), which refuses a
// filesystem changed since resolution to lead outside.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "ai/tools/tool_error.hpp"
#include "base/result.hpp"

namespace dz::ai {

// A canonical path and the first root it lies under.
struct ResolvedPath {
  std::string path;
  size_t root = 0;
};

// The refusal of a requested path holding NUL: the system would stop reading
// the path there and reach another file than the one the call names.
inline constexpr std::string_view kNulPathRefusal = "path holds a NUL character, which no file name can hold";

// BadArguments when the path holds NUL (kNulPathRefusal), or has no normal
// component ("", "/", ".", ".."). Every tool that takes a path checks it
// before it touches the file system.
Result<void, ToolError> require_named_path(std::string_view tool, std::string_view requested);
// An absolute request alone, else the request joined to each root in order.
std::vector<std::string> candidate_paths(std::string_view requested, const std::vector<std::string>& roots);
// An existing file or directory under a root.
Result<ResolvedPath, ToolError> resolve_read_path(std::string_view tool, std::string_view requested,
                                                  const std::vector<std::string>& roots);
// A path to create or overwrite under a root; its directory must exist.
Result<ResolvedPath, ToolError> resolve_write_path(std::string_view tool, std::string_view requested,
                                                   const std::vector<std::string>& roots);
ToolError unresolved_path_error(std::string_view tool, std::string_view requested,
                                const std::vector<std::string>& roots, bool some_candidate_outside);
// The first root's display text, or "an allowed directory".
std::string root_label(const std::vector<std::string>& roots);

// Whether the canonical path's components start with the root's.
bool lies_under(std::string_view path, std::string_view root);
// The path below root, relative ("" for the root itself). Requires
// lies_under(path, root).
std::string_view path_below(std::string_view path, std::string_view root);

// The canonical absolute forms of a tool's roots, as the tool builders take
// them: the first path that does not resolve fails the tool with "allowed
// root {} is not resolvable: {}".
Result<std::vector<std::string>, ToolError> canonical_roots(std::string_view tool,
                                                            const std::vector<std::string>& paths);
// realpath, or the errno of its failure (EINVAL for a path holding NUL).
Result<std::string, int> canonicalize(const std::string& path);

}  // namespace dz::ai
