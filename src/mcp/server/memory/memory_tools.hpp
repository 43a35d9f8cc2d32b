// The memory tools and the atom resource, each made by its slot of the
// server's registries.
#pragma once

#include <memory>

#include "mcp/server/resource.hpp"
#include "mcp/server/tool.hpp"

namespace dz::mcp::memory {

std::unique_ptr<McpTool> make_mem_fetch_tool();
std::unique_ptr<McpTool> make_mem_get_tool();
std::unique_ptr<McpTool> make_mem_edges_tool();
std::unique_ptr<McpTool> make_mem_remember_tool();
std::unique_ptr<McpTool> make_mem_remember_batch_tool();
std::unique_ptr<McpTool> make_mem_update_tool();
std::unique_ptr<McpTool> make_mem_link_tool();
std::unique_ptr<McpTool> make_mem_unlink_tool();
std::unique_ptr<McpTool> make_mem_verify_tool();
std::unique_ptr<McpTool> make_mem_forget_tool();
std::unique_ptr<McpTool> make_mem_summarize_tool();
std::unique_ptr<McpTool> make_mem_recall_tool();
std::unique_ptr<McpTool> make_mem_profile_tool();
std::unique_ptr<McpTool> make_mem_evict_tool();
std::unique_ptr<McpTool> make_mem_evolve_tool();

std::unique_ptr<McpResource> make_atom_resource();

}  // namespace dz::mcp::memory
