#include "mcp/server/memory/edge_args.hpp"

namespace dz::mcp::memory {

ArgResult<mem::EdgeKind> parse_edge_kind(std::string_view text) {
  auto kind = mem::edge_kind_from_str(text);
  if (!kind) return fail("unknown edge kind '" + std::string(text) + "'");
  return *kind;
}

}  // namespace dz::mcp::memory
