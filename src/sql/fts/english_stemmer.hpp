#pragma once

#include <string>
#include <string_view>

namespace dz::sql::fts {

// The Snowball English stem of a lower-cased UTF-8 word (possibly empty).
// A stemmer object is not thread-safe, so each thread keeps its own.
std::string english_stem(std::string_view word);

}  // namespace dz::sql::fts
