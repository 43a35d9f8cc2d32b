// The one routine that renders a statement's outcome as text for every
// statement runner of the shell. It never fails; an empty text means that
// nothing is printed, and the caller adds the final line break.
#pragma once

#include <optional>
#include <string>

#include "cli/startup/settings.hpp"
#include "sql/exec/execution_result.hpp"

namespace dz::cli {

// `terminal_width` is the width the box and table modes fit, when known
// (the shell passes the width of standard output's terminal).
std::string format_result(const sql::ExecutionResult& result, const ShellSettings& settings,
                          std::optional<size_t> terminal_width);

}  // namespace dz::cli
