// The server's only log: lines on standard error, each starting with the
// command's name.
#pragma once

#include <string_view>

namespace dz::mcp {

inline constexpr std::string_view kDiagnosticPrefix = "dadidoror-ivi: ";

// Writes "dadidoror-ivi: {line}\n" in one write, so lines of different
// threads never interleave.
void diagnostic(std::string_view line);

}  // namespace dz::mcp
