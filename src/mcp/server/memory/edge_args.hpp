// Edge kinds as the edge tools take them: the exact lower-case name, or the
// client's text quoted back.
#pragma once

#include <string_view>

#include "mcp/server/memory/arg_decoding.hpp"
#include "mem/atoms/edge_kind.hpp"

namespace dz::mcp::memory {

// "unknown edge kind '{}'" with the text as given.
ArgResult<mem::EdgeKind> parse_edge_kind(std::string_view text);

}  // namespace dz::mcp::memory
