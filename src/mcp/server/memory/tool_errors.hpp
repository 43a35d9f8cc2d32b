// How a memory-engine failure reaches the client. Failures the client can
// act on (its region, its atoms, its keys, its budgets, a cancelled call, a
// number or a NUL character its plaintext region cannot hold) become tool
// results with "isError"; everything else is an internal error whose text
// goes only to standard error.
#pragma once

#include "mcp/server/memory/arg_decoding.hpp"
#include "mcp/server/tool.hpp"
#include "mem/error/memory_error.hpp"

namespace dz::mcp::memory {

McpToolError tool_error_from_memory_error(mem::MemoryError error);

inline McpToolError invalid_arguments(ArgError message) {
  return McpToolError{McpToolErrorKind::InvalidArguments, std::move(message)};
}

}  // namespace dz::mcp::memory

// Inside a tool's call: yields the value, or returns the failure as an
// invalid-arguments error (TRY_ARGS) or as the engine error's tool error
// (TRY_ENGINE).
#define DZ_TRY_ARGS(expr)                                                                            \
  ({                                                                                                 \
    auto dz_args_result_ = (expr);                                                                   \
    if (!dz_args_result_) return ::dz::fail(::dz::mcp::memory::invalid_arguments(std::move(dz_args_result_).error())); \
    std::move(dz_args_result_).value();                                                              \
  })
#define DZ_TRY_ENGINE(expr)                                                                          \
  ({                                                                                                 \
    auto dz_engine_result_ = (expr);                                                                 \
    if (!dz_engine_result_)                                                                          \
      return ::dz::fail(::dz::mcp::memory::tool_error_from_memory_error(std::move(dz_engine_result_).error())); \
    std::move(dz_engine_result_).value();                                                            \
  })
