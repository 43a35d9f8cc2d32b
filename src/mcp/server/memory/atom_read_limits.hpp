// The memory tools and the per-item read limit that every request runs under
// (half the frame limit). An atom over it can be stored by other means (the
// Python API opens no limits), but then no request can read it: recall,
// fetch and summaries fail for the whole region. So the tools that write
// atoms refuse one that could not be read back, and the tools whose results
// carry no atom content (forget, evict, verify) read atoms of any size, so
// that such a region can still be repaired over MCP.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "mcp/server/memory/arg_decoding.hpp"
#include "mcp/server/server_context.hpp"
#include "mem/atoms/atom_input.hpp"
#include "mem/limits/read_limits.hpp"
#include "sql/connection/read_budget.hpp"

namespace dz::mcp::memory {

// Whether an atom can be read back under the per-item limit in force. A
// read charges its kind, text and payload (payload nodes as
// `json_charged_size` counts them), and before that the SQL read takes the
// whole stored row: those bytes beside the region's vector and the other
// columns, the payload as JSONB or, sealed, as JSON text. Without a limit in
// force (outside a request) every atom passes.
class ReadableAtomCheck {
 public:
  explicit ReadableAtomCheck(const ToolContext& context);

  // "atom would take {} bytes to read back ({} of them kind, text and
  // payload), more than the per-item read limit of {} bytes".
  ArgResult<void> check(const mem::AtomInput& atom) const;

 private:
  std::optional<uint64_t> limit_;
  uint64_t row_extra_ = 0;  // the vector and the other columns, at most
  bool sealed_ = false;
};

// While it lives, the calling thread's reads (memory and SQL) charge a
// budget holding what is left of the request's read budget with no
// per-item limit; at the end what they used is taken from the request's
// budget. For tools whose results carry no atom content.
class WholeAtomReads {
 public:
  WholeAtomReads();
  ~WholeAtomReads();
  WholeAtomReads(const WholeAtomReads&) = delete;
  WholeAtomReads& operator=(const WholeAtomReads&) = delete;

 private:
  std::shared_ptr<mem::ReadLimitBudget> request_;
  std::shared_ptr<mem::ReadLimitBudget> whole_;
  uint64_t start_ = 0;
  std::optional<mem::ReadLimitScope> memory_scope_;
  std::optional<sql::ReadBudgetScope> sql_scope_;
};

}  // namespace dz::mcp::memory
