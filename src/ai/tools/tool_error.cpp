#include "ai/tools/tool_error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace dz::ai {

std::string ToolError::display() const {
  switch (kind) {
    case ToolErrorKind::UnknownTool:
      return fmt::format("unknown tool: {}", tool);
    case ToolErrorKind::BadArguments:
      return fmt::format("bad arguments for {}: {}", tool, message);
    case ToolErrorKind::Failed:
      break;
  }
  return fmt::format("tool {} failed: {}", tool, message);
}

std::string os_error_text(int err) {
  char buf[256];
  // The GNU strerror_r returns the text, which may not be in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, err);
}

}  // namespace dz::ai
