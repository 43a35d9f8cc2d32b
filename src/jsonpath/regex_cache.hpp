// Compiled like_regex patterns, kept per thread by pattern text and options:
// SQL evaluates the same path text row after row, and compiling the pattern
// is most of what parsing such a path costs.
#pragma once

#include <memory>
#include <string>

namespace re2 {
class RE2;
}

namespace dz::jsonpath {

// The compiled pattern; check ok() on it. Patterns that fail to compile are
// not kept, so their error is produced afresh each time.
std::shared_ptr<const re2::RE2> compile_like_regex(const std::string& pattern, bool case_sensitive, bool dot_nl);

}  // namespace dz::jsonpath
