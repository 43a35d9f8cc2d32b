// The most a tool call may bring into a run. A tool's output text is stored
// as evidence and sent back to the model on every later turn of its task, so
// an unbounded result (a Python tool returning megabytes, a listing of a
// huge folder) would grow the database and every request with it. A result
// or error text above kToolResultCap bytes is cut, at a character boundary,
// to at most that many bytes, the last of which are a note saying that the
// text was cut and how long it was. The cap is that of file_read, so a file
// the tool reads whole also reaches the model whole.
#pragma once

#include <cstddef>
#include <string>

namespace dz::ai {

inline constexpr size_t kToolResultCap = 1048576;

// Cuts `text` (valid UTF-8) to the cap as above; shorter text is left alone.
void cap_tool_text(std::string& text);

}  // namespace dz::ai
